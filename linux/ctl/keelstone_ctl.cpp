// keelstone-ctl: one command line becomes one request on the daemon's control socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "linux/ctl/ctl_requests.h"
#include "linux/ctl/ctl_transport.h"

namespace keelstone::ctl_main {
namespace {

// Tried first when no --socket is given; kLegacySocket is the fallback only when connecting here
// fails.
constexpr char kDefaultSocket[] = "/var/run/ostrik/ostrik.sock";
constexpr char kLegacySocket[] = "/var/run/keelstone/keelstone.sock";
// The desktop program pages events through this tool, so replies may be large.
constexpr size_t kReplyCap = 16777216;

void PrintUsage(const char* program) {
  fprintf(stderr,
          "Usage: %s [--socket PATH] <command> [command-options]\n"
          "\n"
          "Commands:\n"
          "  status                 Print daemon status\n"
          "  break-glass            Enable break-glass mode (legacy zero-arg)\n"
          "  disable-break-glass    Return to normal enforcement (legacy zero-arg)\n"
          "  policy-dump            Dump the active policy\n"
          "  reload                 Reload policy\n"
          "  perf-stats             Show ES callback latency, fork counters,\n"
          "                         and per-event seq gap signal (JSON)\n"
          "  diag                   Dump status+policy+events+perf_stats+health for support\n"
          "  tail-events            Stream enforcement events as NDJSON (Ctrl-C to stop)\n"
          "  get-org-policy         Print the current org policy (agent_settings + ACLs)\n"
          "  get-events             Print recent enforcement events from the local audit log\n"
          "                         [--event-type TYPE] [--action denied|allowed|logged]\n"
          "                         [--since YYYY-MM-DDTHH:MM:SSZ] [--source org_|local_]\n"
          "                         [--search TEXT] [--limit N] [--offset N]\n"
          "                         [--after-id N] (ascending drain cursor; incompatible\n"
          "                         with --offset and the filter flags above)\n"
          "                         [--before-id N] (load-older keyset cursor; rows with\n"
          "                         id < N, composable with filters; incompatible with\n"
          "                         --offset and --after-id)\n"
          "\n"
          "  set-break-glass        Activate / deactivate break-glass with justification + TTL\n"
          "                         [--justification STR --ttl-seconds N] OR [--disable]\n"
          "  get-break-glass-status Print current break-glass state (active, justification, expiry)\n"
          "  get-local-policy       Print the device's local policy (rules + version + mode)\n"
          "  set-local-policy       Apply a local policy from a JSON file\n"
          "                         --file PATH (\"-\" = stdin) [--expected-version N]\n"
          "  get-merged-policy      Print the daemon-computed merged effective policy view\n"
          "  get-network-state      Print the current compiled network state (rules + ipset +\n"
          "                         watchAppList) \xE2\x80\x94 one-shot equivalent of subscribe-network-state\n"
          "  get-watch-applist      Print a live WatchAppList snapshot (ancestor_root + canonical_name\n"
          "                         + pid + task_cookie + process_path; no argv)\n"
          "  get-volumes            Print the volume table (mounts, kinds, generation,\n"
          "                         lookup counters)\n"
          "\n"
          "Options:\n"
          "  --socket PATH    Unix socket path (default: %s)\n"
          "  --help, -h       Show this help\n",
          program, kDefaultSocket);
}

// Returns a connected descriptor or -1. `quiet` silences only the connect() failure, so the caller
// can try a second path and print one combined message; a socket() failure is always printed.
int connect_socket(const std::string& path, bool quiet) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fprintf(stderr, "keelstone-ctl: socket(): %s\n", strerror(errno));
    return -1;
  }
  (void)SuppressSigpipe(fd);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // At most sizeof sun_path - 1 bytes are copied into the zeroed address, so the name keeps a
  // terminating NUL and a longer path is cut to fit.
  memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (!quiet) fprintf(stderr, "keelstone-ctl: connect(%s): %s\n", path.c_str(), strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

// A reply counts as an error in two cases. The first is when its first non-blank byte is '{' and
// the next non-blank bytes are "error" in quotes, as in `{ "error":"x"}`. The second is when the
// exact text `"ok":false` appears anywhere. For example, `{"ok":true}` matches neither.
bool IsErrorReply(const std::string& reply) {
  size_t i = reply.find_first_not_of(" \t\r\n");
  if (i != std::string::npos && reply[i] == '{') {
    i = reply.find_first_not_of(" \t\r\n", i + 1);
    if (i != std::string::npos && reply.compare(i, 7, "\"error\"") == 0) return true;
  }
  return reply.find("\"ok\":false") != std::string::npos;
}

// Routes an error reply to stderr and returns exit code 1, otherwise stdout and 0, adding a
// newline only when the text lacks one. The error check sees the whole reply, while printing stops
// at the first NUL.
int PrintReply(const std::string& reply) {
  const std::string text(reply.c_str());  // printed as text: a NUL byte ends it
  const bool error = IsErrorReply(reply);
  FILE* out = error ? stderr : stdout;
  fputs(text.c_str(), out);
  if (text.empty() || text.back() != '\n') fputc('\n', out);
  fflush(out);
  return error ? 1 : 0;
}

// `format` must consume exactly one %s, so callers with nothing to insert end the format with "%s"
// and pass "".
int Fail(const char* program, bool usage, const char* format, const char* argument) {
  fprintf(stderr, format, argument);
  if (usage) PrintUsage(program);
  return 1;
}

// Parses the arguments, builds one request line, connects, sends it and prints the reply. Returns
// 0 only for a reply not judged an error; every parse, connect, transport or reply failure returns
// 1.
int Run(int argc, char** argv) {
  const char* program = argv[0];
  if (argc < 2) {
    PrintUsage(program);
    return 1;
  }
  std::string socket_path = kDefaultSocket;
  bool socket_given = false;
  std::string command;
  GetEventsArgs events;
  std::string justification;
  int ttl = -1;
  bool disable = false;
  std::string file;
  int expected_version = -1;

  // --socket and --help are recognised at any position. The first other argument must be the
  // command, and every later argument must be an option of that command, so a second bare word is
  // rejected.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintUsage(program);
      return 0;
    }
    if (arg == "--socket") {
      if (i + 1 >= argc) return Fail(program, false, "keelstone-ctl: --socket requires a PATH argument\n%s", "");
      socket_path = argv[++i];
      socket_given = true;
      continue;
    }
    if (command.empty()) {
      if (arg[0] == '-') return Fail(program, true, "keelstone-ctl: unknown option: %s\n", arg.c_str());
      command = arg;
      continue;
    }
    if (arg[0] != '-') return Fail(program, true, "keelstone-ctl: unexpected argument: %s\n", arg.c_str());
    // Takes the next argument as the value whatever it looks like, so `--search --limit` sets the
    // search text to "--limit".
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    // Every get-events flag takes a value. Numbers go through strtol/strtoll unchecked, so a
    // non-numeric value parses as 0. A value of -1 means unset and is left out of the request, as
    // in the test where `--limit -1` sends just the command.
    if (command == "get-events") {
      if (!value(&v)) return Fail(program, false, "keelstone-ctl: %s requires a value\n", arg.c_str());
      if (arg == "--event-type") {
        events.event_type = v;
      } else if (arg == "--action") {
        events.action = v;
      } else if (arg == "--since") {
        events.since = v;
      } else if (arg == "--source") {
        events.source = v;
      } else if (arg == "--search") {
        events.search = v;
      } else if (arg == "--limit") {
        events.limit = static_cast<int>(strtol(v.c_str(), nullptr, 10));
      } else if (arg == "--offset") {
        events.offset = static_cast<int>(strtol(v.c_str(), nullptr, 10));
      } else if (arg == "--after-id") {
        events.after_id = strtoll(v.c_str(), nullptr, 10);
        // after_id 0 is valid and is sent, because only -1 means unset.
        if (events.after_id < 0) return Fail(program, true, "keelstone-ctl: --after-id must be >= 0\n%s", "");
      } else if (arg == "--before-id") {
        events.before_id = strtoll(v.c_str(), nullptr, 10);
        if (events.before_id < 1) return Fail(program, true, "keelstone-ctl: --before-id must be >= 1\n%s", "");
      } else {
        return Fail(program, true, "keelstone-ctl: unknown get-events flag: %s\n", arg.c_str());
      }
    } else if (command == "set-break-glass") {
      // --disable takes no value and, once seen, decides the request even if --justification is
      // also given.
      if (arg == "--disable") {
        disable = true;
        continue;
      }
      if (!value(&v)) return Fail(program, false, "keelstone-ctl: %s requires a value\n", arg.c_str());
      if (arg == "--justification") {
        justification = v;
      } else if (arg == "--ttl-seconds") {
        // The TTL range is checked only after all arguments are read, so flags may come in any
        // order.
        ttl = static_cast<int>(strtol(v.c_str(), nullptr, 10));
      } else {
        return Fail(program, true, "keelstone-ctl: unknown set-break-glass flag: %s\n", arg.c_str());
      }
    } else if (command == "set-local-policy") {
      if (!value(&v)) return Fail(program, false, "keelstone-ctl: %s requires a value\n", arg.c_str());
      if (arg == "--file") {
        file = v;
      } else if (arg == "--expected-version") {
        expected_version = static_cast<int>(strtol(v.c_str(), nullptr, 10));
      } else {
        return Fail(program, true, "keelstone-ctl: unknown set-local-policy flag: %s\n", arg.c_str());
      }
    } else {
      return Fail(program, true, "keelstone-ctl: unknown option: %s\n", arg.c_str());
    }
  }
  if (command.empty()) {
    PrintUsage(program);
    return 1;
  }

  std::string request;
  if (command == "set-break-glass") {
    if (disable) {
      request = "{\"cmd\":\"set_break_glass\",\"enable\":false,\"user_authenticated\":false}";
    } else if (justification.empty()) {
      return Fail(program, false, "keelstone-ctl: set-break-glass requires --justification or --disable\n%s", "");
    } else if (ttl < 60 || ttl > 86400) {
      return Fail(program, false, "keelstone-ctl: set-break-glass requires --ttl-seconds between 60 and 86400\n%s", "");
    } else {
      request = build_set_break_glass_payload(justification, ttl);
    }
  } else if (command == "get-events") {
    request = build_get_events_payload(events);
  } else if (command == "set-local-policy") {
    if (file.empty()) return Fail(program, false, "keelstone-ctl: set-local-policy requires --file PATH\n%s", "");
    std::string content;
    std::string error;
    // "-" reads stdin to EOF; empty or blank input then fails in the builder with "policy content
    // is empty".
    if (file == "-") {
      content.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
      std::ifstream in(file, std::ios::binary);
      if (!in) {
        error = "cannot open file: " + file;
      } else {
        content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    }
    // The builder runs only if the file was read, and it reports its own failure through the same
    // `error` string.
    if (error.empty()) request = build_set_local_policy_payload_from_content(content, expected_version, &error);
    if (!error.empty()) return Fail(program, false, "keelstone-ctl: %s\n", error.c_str());
  } else {
    // kCommands names use dashes, so "get-volumes" is found while "get_volumes" gives null and the
    // unknown-command message.
    const char* payload = find_payload(command.c_str());
    if (payload == nullptr) return Fail(program, true, "keelstone-ctl: unknown command: %s\n", command.c_str());
    request = payload;
  }

  int fd;
  // A named socket gets one attempt, with the connect error shown. The default path and the legacy
  // path are both tried quietly, followed by a single message if both fail.
  if (socket_given) {
    fd = connect_socket(socket_path, false);
    if (fd < 0) return 1;
  } else {
    fd = connect_socket(socket_path, true);
    if (fd < 0) fd = connect_socket(kLegacySocket, true);
    if (fd < 0) {
      fprintf(stderr, "keelstone-ctl: connect failed on %s and legacy %s: is the daemon running?\n", kDefaultSocket,
              kLegacySocket);
      return 1;
    }
  }

  int send_error = 0;
  // The newline ends the request, because the daemon reads only up to the first newline.
  const int sent = SendRequest(fd, request + "\n", &send_error);
  // Status 1 (the peer closed first) falls through to reading, because the daemon may have written
  // a refusal before closing.
  if (sent == 2) {
    fprintf(stderr, "keelstone-ctl: write(): %s\n", strerror(send_error));
    close(fd);
    return 1;
  }
  // tail-events copies raw bytes to stdout as they arrive, with no cap and no reply judgement. An
  // interrupted read ends the stream with exit 0 instead of retrying.
  if (sent == 0 && command == "tail-events") {
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno == EINTR)) break;
      if (n < 0) {
        fprintf(stderr, "keelstone-ctl: read(): %s\n", strerror(errno));
        close(fd);
        return 1;
      }
      fwrite(buffer, 1, static_cast<size_t>(n), stdout);
      fflush(stdout);
    }
    close(fd);
    return 0;
  }
  // Half-closing the write side marks the end of the request while the reply can still be read;
  // this is done only after a full send.
  if (sent == 0) (void)shutdown(fd, SHUT_WR);
  std::string reply;
  int read_error = 0;
  const int received = RecvResponse(fd, &reply, kReplyCap, &read_error);
  close(fd);
  // The size limit is reported first, even when the send had also failed.
  if (received == 1) {
    fprintf(stderr, "keelstone-ctl: response too large (over %zu bytes)\n", kReplyCap);
    return 1;
  }
  // When the daemon closed early, a cleanly ended non-empty reply is still printed and judged;
  // otherwise the send errno is shown.
  if (sent == 1) {
    if (received == 0 && !reply.empty()) return PrintReply(reply);
    fprintf(stderr, "keelstone-ctl: daemon closed the connection before reading the whole request (write(): %s)\n",
            strerror(send_error));
    return 1;
  }
  if (received == 2) {
    fprintf(stderr, "keelstone-ctl: read(): %s\n", strerror(read_error));
    return 1;
  }
  if (reply.empty()) {
    fprintf(stderr, "keelstone-ctl: empty response from daemon\n");
    return 1;
  }
  return PrintReply(reply);
}

}  // namespace
}  // namespace keelstone::ctl_main

int main(int argc, char** argv) { return keelstone::ctl_main::Run(argc, argv); }
