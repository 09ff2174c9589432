// test-label: daemon tsan
// The daemon object in-process with the scriptable backend: entering enforcement, what the
// backend is told, start-up outcomes by backend state, the updater hand-over and the SIGHUP scan.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <sqlite3.h>

#include <vector>

#include <gtest/gtest.h>

#include "core/install_id.h"
#include "linux/daemon/sentrion_daemon.h"
#include "linux/daemon/tests/fake_backend.h"
#include "tests/support/temp_dir.h"

namespace keelstone {
namespace {

using test::FakeBackend;

// Offline, with the database and state files in the temporary directory. The empty socket_path
// means no control server unless a test sets one.
DaemonConfig OfflineConfig(const test::TempDir& dir) {
  DaemonConfig config;
  config.offline_mode = true;
  config.db_path = dir / "ostrik.db";
  config.socket_path = "";
  config.state_dir = dir.Path().string();
  // Never reach out to the maker's feed from a test.
  config.announcements_check_enabled = false;
  return config;
}

// Keeps a raw pointer to the backend the daemon owns, for looking at what it was told.
FakeBackend* Attach(SentrionDaemon& daemon, const FakeBackend::Script& script = {}) {
  auto backend = std::make_unique<FakeBackend>(script);
  FakeBackend* raw = backend.get();
  daemon.SetBackend(std::move(backend));
  return raw;
}

// With no backend attached, the state reports detail no_backend with state 1 and reason 2.
TEST(EnterEnforcing, NoBackendIsSetupBlocked) {
  SentrionDaemon daemon;
  const EnforcementState s = daemon.TryEnterEnforcing();
  EXPECT_EQ(s.state, 1);
  EXPECT_EQ(s.reason, 2);
  EXPECT_EQ(s.detail, "no_backend");
}

// A clean start calls Start and MarkEnforcing once each and asks for no restart.
TEST(EnterEnforcing, GoodStartMarksEnforcing) {
  SentrionDaemon daemon;
  FakeBackend* backend = Attach(daemon);
  const EnforcementState s = daemon.TryEnterEnforcing();
  EXPECT_EQ(s.state, 0);
  EXPECT_EQ(backend->start_calls.load(), 1);
  EXPECT_EQ(backend->mark_enforcing_calls.load(), 1);
  EXPECT_FALSE(daemon.EnforcementRestartRequested());
}

// When CreateClient fails, Start is never called and a line naming the return code is logged.
// After SetState, both the logged label and the reported detail follow the backend's own state
// instead of the daemon's default.
TEST(EnterEnforcing, CreateClientFailureWhileBackendSaysEnforcing) {
  SentrionDaemon daemon;
  FakeBackend::Script script;
  script.create_client_rc = -7;
  FakeBackend* backend = Attach(daemon, script);
  testing::internal::CaptureStderr();
  const EnforcementState s = daemon.TryEnterEnforcing();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.state, 1);
  EXPECT_EQ(s.reason, 2);
  EXPECT_EQ(s.detail, "create_client_failed");
  EXPECT_EQ(err, "enforcement: CreateClient failed (rc=-7) — enforcement_unavailable\n");
  EXPECT_EQ(backend->start_calls.load(), 0);

  // A backend that knows better reports its own state.
  backend->SetState({1, 1, "no_fda"});
  testing::internal::CaptureStderr();
  const EnforcementState own = daemon.TryEnterEnforcing();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "enforcement: CreateClient failed (rc=-7) — needs_full_disk_access\n");
  EXPECT_EQ(own.detail, "no_fda");
}

// A failed Start gives state 2 with es_subscribe_failed and sets the restart request that the good
// start leaves clear.
TEST(EnterEnforcing, StartFailureIsHardAndRequestsARestart) {
  SentrionDaemon daemon;
  FakeBackend::Script script;
  script.start_rc = -3;
  Attach(daemon, script);
  const EnforcementState s = daemon.TryEnterEnforcing();
  EXPECT_EQ(s.state, 2);
  EXPECT_EQ(s.detail, "es_subscribe_failed");
  EXPECT_TRUE(daemon.EnforcementRestartRequested());
}

// Supplies only what every backend must; everything else keeps the interface's defaults.
class MinimalBackend : public IEnforcementBackend {
 public:
  int Init(const EnforcementConfig&) override { return 0; }
  int Start() override { return 0; }
  void Stop() override {}
  void Close() override {}
  int SyncProcessACL(const std::string&) override { return 0; }
  int SyncFileACL(const std::string&) override { return 0; }
  void SyncAgentSettings(int, bool) override {}
  BackendCapabilities Capabilities() override { return {}; }
  void SetEventSink(EventSink) override {}
  int ReapplyApplistPolicy() override { return 0; }
};

// The daemon enforces with a backend that overrides only the required methods. A second,
// unattached instance checks the interface's default answers directly.
TEST(EnterEnforcing, MinimalBackendEnforcesWithTheDefaults) {
  SentrionDaemon daemon;
  daemon.SetBackend(std::make_unique<MinimalBackend>());
  EXPECT_EQ(daemon.TryEnterEnforcing().state, 0);
  MinimalBackend backend;
  EXPECT_TRUE(backend.IsHealthy());
  EXPECT_EQ(backend.PerfStatsJSON(), "{}");
  EXPECT_EQ(backend.FileAclWriterStats(), nullptr);
  EXPECT_FALSE(backend.BpfFileHookReport().applicable);
  EXPECT_EQ(backend.BpfMapStats().pid_monitored_capacity, 0u);
}

// A backend reporting state {2,2} makes Run record one failure in failure-state.json and back off
// for 30 seconds. The checks below confirm Stop cuts that wait short.
TEST(RunLoop, HardFailureIsRecordedAndTheLoopEndsOnStop) {
  test::TempDir dir;
  SentrionDaemon daemon;
  FakeBackend* backend = Attach(daemon);
  AgentSettings settings;
  settings.heartbeat_interval = 10;  // the shortest pass
  daemon.SetAgentSettings(settings);
  ASSERT_EQ(daemon.Init(OfflineConfig(dir)), 0);
  backend->SetState({2, 2, "broken"});
  std::thread run([&] { daemon.Run(); });
  const std::string state_file = dir / "failure-state.json";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The loop waits up to 30 seconds, because the state file may not exist yet or may still hold an
  // earlier count.
  while (std::chrono::steady_clock::now() < deadline &&
         (!std::filesystem::exists(state_file) || test::ReadFile(state_file).find("\"count\":1") == std::string::npos)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The trailing comma keeps a count such as 10 or 11 from matching.
  EXPECT_NE(test::ReadFile(state_file).find("\"count\":1,"), std::string::npos);
  // The 30-second back-off ends early on a stop request.
  const auto stop_at = std::chrono::steady_clock::now();
  daemon.Stop();
  run.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, std::chrono::seconds(3));
  // After the first failure, the back-off is 30 seconds.
  EXPECT_EQ(daemon.Failures()->BackoffSeconds(), 30u);
}

// While break glass is active, the backend is told working mode 0 with the break-glass flag set.
// Disabling it restores the configured mode 1.
TEST(BackendSettings, BreakGlassTellsTheKernelLearningMode) {
  SentrionDaemon daemon;
  FakeBackend* backend = Attach(daemon);
  AgentSettings settings;
  settings.working_mode = 1;
  daemon.SetAgentSettings(settings);
  daemon.SyncBackendSettings();
  EXPECT_EQ(backend->last_working_mode.load(), 1);
  EXPECT_FALSE(backend->last_break_glass.load());
  daemon.BreakGlass().Activate("incident", 60);
  daemon.SyncBackendSettings();
  EXPECT_EQ(backend->last_working_mode.load(), 0);
  EXPECT_TRUE(backend->last_break_glass.load());
  daemon.BreakGlass().Disable();
  daemon.SyncBackendSettings();
  EXPECT_EQ(backend->last_working_mode.load(), 1);
}

// In Fleet, a source beginning "local_" gets upload state 2 unless audit upload is on, when it
// gets 0; "local" alone does not match. In Solo, every listed source gets 2, even with audit
// upload on.
TEST(BackendEvents, LocalOnlyRule) {
  struct Case {
    Edition edition;
    bool audit_upload;
    const char* source;
    int upload_state;
  } cases[] = {
      {Edition::Fleet, false, "local_deny", 2}, {Edition::Fleet, true, "local_deny", 0},
      {Edition::Fleet, false, "org_acl", 0},    {Edition::Fleet, false, "local_", 2},    {Edition::Fleet, false, "local", 0},
      {Edition::Solo, true, "org_acl", 2},      {Edition::Solo, true, "local_default", 2},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    SentrionDaemon daemon;
    DaemonConfig config = OfflineConfig(dir);
    config.edition = c.edition;
    AgentSettings settings;
    daemon.SetAgentSettings(settings);
    ASSERT_EQ(daemon.Init(config), 0);
    // Settings are read back after Init before the audit flag is set, since Init can reset them
    // (see SoloEditionReassertsItsDefaults).
    settings = daemon.GetAgentSettings();
    settings.local_policy_audit_upload = c.audit_upload;
    daemon.SetAgentSettings(settings);
    EXPECT_EQ(daemon.UploadStateForSource(c.source), c.upload_state) << c.source;
  }
}

// Events emitted by the backend are stored with the upload state their source earns: local_deny
// gets 2 and org_file_acl gets 0, matching LocalOnlyRule.
TEST(BackendEvents, StoredWithTheirUploadState) {
  test::TempDir dir;
  SentrionDaemon daemon;
  FakeBackend* backend = Attach(daemon);
  ASSERT_EQ(daemon.Init(OfflineConfig(dir)), 0);
  EnforcementEvent event;
  event.event_type = "file_open";
  event.timestamp = "2026-01-02T03:04:05Z";
  event.pid = 4242;
  event.target_path = "/home/dev/.ssh/id_ed25519";
  event.action = "denied";
  event.source = "local_deny";
  event.working_mode = 1;
  backend->EmitEvent(event);
  event.source = "org_file_acl";
  event.target_path = "/etc/shadow";
  backend->EmitEvent(event);
  ASSERT_NE(daemon.Writer(), nullptr);
  // Flush makes the queued events reach the database before it is read directly.
  daemon.Writer()->Flush();

  sqlite3* db = daemon.Store().DbHandleForTesting();
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT target_path, uploaded, pid, source FROM event ORDER BY id", -1,
                               &statement, nullptr),
            SQLITE_OK);
  std::vector<std::string> rows;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    // Each row is flattened as path|uploaded|pid|source for exact comparison.
    rows.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))) + "|" +
                   std::to_string(sqlite3_column_int(statement, 1)) + "|" +
                   std::to_string(sqlite3_column_int(statement, 2)) + "|" +
                   reinterpret_cast<const char*>(sqlite3_column_text(statement, 3)));
  }
  sqlite3_finalize(statement);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], "/home/dev/.ssh/id_ed25519|2|4242|local_deny");
  EXPECT_EQ(rows[1], "/etc/shadow|0|4242|org_file_acl");
}

// Three start-ups: a healthy backend lets Init return 0 with a stamp pending, one Init call and at
// least one settings push. A blocked setup still starts. Backend state {2,2} makes Init fail with
// -1.
TEST(DaemonInit, BackendStatesDecideStartup) {
  {
    test::TempDir dir;
    SentrionDaemon daemon;
    FakeBackend* backend = Attach(daemon);
    ASSERT_EQ(daemon.Init(OfflineConfig(dir)), 0);
    EXPECT_TRUE(daemon.StampPending());
    EXPECT_EQ(backend->init_calls.load(), 1);
    EXPECT_GE(backend->settings_calls.load(), 1);
  }
  {
    test::TempDir dir;
    SentrionDaemon daemon;
    FakeBackend::Script script;
    script.create_client_rc = -1;
    script.state = {1, 2, "blocked"};
    Attach(daemon, script);
    EXPECT_EQ(daemon.Init(OfflineConfig(dir)), 0);
    EXPECT_TRUE(daemon.StampPending());
    EXPECT_TRUE(daemon.HasBackend());
  }
  {
    test::TempDir dir;
    SentrionDaemon daemon;
    FakeBackend::Script script;
    script.state = {2, 2, "broken"};
    Attach(daemon, script);
    EXPECT_EQ(daemon.Init(OfflineConfig(dir)), -1);
  }
}

// A 1-second break glass expires in both runs. Only with a control socket does the backend get
// working mode 1 back and the flag cleared, while without one it keeps mode 0 and the flag even
// though BreakGlass reports inactive.
TEST(DaemonInit, BreakGlassExpiryHandsTheWorkingModeBack) {
  for (const bool with_socket : {true, false}) {
    test::TempDir dir;
    SentrionDaemon daemon;
    FakeBackend* backend = Attach(daemon);
    AgentSettings settings;
    settings.working_mode = 1;
    daemon.SetAgentSettings(settings);
    DaemonConfig config = OfflineConfig(dir);
    if (with_socket) config.socket_path = dir / "ostrik.sock";
    ASSERT_EQ(daemon.Init(config), 0);
    EXPECT_EQ(daemon.CtlServerRunning(), with_socket);
    daemon.BreakGlass().Activate("incident", 1);
    daemon.SyncBackendSettings();
    ASSERT_EQ(backend->last_working_mode.load(), 0);
    // Four seconds leaves room past the 1-second expiry.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (backend->last_working_mode.load() != 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(daemon.BreakGlass().IsActive());
    // Only a daemon with a control server installs the expiry callback.
    EXPECT_EQ(backend->last_working_mode.load(), with_socket ? 1 : 0) << with_socket;
    EXPECT_EQ(backend->last_break_glass.load(), !with_socket) << with_socket;
  }
}

// A regular file stands where the socket's parent directory should be, so the control socket
// cannot be created. A blocked setup then makes Init fail.
TEST(DaemonInit, SetupBlockedWithoutAControlSocketFails) {
  test::TempDir dir;
  test::WriteFile(dir / "blocker", "");
  SentrionDaemon daemon;
  FakeBackend::Script script;
  script.create_client_rc = -1;
  script.state = {1, 2, "blocked"};
  Attach(daemon, script);
  DaemonConfig config = OfflineConfig(dir);
  config.socket_path = dir / "blocker/ostrik.sock";
  EXPECT_EQ(daemon.Init(config), -1);

  // With enforcement running the daemon goes on without its control socket.
  test::TempDir other;
  test::WriteFile(other / "blocker", "");
  SentrionDaemon enforcing;
  Attach(enforcing);
  DaemonConfig second = OfflineConfig(other);
  second.socket_path = other / "blocker/ostrik.sock";
  EXPECT_EQ(enforcing.Init(second), 0);
}

// A backend whose Init returns -1 still leaves Init at 0, with a warning and MarkHealthy skipped,
// and no stamp pending. Status shows the backend's detail as the setup reason, or
// backend_init_failed when the detail is empty.
TEST(DaemonInit, FailedBackendInitRunsWithoutEnforcement) {
  // The failed backend gives way to one that keeps reporting its reason, so status says why.
  const struct {
    std::string detail;
    std::string shown;
  } cases[] = {
      {"bpf_load_failed: keelstone_proc.bpf.o: Operation not permitted",
       "bpf_load_failed: keelstone_proc.bpf.o: Operation not permitted"},
      {"", "backend_init_failed"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    SentrionDaemon daemon;
    FakeBackend::Script script;
    script.init_rc = -1;
    script.state = {1, 2, c.detail};
    Attach(daemon, script);
    testing::internal::CaptureStderr();
    ASSERT_EQ(daemon.Init(OfflineConfig(dir)), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Warning: backend init failed (rc=-1), enforcement disabled\n"), std::string::npos);
    EXPECT_NE(err.find("MarkHealthy: skipped"), std::string::npos);
    EXPECT_TRUE(daemon.HasBackend());
    EXPECT_FALSE(daemon.StampPending());
    const std::string status = daemon.GetStatus();
    EXPECT_NE(status.find("\"setup_state\":\"enforcement_unavailable\",\"setup_reason\":\"" + c.shown +
                          "\",\"enforcement_active\":false"),
              std::string::npos)
        << status;
  }
}

// The solo edition overrides the settings it is given, leaving working mode 1 and audit upload
// off.
TEST(DaemonInit, SoloEditionReassertsItsDefaults) {
  test::TempDir dir;
  SentrionDaemon daemon;
  DaemonConfig config = OfflineConfig(dir);
  config.edition = Edition::Solo;
  AgentSettings settings;
  settings.local_policy_audit_upload = true;
  daemon.SetAgentSettings(settings);
  ASSERT_EQ(daemon.Init(config), 0);
  EXPECT_EQ(daemon.GetAgentSettings().working_mode, 1);
  EXPECT_FALSE(daemon.GetAgentSettings().local_policy_audit_upload);
}

// The second daemon on the same directory reads the id the first one stored rather than making a
// new one.
TEST(DaemonInit, DeviceUidIsMadeOnceAndKeptByTheStore) {
  test::TempDir dir;
  std::string first;
  {
    SentrionDaemon daemon;
    ASSERT_EQ(daemon.Init(OfflineConfig(dir)), 0);
    first = daemon.DeviceUid();
    EXPECT_TRUE(IsValidInstallId(first)) << first;  // the same lower-case version-4 form
  }
  SentrionDaemon again;
  ASSERT_EQ(again.Init(OfflineConfig(dir)), 0);
  EXPECT_EQ(again.DeviceUid(), first);
}

// The cached policy (version 7) sets heartbeat 120 and working mode 1, and the cached override
// (version 3) sets heartbeat 30. The override wins for heartbeat, and working mode keeps the
// policy's value.
TEST(DaemonInit, CachedSettingsAndOverrideApplyAtStartup) {
  test::TempDir dir;
  {
    SentrionConfig store;
    ASSERT_EQ(store.Init(dir / "ostrik.db"), 0);
    ASSERT_EQ(store.SaveCachedPolicy("{\"rules\":[]}", "", R"({"heartbeat_interval":120,"working_mode":1})", "",
                                     7),
              0);
    ASSERT_EQ(store.SaveCachedOverride(R"({"heartbeat_interval":30})", 3), 0);
  }
  SentrionDaemon daemon;
  FakeBackend* backend = Attach(daemon);
  testing::internal::CaptureStderr();
  ASSERT_EQ(daemon.Init(OfflineConfig(dir)), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(backend->ProcessAcl(), "{\"rules\":[]}");
  EXPECT_EQ(backend->FileAcl(), "");
  EXPECT_EQ(backend->last_working_mode.load(), 1);
  EXPECT_NE(err.find("Loaded cached policy (version 7)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Loaded cached override (version 3)\n"), std::string::npos) << err;
  EXPECT_EQ(daemon.PolicyVersion(), 7);
  EXPECT_EQ(daemon.OverrideVersion(), 3);
  EXPECT_EQ(daemon.GetAgentSettings().heartbeat_interval, 30);
  EXPECT_EQ(daemon.GetAgentSettings().working_mode, 1);
}

// Cached retention settings reach the event writer in Fleet only.
TEST(DaemonInit, CachedRetentionOverrideReachesTheWriterInFleetOnly) {
  for (const Edition edition : {Edition::Fleet, Edition::Solo}) {
    test::TempDir dir;
    {
      SentrionConfig store;
      ASSERT_EQ(store.Init(dir / "ostrik.db"), 0);
      ASSERT_EQ(store.SaveCachedPolicy("", "", R"({"event_retention_days":30,"event_store_max_rows":20000})", "", 2),
                0);
    }
    SentrionDaemon daemon;
    DaemonConfig config = OfflineConfig(dir);
    config.edition = edition;
    ASSERT_EQ(daemon.Init(config), 0);
    ASSERT_NE(daemon.Writer(), nullptr);
    if (edition == Edition::Fleet) {
      EXPECT_EQ(daemon.Writer()->EffectiveRetentionDays(), 30);
      EXPECT_EQ(daemon.Writer()->EffectiveMaxRows(), 20000);
    } else {
      // For Solo, the test only requires that the cached 30 days was not applied.
      EXPECT_NE(daemon.Writer()->EffectiveRetentionDays(), 30);
    }
  }
}

// With an empty database the daemon logs learning mode and reports policy version 0.
TEST(DaemonInit, FirstBootLogsLearningMode) {
  test::TempDir dir;
  SentrionDaemon daemon;
  testing::internal::CaptureStderr();
  ASSERT_EQ(daemon.Init(OfflineConfig(dir)), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("First boot: no cached policy, starting in learning mode\n"), std::string::npos) << err;
  EXPECT_EQ(daemon.PolicyVersion(), 0);
}

// Fleet refuses with E_MANAGED. Solo refuses non-object JSON and non-boolean fields, and reports
// both settings as managed and false when configuration locks them off, without asking for the
// feed.
TEST(UpdateSettingsVerb, SoloOnlyValidatedPersistedAndLocked) {
  test::TempDir dir;
  CtlContext root;
  {
    SentrionDaemon fleet;
    ASSERT_EQ(fleet.Init(OfflineConfig(dir)), 0);
    EXPECT_EQ(fleet.OnSetUpdateSettings(R"({"update_check_enabled":true,"usage_ping_enabled":true})", root),
              R"({"ok":false,"code":"E_MANAGED","error":"managed_by_org"})");
  }
  test::TempDir solo_dir;
  SentrionDaemon solo;
  DaemonConfig config = OfflineConfig(solo_dir);
  config.edition = Edition::Solo;
  config.usage_ping_enabled = false;  // the configuration locks usage ping off
  ASSERT_EQ(solo.Init(config), 0);
  EXPECT_EQ(solo.OnSetUpdateSettings("[1]", root), R"({"ok":false,"code":"E_BAD_REQUEST","error":"invalid JSON"})");
  EXPECT_EQ(solo.OnSetUpdateSettings(R"({"update_check_enabled":1,"usage_ping_enabled":true})", root),
            R"({"ok":false,"code":"E_BAD_REQUEST","error":"update_check_enabled and usage_ping_enabled both required, boolean"})");
  // Update checks are locked off by this test's configuration as well, so nothing turns on.
  EXPECT_EQ(solo.OnSetUpdateSettings(R"({"update_check_enabled":true,"usage_ping_enabled":true})", root),
            R"({"ok":true,"update_check_enabled":false,"usage_ping_enabled":false,"update_check_managed":true,"usage_ping_managed":true})");
  EXPECT_FALSE(solo.FeedNowRequested());
}

// In Solo with announcements configured, switching update checks from off to on asks for an
// immediate feed fetch, and switching them off does not. The usage ping choice is persisted as
// "0".
TEST(UpdateSettingsVerb, SwitchingUpdateChecksOnAsksForTheFeed) {
  test::TempDir dir;
  SentrionDaemon solo;
  DaemonConfig config = OfflineConfig(dir);
  config.edition = Edition::Solo;
  config.announcements_check_enabled = true;
  // A closed loopback port: the start-up fetch is tried once and fails at once.
  config.announcements_url = "http://127.0.0.1:9/api/solo/announcements";
  config.announcements_cache_path = dir / "announcements.json";
  testing::internal::CaptureStderr();
  ASSERT_EQ(solo.Init(config), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("warn: announcement fetch failed: "), std::string::npos);
  CtlContext root;
  EXPECT_EQ(solo.OnSetUpdateSettings(R"({"update_check_enabled":false,"usage_ping_enabled":true})", root),
            R"({"ok":true,"update_check_enabled":false,"usage_ping_enabled":true,"update_check_managed":false,"usage_ping_managed":false})");
  EXPECT_FALSE(solo.FeedNowRequested());
  EXPECT_EQ(solo.OnSetUpdateSettings(R"({"update_check_enabled":true,"usage_ping_enabled":false})", root),
            R"({"ok":true,"update_check_enabled":true,"usage_ping_enabled":false,"update_check_managed":false,"usage_ping_managed":false})");
  EXPECT_TRUE(solo.FeedNowRequested());
  std::string row;
  // GetConfig returns 0 when the key exists.
  ASSERT_EQ(solo.Store().GetConfig("usage_ping_enabled", row), 0);
  EXPECT_EQ(row, "0");
}

// Records how many callers are inside the updater at once; joining its worker from two threads
// at a time would show as two.
class WatchfulUpdater : public SelfUpdater {
 public:
  int OnAnnouncement(const AgentUpdateAnnouncement&) override {
    Enter();
    return 0;
  }
  void Tick() override { Enter(); }
  int GetState() const override { return 1; }
  void Stop() override { Enter(); }

  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<int> calls{0};

 private:
  // `inside` counts callers currently in a method, and `most_inside` keeps the highest count seen.
  void Enter() {
    const int now = ++inside;
    int seen = most_inside.load();
    // compare_exchange_weak reloads `seen` on failure, so the loop retries until it raises the
    // maximum or another thread has already set a higher one.
    while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
    }
    ++calls;
    // The pause widens the window so that overlapping calls would register as two.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    --inside;
  }
};

// With no updater installed, HandOverUpdate returns -1 and polling does nothing.
TEST(Updater, ReloadBeforeTheUpdaterExistsLeavesItAlone) {
  SentrionDaemon daemon;
  EXPECT_EQ(daemon.HandOverUpdate(AgentUpdateAnnouncement{}), -1);
  daemon.PollUpdaterLinux();
}

// A thread calls HandOverUpdate in a tight loop while the main thread installs the updater and
// polls 200 times. most_inside of 1 shows the calls never overlapped, and more than 200 calls
// shows the reload thread got in too.
TEST(Updater, RunLoopAndReloadNeverEnterTheUpdaterTogether) {
  auto daemon = std::make_unique<SentrionDaemon>();
  auto updater = std::make_unique<WatchfulUpdater>();
  WatchfulUpdater* watch = updater.get();
  std::atomic<bool> go{true};
  // A reload racing with start-up: it may find no updater yet, then the installed one.
  std::thread reload([&] {
    while (go.load()) (void)daemon->HandOverUpdate(AgentUpdateAnnouncement{});
  });
  // The 5 ms pause lets the reload thread run before any updater exists.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  daemon->InstallUpdater(std::move(updater));
  for (int i = 0; i < 200; ++i) daemon->PollUpdaterLinux();
  go = false;
  reload.join();
  EXPECT_EQ(watch->most_inside.load(), 1);
  EXPECT_GT(watch->calls.load(), 200);
  daemon.reset();  // Stop under the same guard
}

TEST(ConfigReload, FlagsChangedKeysAndKeepsRunningValues) {
  test::TempDir dir;
  const std::string conf = dir / "ostrikd.conf";
  DaemonConfig config = OfflineConfig(dir);
  config.socket_path = dir / "a.sock";
  // The file differs from the running config in offline_mode (1 to 0) and socket_path (a.sock to
  // b.sock). log_level gets no line of its own in the expected output.
  test::WriteFile(conf, "offline_mode=0\nsocket_path=" + (dir / "b.sock") + "\nlog_level=info\n");
  SentrionDaemon daemon;
  testing::internal::CaptureStderr();
  daemon.RequestConfigReload();
  // Before a config path is set, a reload only logs that it cannot proceed.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "sighup: no config path recorded; cannot hot-reload\n");
  daemon.SetConfigPath(conf);
  ASSERT_EQ(daemon.Init(config), 0);
  testing::internal::CaptureStderr();
  daemon.RequestConfigReload();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "sighup: socket_path changed " + (dir / "a.sock") + " -> " + (dir / "b.sock") +
                     " — RESTART REQUIRED for this to take effect\n"
                     "sighup: offline_mode changed 1 -> 0 — RESTART REQUIRED for this to take effect\n"
                     "sighup: config reload scan complete — no fields are currently hot-swappable; restart the "
                     "daemon to apply any changes flagged above\n");
  // Changes that need a restart are reported, but the running value stays.
  EXPECT_EQ(daemon.Config().socket_path, dir / "a.sock");

  // A file holding only a comment fails to parse, and the existing config is kept.
  test::WriteFile(conf, "# emptied\n");
  testing::internal::CaptureStderr();
  daemon.RequestConfigReload();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "sighup: failed to parse " + conf + "; keeping existing config\n");
}

}  // namespace
}  // namespace keelstone
