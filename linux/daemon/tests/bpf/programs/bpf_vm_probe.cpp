// Run inside the test VM: brings the backend up from the two objects, runs programs and checks
// that each exec reaches the process-start callback with its pid, a fresh task cookie and the
// resolved program path; then stops and closes and checks that no link stays. Prints one
// "probe: ..." line per finding and "probe: PASS" or "probe: FAIL" last. With --links it prints
// the number of this system's links attached in the kernel.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "linux/daemon/bpf_manager.h"

namespace {

struct Start {
  uint32_t pid;
  uint64_t cookie;
  std::string path;
};

std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<Start> g_starts;
int g_failures = 0;

void Check(bool ok, const std::string& what) {
  printf("probe: %s %s\n", ok ? "ok" : "FAILED", what.c_str());
  if (!ok) ++g_failures;
}

pid_t Run(const std::vector<const char*>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

// The starts seen for `pid`, waiting until there are at least `count` of them.
std::vector<Start> StartsOf(pid_t pid, size_t count) {
  std::unique_lock<std::mutex> lock(g_mutex);
  std::vector<Start> found;
  g_changed.wait_for(lock, std::chrono::seconds(20), [&] {
    found.clear();
    for (const Start& s : g_starts) {
      if (s.pid == static_cast<uint32_t>(pid)) found.push_back(s);
    }
    return found.size() >= count;
  });
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--links") {
    // For the VM script: how many links of this system are attached now.
    BpfManager scanner;
    printf("%zu\n", scanner.ScanStaleKeelstoneLinks(nullptr));
    return 0;
  }
  if (argc != 3) {
    fprintf(stderr, "usage: bpf_vm_probe PROC_OBJECT FILE_OBJECT | bpf_vm_probe --links\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  BpfManager manager;
  EnforcementConfig config{argv[1], argv[2], "info"};
  Check(manager.Init(config) == 0, "Init brings both objects up");
  const EnforcementState state = manager.GetEnforcementState();
  Check(state.state == 0, "state 0 (detail '" + state.detail + "')");
  Check(manager.CreateClient() == 0, "a second CreateClient after bring-up succeeds");

  // Debian 12's kernel passes rename flags and has no file_truncate hook.
  const keelstone::FileHookReport hooks = manager.BpfFileHookReport();
  std::string active;
  for (const std::string& name : hooks.active) active += name + " ";
  Check(hooks.applicable, "the file-hook report applies");
  Check(active == "keelstone_file_open keelstone_path_unlink keelstone_path_rmdir keelstone_path_rename "
                  "keelstone_path_truncate ",
        "active hooks: " + active);
  Check(hooks.kernel_unsupported == std::vector<std::string>{"keelstone_file_truncate"},
        "file_truncate is the one hook this kernel lacks");
  Check(hooks.mandatory_failed.empty(), "no mandatory hook failed");
  const BpfMapStats stats = manager.BpfMapStats();
  // Without KEELSTONE_BPF_MAP_TIER the tier follows the VM's memory.
  const uint64_t mib = keelstone::HostMemoryMib();
  const keelstone::MapSizingTier& expected = mib < 1024    ? keelstone::MapTierA()
                                             : mib < 16384 ? keelstone::MapTierB()
                                                           : keelstone::MapTierC();
  Check(stats.tier == expected.name && stats.pid_monitored_capacity == expected.pid_monitored &&
            stats.pid_path_allow_capacity == expected.pid_path_allow &&
            stats.pid_rename_guard_capacity == expected.pid_path_deny,
        "tier " + stats.tier + " for " + std::to_string(mib) + " MiB");

  manager.SetProcessStartCallback([](uint32_t pid, uint64_t cookie, const char* path) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_starts.push_back({pid, cookie, path});
    g_changed.notify_all();
  });
  Check(manager.Start() == 0, "Start");
  Check(manager.Start() == 0, "a second Start");

  char real[4096];
  const std::string busybox = realpath("/bin/true", real) != nullptr ? real : "/bin/true";
  const pid_t one = Run({"/bin/true", nullptr});
  std::vector<Start> starts = StartsOf(one, 1);
  Check(starts.size() == 1, "one program start for pid " + std::to_string(one));
  if (!starts.empty()) {
    Check(starts[0].path == busybox, "path '" + starts[0].path + "' is the resolved '" + busybox + "'");
    Check(starts[0].cookie != 0, "cookie " + std::to_string(starts[0].cookie) + " is set");
  }

  // Two execs in one process: the shell, then the program it execs in its place.
  const pid_t two = Run({"/bin/sh", "-c", "exec /bin/true", nullptr});
  starts = StartsOf(two, 2);
  Check(starts.size() == 2, "two program starts for pid " + std::to_string(two));
  if (starts.size() == 2) {
    Check(starts[0].cookie != starts[1].cookie, "the cookie is renewed at the second exec");
  }

  manager.Stop();
  manager.Close();
  Check(manager.ScanStaleKeelstoneLinks(nullptr) == 0, "Stop and Close leave no link");

  printf("probe: %s\n", g_failures == 0 ? "PASS" : "FAIL");
  return g_failures == 0 ? 0 : 1;
}
