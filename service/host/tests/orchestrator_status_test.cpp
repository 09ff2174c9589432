// test-label: service
// The status sections: the drivers and admissions texts from the orchestrator's members (before
// and after a sample, with and without a service control), the vitals start-instant memo, the
// single-flight counts cache on an injected steady clock, and the 24-hour sums with their clamp.
#include <gtest/gtest.h>
#include <windows.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "compat/win32/machine_prefix.h"
#include "compat/win32/sqlite_paths.h"
#include "core/platform_posix.h"
#include "core/sentrion_config.h"
#include "service/host/orchestrator.h"
#include "service/host/tests/scripted_driver_set.h"
#include "tests/support/temp_dir.h"

namespace keelstone::windows {
namespace {

// Nanoseconds per second, the unit of ComputeDaemonVitals' wall-clock and steady-clock arguments.
constexpr int64_t kSecond = 1000000000LL;

// Answers Exists for the names it holds; nothing else is asked by the status sections.
class ExistingServices : public IServiceControl {
 public:
  explicit ExistingServices(std::vector<std::wstring> names) : names_(std::move(names)) {}
  bool Exists(const wchar_t* name) override {
    for (const auto& n : names_) {
      if (n == name) return true;
    }
    return false;
  }
  // Follows Exists, so only names held in the list read as installed and every other name reads as
  // missing.
  ServiceInstallState InstallState(const wchar_t* name) override {
    return Exists(name) ? ServiceInstallState::installed : ServiceInstallState::missing;
  }
  // These answer fixed values: starting always fails with ERROR_SERVICE_DOES_NOT_EXIST and the
  // current state is always 0.
  DWORD StartAndWait(const wchar_t*, DWORD) override { return ERROR_SERVICE_DOES_NOT_EXIST; }
  DWORD CurrentState(const wchar_t*) override { return 0; }

 private:
  std::vector<std::wstring> names_;
};

// Each test boots the orchestrator (Boot, not Start) in a temporary machine root; no driver client
// or service control is set unless a test sets one.
class Status : public ::testing::Test {
 protected:
  void SetUp() override {
    win32::UseWindowsPathsForSqlite();
    // The root is set before the orchestrator is built, so that its C:\ProgramData\Ostrik resolves
    // under the temporary folder; TearDown clears the root after the orchestrator is gone.
    win32::SetMachineRootForTesting(dir_.Path().string());
    ASSERT_TRUE(win32::MakeDirectories(dir_.Path().string() + "/c/ProgramData/Ostrik"));
    orchestrator_ = std::make_unique<Orchestrator>(L"C:\\ProgramData\\Ostrik", nullptr);
    testing::internal::CaptureStderr();
    ASSERT_EQ(orchestrator_->Boot(), 0);
    testing::internal::GetCapturedStderr();
  }
  void TearDown() override {
    orchestrator_.reset();
    win32::SetMachineRootForTesting("");
  }
  // Stores one file_access event with the given action, repeat count and timestamp; the 24-hour
  // counts sum repeat_count, so one row with repeat 5 counts as five.
  void Insert(const char* action, int64_t repeat, const std::string& timestamp) {
    EventRecord r;
    r.event_type = "file_access";
    r.action = action;
    r.repeat_count = repeat;
    r.timestamp = timestamp;
    ASSERT_EQ(orchestrator_->store()->InsertEventBatch({r}), 0);
  }
  // Turns seconds since the epoch into the UTC text used for event timestamps, through a 64-byte
  // buffer.
  static std::string TimeText(int64_t seconds) {
    char buffer[64];
    FormatTimeUTC(seconds, buffer, sizeof(buffer));
    return buffer;
  }

  ::keelstone::test::TempDir dir_;
  std::unique_ptr<Orchestrator> orchestrator_;
};

// What each driver object carries before any sample or push: zero statuses, service_start_status
// 4294967295 (0xFFFFFFFF), service_state "missing" when there is no service control, and null for
// every sampled member.
const char kUnsampledDriver[] =
    "\"last_push_status\":0,\"last_start_status\":0,\"service_start_status\":4294967295,"
    "\"service_state\":\"missing\",\"last_push_at\":\"\",\"compile_error\":\"\",\"zero_folder_twins_omitted\":false,"
    "\"zero_folder_twins_error\":\"\",\"blob_bytes\":0,\"prefilter_v2\":false,\"event_count\":0,\"pump_running\":false,"
    "\"reconnect_attempts\":0,\"fatal_error\":0,\"policy_generation\":null,\"ring_drop_count\":null,"
    "\"tree_roots\":null,\"tree_nodes\":null,\"refusal_latch_entries\":null,";

TEST_F(Status, SectionsAreEmptyWithoutADriverClientAndGoldenBeforeAnyPush) {
  // With no driver client, both sections are empty strings.
  EXPECT_EQ(orchestrator_->BuildDriversStatus(), "");
  EXPECT_EQ(orchestrator_->BuildAdmissionsStatus(), "");

  test::ScriptedDriverSet drivers;
  orchestrator_->SetDriverClientForTesting(drivers.client());
  const std::string u = kUnsampledDriver;
  // Golden text: each driver is open with open_epoch 1; only fs adds the attachment members and
  // name_info_fail_count, all null; a dns_names object with all counters at 0 and healthy false
  // comes last.
  EXPECT_EQ(orchestrator_->BuildDriversStatus(),
            "{\"exec\":{\"open\":true," + u + "\"set_policy_ok_count\":0,\"open_epoch\":1},"
            "\"fs\":{\"open\":true," + u +
                "\"attached_instances\":null,\"attachment_degraded\":null,\"name_info_fail_count\":null,"
                "\"set_policy_ok_count\":0,\"open_epoch\":1},"
            "\"netfilter\":{\"open\":true," + u + "\"set_policy_ok_count\":0,\"open_epoch\":1},"
            "\"dns_names\":{\"healthy\":false,\"answers_accepted\":0,\"records_rejected\":0,\"addresses_dropped\":0,"
            "\"unknown_version\":0,\"lookup_contention\":0,\"held\":0,\"named_immediately\":0,\"released_named\":0,"
            "\"released_unnamed\":0,\"emitted_unnamed_hold_full\":0,\"events_lost\":0}}");
  // The orchestrator keeps a raw pointer to drivers' client, so it is cleared before drivers
  // leaves scope.
  orchestrator_->SetDriverClientForTesting(nullptr);
}

TEST_F(Status, ServiceStateAndSampledMembers) {
  test::ScriptedDriverSet drivers;
  orchestrator_->SetDriverClientForTesting(drivers.client());
  // Services exist for exec and fs only; neither was started by this orchestrator.
  ExistingServices services({L"ostrikex", L"ostrikfs"});
  // With this control, exec reads not_running because its service exists; netfilter's name is not
  // held, so it stays missing.
  orchestrator_->SetServiceControlForTesting(&services);

  DriverSampleSet sample;
  sample.sampled_at = "2026-12-17T10:00:00Z";
  // Index 1 shows up in the fs object, since the expected text below puts these members next to
  // the attachment members.
  sample.drivers[1].policy_generation = 7;
  sample.drivers[1].tree_roots = 2;
  sample.drivers[1].tree_nodes = 5;
  sample.drivers[1].refusal_latch_entries = 0;
  sample.drivers[1].name_info_fail_count = std::array<uint32_t, 8>{1, 2, 3, 4, 5, 6, 7, 8};
  // Index 2's ring_drop_count 9 shows up in another driver's object, while fs keeps null there.
  sample.drivers[2].ring_drop_count = 9;
  FsAttachment attachment;
  attachment.attached_instances = 3;
  attachment.attachment_degraded = false;
  orchestrator_->RecordDriverSample(sample, attachment);

  const std::string text = orchestrator_->BuildDriversStatus();
  EXPECT_NE(text.find("\"exec\":{\"open\":true,\"last_push_status\":0,\"last_start_status\":0,"
                      "\"service_start_status\":4294967295,\"service_state\":\"not_running\","),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"netfilter\":{\"open\":true,\"last_push_status\":0,\"last_start_status\":0,"
                      "\"service_start_status\":4294967295,\"service_state\":\"missing\","),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"policy_generation\":7,\"ring_drop_count\":null,\"tree_roots\":2,\"tree_nodes\":5,"
                      "\"refusal_latch_entries\":0,\"attached_instances\":3,\"attachment_degraded\":false,"
                      "\"name_info_fail_count\":[1,2,3,4,5,6,7,8],"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"ring_drop_count\":9,"), std::string::npos) << text;
  // Only the fs object carries the attachment members.
  size_t count = 0;
  // Counts every occurrence by starting each search one character after the last match.
  for (size_t at = text.find("attached_instances"); at != std::string::npos; at = text.find("attached_instances", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u);

  const std::string admissions = orchestrator_->BuildAdmissionsStatus();
  // Admissions repeats the sample's sampled_at and then gives its own as_of.
  EXPECT_NE(admissions.find("\"sampled_at\":\"2026-12-17T10:00:00Z\",\"as_of\":\""), std::string::npos) << admissions;
  // Stays null until a backfill pass is recorded.
  EXPECT_NE(admissions.find("\"backfill_last\":null,"), std::string::npos) << admissions;
  BackfillLast pass;
  // Origin 1 is printed as "periodic_sweep"; any counter left unset prints as 0.
  pass.origin = 1;
  pass.at = "2026-12-17T10:00:05Z";
  pass.result.processes_seen = 40;
  pass.result.matched = 2;
  pass.result.applied = 2;
  orchestrator_->RecordBackfillPass(pass);
  const std::string after = orchestrator_->BuildAdmissionsStatus();
  EXPECT_NE(after.find("\"backfill_last\":{\"origin\":\"periodic_sweep\",\"at\":\"2026-12-17T10:00:05Z\","
                       "\"processes_seen\":40,\"matched\":2,\"marks_sent\":0,\"applied\":2,\"already_member\":0,"
                       "\"refused_capacity\":0,\"rejected_token\":0,\"rejected_generation\":0,\"alloc_failed\":0},"
                       "\"scope_marks_rejected_generation\":0,\"latch_replay\":{\"exec\":{\"attempted\":0,"
                       "\"applied\":0,\"refused\":0,\"already_member\":0,\"rejected_generation\":0},"),
            std::string::npos)
      << after;
  // The admissions text opens with daemon_started_at.
  EXPECT_EQ(after.find("{\"daemon_started_at\":\""), 0u) << after;
  EXPECT_NE(after.find("\"capacity_recovery_armed\":false,\"capacity_recovery_gave_up\":0,"
                       "\"reconcile_backfill_passes\":0,"),
            std::string::npos)
      << after;
  EXPECT_NE(after.find(",\"sweep_interval_seconds\":60}"), std::string::npos) << after;
  // Both raw pointers are cleared before services and drivers go out of scope.
  orchestrator_->SetServiceControlForTesting(nullptr);
  orchestrator_->SetDriverClientForTesting(nullptr);
}

TEST_F(Status, VitalsEpochMemoMovesOnlyForAClockStepAboveASecond) {
  // The memo starts at 0; the first call fills it with the wall clock minus uptime.
  std::atomic<uint64_t> memo{0};
  VitalsCountsCache cache;
  const uint64_t start_ns = 1700000000ULL * kSecond;
  // Ten seconds up: the start instant is now - 10 s.
  DaemonVitals v = ComputeDaemonVitals(7, 1000, 11000, start_ns + 10 * kSecond, 0, memo, nullptr, cache, 0);
  EXPECT_EQ(v.pid, 7u);
  EXPECT_EQ(v.daemon_epoch_ns, start_ns);
  EXPECT_EQ(v.blocked_24h, -1);
  EXPECT_EQ(v.local_policy_status, nullptr);
  struct Step {
    int64_t clock_shift_ns;
    uint64_t expected;
  } steps[] = {
      {-kSecond / 2, start_ns},
      {kSecond / 2, start_ns},
      {-2 * kSecond, start_ns - 2 * kSecond},
  };
  // At tick 21000 the uptime is 20 s, so the computed start is start_ns plus the shift: ±0.5 s
  // keeps the memo, but -2 s replaces it with start_ns - 2 s.
  for (const auto& s : steps) {
    v = ComputeDaemonVitals(7, 1000, 21000, start_ns + 20 * kSecond + s.clock_shift_ns, 0, memo, nullptr, cache, 0);
    EXPECT_EQ(v.daemon_epoch_ns, s.expected) << s.clock_shift_ns;
  }
  // A tick count before the start tick counts as no uptime.
  std::atomic<uint64_t> fresh{0};
  // A fresh memo keeps the earlier value from leaking in; now tick 1000 is before start tick 5000,
  // so there is no uptime and the epoch is the wall clock, 42.
  EXPECT_EQ(ComputeDaemonVitals(7, 5000, 1000, 42, 0, fresh, nullptr, cache, 0).daemon_epoch_ns, 42u);
}

TEST_F(Status, CountsCacheReusesForFiveSecondsAndIsSingleFlight) {
  // The events are timed against the real clock, so rows at now - 60 fall inside the last day.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  Insert("denied", 3, TimeText(now - 60));
  Insert("logged", 2, TimeText(now - 60));
  std::atomic<uint64_t> memo{0};
  VitalsCountsCache cache;
  SentrionConfig* store = orchestrator_->store();

  // A caller that finds a computation running and no result yet answers -1 at once.
  cache.in_flight = true;
  // A computation is marked running and nothing is cached yet, so both counts answer -1 right
  // away.
  DaemonVitals v = ComputeDaemonVitals(1, 0, 0, 1, now, memo, store, cache, 0);
  EXPECT_EQ(v.blocked_24h, -1);
  EXPECT_EQ(v.logged_24h, -1);
  cache.in_flight = false;

  // The last argument is the steady clock; at 100 s the counts are worked out as 3 denied and 2
  // logged.
  v = ComputeDaemonVitals(1, 0, 0, 1, now, memo, store, cache, 100 * kSecond);
  EXPECT_EQ(v.blocked_24h, 3);
  EXPECT_EQ(v.logged_24h, 2);
  Insert("denied", 4, TimeText(now - 30));
  // At 103 s only 3 s have passed, so the cached 3 is given even though a row with 4 was added.
  v = ComputeDaemonVitals(1, 0, 0, 1, now, memo, store, cache, 103 * kSecond);
  EXPECT_EQ(v.blocked_24h, 3) << "reused within 5 s";
  // While another caller computes, the previous counts are answered.
  cache.in_flight = true;
  // At 106 s the cache is older than 5 s, but another computation is running, so the old 3 is
  // still given.
  v = ComputeDaemonVitals(1, 0, 0, 1, now, memo, store, cache, 106 * kSecond);
  EXPECT_EQ(v.blocked_24h, 3);
  cache.in_flight = false;
  // With nothing running, the counts are worked out again: 3 + 4 = 7.
  v = ComputeDaemonVitals(1, 0, 0, 1, now, memo, store, cache, 106 * kSecond);
  EXPECT_EQ(v.blocked_24h, 7) << "recomputed after 5 s";
}

TEST_F(Status, DecisionCountsSumRepeatsWithinADayAndClamp) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  SentrionConfig* store = orchestrator_->store();
  // An empty store gives zero for both.
  EXPECT_EQ(CountDecisionsLast24h(store, now), std::make_pair(0, 0));
  Insert("denied", 5, TimeText(now - 3600));
  Insert("denied", 1000, TimeText(now - 90000));  // older than a day
  Insert("logged", 1, TimeText(now - 10));
  // Allowed events count in neither sum.
  Insert("allowed", 9, TimeText(now - 10));
  // 5 from the denied row an hour old; the 1000 is 90000 s old, past the 86400 s of a day; 1
  // logged.
  EXPECT_EQ(CountDecisionsLast24h(store, now), std::make_pair(5, 1));
  // 5 + 2147483647 would overflow an int; the sum is capped at 2147483647.
  Insert("denied", 2147483647LL, TimeText(now - 5));
  EXPECT_EQ(CountDecisionsLast24h(store, now).first, 2147483647);
  // A null store and a closed store both answer -1 for each count.
  EXPECT_EQ(CountDecisionsLast24h(nullptr, now), std::make_pair(-1, -1));
  store->Close();
  EXPECT_EQ(CountDecisionsLast24h(store, now), std::make_pair(-1, -1));
}

}  // namespace
}  // namespace keelstone::windows
