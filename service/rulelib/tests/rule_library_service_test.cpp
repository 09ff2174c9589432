// test-label: service
#include "service/rulelib/rule_library_service.h"

#include <atomic>
#include <condition_variable>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "service/host/atomic_write.h"
#include "service/rulelib/rule_library_replies.h"
#include "service/rulelib/tests/rule_library_service_fixture.h"

namespace keelstone::rule_library::test {
namespace {

using Handler = std::string (RuleLibraryService::*)(const std::string&);

// Two groups, agents with two process rules and keys with one file rule, give three rules in all,
// which the per-mode counts below rely on.
const std::string kAgents = CatalogGroupText(
    "agents", "process_rules", ProcessRule("p-a1", "claude.exe") + "," + ProcessRule("p-a2", "codex.exe"));
const std::string kKeys = CatalogGroupText(
    "keys", "file_rules", R"({"id":"f-k1","path":"C:\\Users\\*\\.ssh\\**","operation":"any","action":"deny"})");
const std::string kCatalog = CatalogText(kAgents + "," + kKeys);

// Counts occurrences by advancing one character at a time and returns a string, so expectations
// compare against "0", "2" or "3".
std::string Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return std::to_string(n);
}

class RuleLibraryServiceTest : public RuleLibraryServiceFixture {};

// Each row is refused by the first check it fails, in the order JSON, body object, request_id,
// group or mode, then catalogue; {"group":"x"} without an id answers bad id, so the id is checked
// before the group.
TEST_F(RuleLibraryServiceTest, RequestChecksInOrder) {
  RuleLibraryService& service = Start();
  const std::string id = "\"request_id\":\"" + Id(1) + "\"";
  const std::string bad_json = ErrorReply("bad_request", "request is not a JSON object");
  const std::string no_body = ErrorReply("bad_request", "missing or non-object 'body'");
  const std::string bad_id = ErrorReply("bad_request", "request_id must be 16 lowercase hex characters");
  const std::string bad_group = ErrorReply("bad_request", "invalid group key");
  const std::string no_catalog = ErrorReply("no_catalog", "Get the latest rules first.");
  // 100000 opening brackets are answered as bad JSON like any other unparsable text.
  const std::string deep(100000, '[');
  struct Row {
    Handler handler;
    std::string request;
    std::string reply;
  } rows[] = {
      {&RuleLibraryService::HandleFetch, "nope", bad_json},
      {&RuleLibraryService::HandleFetch, deep, bad_json},
      {&RuleLibraryService::HandleFetch, "{\"body\":[]}", no_body},
      {&RuleLibraryService::HandleFetch, Request("{}"), bad_id},
      {&RuleLibraryService::HandleFetch, Request("{\"request_id\":\"0123456789ABCDEF\"}"), bad_id},
      {&RuleLibraryService::HandleFetch, Request("{\"request_id\":\"0123456789abcde\"}"), bad_id},
      {&RuleLibraryService::HandleAdd, deep, bad_json},
      {&RuleLibraryService::HandleAdd, Request("{\"group\":\"x\"}"), bad_id},
      {&RuleLibraryService::HandleAdd, Request("{" + id + "}"), bad_group},
      {&RuleLibraryService::HandleAdd, Request("{" + id + ",\"group\":\"Agents\"}"), bad_group},
      {&RuleLibraryService::HandleAdd, Request("{" + id + ",\"group\":\"a_b\"}"), bad_group},
      {&RuleLibraryService::HandleAdd, Request("{" + id + ",\"group\":\"a.b\"}"), bad_group},
      {&RuleLibraryService::HandleAdd, Request("{" + id + ",\"group\":\"\"}"), bad_group},
      {&RuleLibraryService::HandleAdd, Request("{" + id + ",\"group\":\"" + std::string(65, 'a') + "\"}"), bad_group},
      {&RuleLibraryService::HandleAdd, Request("{" + id + ",\"group\":\"" + std::string(64, 'a') + "\"}"), no_catalog},
      {&RuleLibraryService::HandleRemove, Request("{" + id + ",\"group\":\"agents\",\"include_edited\":\"yes\"}"),
       ErrorReply("bad_request", "include_edited must be a boolean")},
      {&RuleLibraryService::HandleRemove, Request("{" + id + ",\"group\":7}"), bad_group},
      {&RuleLibraryService::HandleRemove, Request("{" + id + ",\"group\":\"agents\"}"), no_catalog},
      {&RuleLibraryService::HandleSetMode, Request("{" + id + "}"),
       ErrorReply("bad_request", "mode must be add_on, add_off or ignore")},
      {&RuleLibraryService::HandleSetMode, Request("{" + id + ",\"mode\":\"Add_On\"}"),
       ErrorReply("bad_request", "mode must be add_on, add_off or ignore")},
      {&RuleLibraryService::HandleSetMode, Request("{\"mode\":\"add_on\"}"), bad_id},
      {&RuleLibraryService::HandleResetPreview, deep, bad_json},
      {&RuleLibraryService::HandleResetPreview, Request("{\"group\":\"-\"}"), no_catalog},
      {&RuleLibraryService::HandleResetPreview, Request("{}"), bad_group},
      {&RuleLibraryService::HandleGet, Request("{\"request_id\":5}"), bad_id},
      {&RuleLibraryService::HandleGet, Request("{\"request_id\":\"ABCDEF0123456789\"}"), bad_id},
      {&RuleLibraryService::HandleGet, Request("{\"request_id\":\"abc\"}"), bad_id},
  };
  // Group keys that pass are lowercase, and '-' and a 64-character key are accepted, while
  // uppercase, '_', '.', an empty key and 65 characters are not. Mode is case-sensitive, and
  // reset-preview needs no request_id.
  for (const Row& row : rows) {
    EXPECT_EQ((service.*row.handler)(row.request), row.reply) << row.request.substr(0, 80);
  }
  // A get that cannot be read is a plain get; ack-notice takes anything.
  const std::string plain =
      R"({"ok":true,"mode":"add_on","fetched_at":"","groups":[],"unseen_added":[],"busy":false})";
  for (const std::string& request : {std::string(), deep, std::string("{\"body\":3}"), Request("{}")}) {
    EXPECT_EQ(service.HandleGet(request), plain);
    EXPECT_EQ(service.HandleAckNotice(request), R"({"ok":true})");
  }
  // An id the service has never seen is reported with state unknown rather than refused.
  EXPECT_EQ(service.HandleGet(Request("{\"request_id\":\"" + Id(9) + "\"}")),
            R"({"ok":true,"mode":"add_on","fetched_at":"","groups":[],"unseen_added":[],"busy":false,)"
            R"("job":{"request_id":"0000000000000009","state":"unknown"}})");
  // Nothing was written: no state file, no policy save.
  EXPECT_FALSE(std::filesystem::exists(folder_ / "rule_library.json"));
  EXPECT_EQ(policy_->set_calls, 0);

  // With the feature disabled, every handler, get and ack-notice included, answers managed_by_org
  // whatever the request holds.
  enabled_ = false;
  Handler all[] = {&RuleLibraryService::HandleGet,      &RuleLibraryService::HandleFetch,
                   &RuleLibraryService::HandleAdd,      &RuleLibraryService::HandleRemove,
                   &RuleLibraryService::HandleSetMode,  &RuleLibraryService::HandleResetPreview,
                   &RuleLibraryService::HandleAckNotice};
  for (Handler handler : all) {
    EXPECT_EQ((service.*handler)(Request("{" + id + ",\"group\":\"agents\",\"mode\":\"ignore\"}")),
              R"({"ok":false,"error":"managed_by_org","detail":"The rule library is managed by your organization."})");
  }
}

// Each mode starts from a removed state file and a new policy file, sets the mode, then fetches.
// add_off disables all three rules and add_on none, while ignore adds nothing and never writes the
// policy.
TEST_F(RuleLibraryServiceTest, FetchInEachModeWritesThePolicyAndCommits) {
  Serve(kCatalog);
  const std::pair<const char*, bool> modes[] = {{"add_on", true}, {"add_off", false}, {"ignore", false}};
  int n = 0;
  for (const auto& [mode, on] : modes) {
    const std::string set_id = Id(++n);
    const std::string fetch_id = Id(++n);
    std::filesystem::remove(folder_ / "rule_library.json");
    policy_ = std::make_unique<StorePolicyHooks>("C:\\ProgramData\\Ostrik\\policy_" + std::string(mode) + ".json");
    Start();
    EXPECT_EQ(RunJob("{\"ok\":true,\"accepted\":true", &RuleLibraryService::HandleSetMode, set_id,
                     std::string(",\"mode\":\"") + mode + "\""),
              "\"job\":{\"request_id\":\"" + set_id + "\",\"state\":\"done\",\"ok\":true,\"reason\":\"\"}}");
    EXPECT_EQ(RunJob("{\"ok\":true,\"accepted\":true", &RuleLibraryService::HandleFetch, fetch_id),
              "\"job\":{\"request_id\":\"" + fetch_id + "\",\"state\":\"done\",\"ok\":true,\"reason\":\"\"}}");
    const std::string policy = policy_->PolicyText();
    const bool ignore = std::string(mode) == "ignore";
    EXPECT_EQ(Count(policy, "\"vendor_group\":\"agents\""), ignore ? "0" : "2") << policy;
    EXPECT_EQ(Count(policy, "\"vendor_group_label\":\"Label keys\""), ignore ? "0" : "1") << policy;
    EXPECT_EQ(Count(policy, "\"enabled\":false"), (ignore || on) ? "0" : "3") << policy;
    const std::string state = StateFile();
    EXPECT_NE(state.find(std::string("\"mode\":\"") + mode + "\""), std::string::npos) << state;
    EXPECT_NE(state.find("\"fetched_at\":\"2026-12-17T10:00:00Z\""), std::string::npos);
    // Every catalogue rule is listed in list/id form, file_rules first even though the catalogue
    // lists agents first, in every mode including ignore.
    EXPECT_NE(state.find("\"processed\":[\"file_rules/f-k1\",\"process_rules/p-a1\",\"process_rules/p-a2\"]"),
              std::string::npos) << state;
    EXPECT_NE(state.find(ignore ? "\"unseen_added\":[]" : "\"unseen_added\":[\"Label agents\",\"Label keys\"]"),
              std::string::npos) << state;
    EXPECT_EQ(policy_->writes, ignore ? 0 : 1);
    // The request the job made carried the fetch job's user agent.
    EXPECT_EQ(server_->RequestsFor(kCatalogPath).back().Header("User-Agent"), "Ostrik/1.0.47 (windows)");
  }
}

// Checks the golden replies after one fetch, then walks through edit detection, reset-preview,
// remove and add, each checked against the policy store.
TEST_F(RuleLibraryServiceTest, GoldenGetRepliesAndGroupEdits) {
  Serve(kCatalog);
  RuleLibraryService& service = Start();
  RunJob("{\"ok\":true", &RuleLibraryService::HandleFetch, Id(1));
  const std::string groups_all_added =
      R"("groups":[{"key":"agents","label":"Label agents","description":"about agents","list":"process_rules",)"
      R"("updated_at":"2026-12-01","rule_count":2,"added":true,"differs":false,"missing":0,"edited":[]},)"
      R"({"key":"keys","label":"Label keys","description":"about keys","list":"file_rules",)"
      R"("updated_at":"2026-12-01","rule_count":1,"added":true,"differs":false,"missing":0,"edited":[]}])";
  EXPECT_EQ(service.HandleGet(Request("{}")),
            R"({"ok":true,"mode":"add_on","fetched_at":"2026-12-17T10:00:00Z",)" + groups_all_added +
                R"(,"unseen_added":["Label agents","Label keys"],"busy":false})");
  // Ack-notice empties unseen_added in the state file, not only in the reply.
  EXPECT_EQ(service.HandleAckNotice(""), R"({"ok":true})");
  EXPECT_NE(StateFile().find("\"unseen_added\":[]"), std::string::npos);

  // Edit one rule of the group in the policy: get shows it, reset-preview restores it.
  auto current = policy_->store().GetSnapshot();
  // Changing p-a2's app and saving version 2 simulates a user edit made outside the library.
  applist::LocalPolicy edited = *current;
  for (auto& entry : edited.process_rules) {
    auto* rule = std::get_if<applist::ProcessRule>(&entry);
    if (rule != nullptr && rule->id == "p-a2") rule->app = "other.exe";
  }
  edited.version = current->version + 1;
  ASSERT_TRUE(policy_->store().Save(edited));
  const std::string get = service.HandleGet(Request("{}"));
  EXPECT_NE(get.find(R"("added":true,"differs":true,"missing":0,"edited":[{"id":"p-a2","action":"deny","target":"other.exe"}])"),
            std::string::npos) << get;
  const std::string preview = service.HandleResetPreview(Request("{\"group\":\"agents\"}"));
  // The preview is read-only: it shows the catalogue rules, codex.exe included, against policy
  // version 2 without saving.
  EXPECT_EQ(preview.rfind(R"({"ok":true,"version":2,"list":"process_rules","rules":[{"id":"p-a1")", 0), 0u) << preview;
  EXPECT_NE(preview.find("codex.exe"), std::string::npos);
  // keys was never changed, so it has nothing to reset, and an unknown key is reported separately.
  EXPECT_EQ(service.HandleResetPreview(Request("{\"group\":\"keys\"}")), ErrorReply("not_differing", ""));
  EXPECT_EQ(service.HandleResetPreview(Request("{\"group\":\"nope\"}")),
            ErrorReply("unknown_group", "No group with this key in the library."));
  EXPECT_EQ(policy_->store().GetSnapshot()->version, 2);  // a preview changes nothing

  // Remove needs confirmation for the edited rule, then removes; add brings it back.
  EXPECT_EQ(RunJob("{\"ok\":true", &RuleLibraryService::HandleRemove, Id(2), ",\"group\":\"agents\""),
            "\"job\":{\"request_id\":\"" + Id(2) + "\",\"state\":\"done\",\"ok\":false,\"reason\":\"edited_needs_confirm\"}}");
  // include_edited true removes the edited rule together with the untouched one, leaving no
  // process rules.
  RunJob("{\"ok\":true", &RuleLibraryService::HandleRemove, Id(3), ",\"group\":\"agents\",\"include_edited\":true");
  EXPECT_EQ(policy_->store().GetSnapshot()->process_rules.size(), 0u);
  EXPECT_EQ(service.HandleResetPreview(Request("{\"group\":\"agents\"}")), ErrorReply("not_added", ""));
  // Removing and then adding twice show the not_added and already_added reasons as failed jobs.
  EXPECT_EQ(RunJob("{\"ok\":true", &RuleLibraryService::HandleRemove, Id(4), ",\"group\":\"agents\""),
            "\"job\":{\"request_id\":\"" + Id(4) + "\",\"state\":\"done\",\"ok\":false,\"reason\":\"not_added\"}}");
  RunJob("{\"ok\":true", &RuleLibraryService::HandleAdd, Id(5), ",\"group\":\"agents\"");
  EXPECT_EQ(policy_->store().GetSnapshot()->process_rules.size(), 2u);
  EXPECT_EQ(RunJob("{\"ok\":true", &RuleLibraryService::HandleAdd, Id(6), ",\"group\":\"agents\""),
            "\"job\":{\"request_id\":\"" + Id(6) + "\",\"state\":\"done\",\"ok\":false,\"reason\":\"already_added\"}}");
  EXPECT_EQ(service.HandleAdd(Request("{\"request_id\":\"" + Id(7) + "\",\"group\":\"nope\"}")),
            ErrorReply("unknown_group", "No group with this key in the library."));
  // Failed jobs are logged, one line each.
  const std::vector<std::string> log = Log();
  // The three failed jobs Id(2), Id(4) and Id(6) give three lines; the unknown-group add is
  // refused at the request and logs nothing.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "warn: remove " + Id(2) + " failed: edited_needs_confirm");

  // The policy cannot be read: groups_unavailable and one warn line per request.
  policy_->OverrideGet("{\"ok\":false,\"detail\":\"no\\npolicy\"}");
  // Only the policy read fails, so the reply keeps mode and fetched_at and drops the groups.
  EXPECT_EQ(service.HandleGet(Request("{}")),
            R"({"ok":true,"mode":"add_on","fetched_at":"2026-12-17T10:00:00Z","groups_unavailable":true,)"
            R"("groups":[],"unseen_added":[],"busy":false})");
  // The logged detail has its newline turned into '?', while reset-preview returns the raw detail.
  EXPECT_EQ(Log().back(), "warn: get could not read the saved rules: no?policy");
  EXPECT_EQ(service.HandleResetPreview(Request("{\"group\":\"agents\"}")), ErrorReply("policy_unavailable", "no\npolicy"));

  // A new service object on the same state file answers the same.
  policy_ = std::make_unique<StorePolicyHooks>(kPolicyPath);
  // policy_ was just replaced with fresh hooks, so reads work again because Deps reads policy_ at
  // call time. The same get is taken before and after replacing the service.
  const std::string before = service.HandleGet(Request("{\"request_id\":\"" + Id(6) + "\"}"));
  service_.reset();
  // Job results outlive the service object: a new one loading the same state file reports Id(6) in
  // the same way.
  EXPECT_EQ(Start().HandleGet(Request("{\"request_id\":\"" + Id(6) + "\"}")), before);
}

TEST_F(RuleLibraryServiceTest, FailedFetches) {
  Start();
  // A 404 from the server becomes the reason 'no rule library published' plus one warn line, and
  // the failed fetch leaves catalog_raw and fetched_at empty.
  server_->SetReply(kCatalogPath, keelstone::test::ScriptedReply::Json(404, "{}"));
  EXPECT_EQ(RunJob("{\"ok\":true", &RuleLibraryService::HandleFetch, Id(1)),
            "\"job\":{\"request_id\":\"" + Id(1) + "\",\"state\":\"done\",\"ok\":false,\"reason\":\"no rule library published\"}}");
  EXPECT_EQ(Log(), (std::vector<std::string>{"warn: fetch " + Id(1) + " failed: no rule library published"}));
  const std::string state = StateFile();
  EXPECT_NE(state.find("\"catalog_raw\":\"\""), std::string::npos);
  EXPECT_NE(state.find("\"fetched_at\":\"\""), std::string::npos);

  // One of two new groups does not fit: ok with one item.
  reserve_ = true;
  std::string many;
  for (int i = 0; i < 199; ++i) many += (i ? "," : "") + ProcessRule("big-" + std::to_string(i));
  // With reserve set the process limit is 199, so the 199-rule group fits exactly and the two
  // agents rules no longer do; the job still succeeds and names the group it skipped.
  Serve(CatalogText(CatalogGroupText("big", "process_rules", many) + "," + kAgents));
  EXPECT_EQ(RunJob("{\"ok\":true", &RuleLibraryService::HandleFetch, Id(2)),
            "\"job\":{\"request_id\":\"" + Id(2) + "\",\"state\":\"done\",\"ok\":true,"
            "\"reason\":\"Couldn't add Label agents: rule limit reached\"}}");
  // Only the group that was actually added is announced as unseen.
  EXPECT_NE(StateFile().find("\"unseen_added\":[\"Label big\"]"), std::string::npos);

  // Two conflicts: the catalogue is not kept.
  policy_->conflicts = 2;
  Serve(kCatalog);
  EXPECT_EQ(RunJob("{\"ok\":true", &RuleLibraryService::HandleFetch, Id(3)),
            "\"job\":{\"request_id\":\"" + Id(3) + "\",\"state\":\"done\",\"ok\":false,\"reason\":\"Rules changed, try again.\"}}");
  // The catalogue served for this job has a keys group, yet the state file shows none, so a failed
  // save does not keep the new catalogue.
  EXPECT_EQ(StateFile().find("\"keys\""), std::string::npos);
}

TEST_F(RuleLibraryServiceTest, DuplicatesBusyAndStopDuringDownload) {
  RuleLibraryService& service = Start();
  // The held reply keeps the download open until the client disconnects, so the fetch job stays
  // running.
  keelstone::test::ScriptedReply held;
  held.hold_until_client_leaves = true;
  server_->SetReply(kCatalogPath, held);
  const std::string fetch = Request("{\"request_id\":\"" + Id(1) + "\"}");
  // The accepted reply echoes the request id.
  EXPECT_EQ(service.HandleFetch(fetch), R"({"ok":true,"accepted":true,"request_id":"0000000000000001"})");
  ASSERT_TRUE(server_->WaitForHeld(1, std::chrono::seconds(10)));
  // While the job runs, the same id is a duplicate and any other id is busy, and get reports the
  // job as running.
  EXPECT_EQ(service.HandleFetch(fetch), ErrorReply("duplicate_request", "This request is already running."));
  EXPECT_EQ(service.HandleSetMode(Request("{\"request_id\":\"" + Id(2) + "\",\"mode\":\"ignore\"}")),
            ErrorReply("busy", "Another rule library action is still running."));
  EXPECT_EQ(service.HandleGet(Request("{\"request_id\":\"" + Id(1) + "\"}")),
            R"({"ok":true,"mode":"add_on","fetched_at":"","groups":[],"unseen_added":[],"busy":true,)"
            R"("job":{"request_id":"0000000000000001","state":"running"}})");
  // Stop makes the download give up, the job is reported done with reason cancelled, and later
  // requests answer shutting_down; ack-notice still answers after Stop.
  service.Stop();
  EXPECT_EQ(service.HandleGet(Request("{\"request_id\":\"" + Id(1) + "\"}")),
            R"({"ok":true,"mode":"add_on","fetched_at":"","groups":[],"unseen_added":[],"busy":false,)"
            R"("job":{"request_id":"0000000000000001","state":"done","ok":false,"reason":"cancelled"}})");
  EXPECT_EQ(service.HandleFetch(Request("{\"request_id\":\"" + Id(3) + "\"}")),
            ErrorReply("shutting_down", "Ostrik is shutting down."));
  EXPECT_EQ(service.HandleAckNotice(""), R"({"ok":true})");
}

// A handled id is refused only while it is among the recently recorded ids; after sixteen newer
// ones, Id(100), echoed as 0000000000000064, is accepted again.
TEST_F(RuleLibraryServiceTest, RecordedIdsAreAcceptedAgainAfterSixteenNewer) {
  RuleLibraryService& service = Start();
  const std::string first = Request("{\"request_id\":\"" + Id(100) + "\",\"mode\":\"ignore\"}");
  service.HandleSetMode(first);
  WaitDone(Id(100));
  // Once the job has completed, the duplicate detail changes from 'already running' to 'already
  // handled'.
  EXPECT_EQ(service.HandleSetMode(first), ErrorReply("duplicate_request", "This request was already handled."));
  for (int i = 0; i < 16; ++i) {
    service.HandleSetMode(Request("{\"request_id\":\"" + Id(i) + "\",\"mode\":\"add_off\"}"));
    WaitDone(Id(i));
  }
  EXPECT_EQ(service.HandleSetMode(first), R"({"ok":true,"accepted":true,"request_id":"0000000000000064"})");
  WaitDone(Id(100));
}

TEST_F(RuleLibraryServiceTest, StoredCatalogThatNoLongerParses) {
  RuleLibraryState state;
  // The stored catalogue holds a pattern that the save-time check refuses, so it fails to load
  // even though the state file itself reads fine.
  state.catalog_raw = CatalogText(CatalogGroupText("bad", "process_rules", ProcessRule("x", "*a*b*c*d*e*f.exe")));
  state.unseen_added = {"Old"};
  ASSERT_TRUE(windows::AtomicWrite(kStatePath, SerializeRuleLibraryState(state)));
  RuleLibraryService& service = Start();
  const std::vector<std::string> log = Log();
  // Loading logs exactly one warn line, with no newline even if the parse detail had one.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("warn: the stored rule library catalog no longer parses (", 0), 0u) << log[0];
  EXPECT_EQ(log[0].find('\n'), std::string::npos);
  // Groups become unavailable but the stored unseen_added survives, and add behaves as if no
  // catalogue had been fetched.
  EXPECT_EQ(service.HandleGet(Request("{}")),
            R"({"ok":true,"mode":"add_on","fetched_at":"","groups_unavailable":true,"groups":[],"unseen_added":["Old"],"busy":false})");
  EXPECT_EQ(service.HandleAdd(Request("{\"request_id\":\"" + Id(1) + "\",\"group\":\"bad\"}")),
            ErrorReply("no_catalog", "Get the latest rules first."));
  // A state file that is not JSON: defaults, nothing logged.
  service_.reset();
  ASSERT_TRUE(windows::AtomicWrite(kStatePath, "not json"));
  log_.clear();
  EXPECT_EQ(Start().HandleGet(""),
            R"({"ok":true,"mode":"add_on","fetched_at":"","groups":[],"unseen_added":[],"busy":false})");
  EXPECT_TRUE(Log().empty());
}

// Thread creation fails inside the service's worker, yet the service still starts, logs one warn
// line and answers fetch with shutting_down.
TEST_F(RuleLibraryServiceTest, WorkerThatCouldNotStart) {
  RuleLibraryJobWorker::Seams seams;
  seams.start_thread = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  RuleLibraryState state;
  state.unseen_added = {"A"};
  ASSERT_TRUE(windows::AtomicWrite(kStatePath, SerializeRuleLibraryState(state)));
  RuleLibraryService& service = Start(seams);
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_EQ(Log()[0].rfind("warn: ", 0), 0u);
  EXPECT_EQ(service.HandleFetch(Request("{\"request_id\":\"" + Id(1) + "\"}")),
            ErrorReply("shutting_down", "Ostrik is shutting down."));
  // Requests that need no job still work from the loaded state: get, reset-preview and ack-notice,
  // which also rewrites the state file.
  EXPECT_EQ(service.HandleGet(""),
            R"({"ok":true,"mode":"add_on","fetched_at":"","groups":[],"unseen_added":["A"],"busy":false})");
  EXPECT_EQ(service.HandleResetPreview(Request("{\"group\":\"a\"}")), ErrorReply("no_catalog", "Get the latest rules first."));
  EXPECT_EQ(service.HandleAckNotice(""), R"({"ok":true})");
  EXPECT_NE(StateFile().find("\"unseen_added\":[]"), std::string::npos);
}

}  // namespace
}  // namespace keelstone::rule_library::test

namespace keelstone::rule_library::test {
namespace {

// Outside text in a failed job's reason stays one log line; the recorded reason keeps it.
TEST_F(RuleLibraryServiceTest, FailedJobLogLineIsOneLine) {
  // FinishJob is called directly with a hand-made failed entry to test how outside text is logged.
  RuleLibraryService& service = Start();
  ResultEntry entry;
  entry.request_id = Id(1);
  entry.action = "add";
  entry.reason = "bad\nthing\x7f";
  service.FinishJob(entry, {});
  // Control characters in the reason become '?' only in the log line; get still returns the reason
  // with its newline escaped and the 0x7f byte unchanged.
  EXPECT_EQ(Log(), (std::vector<std::string>{"warn: add " + Id(1) + " failed: bad?thing?"}));
  EXPECT_NE(service.HandleGet(Request("{\"request_id\":\"" + Id(1) + "\"}")).find("\"reason\":\"bad\\nthing\x7f\""),
            std::string::npos);
  // Bytes below 0x20 and the 0x7f byte become '?', while space, '~' and the final two-byte UTF-8
  // sequence pass through; the explicit length of 8 makes every byte count.
  EXPECT_EQ(OneLogLine(std::string("a\x01\x1f\x20~\x7f\xc3\xa9", 8)), "a?? ~?\xc3\xa9");
}

}  // namespace
}  // namespace keelstone::rule_library::test
