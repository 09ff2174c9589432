// test-label: service serial tsan
// A CtlServer in this process on a real pipe, with hooks set by the tests as the orchestrator
// sets them; clients are this process (root, elevated) and the pipe tool run as uid 65534.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wtsapi32.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compat/win32/fault_injection.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/named_pipe.h"
#include "compat/win32/tests/child_process.h"
#include "service/host/service_thread.h"
#include "service/pipe/ctl_server.h"
#include "service/pipe/tests/pipe_test_client.h"
#include "tests/support/temp_dir.h"

namespace {

using keelstone::win32::test::ChildProcess;
using keelstone::windows::AuditOutcome;
using keelstone::windows::CtlServer;
using keelstone::windows::EventViewScope;
using keelstone::windows::ParseAuditOutcome;
using namespace keelstone::windows::test;

// The pipe tool binary, run as another uid to act as an unprivileged client.
const std::string kTool = std::string(OSTRIK_BINARY_DIR) + "/service/ostrik-pipe-tool";
// Milliseconds to wait for pipe opens, child output lines and child exits.
constexpr int kWait = 20000;
// The uid the tool runs as. The server reports this caller's SID as "S-1-22-1-65534".
constexpr int kNobody = 65534;

// Hooks return this so the reply body shows the scope the server computed. The SID is inserted
// unescaped, which suits the SIDs used here.
std::string ScopeJson(const EventViewScope& scope) {
  return "{\"mode\":" + std::to_string(scope.mode) + ",\"sid\":\"" + scope.sid + "\"}";
}

class InProcessServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is made 0755 so the tool, running as kNobody, can read the request files
    // written into it.
    chmod(dir_.Path().c_str(), 0755);
    keelstone::win32::SetMachineRootForTesting(dir_.Path().string());
    // The child gets the same machine root through its environment, so it finds the same pipe as
    // the in-process server.
    env_ = {"OSTRIK_WIN_ROOT=" + dir_.Path().string()};
    server_ = std::make_unique<CtlServer>(nullptr);
    server_->set_edition(0);
    // The status call confirms the pipe answers before each test body runs.
    ASSERT_EQ(server_->Start(), 0);
    ASSERT_EQ(CallPipe("{\"cmd\":\"status\"}", 0, kWait).open_error, 0u);
  }
  void TearDown() override {
    // The server is destroyed before the injected failures and session overrides are cleared, so
    // its threads cannot see them vanish mid-request.
    server_.reset();
    keelstone::win32::ClearInjectedFailures();
    keelstone::win32::ClearSessionOverrides();
    keelstone::win32::SetMachineRootForTesting("");
  }

  // The reply the pipe tool gets as `uid`.
  std::string ToolCall(const std::string& request, int uid) {
    // Without root another uid cannot be used, and this marker matches no expected reply.
    if (geteuid() != 0) return "<not root>";
    std::string input = (dir_.Path() / ("request-" + std::to_string(counter_++))).string();
    keelstone::test::WriteFile(input, request);
    chmod(input.c_str(), 0644);
    // stdin comes from the request file, and the trailing echo adds a newline so WaitForLine gets
    // a complete line.
    ChildProcess tool({"/bin/sh", "-c", "\"$0\" call < \"$1\"; echo", kTool, input}, env_, uid);
    // Waits for the first output line containing "{", which is the reply.
    std::string line = tool.WaitForLine("{", kWait);
    tool.Wait(kWait);
    return line;
  }
  // Calls as this process, which the server treats as elevated. flags carries security
  // quality-of-service bits for the pipe open.
  std::string Call(const std::string& request, DWORD flags = 0) { return CallPipe(request, flags, kWait).text; }

  void CollectAudit() {
    // The sink may be called from connection threads, hence the mutex around audit_.
    server_->SetAuditSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(audit_mu_);
      audit_.push_back(line);
    });
  }
  std::vector<std::string> Audit() {
    // Returns a copy taken under the lock, so the test reads a stable list.
    std::lock_guard<std::mutex> lock(audit_mu_);
    return audit_;
  }

  keelstone::test::TempDir dir_;
  std::vector<std::string> env_;
  std::unique_ptr<CtlServer> server_;
  std::mutex audit_mu_;
  std::vector<std::string> audit_;
  int counter_ = 0;
};

// A non-elevated caller is refused on two elevated verbs with status 5, and calls stays 0, so
// neither hook ran. rule-library-get is not in the elevated list and reaches its hook with the
// whole request. Only the two refusals are audited, each as E_ELEVATION_REQUIRED with the nobody
// SID, and the image field ends with the tool's name.
TEST_F(InProcessServer, ElevationRefusalsAreAuditedAndNeverReachTheHook) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  CollectAudit();
  std::atomic<int> calls{0};
  CtlServer::LocalPolicyHooks policy;
  policy.set = [&calls](const std::string&) {
    ++calls;
    return std::string("{\"ok\":true}");
  };
  server_->SetLocalPolicyHooks(policy);
  CtlServer::RuleLibraryHooks library;
  library.fetch = [&calls](const std::string&) {
    ++calls;
    return std::string("{\"ok\":true}");
  };
  library.get = [](const std::string& text) { return "{\"got\":" + text + "}"; };
  server_->SetRuleLibraryHooks(library);

  const std::string refused = "{\"status\":5,\"body\":{\"error\":\"elevation required\"}}";
  EXPECT_EQ(ToolCall("{\"cmd\":\"set-local-policy\",\"body\":{}}", kNobody), refused);
  EXPECT_EQ(ToolCall("{\"cmd\":\"rule-library-fetch\"}", kNobody), refused);
  // Reading the library needs no elevation, and its hook gets the whole request.
  EXPECT_EQ(ToolCall("{\"cmd\":\"rule-library-get\",\"body\":{}}", kNobody),
            "{\"status\":0,\"body\":{\"got\":{\"cmd\":\"rule-library-get\",\"body\":{}}}}");
  EXPECT_EQ(calls.load(), 0);
  auto lines = Audit();
  // Two lines, not three: the rule-library-get read is not audited.
  ASSERT_EQ(lines.size(), 2u);
  const std::string head =
      "{\"event\":\"policy_write\",\"verb\":\"set-local-policy\",\"outcome\":\"reject\",\"code\":"
      "\"E_ELEVATION_REQUIRED\",\"caller_sid\":\"S-1-22-1-65534\",\"session_id\":";
  EXPECT_EQ(lines[0].substr(0, head.size()), head) << lines[0];
  EXPECT_NE(lines[0].find("ostrik-pipe-tool\"}"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"verb\":\"rule-library-fetch\",\"outcome\":\"reject\",\"code\":\"E_ELEVATION_REQUIRED\""),
            std::string::npos);
}

// The hook's text comes back unchanged as the body, and ParseAuditOutcome turns it into the
// audited outcome and code. The caller here is this process, audited as S-1-5-18.
TEST_F(InProcessServer, HandlerRepliesDecideTheAuditOutcome) {
  CollectAudit();
  std::string next;
  std::mutex mu;
  CtlServer::LocalPolicyHooks policy;
  policy.set = [&](const std::string&) {
    std::lock_guard<std::mutex> lock(mu);
    return next;
  };
  server_->SetLocalPolicyHooks(policy);
  struct Row {
    std::string reply;
    std::string outcome;
  };
  const std::vector<Row> rows = {
      {"{\"ok\":true,\"version\":3}", "\"outcome\":\"accept\",\"code\":\"OK\""},
      {"{\"ok\":false,\"code\":\"E_VERSION_CONFLICT\"}", "\"outcome\":\"reject\",\"code\":\"E_VERSION_CONFLICT\""},
      {"not json at all", "\"outcome\":\"reject\",\"code\":\"E_UNKNOWN\""},
  };
  for (const Row& row : rows) {
    {
      std::lock_guard<std::mutex> lock(mu);
      next = row.reply;
    }
    // The body is the handler's text, inserted as it is.
    EXPECT_EQ(Call("{\"cmd\":\"set-local-policy\"}"), "{\"status\":0,\"body\":" + row.reply + "}");
  }
  auto lines = Audit();
  ASSERT_EQ(lines.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_NE(lines[i].find(rows[i].outcome + ",\"caller_sid\":\"S-1-5-18\""), std::string::npos) << lines[i];
  }
  // Not audited: a read verb, and anything while no sink is set.
  Call("{\"cmd\":\"get-local-policy\"}");
  server_->SetAuditSink(nullptr);
  Call("{\"cmd\":\"set-local-policy\"}");
  EXPECT_EQ(Audit().size(), rows.size());
}

// A table over ParseAuditOutcome's rules. ok must be the boolean true, and code wins over error.
// error counts only as one lowercase word of 1 to 64 characters. Non-objects, empty input,
// trailing text, an invalid UTF-8 byte and an embedded NUL all give E_UNKNOWN.
TEST(AuditOutcome, HandlerRepliesMapToOutcomeAndCode) {
  struct Row {
    std::string reply;
    std::string outcome;
    std::string code;
  };
  const std::vector<Row> rows = {
      {"{\"ok\":true}", "accept", "OK"},
      {"{\"ok\":\"true\"}", "reject", "E_UNKNOWN"},
      {"{\"ok\":false,\"code\":\"E_BAD\",\"error\":\"ignored\"}", "reject", "E_BAD"},
      {"{\"error\":\"managed_by_org\",\"detail\":\"x\"}", "reject", "managed_by_org"},
      {"{\"error\":\"Managed\"}", "reject", "E_UNKNOWN"},
      {"{\"error\":\"error2\"}", "reject", "E_UNKNOWN"},
      {"{\"error\":\"two words\"}", "reject", "E_UNKNOWN"},
      {"{\"error\":\"\"}", "reject", "E_UNKNOWN"},
      {"{\"error\":\"" + std::string(64, 'a') + "\"}", "reject", std::string(64, 'a')},
      {"{\"error\":\"" + std::string(65, 'a') + "\"}", "reject", "E_UNKNOWN"},
      {"[]", "reject", "E_UNKNOWN"},
      {"", "reject", "E_UNKNOWN"},
      {"{\"ok\":true} trailing", "reject", "E_UNKNOWN"},
      {"{\"code\":\"\xff\"}", "reject", "E_UNKNOWN"},
      {std::string("{\"ok\":true}\0", 12), "reject", "E_UNKNOWN"},
  };
  for (const Row& row : rows) {
    AuditOutcome outcome = ParseAuditOutcome(row.reply);
    EXPECT_EQ(outcome.outcome, row.outcome) << row.reply;
    EXPECT_EQ(outcome.code, row.code) << row.reply;
  }
  // With an empty verb the line has no verb field.
  EXPECT_EQ(keelstone::windows::BuildPolicyWriteAuditLine("", {"reject", "E_UNKNOWN"}, "<unknown>", 0, "<unknown>"),
            "{\"event\":\"policy_write\",\"outcome\":\"reject\",\"code\":\"E_UNKNOWN\",\"caller_sid\":\"<unknown>\","
            "\"session_id\":0,\"image\":\"<unknown>\"}");
}

// Even this elevated process is refused check-updates-now unless its session is interactive.
// Sessions 0 and 0xFFFFFFFF are refused whatever state is pinned. A disconnected session is
// refused, while active, connected and connect-query are served. A failed state query or pipe
// session lookup also refuses.
TEST_F(InProcessServer, CheckUpdatesNowNeedsAnInteractiveSessionEvenWhenElevated) {
  CtlServer::UpdateHooks updates;
  updates.check_now = [] { return std::string("{\"ok\":true}"); };
  server_->SetUpdateHooks(updates);
  const std::string refused = "{\"status\":5,\"body\":{\"error\":\"interactive session required\"}}";
  const std::string served = "{\"status\":0,\"body\":{\"ok\":true}}";
  struct Row {
    std::string name;
    DWORD session;
    int state;  // -1: no state pinned
    const char* fail;
    std::string reply;
  };
  const std::vector<Row> rows = {
      {"services session", 0, WTSActive, nullptr, refused},
      {"no session", 0xFFFFFFFF, WTSActive, nullptr, refused},
      {"disconnected", 7, WTSDisconnected, nullptr, refused},
      {"active", 7, WTSActive, nullptr, served},
      {"connected", 7, WTSConnected, nullptr, served},
      {"connect query", 7, WTSConnectQuery, nullptr, served},
      {"state query fails", 7, WTSActive, "WTSQuerySessionInformationW", refused},
      {"pipe gives no session", 7, WTSActive, "GetNamedPipeClientSessionId", refused},
  };
  for (const Row& row : rows) {
    keelstone::win32::ClearSessionOverrides();
    // Maps this process's uid to the row's session in the overrides, so the server sees that
    // session for this client.
    keelstone::win32::SetSessionForUid(geteuid(), row.session);
    if (row.state >= 0) keelstone::win32::SetSessionState(row.session, static_cast<DWORD>(row.state));
    // The named call fails with ERROR_ACCESS_DENIED for this row only; the failure is cleared
    // after each call.
    if (row.fail != nullptr) keelstone::win32::InjectFailure(row.fail, ERROR_ACCESS_DENIED);
    EXPECT_EQ(Call("{\"cmd\":\"check-updates-now\"}"), row.reply) << row.name;
    keelstone::win32::ClearInjectedFailures();
  }
}

// Edition 1 or elevation gives mode 0. Otherwise a known SID gives mode 1 with that SID and an
// empty SID gives mode 2. Edition -1 behaves like 0.
TEST(EventViewScopeTable, EditionElevationAndKnownSidDecideTheScope) {
  struct Row {
    int32_t edition;
    bool elevated;
    std::string sid;
    int32_t mode;
    std::string scope_sid;
  };
  const std::vector<Row> rows = {
      {1, false, "S-1-22-1-5", 0, ""}, {1, true, "S-1-5-18", 0, ""}, {1, false, "", 0, ""},
      {0, true, "S-1-5-18", 0, ""},    {0, true, "", 0, ""},         {0, false, "S-1-22-1-5", 1, "S-1-22-1-5"},
      {0, false, "", 2, ""},           {-1, false, "S-1-22-1-5", 1, "S-1-22-1-5"},
      {-1, false, "", 2, ""},          {-1, true, "", 0, ""},
  };
  // The server is never started: MakeEventViewScope needs only the edition.
  CtlServer server(nullptr);
  for (const Row& row : rows) {
    server.set_edition(row.edition);
    EventViewScope scope = server.MakeEventViewScope(row.sid, row.elevated);
    EXPECT_EQ(scope.mode, row.mode) << row.edition << " " << row.elevated << " " << row.sid;
    EXPECT_EQ(scope.sid, row.scope_sid);
  }
}

// Each event verb gets the caller's scope. This elevated process gets mode 0 and the tool as
// nobody gets mode 1 with its SID. A caller that cannot be impersonated gets mode 2 in edition 0
// and mode 0 in edition 1.
TEST_F(InProcessServer, EventVerbsGetTheCallersScope) {
  server_->SetGetEventsHook([](const std::string&, const EventViewScope& scope) { return ScopeJson(scope); });
  server_->SetAnalyzeNoiseHook([](const std::string&, const EventViewScope& scope) { return ScopeJson(scope); });
  server_->SetWatchAppListHook([](const EventViewScope& scope) { return ScopeJson(scope); });
  for (const char* verb : {"get-events", "analyze-noise", "get-watch-applist"}) {
    const std::string request = std::string("{\"cmd\":\"") + verb + "\"}";
    EXPECT_EQ(Call(request), "{\"status\":0,\"body\":{\"mode\":0,\"sid\":\"\"}}") << verb;
    if (geteuid() == 0) {
      EXPECT_EQ(ToolCall(request, kNobody), "{\"status\":0,\"body\":{\"mode\":1,\"sid\":\"S-1-22-1-65534\"}}") << verb;
    }
    // A caller who cannot be impersonated is not elevated and sees nothing in the fleet edition.
    keelstone::win32::InjectFailure("ImpersonateNamedPipeClient", ERROR_CANNOT_IMPERSONATE);
    EXPECT_EQ(Call(request), "{\"status\":0,\"body\":{\"mode\":2,\"sid\":\"\"}}") << verb;
    server_->set_edition(1);
    keelstone::win32::InjectFailure("ImpersonateNamedPipeClient", ERROR_CANNOT_IMPERSONATE);
    EXPECT_EQ(Call(request), "{\"status\":0,\"body\":{\"mode\":0,\"sid\":\"\"}}") << verb;
    server_->set_edition(0);
  }
}

// Default, impersonation-level and identification-level clients are all read as elevated S-1-5-18,
// so set-local-policy is served and audited each time. An anonymous client is refused with status
// 5, and that refusal is still audited, as the fourth line with caller <unknown>.
TEST_F(InProcessServer, IdentificationAndImpersonationLevelClientsAreBothIdentified) {
  CollectAudit();
  CtlServer::LocalPolicyHooks policy;
  policy.set = [](const std::string&) { return std::string("{\"ok\":true}"); };
  server_->SetLocalPolicyHooks(policy);
  for (DWORD flags : {0u, static_cast<DWORD>(SECURITY_SQOS_PRESENT | SECURITY_IMPERSONATION),
                      static_cast<DWORD>(SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION)}) {
    // Elevated (high integrity) and known: the verb passes the elevation gate.
    EXPECT_EQ(Call("{\"cmd\":\"set-local-policy\"}", flags), "{\"status\":0,\"body\":{\"ok\":true}}") << flags;
  }
  auto lines = Audit();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_NE(line.find("\"caller_sid\":\"S-1-5-18\""), std::string::npos) << line;
  // An anonymous client has no token to read: neither elevated nor known.
  EXPECT_EQ(Call("{\"cmd\":\"set-local-policy\"}", SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS),
            "{\"status\":5,\"body\":{\"error\":\"elevation required\"}}");
  lines = Audit();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[3].find("\"caller_sid\":\"<unknown>\""), std::string::npos) << lines[3];
}

// Covers all 28 forwarding verbs. The extra "x" field in each request shows that echo hooks get
// the whole request text. Before any hook is set, each verb answers 120 with its own message.
// Afterwards echo hooks return the request and fixed hooks return their name.
TEST_F(InProcessServer, EveryForwardingVerbAnswers120UntilItsHookIsSet) {
  struct Row {
    std::string verb;
    std::string reply;  // the body once the hook is set
  };
  const std::string request_tail = "\",\"x\":1}";
  auto echo = [](const std::string& text) { return "{\"req\":" + text + "}"; };
  auto fixed = [](const char* name) { return [name] { return std::string("{\"v\":\"") + name + "\"}"; }; };
  const std::vector<std::string> verbs = {
      "break-glass",        "disable-break-glass",     "set-break-glass-settings",   "set-update-settings",
      "uninstalling",       "rule-library-get",        "rule-library-fetch",         "rule-library-add",
      "rule-library-remove", "rule-library-set-mode",  "rule-library-reset-preview", "rule-library-ack-notice",
      "reload-vendor-defaults", "get-local-policy",    "set-local-policy",           "get-merged-policy",
      "get-network-state",  "get-events",              "analyze-noise",              "get-watch-applist",
      "get-break-glass-status", "get-update-info",     "check-updates-now",          "set-update-install-result",
      "allow-unprotected-wsl", "block-unprotected-wsl", "set-event-retention",       "delete-event-history"};
  // Pins an active session 3 so check-updates-now passes its interactive gate and reaches the hook
  // check.
  keelstone::win32::SetSessionForUid(geteuid(), 3);
  keelstone::win32::SetSessionState(3, WTSActive);
  for (const auto& verb : verbs) {
    EXPECT_EQ(Call("{\"cmd\":\"" + verb + request_tail),
              "{\"status\":120,\"body\":{\"error\":\"" + verb +
                  " handler not wired yet (orchestrator boot still in progress)\"}}");
  }
  // Each hook struct is filled in brace order. The bodies expected below show which slot each
  // position fills; for example, the second break-glass position answers disable-break-glass.
  server_->SetBreakGlassHooks({echo, fixed("disable"), echo});
  server_->SetUpdateSettingsHooks({echo, nullptr});
  server_->SetUninstallingHook(fixed("uninstalling"));
  server_->SetRuleLibraryHooks({echo, echo, echo, echo, echo, echo, echo});
  server_->SetReloadVendorDefaultsHook(fixed("reload"));
  server_->SetLocalPolicyHooks({fixed("get"), echo, fixed("merged")});
  server_->SetNetworkStateHook(fixed("network"));
  server_->SetGetEventsHook([](const std::string& text, const EventViewScope&) { return "{\"req\":" + text + "}"; });
  server_->SetAnalyzeNoiseHook([](const std::string& text, const EventViewScope&) { return "{\"req\":" + text + "}"; });
  server_->SetWatchAppListHook([](const EventViewScope&) { return std::string("{\"v\":\"watch\"}"); });
  server_->SetBreakGlassStatusHook(fixed("bg-status"));
  server_->SetUpdateHooks({fixed("info"), fixed("check"), echo});
  server_->SetWslPolicyHook([](bool allow) { return std::string(allow ? "{\"allow\":true}" : "{\"allow\":false}"); });
  server_->SetEventHistoryHooks({echo, fixed("delete")});
  const std::vector<std::pair<std::string, std::string>> fixed_bodies = {
      {"disable-break-glass", "{\"v\":\"disable\"}"}, {"uninstalling", "{\"v\":\"uninstalling\"}"},
      {"reload-vendor-defaults", "{\"v\":\"reload\"}"}, {"get-local-policy", "{\"v\":\"get\"}"},
      {"get-merged-policy", "{\"v\":\"merged\"}"},     {"get-network-state", "{\"v\":\"network\"}"},
      {"get-watch-applist", "{\"v\":\"watch\"}"},      {"get-break-glass-status", "{\"v\":\"bg-status\"}"},
      {"get-update-info", "{\"v\":\"info\"}"},         {"check-updates-now", "{\"v\":\"check\"}"},
      {"allow-unprotected-wsl", "{\"allow\":true}"},   {"block-unprotected-wsl", "{\"allow\":false}"},
      {"delete-event-history", "{\"v\":\"delete\"}"}};
  // The expected body defaults to the echo of the request, and verbs listed in fixed_bodies take
  // their fixed text instead.
  for (const auto& verb : verbs) {
    const std::string request = "{\"cmd\":\"" + verb + request_tail;
    std::string body = "{\"req\":" + request + "}";
    for (const auto& [name, text] : fixed_bodies) {
      if (name == verb) body = text;
    }
    EXPECT_EQ(Call(request), "{\"status\":0,\"body\":" + body + "}") << verb;
  }
  // Emptying a slot brings the 120 back.
  server_->SetNetworkStateHook(nullptr);
  EXPECT_NE(Call("{\"cmd\":\"get-network-state\"}").find("\"status\":120"), std::string::npos);
}

// The client whose connection thread fails to start gets an empty reply, and the next client is
// served normally. Calling Start again returns 0. A second server whose first or second thread
// start fails returns -1 from Start. The first server is still running afterwards.
TEST_F(InProcessServer, ThreadFailuresAreSurvived) {
  // A connection thread that cannot start: that client is closed without a reply, and its slot
  // comes back for the next. A fresh server, so that no thread of an earlier client is waiting
  // to take the connection.
  server_.reset();
  server_ = std::make_unique<CtlServer>(nullptr);
  ASSERT_EQ(server_->Start(), 0);
  // Makes the next service thread start fail.
  keelstone::windows::FailNextServiceThreadStarts(1);
  EXPECT_EQ(Call("{\"cmd\":\"status\"}"), "");
  EXPECT_NE(Call("{\"cmd\":\"status\"}").find("\"service\":\"running\""), std::string::npos);
  // Start twice starts nothing more.
  EXPECT_EQ(server_->Start(), 0);
  for (int failing : {1, 2}) {
    CtlServer other(nullptr);
    keelstone::windows::FailNextServiceThreadStarts(failing);
    EXPECT_EQ(other.Start(), -1) << failing;
    // Resets the count so the next iteration and later starts are unaffected.
    keelstone::windows::FailNextServiceThreadStarts(0);
  }
  EXPECT_NE(Call("{\"cmd\":\"status\"}").find("\"service\":\"running\""), std::string::npos);
}

TEST_F(InProcessServer, RepliesNobodyReadsAreCutAtTheirBoundAndGiveTheirSlotsBack) {
  server_.reset();
  CtlServer server(nullptr);
  server.reply_limit_ms = 300;  // before Start, so every connection thread sees it
  ASSERT_EQ(server.Start(), 0);
  // Clients that ask and never read. The first eight take every slot; each further one is
  // connected only after a reply ahead of it was cut at its bound, so the bounds of replies that
  // began while an earlier one was being waited for are kept too.
  std::vector<HANDLE> held;
  // Sixteen clients each write a request and never read the reply.
  for (int i = 0; i < 16; ++i) {
    DWORD error = 0;
    HANDLE pipe = OpenCtlPipe(0, &error, kWait);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << i << " err=" << error;
    held.push_back(pipe);
    ASSERT_TRUE(WriteMessage(pipe, "{\"cmd\":\"status\"}"));
  }
  // Once the cut replies have given their slots back, an ordinary call is still served.
  EXPECT_NE(Call("{\"cmd\":\"status\"}").find("\"service\":\"running\""), std::string::npos);
  for (HANDLE pipe : held) CloseHandle(pipe);
}

// The second server's Start returns 0, yet every call still reaches the first server's hook. A
// child running as nobody is refused CreateNamedPipeW with error 5, which is ERROR_ACCESS_DENIED.
TEST_F(InProcessServer, NobodyElseCanServeThePipeWhileItExists) {
  // A second server of this process cannot make the first instance of a pipe that exists; the
  // first server keeps answering.
  server_->SetNetworkStateHook([] { return std::string("{\"first\":true}"); });
  {
    CtlServer second(nullptr);
    second.SetNetworkStateHook([] { return std::string("{\"first\":false}"); });
    ASSERT_EQ(second.Start(), 0);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(Call("{\"cmd\":\"get-network-state\"}"), "{\"status\":0,\"body\":{\"first\":true}}");
    }
  }
  // The rest needs root to run the child as another user.
  if (geteuid() != 0) return;
  // Another user may connect but not add instances of their own.
  const std::string server = std::string(OSTRIK_BINARY_DIR) + "/compat/win32/win32_pipe_server";
  ChildProcess squatter({server, "\\\\.\\pipe\\ostrikctl"}, env_, kNobody);
  EXPECT_EQ(squatter.WaitForLine("CreateNamedPipeW", kWait), "CreateNamedPipeW failed (err=5)");
  squatter.Signal(SIGTERM);
  squatter.Wait(kWait);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Call("{\"cmd\":\"get-network-state\"}"), "{\"status\":0,\"body\":{\"first\":true}}");
  }
}

}  // namespace
