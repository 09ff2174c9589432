// test-label: daemon tsan
// The daemon object in-process with a scriptable backend, spoken to through its real control
// socket: the status members in order, the optional groups and the truncation rule, the
// diagnostic bundle, the policy dump, break-glass expiry and a server policy that forbids
// break-glass.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include "core/platform_posix.h"
#include "linux/daemon/sentrion_daemon.h"
#include "linux/daemon/tests/fake_backend.h"
#include "linux/daemon/tests/verb_client.h"
#include "tests/support/temp_dir.h"

namespace keelstone {
namespace {

using namespace std::chrono_literals;

// A backend that also reports file hooks and map statistics.
class ReportingBackend : public test::FakeBackend {
 public:
  // Both overrides return whatever the test has stored in the public fields at call time. A test
  // can therefore change them after Init and see the change in the next status reply.
  FileHookReport BpfFileHookReport() override { return hooks; }
  ::BpfMapStats BpfMapStats() override { return stats; }
  FileHookReport hooks;
  ::BpfMapStats stats;
};

// Config gives an offline daemon whose database, socket and state all live in the fixture's
// temporary folder, with no token path. Each test builds its own config and calls Init itself.
class InProcessDaemon : public ::testing::Test {
 protected:
  DaemonConfig Config() {
    DaemonConfig config;
    config.offline_mode = true;
    config.db_path = dir_ / "ostrik.db";
    config.socket_path = dir_ / "ostrik.sock";
    config.token_path = "";
    config.state_dir = dir_.Path().string();
    return config;
  }
  // Passes ownership of the new backend to the daemon and keeps a raw pointer for the test to
  // script. The pointer stays valid as long as daemon_ lives, and every test here attaches the
  // backend before calling Init.
  template <typename Backend = test::FakeBackend>
  Backend* Attach() {
    auto backend = std::make_unique<Backend>();
    Backend* raw = backend.get();
    daemon_.SetBackend(std::move(backend));
    return raw;
  }
  // Sends the request over the real control socket at the path set in Config, so it only works
  // after Init has succeeded.
  std::string Ask(const std::string& request) { return test::AskSocket(dir_ / "ostrik.sock", request); }

  // dir_ is declared before daemon_, so daemon_ is destroyed first and the daemon shuts down
  // before its folder is removed.
  test::TempDir dir_;
  SentrionDaemon daemon_;
};

// Returns the top-level member names in document order so the tests can check ordering. A reply
// that does not parse to an object gives an empty list.
std::vector<std::string> MemberNames(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.c_str());
  std::vector<std::string> names;
  if (!doc.IsObject()) return names;
  for (const auto& m : doc.GetObject()) names.emplace_back(m.name.GetString());
  return names;
}

// The status members, in order, when no optional group is present; other tests append groups to
// the end of this list.
const std::vector<std::string> kBaseMembers = {
    "working_mode", "break_glass", "policy_version", "device_uid", "heartbeat_interval", "enrolled", "offline_mode",
    "standalone", "daemon_epoch_ns", "daemon_version", "configured_posture", "effective_posture",
    "announcements_enabled", "update_check_enabled", "usage_ping_enabled", "update_check_managed",
    "usage_ping_managed", "event_queue_drops", "policy_load_dropped_entries", "policy_load_dropped_rules",
    "file_acl_writer_wait_max_ms", "file_acl_writer_slow_count", "process_acl_writer_wait_max_ms",
    "process_acl_writer_slow_count", "boot_reseed_in_progress", "pid", "blocked_24h", "logged_24h", "db_flooded",
    "db_retention_window_seconds", "db_max_rows", "db_retention_days_limit", "setup_state", "setup_reason",
    "enforcement_active", "ctl_verbs"};

// With no backend attached, status reports setup_state enforcement_unavailable with reason
// no_backend.
TEST_F(InProcessDaemon, StatusWithoutBackendAndTheDiagnosticBundle) {
  ASSERT_EQ(daemon_.Init(Config()), 0);
  const std::string status = Ask(R"({"cmd":"status"})");
  EXPECT_EQ(MemberNames(status), kBaseMembers) << status;
  rapidjson::Document doc;
  doc.Parse(status.c_str());
  // The epoch differs on every run, so it is read back from the reply and spliced into the
  // expected text.
  const std::string epoch = std::to_string(doc["daemon_epoch_ns"].GetUint64());
  const std::string expected =
      R"({"working_mode":0,"break_glass":false,"policy_version":0,"device_uid":")" + daemon_.DeviceUid() +
      R"(","heartbeat_interval":60,"enrolled":false,"offline_mode":true,"standalone":false,"daemon_epoch_ns":)" +
      epoch +
      R"(,"daemon_version":"1.1.0","configured_posture":"observing","effective_posture":"observing",)"
      R"("announcements_enabled":true,"update_check_enabled":true,"usage_ping_enabled":true,)"
      R"("update_check_managed":false,"usage_ping_managed":false,"event_queue_drops":0,)"
      R"("policy_load_dropped_entries":0,"policy_load_dropped_rules":0,"file_acl_writer_wait_max_ms":0,)"
      R"("file_acl_writer_slow_count":0,"process_acl_writer_wait_max_ms":0,"process_acl_writer_slow_count":0,)"
      R"("boot_reseed_in_progress":false,"pid":)" +
      std::to_string(getpid()) +
      R"(,"blocked_24h":0,"logged_24h":0,"db_flooded":false,"db_retention_window_seconds":-1,)"
      R"("db_max_rows":100000,"db_retention_days_limit":7,"setup_state":"enforcement_unavailable","setup_reason":"no_backend",)"
      R"("enforcement_active":false,"ctl_verbs":["status","get_org_policy","get_events","get_events_after_id",)"
      R"("break_glass","disable_break_glass","set_break_glass","get_break_glass_status","get_local_policy",)"
      R"("set_local_policy","get_merged_policy","get_init_applist"]})";
  // The comparison is byte for byte. pid equals getpid() because the daemon runs inside the test
  // process.
  EXPECT_EQ(status, expected);

  // With no backend, perf_stats is an empty object and every policy part in the dump is null.
  EXPECT_EQ(Ask(R"({"cmd":"perf_stats"})"), "{}");
  EXPECT_EQ(Ask(R"({"cmd":"policy_dump"})"),
            R"({"policy_version":0,"process_acl":null,"file_acl":null,"agent_settings":null})");

  // An event whose path holds a line feed, and its upload-only members, in the bundle.
  EventRecord record;
  record.event_type = "file_denied";
  record.timestamp = "2026-01-01T00:00:00Z";
  // Stored as -1, the pid comes back in the bundle as 4294967295, i.e. 2^32 - 1, the 32-bit
  // unsigned wrap.
  record.pid = -1;
  record.target_path = "/a\nb\x01\"";
  record.action = "denied";
  record.rule_id = -3;
  // remote_host is an upload-only member and must not appear among the bundle's event members.
  record.remote_host = "not in the bundle";
  ASSERT_EQ(daemon_.Store().InsertEvent(record), 0);
  const std::string diag = Ask(R"({"cmd":"diag"})");
  EXPECT_EQ(MemberNames(diag),
            (std::vector<std::string>{"schema", "generated_at", "backend", "status", "policy", "perf_stats",
                                      "backend_healthy", "enforcement_active", "recent_events"}))
      << diag;
  // generated_at changes from run to run, so only the prefix before it is matched.
  EXPECT_EQ(diag.rfind(R"({"schema":1,"generated_at":")", 0), 0u);
  EXPECT_NE(diag.find(R"(","backend":"linux-bpf","status":{"working_mode":0,)"), std::string::npos);
  EXPECT_NE(diag.find(R"(,"policy":{"policy_version":0,"process_acl":null,"file_acl":null,"agent_settings":null},)"
                      R"("perf_stats":{},"backend_healthy":null,"enforcement_active":false,"recent_events":[)"
                      R"({"id":1,"event_type":"file_denied","timestamp":"2026-01-01T00:00:00Z","pid":4294967295,)"
                      R"("ppid":0,"uid":0,"parent_path":"","target_path":"/a\nb\u0001\"","access_mode":"",)"
                      R"("rule_id":-3,"action":"denied","working_mode":0,"secondary_path":"","argv_chain":"",)"
                      R"("matched_rule_id":"","ancestor_chain":""}]})"),
            std::string::npos)
      << diag;
  // The denial counts in the last day only when its time stamp is recent.
  record.timestamp = [] {
    char buffer[32];
    // A stamp 60 seconds in the past falls inside the last day, so this second denial brings
    // blocked_24h to exactly 1. The earlier record with its fixed stamp does not count.
    FormatTimeUTC(static_cast<int64_t>(time(nullptr)) - 60, buffer, sizeof buffer);
    return std::string(buffer);
  }();
  ASSERT_EQ(daemon_.Store().InsertEvent(record), 0);
  EXPECT_NE(Ask(R"({"cmd":"status"})").find(R"("blocked_24h":1,"logged_24h":0,)"), std::string::npos);
}

TEST_F(InProcessDaemon, OptionalGroupsAndTruncation) {
  ReportingBackend* backend = Attach<ReportingBackend>();
  // A non-empty mandatory_failed list makes the hook state failed_closed even though other hooks
  // are active.
  backend->hooks.applicable = true;
  backend->hooks.active = {"file_open", "path_rename"};
  backend->hooks.kernel_unsupported = {"path_truncate"};
  backend->hooks.mandatory_failed = {"file_open"};
  backend->stats.tier = "medium";
  backend->stats.pid_monitored_exhausted = 1;
  backend->stats.applist_reseed_insert_failures = 8;
  backend->stats.pid_monitored_capacity = 4096;
  backend->stats.pid_rename_guard_capacity = 7;
  ASSERT_EQ(daemon_.Init(Config()), 0);

  std::string status = Ask(R"({"cmd":"status"})");
  std::vector<std::string> names = kBaseMembers;
  // The optional groups always follow the base members, in this order.
  names.insert(names.end(), {"file_hooks", "bpf_map_tier", "bpf_map_exhaustion_count", "bpf_map_capacity"});
  EXPECT_EQ(MemberNames(status), names) << status;
  // With a backend attached and nothing failing setup, enforcement is reported as active.
  EXPECT_NE(status.find(R"("setup_state":"ok","setup_reason":"","enforcement_active":true,)"), std::string::npos);
  EXPECT_NE(status.find(R"(,"file_hooks":{"state":"failed_closed","active":["file_open","path_rename"],)"
                        R"("kernel_unsupported":["path_truncate"],"mandatory_failed":["file_open"]},)"
                        R"("bpf_map_tier":"medium","bpf_map_exhaustion_count":{"pid_monitored":1,"pid_path_allow":0,)"
                        R"("pid_path_deny":0,"pid_rename_guard":0,"cached_allow_reserve_failures":0,)"
                        R"("applist_tree_insert_failures":0,"applist_promote_insert_failures":0,)"
                        R"("applist_reseed_insert_failures":8},"bpf_map_capacity":{"pid_monitored":4096,)"
                        R"("pid_path_allow":0,"pid_path_deny":0,"pid_rename_guard":7}})"),
            std::string::npos)
      << status;

  // An optional failure without a mandatory one gives degraded. With no failures but a
  // kernel-unsupported hook still listed, the state becomes enforcing_kernel_limited.
  backend->hooks.mandatory_failed.clear();
  backend->hooks.failed_optional = {"x"};
  EXPECT_NE(Ask(R"({"cmd":"status"})").find(R"("file_hooks":{"state":"degraded",)"), std::string::npos);
  backend->hooks.failed_optional.clear();
  EXPECT_NE(Ask(R"({"cmd":"status"})").find(R"("file_hooks":{"state":"enforcing_kernel_limited",)"),
            std::string::npos);

  // A long set-up reason leaves no room for the optional groups, then none for the status.
  backend->SetState({1, 1, ""});
  backend->hooks.applicable = false;
  backend->stats.tier.clear();
  // Measures the status size with both optional groups switched off and an empty reason.
  const size_t base = Ask(R"({"cmd":"status"})").size();
  backend->hooks.applicable = true;
  backend->stats.tier = "medium";
  // The reason is sized to leave about 100 bytes below the 4096 the test uses as its ceiling. For
  // example, with base 1500 the reason is 2496 bytes long: the base members still fit, but the
  // groups do not.
  backend->SetState({1, 1, std::string(4096 - base - 100, 'r')});
  status = Ask(R"({"cmd":"status"})");
  EXPECT_EQ(MemberNames(status), kBaseMembers) << status.substr(0, 200);
  EXPECT_NE(status.find(R"("setup_state":"needs_full_disk_access")"), std::string::npos);
  const std::string tail = "\"get_init_applist\"]}";
  // The reply must end with the full ctl_verbs list, showing that whole members were dropped
  // rather than the text being cut.
  EXPECT_EQ(status.substr(status.size() - tail.size()), tail);
  // A 4000-byte reason cannot fit even without the groups, so the whole reply is replaced by an
  // error object. The diag bundle embeds that same object as its status.
  backend->SetState({1, 2, std::string(4000, 'r')});
  EXPECT_EQ(Ask(R"({"cmd":"status"})"), R"({"error":"status_truncated"})");
  EXPECT_NE(Ask(R"({"cmd":"diag"})").find(R"("status":{"error":"status_truncated"},)"), std::string::npos);
}

TEST_F(InProcessDaemon, BreakGlassExpiryRecordsAndRestoresTheWorkingMode) {
  test::FakeBackend* backend = Attach();
  AgentSettings settings;
  // The agent setting working_mode 1 is set before Init, so it is the mode restored when
  // break-glass ends.
  settings.working_mode = 1;
  daemon_.SetAgentSettings(settings);
  ASSERT_EQ(daemon_.Init(Config()), 0);
  // A deny default makes the configured posture "enforcing".
  test::WriteFile(dir_ / "deny.json", R"({"version":0,"default_action":"deny"})");
  ASSERT_NE(Ask(R"({"cmd":"set_local_policy","policy":{"version":0,"default_action":"deny"}})").find("\"ok\":true"),
            std::string::npos);

  // Activating the window directly with a one-second TTL does not go through the socket.
  // SyncBackendSettings then pushes working mode 0 and break-glass on to the backend.
  const BreakGlassSnapshot opened = daemon_.BreakGlass().Activate("short", 1);
  daemon_.SyncBackendSettings();
  EXPECT_EQ(backend->last_working_mode.load(), 0);
  EXPECT_TRUE(backend->last_break_glass.load());
  EXPECT_NE(Ask(R"({"cmd":"status"})").find(R"("configured_posture":"enforcing","effective_posture":"observing",)"),
            std::string::npos);

  // Expiry happens on the daemon's own schedule, so the database is polled every 50 ms for up to
  // 10 s until the expiry row appears.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::vector<std::string> rows;
  while (std::chrono::steady_clock::now() < deadline) {
    rows = test::EventRows(dir_ / "ostrik.db");
    if (!rows.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], "break_glass_expired|break_glass_expired|log|{\"enabled_at_unix\":" +
                         std::to_string(opened.enabled_at) + ",\"expires_at_unix\":" +
                         std::to_string(opened.expires_at) + ",\"ttl_seconds\":1,\"justification\":\"short\"}|0");
  std::vector<EventRecord> stored;
  ASSERT_EQ(daemon_.Store().GetRecentEvents(1, stored), 0);
  char when[32];
  FormatTimeUTC(opened.enabled_at, when, sizeof when);
  // The stored event's time stamp is the window's enabled_at, not the moment it expired.
  EXPECT_EQ(stored.at(0).timestamp, when);
  EXPECT_EQ(stored.at(0).parent_path, "keelstone-daemon");
  // Once the window expires, the backend is returned to working mode 1 with break-glass off.
  EXPECT_EQ(backend->last_working_mode.load(), 1);
  EXPECT_FALSE(backend->last_break_glass.load());
  EXPECT_NE(Ask(R"({"cmd":"status"})").find(R"("break_glass":false,)"), std::string::npos);
}

TEST_F(InProcessDaemon, ServerPolicyForbidsNewWindowsOnly) {
  Attach();
  AgentSettings settings;
  settings.break_glass_enabled = false;
  daemon_.SetAgentSettings(settings);
  ASSERT_EQ(daemon_.Init(Config()), 0);
  // The two verbs refuse with different shapes; only set_break_glass carries an error code.
  EXPECT_EQ(Ask(R"({"cmd":"break_glass"})"), R"({"ok":false,"error":"break-glass disabled by server policy"})");
  EXPECT_EQ(Ask(R"({"cmd":"set_break_glass","enable":true,"justification":"x","ttl_seconds":60})"),
            R"({"ok":false,"code":"E_BREAK_GLASS_DISABLED","error":"Break-glass is disabled for this device by admin )"
            R"(policy"})");
  const std::string closed =
      R"({"ok":true,"status":{"enabled":false,"enabled_at_unix":0,"expires_at_unix":0,"justification":""},)"
      R"("admin_enabled":false})";
  EXPECT_EQ(Ask(R"({"cmd":"get_break_glass_status"})"), closed);
  // A window that is already open runs on, and closing it still works.
  daemon_.BreakGlass().Activate("earlier", 3600);
  EXPECT_NE(Ask(R"({"cmd":"get_break_glass_status"})").find(R"("enabled":true,)"), std::string::npos);
  // Closing the window replies with the same closed status as before it was opened.
  EXPECT_EQ(Ask(R"({"cmd":"set_break_glass","enable":false})"), closed);
  EXPECT_EQ(test::EventRowsWhenAtLeast(dir_ / "ostrik.db", 1).size(), 1u);  // break_glass_disabled
}

}  // namespace
}  // namespace keelstone

namespace keelstone {
namespace {

// Refusals that the control server's own parsing keeps from reaching a handler over the socket,
// and callers other than root, which the socket never lets through.
TEST_F(InProcessDaemon, HandlerLevelRefusals) {
  Attach();
  ASSERT_EQ(daemon_.Init(Config()), 0);
  // The second value is the caller's identity: 0 for root and 1000 for an ordinary user. Passing
  // these to the handlers directly reaches code the socket itself never lets through.
  const CtlContext root{-1, 0};
  const CtlContext user{-1, 1000};
  const std::string bad_json = R"({"ok":false,"code":"E_BAD_REQUEST","error":"invalid JSON"})";
  // Tries an array, trailing text, a non-JSON word and an empty string. Each handler answers with
  // its own refusal shape, and analyze_noise returns an empty result instead of an error.
  for (const char* text : {"[]", "{} x", "nope", ""}) {
    EXPECT_EQ(daemon_.OnGetEvents(text), R"({"error":"invalid request JSON"})") << text;
    EXPECT_EQ(daemon_.OnSetLocalPolicy(text, root), bad_json) << text;
    EXPECT_EQ(daemon_.OnSetEventRetention(text, root), bad_json) << text;
    EXPECT_EQ(daemon_.OnDeleteAllEvents(text, root), bad_json) << text;
    EXPECT_EQ(daemon_.OnSetBreakGlass(text, root), bad_json) << text;
    EXPECT_EQ(daemon_.ForceReload(text, root), bad_json) << text;
    EXPECT_EQ(daemon_.OnAnalyzeNoise(text), R"({"domain":"file","total":0,"suggestions":[]})") << text;
  }
  // A byte-order mark in front of the request is accepted.
  EXPECT_EQ(daemon_.OnGetEvents("\xEF\xBB\xBF{\"after_id\":0}").rfind(R"({"events":[],"has_more":false,)", 0), 0u);

  // Checks run in order for non-root writers: a missing auth_ref gives E_AUTH_REQUIRED, bad base64
  // gives E_BAD_REQUEST, and decodable base64 gives E_AUTH_FAILED.
  EXPECT_EQ(daemon_.OnSetLocalPolicy(R"({"policy":{"version":0}})", user),
            R"({"ok":false,"code":"E_AUTH_REQUIRED","error":"auth_ref required for write operations"})");
  EXPECT_EQ(daemon_.OnDeleteAllEvents(R"({"cmd":"delete_all_events","auth_ref":"!!"})", user),
            R"({"ok":false,"code":"E_BAD_REQUEST","error":"auth_ref is not valid base64"})");
  EXPECT_EQ(daemon_.ForceReload(R"({"cmd":"reload","auth_ref":"aGk="})", user),
            R"({"ok":false,"code":"E_AUTH_FAILED","error":"auth_ref validation not supported on this platform"})");
}

TEST_F(InProcessDaemon, OnlineReloadReportsTheSyncResult) {
  DaemonConfig config = Config();
  config.offline_mode = false;
  config.server_url = "https://127.0.0.1:9";
  config.token_path = dir_ / "agent_token";
  // An existing token file lets online Init succeed without an install token.
  test::WriteFile(config.token_path, "token");
  Attach();
  ASSERT_EQ(daemon_.Init(config), 0);
  const std::string reply = Ask(R"({"cmd":"reload"})");
  // The sync return code varies, so only the prefix and the closing ")\"}" are matched.
  EXPECT_EQ(reply.rfind(R"({"ok":false,"error":"sync failed (rc=)", 0), 0u) << reply;
  EXPECT_EQ(reply.substr(reply.size() - 3), ")\"}");
  // A failed sync leaves the device reported as enrolled, and still online.
  EXPECT_NE(Ask(R"({"cmd":"status"})").find(R"("enrolled":true,"offline_mode":false,)"), std::string::npos);
}

}  // namespace
}  // namespace keelstone
