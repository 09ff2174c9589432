// test-label: service
// The organisation's network policy on an orchestrator started in a temporary machine prefix with
// the real store and disk log: commits, drops and refusals of network_acl texts, the merge with
// the local rules and the checks of a merged policy, the driver's rule cap among them.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <windows.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "compat/win32/machine_prefix.h"
#include "compat/win32/sqlite_paths.h"
#include "core/sentrion_config.h"
#include "service/host/orchestrator.h"
#include "tests/support/temp_dir.h"

namespace {

using keelstone::applist::NetworkRule;
using keelstone::windows::MergedNetworkPolicy;
using keelstone::windows::Orchestrator;

// One organisation rule that allows the host id.example.com; for example, id "org0" allows
// org0.example.com.
std::string OrgRule(const std::string& id) {
  return R"({"id":")" + id + R"(","action":"allow","destinations":[{"host":")" + id + R"(.example.com"}]})";
}

// An organisation network_acl text with the given default_action and `rules` allow rules whose ids
// run prefix0, prefix1 and so on.
std::string OrgText(const std::string& default_action, size_t rules, const std::string& prefix = "org") {
  std::string text = R"({"default_action":")" + default_action + R"(","rules":[)";
  for (size_t i = 0; i < rules; ++i) text += (i ? "," : "") + OrgRule(prefix + std::to_string(i));
  return text + "]}";
}

// Counts enabled NetworkRule entries in the local network rules; entries holding any other variant
// alternative are skipped.
size_t CountEnabled(const keelstone::applist::LocalPolicy& policy) {
  size_t n = 0;
  for (const auto& entry : policy.network_rules) {
    if (const auto* rule = std::get_if<NetworkRule>(&entry)) n += rule->enabled ? 1 : 0;
  }
  return n;
}

struct EventRow {
  std::string type, source, action;
};

class OrgNetwork : public ::testing::Test {
 protected:
  // A fresh machine prefix per test with an empty config, and a started orchestrator with driver
  // wiring off whose startup stderr is discarded.
  void SetUp() override {
    keelstone::win32::UseWindowsPathsForSqlite();
    keelstone::win32::SetMachineRootForTesting(dir_.Path().string());
    ASSERT_TRUE(keelstone::win32::MakeDirectories(dir_.Path().string() + "/c/ProgramData/Ostrik"));
    keelstone::test::WriteFile(dir_.Path().string() + "/c/ProgramData/Ostrik/config.json", "{}");
    orchestrator_ = std::make_unique<Orchestrator>(L"C:\\ProgramData\\Ostrik", nullptr);
    orchestrator_->SetDriverWiringForTesting(false);
    testing::internal::CaptureStderr();
    ASSERT_EQ(orchestrator_->Start(), 0);
    testing::internal::GetCapturedStderr();
  }
  void TearDown() override {
    orchestrator_.reset();
    keelstone::win32::SetMachineRootForTesting("");
  }

  // Reads every network_policy_rejected event in insertion order straight from the store's
  // database handle, so rows can be matched to refusals by index.
  std::vector<EventRow> Rejections() {
    std::vector<EventRow> rows;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(orchestrator_->store()->DbHandleForTesting(),
                                 "SELECT event_type, source, action FROM event WHERE event_type = "
                                 "'network_policy_rejected' ORDER BY id",
                                 -1, &s, nullptr),
              SQLITE_OK);
    while (sqlite3_step(s) == SQLITE_ROW) {
      // sqlite3 column text is only valid until the next step, so each column is copied into a
      // std::string at once.
      auto text = [s](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, i))); };
      rows.push_back({text(0), text(1), text(2)});
    }
    sqlite3_finalize(s);
    return rows;
  }
  // Applies `text` and answers what was printed.
  std::string Apply(const std::string& text, bool expect_change, std::string* in_force) {
    testing::internal::CaptureStderr();
    // The return value says whether the call changed the policy. `in_force`, when given, receives
    // the organisation text in force afterwards.
    EXPECT_EQ(orchestrator_->ApplyOrgNetworkAcl(text, in_force), expect_change) << text.substr(0, 80);
    return testing::internal::GetCapturedStderr();
  }

  keelstone::test::TempDir dir_;
  std::unique_ptr<Orchestrator> orchestrator_;
};

// Walks the organisation text through empty, commit, recommit, three refusals and two empty
// applies, checking the generation and the text in force after each.
TEST_F(OrgNetwork, CommitsDropsAndRefusalsThatKeepTheTextInForce) {
  Orchestrator& o = *orchestrator_;
  // The starter local rules are counted so the over-cap refusal can land exactly one past the
  // merged cap; the asserts keep that arithmetic in range.
  const size_t local = CountEnabled(o.EffectiveLocalPolicy());
  ASSERT_GT(local, 0u);
  ASSERT_LE(local, 100u);
  std::string in_force = "untouched";

  // Nothing committed: an empty text changes nothing.
  EXPECT_EQ(Apply("", false, &in_force), "");
  // Even an unchanged empty apply overwrites `in_force` with the empty text.
  EXPECT_EQ(in_force, "");
  EXPECT_EQ(o.policy_generation(), 0u);

  const std::string first = OrgText("deny", 3);
  EXPECT_EQ(Apply(first, true, &in_force), "");
  EXPECT_EQ(in_force, first);
  EXPECT_EQ(o.policy_generation(), 1u);
  // The very same text again commits again.
  EXPECT_EQ(Apply(first, true, &in_force), "");
  EXPECT_EQ(o.policy_generation(), 2u);

  // Refusals: the previous policy and its text stay, the generation stays.
  const size_t over = 100 - local + 1;  // one past the merged cap, within the organisation's own
  // For example, with 10 local rules `over` is 91 and the detail reads "merged network rules has
  // 101 rules; cap 100". The top-level array's detail is left unchecked by an empty prefix.
  struct Refusal {
    std::string text;
    std::string code;
    std::string detail_start;
  } refusals[] = {
      {"{\"default_action\":\"deny\",\"rules\":[", "parse", "org network_acl: JSON parse error"},
      {"[]", "parse", ""},
      {OrgText("allow", over), "over_cap",
       "merged network rules has " + std::to_string(over + local) + " rules; cap 100"},
  };
  for (const auto& r : refusals) {
    in_force = "untouched";
    const std::string printed = Apply(r.text, false, &in_force);
    // rfind at position 0 is a prefix test; the newline count requires exactly one printed line
    // per refusal.
    EXPECT_EQ(printed.rfind("orchestrator: org network_acl rejected: code=" + r.code + " detail=" + r.detail_start, 0),
              0u)
        << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    EXPECT_EQ(in_force, first);
    EXPECT_EQ(o.org_network_acl_text(), first);
    EXPECT_EQ(o.policy_generation(), 2u);
  }
  {
    std::lock_guard<std::mutex> lock(o.policy_mutex());
    // Read under policy_mutex. With "deny" committed, the merge reports default action code 1 and
    // holds the three organisation rules plus the local ones.
    const MergedNetworkPolicy merged = o.MergeNetworkPolicy(o.EffectiveLocalPolicy());
    EXPECT_TRUE(merged.has_org);
    EXPECT_EQ(merged.org_default_action, 1);
    EXPECT_EQ(merged.rules.size(), 3 + local);
  }
  // One event row per refusal, with its code.
  const auto rows = Rejections();
  // Only refusals add network_policy_rejected rows; the commits and empty applies add none, so the
  // counts line up.
  ASSERT_EQ(rows.size(), std::size(refusals));
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].source, "org_network_policy_rejected");
    EXPECT_EQ(rows[i].action, refusals[i].code);
  }

  // Dropping the organisation policy moves the generation once.
  EXPECT_EQ(Apply("", true, &in_force), "");
  EXPECT_EQ(in_force, "");
  EXPECT_EQ(o.policy_generation(), 3u);
  EXPECT_EQ(Apply("", false, nullptr), "");
  EXPECT_EQ(o.policy_generation(), 3u);
  std::lock_guard<std::mutex> lock(o.policy_mutex());
  const MergedNetworkPolicy merged = o.MergeNetworkPolicy(o.EffectiveLocalPolicy());
  EXPECT_FALSE(merged.has_org);
  // Without an organisation policy the default action code is 2, the same code ParseAllowDeny
  // gives any word but allow or deny.
  EXPECT_EQ(merged.org_default_action, 2);
  EXPECT_EQ(merged.rules.size(), local);
}

// Matching is exact and case-sensitive: allow gives 0 and deny gives 1, while case variants, the
// empty string, a trailing space and any other word give 2.
TEST(ParseAllowDeny, OnlyTheExactLowerCaseWordsHaveCodes) {
  struct Case {
    const char* text;
    uint8_t code;
  } cases[] = {{"allow", 0}, {"deny", 1}, {"log", 2}, {"Allow", 2}, {"DENY", 2}, {"", 2}, {"deny ", 2}};
  for (const auto& c : cases) EXPECT_EQ(keelstone::windows::ParseAllowDeny(c.text), c.code) << c.text;
}

TEST_F(OrgNetwork, DefaultActionCodes) {
  struct Case {
    const char* action;
    uint8_t code;
  } cases[] = {{"allow", 0}, {"deny", 1}, {"log", 2}};
  for (const auto& c : cases) {
    // Each committed default_action shows through the merge with the same code ParseAllowDeny
    // gives the word.
    ASSERT_TRUE(orchestrator_->ApplyOrgNetworkAcl(OrgText(c.action, 1)));
    std::lock_guard<std::mutex> lock(orchestrator_->policy_mutex());
    EXPECT_EQ(orchestrator_->MergeNetworkPolicy(orchestrator_->EffectiveLocalPolicy()).org_default_action, c.code)
        << c.action;
  }
}

TEST_F(OrgNetwork, TheRefusalLineOnTheDiskLogCarriesACleanedDetail) {
  // A detail that quotes the organisation's own text: a quote, a backslash and a newline.
  testing::internal::CaptureStderr();
  orchestrator_->ReportOrgNetworkAclRejected("parse", "bad 'x\"y\\z\nw'");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "orchestrator: org network_acl rejected: code=parse detail=bad 'x\"y\\z\nw'\n");
  orchestrator_->Stop();  // the disk log writes what it holds
  const std::string log = keelstone::test::ReadFile(dir_.Path().string() + "/c/ProgramData/Ostrik/ostrik.log");
  // Stderr keeps the detail as passed, but in the disk log the quote, backslash and newline each
  // become a single quote, keeping the JSON line intact.
  EXPECT_NE(log.find("{\"evt\":\"org_network_acl_rejected\",\"code\":\"parse\",\"detail\":\"bad 'x'y'z'w'\"}\n"),
            std::string::npos)
      << log;
  // The notice also stores exactly one rejection event.
  ASSERT_EQ(Rejections().size(), 1u);
}

// The driver cap bites only when the proposal has more enabled rules than both 16 and the count in
// force; the message asks to remove the difference.
TEST_F(OrgNetwork, TheDriversRuleCapCountsOnlyRulesAPolicyAdds) {
  Orchestrator& o = *orchestrator_;
  const size_t local = CountEnabled(o.EffectiveLocalPolicy());
  // At most 12 local rules, so the smallest in-force case, 12, can be reached by committing
  // organisation rules.
  ASSERT_LE(local, 12u);
  // A merged policy of 20 enabled rules, and two disabled ones that never count.
  MergedNetworkPolicy proposed;
  // p0 to p19 are enabled and p20 and p21 are disabled, so the proposal counts 20.
  for (int i = 0; i < 22; ++i) {
    NetworkRule rule;
    rule.id = "p" + std::to_string(i);
    rule.enabled = i < 20;
    keelstone::applist::Destination d;
    d.kind = keelstone::applist::Destination::Kind::host;
    d.value = rule.id + ".example.com";
    rule.destinations.push_back(d);
    proposed.rules.push_back(rule);
  }
  const std::string driver_no = "20 network rules are enabled, but the installed Ostrik network driver enforces at "
                                "most 16 (update Ostrik to lift this). Disable or delete ";
  const std::string unknown = "20 network rules are enabled, but the Ostrik network driver's version could not be "
                              "read, so at most 16 are allowed. Disable or delete ";
  // For example, with 18 in force the message asks to remove 20 - 18 = 2 rules, and with 12 in
  // force it asks for 20 - 16 = 4. With 20 or 22 in force nothing is added, and a driver answering
  // true lifts the cap.
  struct Case {
    size_t in_force;  // enabled rules of the policy in force now
    std::optional<std::optional<bool>> driver;  // absent: no driver client
    std::string message;
  } cases[] = {
      {18, std::optional<bool>(false), driver_no + "2 network rule(s)."},
      {12, std::optional<bool>(false), driver_no + "4 network rule(s)."},
      {22, std::optional<bool>(false), ""},
      {20, std::optional<bool>(false), ""},
      {18, std::optional<bool>(true), ""},
      {18, std::nullopt, unknown + "2 network rule(s)."},
      {12, std::optional<bool>(std::nullopt), unknown + "4 network rule(s)."},
  };
  for (const auto& c : cases) {
    ASSERT_GE(c.in_force, local);
    // Reaches the in-force count by committing allow rules on top of the local ones, or by
    // dropping the organisation policy when the local rules alone are enough.
    if (c.in_force > local) {
      ASSERT_TRUE(o.ApplyOrgNetworkAcl(OrgText("allow", c.in_force - local)));
    } else {
      o.ApplyOrgNetworkAcl("");
    }
    if (c.driver) {
      const std::optional<bool> answer = *c.driver;
      // The hook answers whether the net driver lifts the rule cap: nullopt means its version
      // could not be read, and nullptr removes the client entirely.
      o.SetNetLiftsRuleCapForTesting([answer] { return answer; });
    } else {
      o.SetNetLiftsRuleCapForTesting(nullptr);
    }
    std::lock_guard<std::mutex> lock(o.policy_mutex());
    EXPECT_EQ(o.NetworkRuleCapMessage(proposed), c.message) << c.in_force;
    // For a merge marked ok, the merged check returns the driver-cap message unchanged.
    EXPECT_EQ(o.CheckMergedNetworkPolicy(proposed), c.message) << c.in_force;
  }

  // Sixteen enabled rules are always within the cap.
  MergedNetworkPolicy sixteen = proposed;
  // p0 to p15 remain, all enabled, so even with the cap kept and nothing in force there is no
  // message.
  sixteen.rules.resize(16);
  o.ApplyOrgNetworkAcl("");
  o.SetNetLiftsRuleCapForTesting([] { return std::optional<bool>(false); });
  std::lock_guard<std::mutex> lock(o.policy_mutex());
  EXPECT_EQ(o.NetworkRuleCapMessage(sixteen), "");
  // The merge's own cap comes first.
  MergedNetworkPolicy over = proposed;
  over.ok = false;
  over.error = "merged network rules has 101 rules; cap 100";
  // An already failed merge reports its own error before the driver cap is consulted.
  EXPECT_EQ(o.CheckMergedNetworkPolicy(over), over.error);
}

}  // namespace

namespace {

using keelstone::windows::AppListBlockReport;

std::string AppListConfig(Orchestrator& o) {
  // "<unset>" is returned if GetConfig leaves the value untouched.
  std::string value = "<unset>";
  o.store()->GetConfig("applist_block_unsupported", value);
  return value;
}

// Counts applist_block_unsupported events and checks each has action "unsupported". When asked, it
// also returns the target_path of the last row, which holds the names told.
size_t AppListEvents(Orchestrator& o, std::string* last_names = nullptr) {
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(o.store()->DbHandleForTesting(),
                               "SELECT target_path, action FROM event WHERE event_type = 'applist_block_unsupported' "
                               "ORDER BY id",
                               -1, &s, nullptr),
            SQLITE_OK);
  size_t n = 0;
  while (sqlite3_step(s) == SQLITE_ROW) {
    ++n;
    if (last_names != nullptr) *last_names = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)), "unsupported");
  }
  sqlite3_finalize(s);
  return n;
}

// Names are told (printed, stored as an event, logged) only on a sequence higher than any seen and
// only when they differ from those last told. The configuration key follows every new sequence,
// even an empty one.
TEST_F(OrgNetwork, AppListBlockNamesAreToldOncePerChangeAndNewSequence) {
  Orchestrator& o = *orchestrator_;
  const std::string line =
      "orchestrator: AppList entries request block:true, which Windows does not enforce (matcher migration step 0, "
      "design N7): ";
  struct Step {
    uint64_t sequence;
    std::string names;
    std::string printed;  // stderr of the step
    std::string stored;   // the configuration key afterwards
    size_t events;        // event rows afterwards
  } steps[] = {
      {1, "Aider,Goose", line + "Aider,Goose\n", "Aider,Goose", 1},
      {2, "Aider,Goose", "", "Aider,Goose", 1},  // the same names: stored again, told once
      {2, "Cline", "", "Aider,Goose", 1},        // no new sequence: nothing at all
      {1, "Cline", "", "Aider,Goose", 1},
      {3, "", "", "", 1},                        // none left: the key is emptied, nothing told
      {4, "Aider,Goose", "", "Aider,Goose", 1},  // unchanged from the names last told
      {5, "Cline", line + "Cline\n", "Cline", 2},
  };
  // Sequences 2 and 4 store names without telling, equal or lower sequences change nothing, and
  // sequence 5 tells because its names differ from the last told.
  for (const auto& step : steps) {
    testing::internal::CaptureStderr();
    o.ReportAppListBlockUnsupported(AppListBlockReport{true, step.names, step.sequence});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), step.printed) << step.sequence << " " << step.names;
    EXPECT_EQ(AppListConfig(o), step.stored) << step.sequence;
    EXPECT_EQ(AppListEvents(o), step.events) << step.sequence;
  }
  std::string names;
  AppListEvents(o, &names);
  EXPECT_EQ(names, "Cline");

  // An event that cannot be stored leaves the names untold, so the next push tells them again.
  ASSERT_EQ(sqlite3_exec(o.store()->DbHandleForTesting(),
                         "CREATE TRIGGER no_events BEFORE INSERT ON event BEGIN SELECT RAISE(ABORT, 'disk full'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The trigger aborts every event insert, so the names are printed but the event fails and they
  // stay untold; sequence 7, after the trigger is dropped, tells them again.
  testing::internal::CaptureStderr();
  o.ReportAppListBlockUnsupported(AppListBlockReport{true, "Roo", 6});
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed.find(line + "Roo\norchestrator: InsertEvent(applist_block_unsupported) failed rc="), 0u) << printed;
  EXPECT_NE(printed.find(" -- will retry emitting for Roo on next push\n"), std::string::npos) << printed;
  ASSERT_EQ(sqlite3_exec(o.store()->DbHandleForTesting(), "DROP TRIGGER no_events", nullptr, nullptr, nullptr),
            SQLITE_OK);
  testing::internal::CaptureStderr();
  o.ReportAppListBlockUnsupported(AppListBlockReport{true, "Roo", 7});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), line + "Roo\n");
  // Three events: two from the steps and one from the retry.
  EXPECT_EQ(AppListEvents(o, &names), 3u);
  EXPECT_EQ(names, "Roo");

  // The disk log has one line per telling, the names cleaned as in the refusal notice.
  o.ReportAppListBlockUnsupported(AppListBlockReport{true, "a\"b", 8});
  // Stop makes the disk log write what it holds before the file is read.
  o.Stop();
  const std::string log = keelstone::test::ReadFile(dir_.Path().string() + "/c/ProgramData/Ostrik/ostrik.log");
  for (const char* expected : {"{\"evt\":\"applist_block_unsupported\",\"names\":\"Aider,Goose\"}\n",
                               "{\"evt\":\"applist_block_unsupported\",\"names\":\"a'b\"}\n"}) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
  }
}

// Without a store nothing records what was told, so the same names are printed again on each new
// sequence.
TEST(AppListBlockNotice, WithoutAStoreEveryNewSequenceTellsAgain) {
  Orchestrator o(L"C:\\ProgramData\\Ostrik", nullptr);
  for (uint64_t sequence : {1, 2}) {
    testing::internal::CaptureStderr();
    o.ReportAppListBlockUnsupported(AppListBlockReport{true, "Aider", sequence});
    EXPECT_NE(testing::internal::GetCapturedStderr().find("design N7): Aider\n"), std::string::npos) << sequence;
  }
}

}  // namespace
