// ostrik-mgmt-standin: the management-server stand-in as a program of its own, for running the
// daemon against a server by hand. Serves on 127.0.0.1 until interrupted and prints one line per
// request.
//
//   ostrik-mgmt-standin [--port N] [--https DIR] [--token TOKEN] [--policy-version N]
//                       [--policy-file FILE] [--long-poll SECONDS]
//
// With --https the certificates are made in DIR (created when missing); the client must trust
// DIR/ca.pem.

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/mgmt_standin.h"
#include "tests/support/test_certs.h"

namespace {

// Written only by the signal handler and polled by the main loop every 100 ms; volatile
// sig_atomic_t is the type a handler may set while the loop reads it.
volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

int Usage() {
  std::fprintf(stderr,
               "usage: ostrik-mgmt-standin [--port N] [--https DIR] [--token TOKEN]\n"
               "                           [--policy-version N] [--policy-file FILE]\n"
               "                           [--long-poll SECONDS]\n");
  return 2;
}

}  // namespace

// Parses the flags, builds the server over plain HTTP or over HTTPS with certificates from DIR,
// applies the token, policy and long-poll settings, then listens and prints each newly recorded
// request until SIGINT or SIGTERM sets g_stop.
int main(int argc, char** argv) {
  using keelstone::test::MgmtStandin;
  int port = 0;
  std::string https_dir;
  std::string token;
  std::string policy_file;
  // -1 stands for no version given: a policy file then defaults to version 1, and with neither
  // option no policy is set at all.
  int policy_version = -1;
  int long_poll = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the following argument when there is one; a flag given last yields nullptr, which
    // falls through to Usage and exit code 2.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--port" && (v = value())) {
      port = std::atoi(v);
    } else if (arg == "--https" && (v = value())) {
      https_dir = v;
    } else if (arg == "--token" && (v = value())) {
      token = v;
    } else if (arg == "--policy-version" && (v = value())) {
      policy_version = std::atoi(v);
    } else if (arg == "--policy-file" && (v = value())) {
      policy_file = v;
    } else if (arg == "--long-poll" && (v = value())) {
      long_poll = std::atoi(v);
    } else {
      return Usage();
    }
  }

  std::unique_ptr<MgmtStandin> server;
  if (!https_dir.empty()) {
    // EEXIST is accepted, so a directory that already exists is used as it is.
    if (mkdir(https_dir.c_str(), 0700) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "ostrik-mgmt-standin: cannot create %s: %s\n", https_dir.c_str(),
                   std::strerror(errno));
      return 1;
    }
    try {
      keelstone::test::TestCertificates certs(https_dir);
      server = std::make_unique<MgmtStandin>(certs.Server());
      std::printf("ostrik-mgmt-standin: trust %s\n", certs.CaFile().c_str());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "ostrik-mgmt-standin: %s\n", e.what());
      return 1;
    }
  } else {
    server = std::make_unique<MgmtStandin>();
  }
  if (!token.empty()) server->SetAgentToken(token);
  if (!policy_file.empty()) {
    std::ifstream in(policy_file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // Only the failed open shows up on `in`, since the copy reads its buffer directly; a file that
    // opens but is empty gives an empty policy text.
    if (!in) {
      std::fprintf(stderr, "ostrik-mgmt-standin: cannot read %s\n", policy_file.c_str());
      return 1;
    }
    server->SetPolicy(policy_version >= 0 ? policy_version : 1, text.str());
  } else if (policy_version >= 0) {
    // Without a file, a given version comes with a policy whose four sections are all empty
    // objects.
    server->SetPolicy(policy_version,
                      "{\"process_acl\":{},\"file_acl\":{},\"agent_settings\":{},"
                      "\"network_acl\":{}}");
  }
  // Always called; 0 is passed when --long-poll was not given.
  server->SetLongPoll(long_poll);

  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  // Ignored so that writing to a client that already closed returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  // Port stays 0 when --port is absent, which is why the line below prints BaseUrl rather than the
  // port variable.
  if (!server->Start(port)) {
    std::fprintf(stderr, "ostrik-mgmt-standin: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("ostrik-mgmt-standin: serving %s (agent token %s)\n", server->BaseUrl().c_str(),
              server->AgentToken().c_str());
  std::fflush(stdout);

  // Index of requests already printed; each poll copies the whole list from Requests and prints
  // only the entries past it, so every request is shown once.
  size_t shown = 0;
  while (!g_stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto requests = server->Requests();
    for (; shown < requests.size(); ++shown) {
      std::printf("%s %s (%zu bytes)\n", requests[shown].method.c_str(),
                  requests[shown].target.c_str(), requests[shown].body.size());
    }
    std::fflush(stdout);
  }
  server->Stop();
  std::printf("ostrik-mgmt-standin: stopped\n");
  return 0;
}
