// ostrik-kernel-host: loads drivers into the user-mode kernel stand-in, serves their devices on
// a Unix socket under the machine prefix, and takes test commands on the same socket.
//
//   ostrik-kernel-host [--root DIR] [--socket PATH] [--driver NAME=PATH]... [--manual-work-items]
//   ostrik-kernel-host [--root DIR] [--socket PATH] --command "process create image=..."
//
// Prints "ready <socket>" once it accepts connections; stops on SIGINT/SIGTERM or the
// "shutdown" command, unloading its drivers first. With --command it sends one command to the
// host already serving the prefix and prints the answer.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "compat/wdk/device_protocol.h"
#include "compat/wdk/host/kernel_host.h"
#include "compat/wdk/host_client.h"
#include "compat/wdk/kernel_sim.h"

namespace {

volatile sig_atomic_t g_signalled = 0;
void OnSignal(int) { g_signalled = 1; }

int Usage() {
  std::fprintf(stderr,
               "usage: ostrik-kernel-host [--root DIR] [--socket PATH] [--driver NAME=PATH]... "
               "[--manual-work-items]\n"
               "       ostrik-kernel-host [--root DIR] [--socket PATH] --command LINE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace keelstone::wdk;
  const char* env_root = std::getenv("OSTRIK_WIN_ROOT");
  std::string root = env_root ? env_root : "/var/lib/ostrik-win";
  std::string socket_path;
  std::vector<std::pair<std::string, std::string>> drivers;
  bool manual = false;
  std::string command;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else if (arg == "--socket" && i + 1 < argc) {
      socket_path = argv[++i];
    } else if (arg == "--driver" && i + 1 < argc) {
      std::string spec = argv[++i];
      size_t eq = spec.find('=');
      if (eq == std::string::npos) return Usage();
      drivers.emplace_back(spec.substr(0, eq), spec.substr(eq + 1));
    } else if (arg == "--command" && i + 1 < argc) {
      command = argv[++i];
    } else if (arg == "--manual-work-items") {
      manual = true;
    } else {
      return Usage();
    }
  }
  if (socket_path.empty()) socket_path = HostSocketPath(root);
  if (!command.empty()) {
    std::string reply;
    if (!HostCommand(socket_path, command, &reply)) {
      std::fprintf(stderr, "ostrik-kernel-host: no host answers on %s\n", socket_path.c_str());
      return 1;
    }
    std::printf("%s%s", reply.c_str(), !reply.empty() && reply.back() == '\n' ? "" : "\n");
    return reply.rfind("error", 0) == 0 ? 1 : 0;
  }
  SetDebugEcho(true);
  SetMachineRoot(root);
  SetWorkItemsManual(manual);
  for (const auto& [name, path] : drivers) {
    std::string error;
    NTSTATUS status = LoadDriverFile(name, path, &error);
    if (!NT_SUCCESS(status)) {
      std::fprintf(stderr, "ostrik-kernel-host: loading %s failed 0x%08x %s\n", name.c_str(),
                   static_cast<unsigned>(status), error.c_str());
      return 1;
    }
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  signal(SIGPIPE, SIG_IGN);
  KernelHost host;
  if (int error = host.Start(socket_path)) {
    std::fprintf(stderr, "ostrik-kernel-host: cannot listen on %s: %s\n", socket_path.c_str(),
                 std::strerror(error));
    return 1;
  }
  std::printf("ready %s\n", socket_path.c_str());
  std::fflush(stdout);
  while (!g_signalled && !host.ShutdownRequested()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  host.Stop();
  int status = 0;
  for (const auto& name : LoadedDrivers()) {
    // At exit a peer may still hold a handle: waiting for it could last for ever, so such a
    // driver is unloaded by force and the host says so.
    bool busy = DriverBusy(name);
    if (busy) {
      std::fprintf(stderr, "ostrik-kernel-host: %s still has open handles or requests at exit; forced unload\n",
                   name.c_str());
    }
    UnloadReport report = ShutdownUnloadDriver(name, busy);
    if (!report.Clean()) {
      std::fprintf(stderr, "ostrik-kernel-host: unload of %s: %s", name.c_str(), report.Text().c_str());
      status = 1;
    }
  }
  // Connection threads may still be winding down: leave without running static destructors.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
