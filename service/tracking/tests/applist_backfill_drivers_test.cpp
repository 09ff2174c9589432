// test-label: service
// The backfill, the capacity recovery and the watch-list rows against the three real drivers in
// ostrik-kernel-host, through the real driver client: processes and their image paths come from
// the host's process table through the Win32 stand-in, and the host's clock is the real one.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "compat/wdk/host_client.h"
#include "compat/wdk/tests/host_process.h"
#include "compat/win32/device_namespace.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/service_control_manager.h"
#include "service/drivers/driver_client.h"
#include "service/drivers/driver_services.h"
#include "service/drivers/policy_pusher.h"
#include "service/tests/real_drivers.h"
#include "service/tracking/applist_backfill.h"
#include "service/tracking/capacity_recovery_worker.h"
#include "service/tracking/process_owner.h"
#include "service/tracking/watch_applist_reply.h"
#include "tests/support/temp_dir.h"

namespace keelstone::windows {
namespace {

// Checks the user-mode backfill, capacity recovery and watch-list reply against three real drivers
// running in a host process under a temporary machine root. Each test starts the host and drivers,
// opens a driver client to all three, and uses a prefilter group that admits images named
// "agentx". Processes are created and exited through host commands, so the enumeration reads them
// from the host's process table. The tests cover an agent started before the policy push being
// marked afterwards, long image paths and parent pids in the enumeration, and a root-capacity
// refusal being replayed once a root exits.
constexpr DriverId kDrivers[] = {DriverId::exec, DriverId::fs, DriverId::net};

class AppListBackfillDriversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    win32::SetMachineRootForTesting(root_.Path().string());
    win32::SetDeviceProvider(nullptr);
    ASSERT_TRUE(host_.Start(root_.Path().string(), false));
    ASSERT_TRUE(test::StartRealDrivers());
    // Open returns how many drivers it reached; all three must be present.
    ASSERT_EQ(client_.Open(), 3);
    patterns_.valid = true;
    patterns_.groups.push_back(PrefilterGroup{u"AGENTX", {"agentx"}});
  }
  // Drivers are stopped before the client closes and the host stops. The host must then report
  // exit status 0.
  void TearDown() override {
    for (const DriverId driver : kDrivers) (void)client_.Stop(driver);
    client_.CloseAll();
    win32::ClearStandInServices();
    EXPECT_EQ(host_.Stop(), 0);
    win32::SetMachineRootForTesting("");
  }

  // Pushes a policy whose prefilter admits "AGENTX" images and starts enforcement.
  void PushAndStart() {
    PolicyPusher pusher(&client_);
    // Push takes the prefilter patterns by pointer, which is how the AGENTX group reaches the
    // drivers. Enforcement starts only once every driver accepted the policy.
    const PolicyPushResult result = pusher.Push(applist::LocalPolicy{}, {}, {}, true, {}, 2, nullptr, &patterns_);
    ASSERT_TRUE(result.AllOk()) << PushResultJson(result);
    for (const DriverId driver : kDrivers) ASSERT_EQ(client_.Start(driver), 0u) << static_cast<int>(driver);
  }
  PolicyGenerationSet Generations() {
    PolicyGenerationSet generations;
    for (const DriverId driver : kDrivers) {
      // Only drivers that support the app-list tree get a generation, so a pass sends nothing to
      // the others.
      if (client_.SupportsAppListTree(driver)) generations[driver] = client_.QueryPolicyGeneration(driver);
    }
    return generations;
  }
  // Adapts the client's ApplyScopeMarks to the backfill's sender signature, returning its status
  // as a 32-bit value.
  BackfillSender Sender() {
    return [this](DriverId driver, const std::vector<ScopeMark>& marks, ScopeMarkCounters* counters) {
      return static_cast<uint32_t>(client_.ApplyScopeMarks(driver, marks, counters));
    };
  }
  // Each pass enumerates afresh, so processes created or exited since the last pass are reflected.
  BackfillResult Pass(BackfillEnumCounters* counters = nullptr) {
    return BuildAndSendBackfillMarks(
        patterns_, Generations(), [counters] { return EnumerateBackfillCandidates(counters); }, Sender(),
        ExpandLongPath, nullptr);
  }
  // The host answers "pid N" on success. The creation time is read back from the host's process
  // table and is 0 if that lookup fails. A malformed reply records a failure and gives an empty
  // key.
  ProcessKey Create(const std::string& args) {
    const std::string reply = host_.Command("process create " + args);
    EXPECT_EQ(reply.rfind("pid ", 0), 0u) << reply;
    if (reply.rfind("pid ", 0) != 0) return {};
    const uint64_t pid = std::stoull(reply.substr(4));
    auto record = wdk::GetHostProcess(host_.socket(), pid);
    return {pid, record ? static_cast<uint64_t>(record->create_time) : 0};
  }
  void Exit(uint64_t pid) { EXPECT_EQ(host_.Command("process exit " + std::to_string(pid) + " 0"), "ok"); }

  test::TempDir root_;
  wdk::test::HostProcess host_;
  DriverClient client_;
  AgentPatternTable patterns_;
};

TEST_F(AppListBackfillDriversTest, AnAgentStartedBeforeThePushIsMarkedIntoAllThreeDrivers) {
  const ProcessKey agent = Create("owner=S-1-22-1-1001 image=\"\\??\\C:\\Program Files\\AgentX\\agentx.exe\"");
  const ProcessKey shell =
      Create("creator=" + std::to_string(agent.pid) + " owner=S-1-22-1-1001 image=\\??\\C:\\Windows\\cmd.exe");
  // A third process that no pattern matches, so the count of matches stays at one.
  Create("image=\\??\\C:\\Windows\\notepad.exe");
  PushAndStart();

  // The drivers did not see the agent start, so nothing holds it yet.
  std::vector<AgentTreeRow> rows;
  DWORD error = 0;
  ASSERT_EQ(client_.DumpAgentTree(&rows, &error), AgentTreeDumpStatus::ok);
  EXPECT_TRUE(rows.empty());

  BackfillEnumCounters counters;
  const BackfillResult result = Pass(&counters);
  // The enumeration counts the idle process as well as the three created here.
  EXPECT_GE(counters.enumerated, 4u) << "the idle process and the three created";
  EXPECT_EQ(counters.open_denied + counters.no_path + counters.no_time, 0u);
  EXPECT_GE(result.processes_seen, 3u);
  EXPECT_EQ(result.matched, 1u);
  // One agent times three drivers gives three marks, all applied and all sent with status 0.
  EXPECT_EQ(result.marks_sent, 3u);
  EXPECT_EQ(result.applied, 3u);
  EXPECT_EQ(result.skipped_drivers, 0u);
  EXPECT_EQ(result.send_status, (std::array<uint32_t, 3>{0, 0, 0}));
  EXPECT_TRUE(BackfillLanded(Generations(), result));

  // The exec driver's dump holds it as a root; its child came into no tree (it was not marked).
  rows.clear();
  ASSERT_EQ(client_.DumpAgentTree(&rows, &error), AgentTreeDumpStatus::ok);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pid, agent.pid);
  EXPECT_EQ(rows[0].create_time, agent.create_time);
  EXPECT_EQ(rows[0].root_pid, agent.pid);
  EXPECT_NE(rows[0].pid, shell.pid);

  // The reply names its root.
  AgentAttributionCache cache;
  Win32AgentProcessProbe probe;
  // Rows from the exec driver's dump are turned into watch entries and serialised. The agent
  // appears as its own root with its long path.
  const std::vector<WatchTreeRow> watch = CollectWatchAppListRows(cache, rows, true, probe);
  ASSERT_EQ(watch.size(), 1u);
  const std::vector<WindowsWatchEntry> entries = BuildWatchAppListEntries(watch, nullptr);
  const std::string reply = WriteWatchAppListReply(entries, {"ok", "driver", ""}, nullptr, {1, "S-1-22-1-1001"});
  EXPECT_NE(reply.find("\"ancestor_root\":\"agentx\",\"canonical_name\":\"agentx\",\"pid\":" +
                       std::to_string(agent.pid)),
            std::string::npos)
      << reply;
  EXPECT_NE(reply.find("\"process_path\":\"C:\\\\Program Files\\\\AgentX\\\\agentx.exe\",\"is_root\":true"),
            std::string::npos)
      << reply;
  // The same entries written for a caller with another SID leave out the agent entirely.
  EXPECT_EQ(WriteWatchAppListReply(entries, {"ok", "driver", ""}, nullptr, {1, "S-1-22-1-1002"}).find("agentx"),
            std::string::npos)
      << "another user's caller sees nothing";

  // A second pass finds it in every tree already.
  const BackfillResult again = Pass();
  // Each driver reports the agent as already a member, so nothing new is applied.
  EXPECT_EQ(again.applied, 0u);
  EXPECT_EQ(again.already_member, 3u);

  // The unprotected scan finds the same process with its owner.
  bool enumerated = false;
  // The unprotected scan runs with the same enumerator and pattern table. It reads each match's
  // owner from its pid and creation time.
  const std::vector<UnprotectedProcess> scan = ScanUnprotectedAgentProcesses(
      patterns_, {}, [] { return EnumerateBackfillCandidates(nullptr); }, ExpandLongPath,
      [](uint64_t pid, uint64_t create_time) { return ProcessOwnerSid(pid, create_time); }, &enumerated);
  EXPECT_TRUE(enumerated);
  ASSERT_EQ(scan.size(), 1u);
  EXPECT_EQ(scan[0].pid, agent.pid);
  EXPECT_EQ(scan[0].owner_sid, "S-1-22-1-1001");
  EXPECT_EQ(scan[0].names, std::vector<std::string>{"agentx"});
}

TEST_F(AppListBackfillDriversTest, EnumerationReadsLongImagePathsAndParents) {
  // Longer than the first 520-unit buffer: read again with the long one.
  const std::string folder(600, 'd');
  const ProcessKey parent = Create("image=\\??\\C:\\" + folder + "\\agentx.exe");
  const ProcessKey child = Create("creator=" + std::to_string(parent.pid) + " image=\\??\\C:\\Tools\\child.exe");
  BackfillEnumCounters counters;
  const std::vector<BackfillCandidate> candidates = EnumerateBackfillCandidates(&counters);
  EXPECT_EQ(counters.no_path, 0u);
  const BackfillCandidate* long_one = nullptr;
  const BackfillCandidate* child_one = nullptr;
  for (const BackfillCandidate& c : candidates) {
    EXPECT_NE(c.pid, 0u) << "the idle process is counted, never a candidate";
    if (c.pid == parent.pid) long_one = &c;
    if (c.pid == child.pid) child_one = &c;
  }
  ASSERT_NE(long_one, nullptr);
  EXPECT_EQ(long_one->image_path, L"C:\\" + std::wstring(folder.begin(), folder.end()) + L"\\agentx.exe");
  EXPECT_EQ(long_one->create_time, parent.create_time);
  ASSERT_NE(child_one, nullptr);
  EXPECT_EQ(child_one->parent_pid, parent.pid) << "born before the pass: the snapshot's parent stays";
  // Exactly one enumerated process, the idle one, is left out of the candidates.
  EXPECT_EQ(counters.enumerated, candidates.size() + 1);

  // No short names here: the long form of a path is the path itself, existing or not.
  std::filesystem::create_directories(root_.Path() / "c" / "Tools");
  // An empty file is created under the temporary machine root, so one case checks a path that
  // exists and the next one checks a path that does not.
  std::FILE* file = std::fopen((root_.Path() / "c" / "Tools" / "child.exe").c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  EXPECT_EQ(ExpandLongPath(L"C:\\Tools\\child.exe"), L"C:\\Tools\\child.exe");
  EXPECT_EQ(ExpandLongPath(L"C:\\Tools\\missing.exe"), L"C:\\Tools\\missing.exe");
  EXPECT_EQ(ExpandLongPath(L""), L"");
}

TEST_F(AppListBackfillDriversTest, ACapacityRefusalIsRecoveredOnceARootExits) {
  PushAndStart();
  std::vector<ProcessKey> roots;
  // Creating 128 agent roots after the push fills each driver's root table. The next agent is
  // refused and latched with the root-capacity reason.
  for (int i = 0; i < 128; ++i) {
    roots.push_back(Create("image=\\??\\C:\\Agents\\agentx-" + std::to_string(i) + ".exe"));
  }
  const ProcessKey refused = Create("image=\\??\\C:\\Agents\\agentx-late.exe");
  for (const DriverId driver : kDrivers) {
    SCOPED_TRACE(static_cast<int>(driver));
    const std::optional<AgentTreeCounts> counts = client_.QueryAgentTreeCounts(driver);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->roots, 128u);
    std::vector<RefusalLatchRow> latch;
    ASSERT_EQ(client_.ReadRefusalLatch(driver, &latch), 0u);
    ASSERT_EQ(latch.size(), 1u);
    EXPECT_EQ(latch[0].pid, refused.pid);
    EXPECT_EQ(latch[0].create_time, refused.create_time);
    EXPECT_EQ(latch[0].reason, KS_LATCH_ROOT_CAPACITY);
    EXPECT_EQ(latch[0].valid, 1);
  }

  // While the trees are full, a pass still refuses it.
  CapacityRecoveryWorker::Callbacks callbacks;
  // The worker reaches the drivers only through these callbacks: latch reads, mark sends,
  // generation reads, full sweeps and output lines.
  callbacks.read_latch = [this](DriverId driver, std::vector<RefusalLatchRow>* rows) {
    return static_cast<int>(client_.ReadRefusalLatch(driver, rows));
  };
  callbacks.send_marks = Sender();
  callbacks.read_generations = [this] { return Generations(); };
  callbacks.run_sweep = [this](const PolicyGenerationSet& generations) {
    return BuildAndSendBackfillMarks(patterns_, generations, [] { return EnumerateBackfillCandidates(nullptr); },
                                     Sender(), ExpandLongPath, nullptr);
  };
  std::vector<std::string> lines;
  callbacks.emit_line = [&lines](const std::string& line) { lines.push_back(line); };
  CapacityRecoveryWorker worker(std::move(callbacks));
  const CapacitySweepResult full = worker.SweepOnce();
  EXPECT_EQ(full.drivers_usable, 3u);
  EXPECT_EQ(full.latch_entries, 3u);
  // Each driver's single latch entry is replayed and refused. The sweep's mark for the same
  // process is refused again, giving 3 + 3 = 6.
  EXPECT_EQ(full.refused, 6u) << "three latch replays and three sweep marks";
  // All 128 roots are already members in each of the three drivers: 384.
  EXPECT_EQ(full.already, 3u * 128u);

  // Exiting one root frees one slot in each driver, so a replay of the latched process can
  // succeed.
  Exit(roots[5].pid);
  testing::internal::CaptureStderr();
  worker.Start();
  worker.Trigger();
  // Polls every 10 ms for up to 60 s until the recovery episode ends.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (worker.IsActive() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(worker.IsActive());
  EXPECT_TRUE(worker.Stop());
  const std::string err = testing::internal::GetCapturedStderr();
  // The first pass replays the latched process (applied); the next one, 5 s later, finds the
  // latches empty and ends the episode.
  EXPECT_NE(err.find("orchestrator: applist capacity recovery completed after 2 pass(es) \xE2\x80\x94 latch=0 "),
            std::string::npos)
      << err;
  // No line is emitted through the callback; the completion report goes to stderr.
  EXPECT_TRUE(lines.empty());
  for (const DriverId driver : kDrivers) {
    SCOPED_TRACE(static_cast<int>(driver));
    EXPECT_EQ(worker.LatchReplay(driver).applied, 1u);
    std::vector<RefusalLatchRow> latch;
    ASSERT_EQ(client_.ReadRefusalLatch(driver, &latch), 0u);
    EXPECT_TRUE(latch.empty());
    const std::optional<AgentTreeCounts> counts = client_.QueryAgentTreeCounts(driver);
    ASSERT_TRUE(counts);
    // 127 remaining roots plus the recovered one bring each driver back to 128.
    EXPECT_EQ(counts->roots, 128u);
  }
  std::vector<AgentTreeRow> rows;
  DWORD error = 0;
  ASSERT_EQ(client_.DumpAgentTree(&rows, &error), AgentTreeDumpStatus::ok);
  bool found = false;
  // The exec driver's dump must now hold the refused process under its exact pid and creation
  // time.
  for (const AgentTreeRow& row : rows) found = found || (row.pid == refused.pid && row.create_time == refused.create_time);
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace keelstone::windows
