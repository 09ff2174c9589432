// test-label: bpf serial
// BpfManager on this machine's kernel, which loads tracepoint programs, maps and rings but refuses
// LSM programs: the ABI check, the stale-link scan and preflight against a real held link, the
// failure path of bring-up (in the backend and in the real daemon) and the record handlers.
// Serial: the stale-link scan counts this system's links machine-wide.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "linux/bpf/keelstone_abi.h"
#include "linux/daemon/bpf_loader.h"
#include "linux/daemon/bpf_manager.h"
#include "linux/daemon/bpf_preflight.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace keelstone {
namespace {

using namespace std::chrono_literals;

// All objects and the holder binary are taken from the build tree, not from an installed copy.
const std::string kBpfDir = std::string(OSTRIK_BINARY_DIR) + "/linux/bpf";
const std::string kProcObject = kBpfDir + "/keelstone_proc.bpf.o";
const std::string kFileObject = kBpfDir + "/keelstone_file.bpf.o";
const std::string kAbi1Object = kBpfDir + "/tests/keelstone_proc_abi1.bpf.o";
const std::string kStaleObject = kBpfDir + "/tests/stale_link.bpf.o";
const std::string kHolder = kBpfDir + "/tests/bpf_link_holder";

// Only the proc object and the stale-link object decide whether the fixture skips.
bool ObjectsBuilt() { return access(kProcObject.c_str(), R_OK) == 0 && access(kStaleObject.c_str(), R_OK) == 0; }

// Programs of this system loaded in the kernel, attached or not.
size_t LoadedKeelstonePrograms() {
  size_t count = 0;
  __u32 id = 0;
  // The loop walks every program id in the kernel, starting from 0, until the next-id call fails.
  while (bpf_prog_get_next_id(id, &id) == 0) {
    const int fd = bpf_prog_get_fd_by_id(id);
    // A program can unload between listing its id and opening it, so a failed open is skipped, not
    // counted.
    if (fd < 0) continue;
    bpf_prog_info info;
    memset(&info, 0, sizeof info);
    __u32 length = sizeof info;
    if (bpf_obj_get_info_by_fd(fd, &info, &length) == 0) {
      // info.name may fill its whole field with no NUL. Copying it into a zeroed buffer one byte
      // longer makes sure it is terminated.
      char name[sizeof info.name + 1] = {0};
      memcpy(name, info.name, sizeof info.name);
      if (IsKeelstoneProgramName(name)) ++count;
    }
    close(fd);
  }
  return count;
}

// The scan is polled up to 100 times, 100 ms apart (about 10 s), because the link count may not
// drop the moment its holder exits.
bool WaitForNoLinks(BpfManager& manager) {
  for (int i = 0; i < 100; ++i) {
    if (manager.ScanStaleKeelstoneLinks(nullptr) == 0) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A process holding a tracepoint program named "keelstone_stale" attached: a dead instance's link.
class HeldLink {
 public:
  // The holder is started and stdout is polled every 50 ms, up to 200 times, for "attached".
  // Polling stops early if the child exits, which leaves Attached() false.
  HeldLink() : child_({kHolder, kStaleObject}) {
    for (int i = 0; i < 200 && child_.Running() && child_.Stdout().find("attached") == std::string::npos; ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }
  bool Attached() { return child_.Stdout().find("attached") != std::string::npos; }
  std::string Error() { return child_.Stderr(); }
  void Release() {
    // SIGKILL gives the holder no chance to detach, so its link lasts until the kernel tears down
    // the killed process, just as a dead instance's link would.
    child_.Signal(SIGKILL);
    (void)child_.Wait(10s);
  }

 private:
  test::ChildProcess child_;
};

class BpfHost : public testing::Test {
 protected:
  void SetUp() override {
    // The tests skip instead of failing on hosts that cannot make the bpf() calls or have no built
    // objects.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the bpf() calls";
    if (!ObjectsBuilt()) GTEST_SKIP() << "the eBPF objects are not built here";
  }
};

TEST_F(BpfHost, WrongAbiMarkerStopsBeforeLoading) {
  // stage starts at kLoaded, so the check below proves the call really wrote kAbiMismatch.
  PrepStage stage = PrepStage::kLoaded;
  LoadFailure failure;
  testing::internal::CaptureStderr();
  bpf_object* object = open_probe_and_load(kAbi1Object, HookKind::kProcess, nullptr, false, &stage, &failure);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(stage, PrepStage::kAbiMismatch);
  // The failure reason names only the file's base name and both ABI versions. The log line carries
  // the full path.
  EXPECT_EQ(failure.reason, "bpf_abi_mismatch: keelstone_proc_abi1.bpf.o: BPF=1 userspace=2");
  EXPECT_NE(log.find("BPF: ABI version mismatch in " + kAbi1Object + ": BPF=1 userspace=2. Daemon and BPF object "
                     "are not compatible"),
            std::string::npos)
      << log;
  // This proves the ABI check rejects the object before any load is attempted.
  EXPECT_EQ(log.find("BPF: load "), std::string::npos) << "the object must not reach the kernel";

  // The same object with the right marker passes the check (and then meets this kernel).
  testing::internal::CaptureStderr();
  bpf_object* good = open_probe_and_load(kProcObject, HookKind::kProcess, nullptr, false, &stage, &failure);
  const std::string good_log = testing::internal::GetCapturedStderr();
  EXPECT_NE(good_log.find("BPF: ABI sentinel OK (version 2) for " + kProcObject), std::string::npos) << good_log;
  EXPECT_NE(stage, PrepStage::kAbiMismatch);
  // The good object is closed only if this kernel actually loaded it, because the load itself may
  // be refused here.
  if (good != nullptr) bpf_object__close(good);
}

TEST_F(BpfHost, MissingObjectFailsAtOpen) {
  PrepStage stage = PrepStage::kLoaded;
  LoadFailure failure;
  test::TempDir dir;
  testing::internal::CaptureStderr();
  // A path inside a fresh temporary directory is sure not to exist. The reason pairs the base name
  // with the system error text.
  EXPECT_EQ(open_probe_and_load(dir / "none.bpf.o", HookKind::kFile, nullptr, false, &stage, &failure), nullptr);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(stage, PrepStage::kOpenFailed);
  EXPECT_EQ(failure.reason, "bpf_open_failed: none.bpf.o: No such file or directory");
  EXPECT_NE(log.find("BPF: failed to open " + (dir / "none.bpf.o")), std::string::npos) << log;
}

TEST_F(BpfHost, StaleLinkScanCountsAHeldLink) {
  BpfManager manager;
  // This requires a clean start, since the scan counts this system's links across the whole
  // machine.
  ASSERT_TRUE(WaitForNoLinks(manager)) << "links of this system are attached before the test";
  HeldLink held;
  if (!held.Attached()) GTEST_SKIP() << "this kernel does not attach tp_btf programs: " << held.Error();
  std::string list;
  EXPECT_EQ(manager.ScanStaleKeelstoneLinks(&list), 1u);
  // rfind with position 0 is a prefix test: the list must start with the held program's name and
  // link id.
  EXPECT_EQ(list.rfind("keelstone_stale(link=", 0), 0u) << list;
  EXPECT_NE(list.find(",prog="), std::string::npos) << list;
  EXPECT_EQ(list.back(), ')');
  held.Release();
  EXPECT_TRUE(WaitForNoLinks(manager));
}

std::string ActiveLsmList() {
  BpfManager probe;
  std::string list;
  // If the read fails the result is empty, which lsm_list_has_bpf treats as bpf not being active.
  return probe.ReadActiveLsmList(&list) == 0 ? list : "";
}

TEST_F(BpfHost, PreflightBlocksWhileAStaleLinkStays) {
  if (!lsm_list_has_bpf(ActiveLsmList())) GTEST_SKIP() << "bpf is not an active LSM here";
  HeldLink held;
  if (!held.Attached()) GTEST_SKIP() << "this kernel does not attach tp_btf programs: " << held.Error();

  BpfManager manager;
  int sleeps = 0;
  // The injected sleep records each call instead of waiting. A link that stays attached means 10
  // rescans, 2 seconds apart.
  manager.SetSleepFunction([&](unsigned seconds) {
    EXPECT_EQ(seconds, 2u);
    ++sleeps;
  });
  testing::internal::CaptureStderr();
  // Init still returns 0 when preflight blocks it. The block shows only in the enforcement state
  // and detail.
  EXPECT_EQ(manager.Init(EnforcementConfig{kProcObject, kFileObject, "info"}), 0);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(sleeps, 10);
  const std::string reason =
      "stale_bpf_links: 1 link(s) held by a dead instance; restart the agent, or restart WSL (wsl --shutdown) if it "
      "recurs";
  const EnforcementState state = manager.GetEnforcementState();
  EXPECT_EQ(state.state, 1);
  EXPECT_EQ(state.reason, 2);
  EXPECT_EQ(state.detail, reason);
  EXPECT_NE(log.find("BPF: ERROR: 1 stale BPF link(s) from a previous ostrikd instance still occupy our hooks "
                     "[keelstone_stale(link="),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("BPF: load"), std::string::npos) << "nothing is loaded after a blocked preflight";

  // While blocked, the file hook report names "stale_bpf_links" as its only mandatory failure and
  // lists no hooks.
  const FileHookReport hooks = manager.BpfFileHookReport();
  EXPECT_TRUE(hooks.applicable);
  EXPECT_EQ(hooks.mandatory_failed, std::vector<std::string>{"stale_bpf_links"});
  EXPECT_TRUE(hooks.active.empty() && hooks.kernel_unsupported.empty());

  // Blocked for good: CreateClient only re-checks, Start starts nothing.
  EXPECT_EQ(manager.CreateClient(), -1);
  EXPECT_EQ(sleeps, 10);
  EXPECT_EQ(manager.Start(), 0);
  manager.Stop();

  // Once the link is gone a re-check says so, and the setup stays blocked.
  held.Release();
  ASSERT_TRUE(WaitForNoLinks(manager));
  testing::internal::CaptureStderr();
  EXPECT_EQ(manager.CreateClient(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "BPF: stale links cleared — restart ostrikd to activate enforcement\n");
  EXPECT_EQ(manager.GetEnforcementState().detail, reason);
}

TEST_F(BpfHost, PreflightPassesWhenTheLinkGoesAfterTheThirdRescan) {
  if (!lsm_list_has_bpf(ActiveLsmList())) GTEST_SKIP() << "bpf is not an active LSM here";
  HeldLink held;
  if (!held.Attached()) GTEST_SKIP() << "this kernel does not attach tp_btf programs: " << held.Error();
  BpfManager manager;
  int sleeps = 0;
  manager.SetSleepFunction([&](unsigned) {
    // On the third sleep the link is released and waited out, so the next rescan finds it gone. An
    // ASSERT inside the lambda leaves only the lambda, but the failure is still recorded.
    if (++sleeps == 3) {
      held.Release();
      ASSERT_TRUE(WaitForNoLinks(manager));
    }
  });
  testing::internal::CaptureStderr();
  EXPECT_EQ(manager.RunLsmPreflight(), 0);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(sleeps, 3);
  EXPECT_EQ(manager.GetEnforcementState().state, 0);
}

// This host refuses LSM programs: bring-up fails with the load reason and leaves nothing behind.
TEST_F(BpfHost, RefusedLoadFailsInitWithItsReason) {
  BpfManager manager;
  ASSERT_TRUE(WaitForNoLinks(manager));
  testing::internal::CaptureStderr();
  const int rc = manager.Init(EnforcementConfig{kProcObject, kFileObject, "info"});
  const std::string log = testing::internal::GetCapturedStderr();
  const EnforcementState state = manager.GetEnforcementState();
  if (rc == 0 && state.state == 0) GTEST_SKIP() << "this kernel loads LSM programs; the VM suite covers bring-up";
  if (rc == 0) GTEST_SKIP() << "setup is blocked here: " << state.detail;
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(state.state, 1);
  EXPECT_EQ(state.reason, 2);
  EXPECT_EQ(state.detail.rfind("bpf_load_failed: keelstone_proc.bpf.o: ", 0), 0u) << state.detail;
  EXPECT_EQ(manager.LastFailure(), state.detail);
  EXPECT_NE(log.find("BPF: proc object load failed — retrying with AppList programs disabled"), std::string::npos)
      << log;
  EXPECT_FALSE(manager.BpfFileHookReport().applicable);
  EXPECT_TRUE(manager.BpfMapStats().tier.empty());
  EXPECT_EQ(manager.ScanStaleKeelstoneLinks(nullptr), 0u);
  EXPECT_EQ(LoadedKeelstonePrograms(), 0u);
  // An empty proc object path makes Init fail.
  EXPECT_EQ(manager.Init(EnforcementConfig{"", kFileObject, "info"}), -1);
}

// The shipped daemon on this host: it keeps running, and status names the load failure.
TEST_F(BpfHost, DaemonFallsBackWithTheLoadReason) {
  // unshare gives the daemon a private mount namespace, so the tmpfs it mounts on /run/ostrik
  // stays hidden from the host.
  if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs unshare(1) for a private /run/ostrik";
  test::TempDir dir;
  const std::string conf = dir / "ostrikd.conf";
  // Every path the daemon writes points into the temporary directory, and offline mode is on with
  // announcements and usage pings turned off.
  test::WriteFile(conf, "offline_mode=1\ndb_path=" + (dir / "ostrik.db") + "\ntoken_path=" + (dir / "token") +
                            "\nsocket_path=" + (dir / "ostrik.sock") + "\nstate_dir=" + dir.Path().string() +
                            "\nbpf_proc_path=" + kProcObject + "\nbpf_file_path=" + kFileObject +
                            "\nannouncements_check_enabled=0\nusage_ping_enabled=0\n");
  const std::string daemon = std::string(OSTRIK_BINARY_DIR) + "/linux/daemon/ostrikd";
  const std::string ctl = std::string(OSTRIK_BINARY_DIR) + "/linux/ctl/keelstone-ctl";
  const std::string script = "mkdir -p /run/ostrik && mount -t tmpfs ostrik-test /run/ostrik && exec '" + daemon +
                             "' --config '" + conf + "' --offline";
  test::ChildProcess child({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script},
                           {{"NOTIFY_SOCKET", std::nullopt}, {"WATCHDOG_USEC", std::nullopt}});
  std::string status;
  // The ctl status command is polled up to 200 times, 100 ms apart, until it reports a setup_state
  // or the daemon exits.
  for (int i = 0; i < 200 && child.Running(); ++i) {
    const test::ProcessResult r = test::RunProcess({ctl, "--socket", dir / "ostrik.sock", "status"});
    if (r.status == 0 && r.out.find("setup_state") != std::string::npos) {
      status = r.out;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(status.empty()) << child.Stderr();
  if (status.find("\"setup_state\":\"ok\"") != std::string::npos) {
    GTEST_SKIP() << "this kernel loads LSM programs; the VM suite covers bring-up";
  }
  EXPECT_NE(status.find("\"setup_state\":\"enforcement_unavailable\""), std::string::npos) << status;
  // The load-failure reason and the init warning are checked only where bpf is an active LSM.
  // Elsewhere only the unavailable state and inactive enforcement are asserted.
  if (lsm_list_has_bpf(ActiveLsmList())) {
    EXPECT_NE(status.find("\"setup_reason\":\"bpf_load_failed: keelstone_proc.bpf.o: "), std::string::npos)
        << status;
    EXPECT_NE(child.Stderr().find("Warning: backend init failed (rc=-1), enforcement disabled\n"), std::string::npos);
  }
  EXPECT_NE(status.find("\"enforcement_active\":false"), std::string::npos) << status;
  EXPECT_TRUE(child.Running()) << child.Stderr();
  child.Signal(SIGTERM);
  // The daemon must exit with status 0 on SIGTERM and leave no links or programs of this system in
  // the kernel.
  EXPECT_EQ(child.Wait(20s), std::optional<int>(0)) << child.Stderr();
  BpfManager scanner;
  EXPECT_EQ(scanner.ScanStaleKeelstoneLinks(nullptr), 0u);
  EXPECT_EQ(LoadedKeelstonePrograms(), 0u);
}

// The record handlers: a program start reaches the process-start callback and makes no event; a
// denial becomes one event; a short record nothing.
TEST(BpfRecords, HandlersRouteStartsAndEvents) {
  BpfManager manager;
  std::vector<std::string> starts;
  std::vector<EnforcementEvent> events;
  // These callbacks run synchronously inside the handlers, so the vectors can be checked as soon
  // as each handler returns.
  manager.SetProcessStartCallback([&](uint32_t pid, uint64_t cookie, const char* path) {
    starts.push_back(std::to_string(pid) + ":" + std::to_string(cookie) + ":" + path);
  });
  manager.SetEventSink([&](const EnforcementEvent& event) { events.push_back(event); });

  ring_event start;
  memset(&start, 0, sizeof start);
  start.pid = 77;
  start.kind = KS_KIND_PROCESS;
  start.verdict = KS_VERDICT_ALLOWED;
  start.cookie = 9;
  strcpy(start.path2, "/usr/bin/env");
  // The handlers are static functions that take the manager as a context pointer. Each returns 0,
  // including for the ignored short record, so ring consumption carries on.
  EXPECT_EQ(BpfManager::HandleProcEvent(&manager, &start, sizeof start), 0);
  EXPECT_EQ(starts, std::vector<std::string>{"77:9:/usr/bin/env"});
  EXPECT_TRUE(events.empty());

  ring_event denied = start;
  denied.kind = KS_KIND_FILE;
  denied.verdict = KS_VERDICT_DENIED;
  denied.access = KS_ACCESS_WRITE;
  denied.org = 1;
  EXPECT_EQ(BpfManager::HandleFileEvent(&manager, &denied, sizeof denied), 0);
  // A record one byte short of the struct is dropped without a callback, so the event count stays
  // at 1.
  EXPECT_EQ(BpfManager::HandleFileEvent(&manager, &denied, sizeof denied - 1), 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "file_denied");
  EXPECT_EQ(events[0].source, "org_deny");
  // The timestamp is a 20-character UTC form: date, 'T', time in seconds, then 'Z'.
  ASSERT_EQ(events[0].timestamp.size(), 20u);
  EXPECT_EQ(events[0].timestamp[10], 'T');
  EXPECT_EQ(events[0].timestamp.back(), 'Z');
  EXPECT_EQ(starts.size(), 1u);
}

// Without loaded objects the consumer thread has no ring to wait on; it still starts once, paces
// itself and stops when asked.
TEST(BpfRecords, ConsumerThreadLifecycleWithoutRings) {
  BpfManager manager;
  // Stop before any Start must do nothing and log nothing.
  manager.Stop();  // never started: nothing to do
  testing::internal::CaptureStderr();
  EXPECT_EQ(manager.Start(), 0);
  // A second Start while the thread is running starts no second thread, and a second Stop logs
  // nothing. The exact log holds one start line and one stop line.
  EXPECT_EQ(manager.Start(), 0);
  EXPECT_EQ(manager.PollEvents(10), 0);
  manager.Stop();
  manager.Stop();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "BPF ring buffer consumer thread started\nBPF ring buffer consumer thread stopped\n");
  // The thread can be started again after a stop. It is stopped here again and its log discarded.
  EXPECT_EQ(manager.Start(), 0);
  testing::internal::CaptureStderr();
  manager.Stop();
  (void)testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace keelstone
