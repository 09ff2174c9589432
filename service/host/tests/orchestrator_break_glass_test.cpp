// test-label: service tsan
// The break-glass window on an orchestrator booted in a temporary machine prefix with the real
// store: the verbs' checks and replies, the settings read from the store, re-arming, expiry by
// the tick count, a failing timer, the boot clear and the organisation's switch-off.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <windows.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include "compat/win32/fault_injection.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/sqlite_paths.h"
#include "compat/win32/system_time.h"
#include "core/sentrion_config.h"
#include "service/host/break_glass.h"
#include "service/host/orchestrator.h"
#include "service/host/service_thread.h"
#include "service/host/tests/scripted_driver_set.h"
#include "tests/support/temp_dir.h"

namespace {

using keelstone::EventRecord;
using keelstone::SentrionConfig;
using keelstone::windows::BreakGlassSettings;
using keelstone::windows::Orchestrator;

// What the orchestrator hands the event producer, and the drivers the push road reaches.
struct Recorder {
  // Guards events, because the submit callback runs on the orchestrator's threads: the timer
  // thread records expiry events while the test thread reads them.
  std::mutex mu;
  std::vector<EventRecord> events;
  keelstone::windows::test::ScriptedDriverSet drivers;
  // Gates passes this to Switches, so driver calls made before the last Clear, including those
  // from boot and Install, are never counted as pushes.
  size_t calls_before = 0;  // driver requests before the last Clear

  // Returns a copy taken under the lock, so a test can inspect it while the timer thread may still
  // append.
  std::vector<EventRecord> Events() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }
  // The gate of each push: its first switch is "start net" for ON and "stop fs" for OFF.
  std::vector<bool> Gates() {
    std::vector<bool> gates;
    // Any switch other than those two markers is skipped, so each push adds exactly one entry, in
    // the order the pushes ran.
    for (const std::string& call : drivers.Switches(calls_before)) {
      if (call == "start net") gates.push_back(true);
      if (call == "stop fs") gates.push_back(false);
    }
    return gates;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu);
    events.clear();
    // Remembers the current call count, so later Gates calls see only pushes made after this
    // point.
    calls_before = drivers.CallCount();
  }
  // A driver that refuses its blob leaves the drivers out of line.
  void SetPushOk(bool ok) { drivers.Of(keelstone::windows::DriverId::exec).set_policy_status = ok ? 0 : ERROR_GEN_FAILURE; }
};

// The failures are non-fatal, so a bad text still returns the document after logging the offending
// text; callers then index whatever was parsed.
rapidjson::Document Parse(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.c_str());
  EXPECT_FALSE(doc.HasParseError()) << text;
  EXPECT_TRUE(doc.IsObject()) << text;
  return doc;
}

// Polls `done` until it holds or 15 s pass.
template <typename F>
bool WaitFor(F done) {
  // Measured on the steady clock and polled every 10 ms, so a slow condition costs at most 15 s
  // before the caller's ASSERT fails.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Makes every write of the break-glass row fail, as a full or broken disk would.
void BreakRowWrites(SentrionConfig* store) {
  // Only UPDATEs of break_glass are refused, so this depends on the store rewriting an existing
  // row. A failing ASSERT here returns from this helper only, and the calling test carries on.
  ASSERT_EQ(sqlite3_exec(store->DbHandleForTesting(),
                         "CREATE TRIGGER no_break_glass BEFORE UPDATE ON break_glass BEGIN SELECT RAISE(ABORT, "
                         "'disk full'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
}
// Drops the trigger by name, so it must follow a BreakRowWrites on the same store or the exec
// fails.
void MendRowWrites(SentrionConfig* store) {
  ASSERT_EQ(sqlite3_exec(store->DbHandleForTesting(), "DROP TRIGGER no_break_glass", nullptr, nullptr, nullptr),
            SQLITE_OK);
}

// Resolves no host name, at once: no start waits on DNS for its first push.
class NoNames : public keelstone::windows::RuleHostResolver {
 public:
  // An empty map for any rules, returned without blocking.
  keelstone::windows::HostAddressMap Resolve(const std::vector<keelstone::applist::NetworkRule>&) override {
    return {};
  }
};

class BreakGlass : public ::testing::Test {
 protected:
  void SetUp() override {
    // Path style first, then the machine root is pointed at the temporary directory, so the
    // orchestrator's C:\ProgramData\Ostrik lands under it. The directory must exist before any
    // Start or Boot.
    keelstone::win32::UseWindowsPathsForSqlite();
    keelstone::win32::SetMachineRootForTesting(dir_.Path().string());
    ASSERT_TRUE(keelstone::win32::MakeDirectories(dir_.Path().string() + "/c/ProgramData/Ostrik"));
  }
  void TearDown() override {
    // Destroyed first, while the machine root, injected failures and tick count it may still be
    // using are in place; the hooks are reset only after its threads are gone.
    orchestrator_.reset();
    keelstone::win32::ClearInjectedFailures();
    keelstone::win32::ResetTickCountForTesting();
    // Zero cancels any thread-start failures a test armed but did not use.
    keelstone::windows::FailNextServiceThreadStarts(0);
    keelstone::win32::SetMachineRootForTesting("");
  }

  // Solo: started from a solo config.json. Fleet: booted only, break-glass allowed by the
  // organisation unless `org_allows` is false.
  Orchestrator& Boot(bool solo, bool org_allows = true) {
    // The previous orchestrator is destroyed before the new one opens the same prefix and store,
    // so a later Boot sees whatever rows the earlier one left.
    orchestrator_.reset();
    orchestrator_ = std::make_unique<Orchestrator>(L"C:\\ProgramData\\Ostrik", nullptr);
    orchestrator_->SetRuleHostResolverForTesting(std::make_unique<NoNames>());
    // Start and Boot print to stderr; it is captured here and discarded once they return, keeping
    // the test output quiet.
    testing::internal::CaptureStderr();
    if (solo) {
      keelstone::test::WriteFile(dir_.Path().string() + "/c/ProgramData/Ostrik/config.json",
                                 "{\"edition\":\"solo\",\"announcements_check_enabled\":false}");
      // Solo runs the full Start from config.json; announcements are switched off in the file
      // written above.
      EXPECT_EQ(orchestrator_->Start(), 0);
    } else {
      // A fleet orchestrator is only booted. It needs the organisation's consent before any window
      // opens, while solo opens without it.
      EXPECT_EQ(orchestrator_->Boot(), 0);
      if (org_allows) orchestrator_->ApplyOrgBreakGlassSetting("{\"break_glass_enabled\":true}");
    }
    testing::internal::GetCapturedStderr();
    // The lambda takes the recorder's mutex because expiry events arrive from the orchestrator's
    // timer thread.
    orchestrator_->SetEventSubmit([this](EventRecord record) {
      std::lock_guard<std::mutex> lock(recorder_.mu);
      recorder_.events.push_back(std::move(record));
    });
    recorder_.drivers.Install(*orchestrator_);
    // Drops events and driver calls from start-up, so each test counts only its own.
    recorder_.Clear();
    return *orchestrator_;
  }

  // A failed read is only an EXPECT failure, so the caller then gets a default-constructed row.
  SentrionConfig::BreakGlassRow Row() {
    SentrionConfig::BreakGlassRow row;
    EXPECT_EQ(orchestrator_->store()->GetBreakGlassRow(row), 0);
    return row;
  }

  // Members are destroyed in reverse order: the orchestrator goes before the recorder its callback
  // captures, and both go before the temporary directory holding the store.
  keelstone::test::TempDir dir_;
  Recorder recorder_;
  std::unique_ptr<Orchestrator> orchestrator_;
};

// Both event_type and source carry the name, and the window's details travel as JSON text in
// target_path.
void ExpectEvent(const EventRecord& e, const char* name, const char* reason, int minutes) {
  EXPECT_EQ(e.event_type, name);
  EXPECT_EQ(e.source, name);
  EXPECT_EQ(e.parent_path, "keelstone-daemon");
  EXPECT_EQ(e.action, "log");
  // The length is fixed at 20 characters, whatever the moment.
  EXPECT_EQ(e.timestamp.size(), 20u) << e.timestamp;
  auto details = Parse(e.target_path);
  EXPECT_EQ(details["minutes"].GetInt(), minutes) << e.target_path;
  EXPECT_EQ(std::string(details["reason"].GetString()), reason);
  // The members in their fixed order.
  EXPECT_EQ(e.target_path.find("{\"enabled_at_unix\":"), 0u) << e.target_path;
  // Checks order within the text: expires_at_unix is written before minutes.
  EXPECT_LT(e.target_path.find("\"expires_at_unix\""), e.target_path.find("\"minutes\""));
}

TEST_F(BreakGlass, RequestsAreCheckedInOrderWithTheirWords) {
  // Without the organisation's consent nothing else is looked at, not even the JSON.
  Orchestrator& fleet = Boot(false, false);
  // A request that is not even JSON still gets not_enabled_by_org, so the organisation check runs
  // before any parsing.
  EXPECT_EQ(fleet.HandleBreakGlass("not json"), "{\"ok\":false,\"error\":\"not_enabled_by_org\"}");
  EXPECT_EQ(fleet.HandleBreakGlass("{}"), "{\"ok\":false,\"error\":\"not_enabled_by_org\"}");
  // Status still answers on a fleet orchestrator without consent, reporting admin_enabled false.
  EXPECT_NE(fleet.GetBreakGlassStatusJson().find("\"admin_enabled\":false"), std::string::npos);

  Orchestrator& solo = Boot(true);
  // Arrays nested 100000 deep must still come back as a plain invalid_request.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_object = "{\"body\":" + std::string(50000, '[') + std::string(50000, ']') + "}";
  // Each entry is rejected. minutes must be a JSON integer that fits in 32 bits: 2147483648 is one
  // above the int maximum and -2147483649 one below the minimum, while 5.0 and 1e3 are rejected
  // even though their values are whole. A BOM does not rescue a non-object, and text after the
  // object is refused.
  const char* invalid[] = {
      "",
      "not json",
      "[]",
      "\"text\"",
      "{\"body\":5}",
      "{\"body\":[]}",
      "{\"body\":{\"minutes\":5.0}}",
      "{\"body\":{\"minutes\":\"5\"}}",
      "{\"body\":{\"minutes\":2147483648}}",
      "{\"body\":{\"minutes\":-2147483649}}",
      "{\"body\":{\"minutes\":1e3}}",
      "{\"body\":{\"minutes\":null}}",
      "\xEF\xBB\xBF[]",
      "{} trailing",
  };
  for (const char* request : invalid) {
    EXPECT_EQ(solo.HandleBreakGlass(request), "{\"ok\":false,\"error\":\"invalid_request\"}") << request;
  }
  EXPECT_EQ(solo.HandleBreakGlass(deep), "{\"ok\":false,\"error\":\"invalid_request\"}");
  EXPECT_EQ(solo.HandleBreakGlass(deep_object), "{\"ok\":false,\"error\":\"invalid_request\"}");
  // A rejected request records no event and never starts the timer.
  EXPECT_TRUE(recorder_.Events().empty());
  EXPECT_FALSE(solo.break_glass_timer_running());

  // minutes is the expected result after clamping to the solo defaults: 15 when absent, and at
  // least 1 and at most 60 otherwise.
  struct Case {
    std::string request;
    int minutes;
  } cases[] = {
      {"{}", 15},
      {"\xEF\xBB\xBF{\"body\":{}}", 15},
      {"\xBB\xBF{\"body\":{\"minutes\":7}}", 7},  // the mark's bytes are each skipped when present
      {"{\"minutes\":30}", 15},                   // only "body" is read
      {"{\"body\":{\"minutes\":0}}", 1},
      {"{\"body\":{\"minutes\":-3}}", 1},
      {"{\"body\":{\"minutes\":61}}", 60},
      {"{\"body\":{\"minutes\":2147483647}}", 60},
      {"{\"body\":{\"minutes\":20},\"cmd\":\"break-glass\"}", 20},
  };
  for (const auto& c : cases) {
    // Wall seconds taken on both sides of the call bracket the reply's expiry. For example, 7
    // minutes requested at second 1000 must give 1000 + 60 * 7 = 1420, or a little more if the
    // clock ticks during the call.
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    auto reply = Parse(solo.HandleBreakGlass(c.request));
    const int64_t after = static_cast<int64_t>(std::time(nullptr));
    ASSERT_TRUE(reply["ok"].GetBool()) << c.request;
    EXPECT_EQ(reply["minutes"].GetInt(), c.minutes) << c.request;
    const int64_t expires = reply["expires_at_unix"].GetInt64();
    EXPECT_GE(expires, before + 60 * c.minutes);
    EXPECT_LE(expires, after + 60 * c.minutes);
    EXPECT_TRUE(reply["reconciled"].GetBool());
    const auto row = Row();
    EXPECT_TRUE(row.active);
    EXPECT_EQ(row.minutes, c.minutes);
    EXPECT_EQ(row.expires_at, expires);
    // An opening from a request stores "ctl" as activated_by; the ending paths later overwrite it
    // with their reason.
    EXPECT_EQ(row.activated_by, "ctl");
    EXPECT_TRUE(solo.break_glass_window().active());
  }
  // The first opening started the timer, and re-arming keeps that same one running.
  EXPECT_TRUE(solo.break_glass_timer_running());
  const auto events = recorder_.Events();
  // One activation event for each opening, so re-arming an open window records again.
  ASSERT_EQ(events.size(), std::size(cases));
  ExpectEvent(events[0], "break_glass_activated", "user", 15);
  // Every opening reconciles with the gate OFF.
  EXPECT_EQ(recorder_.Gates(), std::vector<bool>(std::size(cases), false));

  // The reply's member order, and "reconciled" false when the push road could not line the
  // drivers up.
  recorder_.SetPushOk(false);
  // Compared as raw text to pin the member order: ok, minutes, expires_at_unix, and reconciled
  // last.
  const std::string text = solo.HandleBreakGlass("{\"body\":{\"minutes\":5}}");
  EXPECT_EQ(text.find("{\"ok\":true,\"minutes\":5,\"expires_at_unix\":"), 0u) << text;
  EXPECT_NE(text.find(",\"reconciled\":false}"), std::string::npos) << text;
  // With the exec driver refusing its policy, reconciled stays false even though the window
  // opened.
  EXPECT_FALSE(solo.reconciled());

  // The stored row, not the window, is what the status shows.
  auto status = Parse(solo.GetBreakGlassStatusJson());
  EXPECT_TRUE(status["status"]["enabled"].GetBool());
  EXPECT_EQ(status["status"]["expires_at_unix"].GetInt64(), Row().expires_at);
  // The last opening was for 5 minutes, so the stored start is 300 seconds before its expiry.
  EXPECT_EQ(status["status"]["enabled_at_unix"].GetInt64(), Row().expires_at - 300);
  EXPECT_EQ(std::string(status["status"]["justification"].GetString()), "");
  EXPECT_TRUE(status["admin_enabled"].GetBool());

  // A stopping service opens nothing.
  solo.Stop();
  // After Stop, requests are refused with "stopping" instead of opening a window.
  EXPECT_EQ(solo.HandleBreakGlass("{}"), "{\"ok\":false,\"error\":\"stopping\"}");
}

// Never started or booted, so the orchestrator has no store.
TEST_F(BreakGlass, WithoutAStoreEveryVerbAnswersNotReady) {
  Orchestrator orchestrator(L"C:\\ProgramData\\Ostrik", nullptr);
  orchestrator.SetRuleHostResolverForTesting(std::make_unique<NoNames>());
  // Consent is given here so the requests get past the organisation check and reach the missing
  // store.
  orchestrator.ApplyOrgBreakGlassSetting("{\"break_glass_enabled\":true}");
  EXPECT_EQ(orchestrator.HandleBreakGlass("{}"), "{\"ok\":false,\"error\":\"not_ready\"}");
  // Request checks still come first.
  EXPECT_EQ(orchestrator.HandleBreakGlass("[]"), "{\"ok\":false,\"error\":\"invalid_request\"}");
  EXPECT_EQ(orchestrator.HandleDisableBreakGlass(), "{\"ok\":false,\"error\":\"not_ready\"}");
  // Well-formed settings reach the store check and get not_ready.
  EXPECT_EQ(orchestrator.HandleSetBreakGlassSettings("{\"body\":{\"default_minutes\":5,\"max_minutes\":10}}"),
            "{\"ok\":false,\"error\":\"not_ready\"}");
  // A default of 0 is refused before the store is needed, so range checks also precede not_ready.
  EXPECT_EQ(orchestrator.HandleSetBreakGlassSettings("{\"body\":{\"default_minutes\":0,\"max_minutes\":10}}"),
            "{\"ok\":false,\"error\":\"default_out_of_range\"}");
  // Unlike the verbs, status reports the missing store with its own error text.
  EXPECT_EQ(orchestrator.GetBreakGlassStatusJson(),
            "{\"ok\":false,\"error\":\"SentrionConfig not constructed yet\"}");
}

TEST_F(BreakGlass, SettingsAreValidatedStoredAndReadBackWithinBounds) {
  Orchestrator& o = Boot(true);
  // Replies are compared as text. Both values must be 32-bit JSON integers inside "body". The
  // maximum is checked first and must be 5 to 240: a default of -1 with a maximum of 4 reports the
  // maximum. The default must then be at least 1 and no more than the maximum.
  struct Request {
    const char* text;
    const char* reply;
  } requests[] = {
      {"nope", "{\"ok\":false,\"error\":\"invalid_request\"}"},
      {"{}", "{\"ok\":false,\"error\":\"invalid_request\"}"},
      {"{\"body\":7}", "{\"ok\":false,\"error\":\"invalid_request\"}"},
      {"{\"default_minutes\":5,\"max_minutes\":10}", "{\"ok\":false,\"error\":\"invalid_request\"}"},
      {"{\"body\":{\"max_minutes\":10}}", "{\"ok\":false,\"error\":\"invalid_request\"}"},
      {"{\"body\":{\"default_minutes\":5}}", "{\"ok\":false,\"error\":\"invalid_request\"}"},
      {"{\"body\":{\"default_minutes\":5.0,\"max_minutes\":10}}", "{\"ok\":false,\"error\":\"invalid_request\"}"},
      {"{\"body\":{\"default_minutes\":5,\"max_minutes\":\"10\"}}", "{\"ok\":false,\"error\":\"invalid_request\"}"},
      {"{\"body\":{\"default_minutes\":5,\"max_minutes\":99999999999}}", "{\"ok\":false,\"error\":\"invalid_request\"}"},
      {"{\"body\":{\"default_minutes\":300,\"max_minutes\":240}}", "{\"ok\":false,\"error\":\"default_exceeds_max\"}"},
      {"{\"body\":{\"default_minutes\":0,\"max_minutes\":240}}", "{\"ok\":false,\"error\":\"default_out_of_range\"}"},
      {"{\"body\":{\"default_minutes\":-1,\"max_minutes\":4}}", "{\"ok\":false,\"error\":\"max_out_of_range\"}"},
      {"{\"body\":{\"default_minutes\":5,\"max_minutes\":241}}", "{\"ok\":false,\"error\":\"max_out_of_range\"}"},
      {"{\"body\":{\"default_minutes\":5,\"max_minutes\":4}}", "{\"ok\":false,\"error\":\"max_out_of_range\"}"},
      {"\xEF\xBB\xBF{\"body\":{\"default_minutes\":10,\"max_minutes\":20}}",
       "{\"ok\":true,\"default_minutes\":10,\"max_minutes\":20}"},
  };
  for (const auto& r : requests) EXPECT_EQ(o.HandleSetBreakGlassSettings(r.text), r.reply) << r.text;
  std::string value;
  // The values come back as decimal text; GetConfig's return code is ignored here.
  o.store()->GetConfig("break_glass_max_minutes", value);
  EXPECT_EQ(value, "20");
  o.store()->GetConfig("break_glass_default_minutes", value);
  EXPECT_EQ(value, "10");
  // With no minutes given, the new default of 10 applies.
  EXPECT_EQ(Parse(o.HandleBreakGlass("{}"))["minutes"].GetInt(), 10);
  // 30 is clamped to the stored maximum of 20.
  EXPECT_EQ(Parse(o.HandleBreakGlass("{\"body\":{\"minutes\":30}}"))["minutes"].GetInt(), 20);

  // What the store holds, as the loader reads it: anything but 1 to 3 digits within the range
  // gives the default.
  struct Stored {
    // Texts of 1 to 3 digits parse, leading zeros included, as "060" gives 60. The maximum must be
    // 5 to 240, or it falls back to 60. The default must be 1 to 240, or it falls back to 15, and
    // is then capped at the maximum. For example, "005" with "15" gives 5 and 5, and "30" with
    // "45" gives 30 and 30.
    const char* max_text;
    const char* default_text;
    int max_minutes;
    int default_minutes;  // effective: at most the maximum
  } stored[] = {
      {"060", "015", 60, 15}, {"005", "15", 5, 5},   {"5", "0", 5, 5},        {"241", "241", 60, 15},
      {"4", "1", 60, 1},      {"1000", "0010", 60, 15}, {"-5", "+5", 60, 15}, {" 50", "5 ", 60, 15},
      {"", "", 60, 15},       {"abc", "1a", 60, 15},  {"240", "240", 240, 240}, {"30", "45", 30, 30},
  };
  for (const auto& s : stored) {
    ASSERT_EQ(o.store()->SetConfig("break_glass_max_minutes", s.max_text), 0);
    ASSERT_EQ(o.store()->SetConfig("break_glass_default_minutes", s.default_text), 0);
    // Each pair is read straight from the store, not through the orchestrator, so the rows written
    // just above take effect at once.
    const BreakGlassSettings settings = keelstone::windows::LoadBreakGlassSettings(o.store());
    EXPECT_EQ(settings.max_minutes, s.max_minutes) << s.max_text;
    EXPECT_EQ(settings.default_minutes, s.default_minutes) << s.max_text << " " << s.default_text;
    // The status reply shows the same values.
    const auto minutes = keelstone::windows::LoadStatusBreakGlassMinutes(o.store());
    EXPECT_EQ(minutes.max_minutes, s.max_minutes);
    EXPECT_EQ(minutes.default_minutes, s.default_minutes);
  }
  // With no store at all, the loader gives the 15 and 60 fallbacks.
  const BreakGlassSettings none = keelstone::windows::LoadBreakGlassSettings(nullptr);
  EXPECT_EQ(none.default_minutes, 15);
  EXPECT_EQ(none.max_minutes, 60);

  // A window already open keeps its deadline when the settings change.
  const auto before = o.break_glass_window().Snapshot();
  // The window opened above is still open; lowering the maximum to 5 leaves its deadline as it
  // was.
  EXPECT_EQ(o.HandleSetBreakGlassSettings("{\"body\":{\"default_minutes\":5,\"max_minutes\":5}}"),
            "{\"ok\":true,\"default_minutes\":5,\"max_minutes\":5}");
  EXPECT_EQ(o.break_glass_window().Snapshot().deadline, before.deadline);

  // The maximum is written first; when only the default fails, the new maximum stays.
  for (const char* when : {"INSERT", "UPDATE"}) {
    // Triggers cover both INSERT and UPDATE, so the default's write fails whichever statement the
    // store uses. Only that key is matched, so the maximum's write goes through.
    const std::string sql = std::string("CREATE TRIGGER no_default_") + when + " BEFORE " + when +
                            " ON config WHEN NEW.key = 'break_glass_default_minutes' BEGIN SELECT RAISE(ABORT, "
                            "'disk full'); END";
    ASSERT_EQ(sqlite3_exec(o.store()->DbHandleForTesting(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  // The write of the maximum is not undone when the default fails, so the reply is persist_failed
  // while the stored maximum is already 9.
  EXPECT_EQ(o.HandleSetBreakGlassSettings("{\"body\":{\"default_minutes\":8,\"max_minutes\":9}}"),
            "{\"ok\":false,\"error\":\"persist_failed\"}");
  o.store()->GetConfig("break_glass_max_minutes", value);
  EXPECT_EQ(value, "9");
}

TEST_F(BreakGlass, AReArmedWindowIsNotEndedByTheOldGenerationsExpiry) {
  Orchestrator& o = Boot(true);
  // Opened for 1 minute, then re-armed below for 2.
  ASSERT_TRUE(Parse(o.HandleBreakGlass("{\"body\":{\"minutes\":1}}"))["ok"].GetBool());
  const auto first = o.break_glass_window().Snapshot();
  ASSERT_TRUE(Parse(o.HandleBreakGlass("{\"body\":{\"minutes\":2}}"))["ok"].GetBool());
  const auto second = o.break_glass_window().Snapshot();
  // Each arming bumps the generation by one, which lets an expiry tell which arming it belongs to.
  EXPECT_EQ(second.generation, first.generation + 1);
  EXPECT_GT(second.deadline, first.deadline);
  EXPECT_EQ(Row().minutes, 2);

  // The first arming's expiry finds another generation and changes nothing.
  EXPECT_FALSE(o.EndBreakGlassWindow("break_glass_expired", "timeout", {first.generation, true}));
  EXPECT_TRUE(o.break_glass_window().active());
  EXPECT_TRUE(Row().active);
  // Still just the two activation events; the refused end recorded nothing.
  EXPECT_EQ(recorder_.Events().size(), 2u);

  // The first deadline passes on the tick count: the timer looks again within 5 s and leaves
  // the second window alone.
  keelstone::win32::AdvanceTickCountForTesting(first.deadline - keelstone::windows::TickCountNow() + 1);
  // 5.5 s is longer than the timer's 5 s check interval, so it has looked at least once.
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  EXPECT_TRUE(o.break_glass_window().active());
  EXPECT_EQ(recorder_.Events().size(), 2u);

  // The second generation's own expiry ends it.
  EXPECT_TRUE(o.EndBreakGlassWindow("break_glass_expired", "timeout", {second.generation, true}));
  EXPECT_FALSE(o.break_glass_window().active());
  const auto row = Row();
  EXPECT_FALSE(row.active);
  // The row's activated_by is overwritten with the ending reason.
  EXPECT_EQ(row.activated_by, "timeout");
}

TEST_F(BreakGlass, TheTimerEndsTheWindowWhenTheTickCountPassesItsDeadline) {
  Orchestrator& o = Boot(true);
  ASSERT_TRUE(Parse(o.HandleBreakGlass("{\"body\":{\"minutes\":1}}"))["ok"].GetBool());
  const auto opened = Row();
  // 60000 ms is the full length of the 1-minute window.
  keelstone::win32::AdvanceTickCountForTesting(60000);
  // The timer looks at least every 5000 ms.
  ASSERT_TRUE(WaitFor([&] { return !o.break_glass_window().active(); }));
  ASSERT_TRUE(WaitFor([&] { return recorder_.Events().size() == 2; }));
  // The drivers are started again after the event is recorded.
  ASSERT_TRUE(WaitFor([&] { return recorder_.Gates().size() == 2; }));
  const auto events = recorder_.Events();
  // The expiry event keeps the window's own minutes, 1, with reason "timeout".
  ExpectEvent(events[1], "break_glass_expired", "timeout", 1);
  auto details = Parse(events[1].target_path);
  // The event reuses the start and expiry stored at opening, not times taken at expiry.
  EXPECT_EQ(details["enabled_at_unix"].GetInt64(), opened.activated_at);
  EXPECT_EQ(details["expires_at_unix"].GetInt64(), opened.expires_at);
  const auto row = Row();
  EXPECT_FALSE(row.active);
  EXPECT_EQ(row.activated_by, "timeout");
  // OFF when the window opened, ON again when it expired.
  EXPECT_EQ(recorder_.Gates(), (std::vector<bool>{false, true}));
  EXPECT_TRUE(o.reconciled());
  auto status = Parse(o.GetBreakGlassStatusJson());
  EXPECT_FALSE(status["status"]["enabled"].GetBool());
  // An inactive row reports an expiry of 0.
  EXPECT_EQ(status["status"]["expires_at_unix"].GetInt64(), 0);

  // The timer stays for the next window.
  EXPECT_TRUE(o.break_glass_timer_running());
  ASSERT_TRUE(Parse(o.HandleBreakGlass("{}"))["ok"].GetBool());
  EXPECT_TRUE(o.break_glass_window().active());
  // Stop ends the timer thread as well.
  o.Stop();
  EXPECT_FALSE(o.break_glass_timer_running());
}

TEST_F(BreakGlass, AFailedTimerWaitEndsTheWindowAndRefusesLaterOnes) {
  // A fleet boot with consent, so no Start-time threads wait on WaitForMultipleObjects.
  Orchestrator& o = Boot(false);
  // The timer thread's first wait fails; the booted-only orchestrator has no other waiter.
  keelstone::win32::InjectFailure("WaitForMultipleObjects", ERROR_INVALID_HANDLE);
  testing::internal::CaptureStderr();
  // Arming succeeds; the failure comes later, on the timer thread's first wait.
  ASSERT_TRUE(Parse(o.HandleBreakGlass("{\"body\":{\"minutes\":3}}"))["ok"].GetBool());
  ASSERT_TRUE(WaitFor([&] { return recorder_.Events().size() == 2; }));
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("orchestrator: break-glass timer wait failed rc=4294967295 -- ending the window now\n"),
            std::string::npos)
      << printed;
  EXPECT_FALSE(o.break_glass_window().active());
  // The window ends with reason "timer_failed", keeping its 3 minutes.
  ExpectEvent(recorder_.Events()[1], "break_glass_expired", "timer_failed", 3);
  EXPECT_EQ(Row().activated_by, "timer_failed");
  // After a failed wait, every later request is refused with timer_unavailable, and no row or
  // event is written.
  EXPECT_EQ(o.HandleBreakGlass("{}"), "{\"ok\":false,\"error\":\"timer_unavailable\"}");
  EXPECT_FALSE(Row().active);
  EXPECT_EQ(recorder_.Events().size(), 2u);
}

TEST_F(BreakGlass, ATimerThatCannotStartOpensNothingAndTheNextRequestTriesAgain) {
  Orchestrator& o = Boot(true);
  struct Failure {
    const char* what;
    std::function<void()> arm;
  } failures[] = {
      {"thread", [] { keelstone::windows::FailNextServiceThreadStarts(1); }},
      // The pipe's connection threads create events too: only this thread's call may fail.
      {"event", [] { keelstone::win32::InjectFailureOnThisThread("CreateEventW", ERROR_NOT_ENOUGH_MEMORY); }},
  };
  for (const auto& f : failures) {
    // Each failure is armed for a single call on the test thread, where the timer is created.
    f.arm();
    testing::internal::CaptureStderr();
    // The timer is created before anything else is written, so its failure leaves no window, row,
    // event or push behind.
    EXPECT_EQ(o.HandleBreakGlass("{}"), "{\"ok\":false,\"error\":\"timer_unavailable\"}") << f.what;
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(o.break_glass_timer_running());
    EXPECT_FALSE(o.break_glass_window().active());
    EXPECT_FALSE(Row().active);
    EXPECT_TRUE(recorder_.Events().empty());
    EXPECT_TRUE(recorder_.Gates().empty());
  }
  // The armed failures were used up, so this request starts the timer and opens a window.
  ASSERT_TRUE(Parse(o.HandleBreakGlass("{}"))["ok"].GetBool());
  EXPECT_TRUE(o.break_glass_timer_running());
  EXPECT_TRUE(o.break_glass_window().active());
}

TEST_F(BreakGlass, RowWriteFailures) {
  Orchestrator& o = Boot(true);
  // Opening: nothing is armed, recorded or reconciled.
  BreakRowWrites(o.store());
  // A failed row write refuses the opening with persist_failed, before arming, events or
  // reconciling.
  EXPECT_EQ(o.HandleBreakGlass("{}"), "{\"ok\":false,\"error\":\"persist_failed\"}");
  EXPECT_FALSE(o.break_glass_window().active());
  EXPECT_TRUE(recorder_.Events().empty());
  EXPECT_TRUE(recorder_.Gates().empty());
  MendRowWrites(o.store());

  // Ending: enforcement comes back in memory while the stored row still says active.
  ASSERT_TRUE(Parse(o.HandleBreakGlass("{}"))["ok"].GetBool());
  BreakRowWrites(o.store());
  testing::internal::CaptureStderr();
  // Disable still answers ok with was_active true, although the row write failed.
  EXPECT_EQ(o.HandleDisableBreakGlass(), "{\"ok\":true,\"was_active\":true}");
  // The push road's own line follows.
  EXPECT_EQ(testing::internal::GetCapturedStderr().find(
                "orchestrator: break-glass end (user) row write failed; enforcement restored in memory\n"
                "orchestrator: ReconcileDriversToGate gate=ON "),
            0u);
  EXPECT_TRUE(o.GateIsOn());
  EXPECT_EQ(recorder_.Gates(), (std::vector<bool>{false, true}));
  // Status reads the stored row, which still says enabled while memory has ended the window.
  EXPECT_TRUE(Parse(o.GetBreakGlassStatusJson())["status"]["enabled"].GetBool());
}

TEST_F(BreakGlass, DisableEndsTheWindowOrOnlyAStaleRow) {
  Orchestrator& o = Boot(true);
  // With no window open, disable answers ok with was_active false.
  EXPECT_EQ(o.HandleDisableBreakGlass(), "{\"ok\":true,\"was_active\":false}");
  EXPECT_EQ(Row().activated_by, "");  // an inactive row is left as it is

  ASSERT_TRUE(Parse(o.HandleBreakGlass("{\"body\":{\"minutes\":4}}"))["ok"].GetBool());
  // Ending an open window records break_glass_disabled with reason "user" and pushes the gate back
  // ON.
  EXPECT_EQ(o.HandleDisableBreakGlass(), "{\"ok\":true,\"was_active\":true}");
  auto events = recorder_.Events();
  ASSERT_EQ(events.size(), 2u);
  ExpectEvent(events[1], "break_glass_disabled", "user", 4);
  EXPECT_EQ(Row().activated_by, "user");
  EXPECT_EQ(recorder_.Gates(), (std::vector<bool>{false, true}));

  // A stored row that says active without a window: rewritten, with no event or reconcile.
  SentrionConfig::BreakGlassRow stale{true, 1000, 1600, 10, "ctl"};
  ASSERT_EQ(o.store()->SetBreakGlassRow(stale), 0);
  // A row that says active with no window in memory gets was_active false.
  EXPECT_EQ(o.HandleDisableBreakGlass(), "{\"ok\":true,\"was_active\":false}");
  EXPECT_FALSE(Row().active);
  EXPECT_EQ(Row().activated_by, "user");
  // No event and no push: only the row is corrected.
  EXPECT_EQ(recorder_.Events().size(), 2u);
  EXPECT_EQ(recorder_.Gates().size(), 2u);
}

TEST_F(BreakGlass, TheOrganisationsSwitchOffEndsAFleetWindowOnly) {
  struct Case {
    bool solo;
    bool ends;
  } cases[] = {{true, false}, {false, true}};
  for (const auto& c : cases) {
    // Both cases boot the same machine prefix, so the second reuses the first case's store.
    Orchestrator& o = Boot(c.solo);
    // The second boot of the same machine records the end of the first case's window.
    recorder_.Clear();
    ASSERT_TRUE(Parse(o.HandleBreakGlass("{}"))["ok"].GetBool()) << c.solo;
    // Texts that do not parse leave the setting as it was.
    for (const char* text : {"", "nope", "[false]"}) {
      o.ApplyOrgBreakGlassSetting(text);
      EXPECT_TRUE(o.break_glass_window().active());
    }
    // Sets the switch off in both cases; only the fleet case ends the window.
    o.ApplyOrgBreakGlassSetting("{\"break_glass_enabled\":false}");
    EXPECT_FALSE(o.org_break_glass_enabled());
    EXPECT_EQ(o.break_glass_window().active(), !c.ends) << c.solo;
    const auto events = recorder_.Events();
    if (c.ends) {
      ASSERT_EQ(events.size(), 2u);
      // The ending records break_glass_disabled with reason "org_disabled" and the default 15
      // minutes.
      ExpectEvent(events[1], "break_glass_disabled", "org_disabled", 15);
      EXPECT_EQ(Row().activated_by, "org_disabled");
      // While the switch is off, fleet requests are refused before anything else.
      EXPECT_EQ(o.HandleBreakGlass("{}"), "{\"ok\":false,\"error\":\"not_enabled_by_org\"}");
      // Anything but the boolean true means no.
      o.ApplyOrgBreakGlassSetting("{\"break_glass_enabled\":\"true\"}");
      EXPECT_FALSE(o.org_break_glass_enabled());
      o.ApplyOrgBreakGlassSetting("{\"break_glass_enabled\":true}");
      EXPECT_TRUE(o.org_break_glass_enabled());
    } else {
      // Solo keeps only its activation event, an active row, and can still open again.
      EXPECT_EQ(events.size(), 1u);
      EXPECT_TRUE(Row().active);
      EXPECT_TRUE(Parse(o.HandleBreakGlass("{}"))["ok"].GetBool());
    }
  }
}

TEST_F(BreakGlass, BootEndsAWindowThatSurvivedARestart) {
  SentrionConfig::BreakGlassRow left{};
  {
    Orchestrator& first = Boot(true);
    ASSERT_TRUE(Parse(first.HandleBreakGlass("{\"body\":{\"minutes\":9}}"))["ok"].GetBool());
    left = Row();
    orchestrator_.reset();  // stops without ending the window
  }
  recorder_.Clear();
  // Built directly, without the Boot helper, so no event sink or driver set is installed while it
  // boots.
  Orchestrator restarted(L"C:\\ProgramData\\Ostrik", nullptr);
  restarted.SetRuleHostResolverForTesting(std::make_unique<NoNames>());
  testing::internal::CaptureStderr();
  ASSERT_EQ(restarted.Boot(), 0);
  testing::internal::GetCapturedStderr();
  // Boot found the row active and ended it, both in memory and in the row.
  EXPECT_FALSE(restarted.break_glass_window().active());
  SentrionConfig::BreakGlassRow row;
  ASSERT_EQ(restarted.store()->GetBreakGlassRow(row), 0);
  EXPECT_FALSE(row.active);
  EXPECT_EQ(row.activated_by, "daemon_restart");
  // The event waits for the event producer, and is recorded once.
  std::vector<EventRecord> events;
  auto sink = [&events](EventRecord r) { events.push_back(std::move(r)); };
  // The event held since boot is delivered by the first SetEventSubmit call; the second call
  // delivers nothing more.
  restarted.SetEventSubmit(sink);
  restarted.SetEventSubmit(sink);
  ASSERT_EQ(events.size(), 1u);
  // The held event keeps the 9 minutes and reason "daemon_restart".
  ExpectEvent(events[0], "break_glass_expired", "daemon_restart", 9);
  auto details = Parse(events[0].target_path);
  // The start and expiry come from the row the first orchestrator left behind.
  EXPECT_EQ(details["expires_at_unix"].GetInt64(), left.expires_at);
  EXPECT_EQ(details["enabled_at_unix"].GetInt64(), left.activated_at);

  // Another restart finds the row inactive and records nothing.
  restarted.Stop();
  // The row is already inactive, so this boot has nothing to end.
  Orchestrator again(L"C:\\ProgramData\\Ostrik", nullptr);
  again.SetRuleHostResolverForTesting(std::make_unique<NoNames>());
  testing::internal::CaptureStderr();
  ASSERT_EQ(again.Boot(), 0);
  testing::internal::GetCapturedStderr();
  events.clear();
  again.SetEventSubmit(sink);
  EXPECT_TRUE(events.empty());
}

TEST_F(BreakGlass, BootReadsTheOrganisationsSettingFromTheCachedPolicy) {
  {
    Orchestrator& first = Boot(false, false);
    // The cached policy's organisation JSON is saved in the first boot's store.
    ASSERT_EQ(first.store()->SaveCachedPolicy("", "", "{\"break_glass_enabled\":true}", "", 3), 0);
    // Destroyed before the next Boot reopens the same store.
    orchestrator_.reset();
  }
  // No consent is applied here, yet the setting read from the cached policy enables break-glass.
  Orchestrator& o = Boot(false, false);
  EXPECT_TRUE(o.org_break_glass_enabled());
  EXPECT_TRUE(Parse(o.HandleBreakGlass("{}"))["ok"].GetBool());
}

}  // namespace
