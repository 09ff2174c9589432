// test-label: service
// get-local-policy and set-local-policy on a solo orchestrator in a temporary machine prefix with
// the real store, policy holder and compilers, and scripted drivers behind the real pusher: the
// refusals and their codes, versions, the push after a save, a failed write, and organisation
// commits while names resolve.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "compat/win32/fault_injection.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/sqlite_paths.h"
#include "service/host/local_policy_replies.h"
#include "service/host/orchestrator.h"
#include "service/host/tests/scripted_driver_set.h"
#include "tests/support/temp_dir.h"

namespace keelstone::windows {
namespace {

using test::HookedResolver;
using test::ScriptedDriverSet;

// Builds a version-0 local policy with `count` deny network rules whose ids are prefix plus index.
// For example, count 2 gives ids "n0" and "n1". A comma goes before every rule but the first, so
// count 0 gives an empty network_rules array.
std::string NetworkRules(size_t count, const std::string& prefix = "n") {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text += (i ? "," : "") + std::string(R"({"id":")") + prefix + std::to_string(i) +
            R"(","action":"deny","destinations":[{"ip":"192.0.2.1"}]})";
  }
  return R"({"version":0,"network_rules":[)" + text + "]}";
}

// Builds an organisation network_acl text with default_action allow and `rules` deny rules whose
// ids are prefix plus index. The last test relies only on its rule count to push the merged total
// over the cap.
std::string OrgText(size_t rules, const std::string& prefix) {
  std::string text = R"({"default_action":"allow","rules":[)";
  for (size_t i = 0; i < rules; ++i) {
    text += (i ? "," : "") + std::string(R"({"id":")") + prefix + std::to_string(i) +
            R"(","action":"deny","destinations":[{"ip":"198.51.100.1"}]})";
  }
  return text + "]}";
}

// Wraps a body as a set-local-policy request. `extra` is spliced in after the body, inside the
// outer object, so it must start with a comma, as in ",\"expected_version\":0".
std::string SetRequest(const std::string& body, const std::string& extra = "") {
  return R"({"cmd":"set-local-policy","body":)" + body + extra + "}";
}

// Flags any text that is not a JSON object without stopping the test. Callers that index into the
// result without their own assert will then fail at the field access.
rapidjson::Document Parse(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.c_str());
  EXPECT_TRUE(doc.IsObject()) << text;
  return doc;
}

class LocalPolicyVerbs : public ::testing::Test {
 protected:
  // Each test gets a fresh machine prefix under its own temporary directory, a solo-edition config
  // with announcement checks off, and a started orchestrator with driver wiring off.
  void SetUp() override {
    win32::UseWindowsPathsForSqlite();
    win32::SetMachineRootForTesting(dir_.Path().string());
    // Creates, under the temporary root, the folder that the constructor's path maps to, and then
    // writes the config into it.
    ASSERT_TRUE(win32::MakeDirectories(Folder()));
    ::keelstone::test::WriteFile(Folder() + "/config.json",
        "{\"edition\":\"solo\",\"announcements_check_enabled\":false}");
    orchestrator_ = std::make_unique<Orchestrator>(L"C:\\ProgramData\\Ostrik", nullptr);
    orchestrator_->SetDriverWiringForTesting(false);
    // Start's stderr is captured and thrown away, so later captures hold only what each verb
    // prints.
    testing::internal::CaptureStderr();
    ASSERT_EQ(orchestrator_->Start(), 0);
    testing::internal::GetCapturedStderr();
    // Waits until the first tick has checked its gate before any verb runs.
    test::WaitForFirstTickGateCheck(*orchestrator_);
    // No drivers at first; the resolver never waits on DNS.
    orchestrator_->SetRuleHostResolverForTesting(std::make_unique<HookedResolver>(nullptr));
  }
  void TearDown() override {
    // The orchestrator is destroyed first, while the prefix is still set; then injected failures
    // are cleared and the machine root is emptied, so the next test starts clean.
    orchestrator_.reset();
    win32::ClearInjectedFailures();
    win32::SetMachineRootForTesting("");
  }

  std::string Folder() const { return dir_.Path().string() + "/c/ProgramData/Ostrik"; }
  int CurrentVersion() { return Parse(orchestrator_->GetLocalPolicyJson())["version"].GetInt(); }
  // Runs set-local-policy with stderr captured and returns the reply; when `printed` is given, it
  // also receives the exact stderr text of the verb.
  std::string Set(const std::string& request, std::string* printed = nullptr) {
    testing::internal::CaptureStderr();
    std::string reply = orchestrator_->HandleSetLocalPolicy(request);
    const std::string out = testing::internal::GetCapturedStderr();
    if (printed != nullptr) *printed = out;
    return reply;
  }

  ::keelstone::test::TempDir dir_;
  ScriptedDriverSet drivers_;  // outlives the orchestrator that holds it
  // Declared after drivers_, so it is destroyed before it; TearDown also resets it explicitly.
  std::unique_ptr<Orchestrator> orchestrator_;
};

// Every refused request must leave the policy text and generation exactly as in the snapshot taken
// before the loop, whatever its code.
TEST_F(LocalPolicyVerbs, RefusalsCarryTheirCodesAndChangeNothing) {
  Orchestrator& o = *orchestrator_;
  // No file was loaded: version 0 and no rules, although the starter groups are enforced.
  EXPECT_EQ(o.GetLocalPolicyJson().find("{\"ok\":true,\"version\":0,\"policy\":{"), 0u) << o.GetLocalPolicyJson();
  const std::string before = o.GetLocalPolicyJson();
  const uint64_t generation = o.policy_generation();
  // The byte order mark case parses and is then refused for its string body; 101 rules is one over
  // the cap behind E_RULE_LIST_OVER_CAP.
  struct Case {
    std::string request;
    const char* code;
    const char* detail;  // the whole detail, or its start when it ends in ": "
  } cases[] = {
      {"not json", "E_BAD_REQUEST", "request JSON parse error"},
      {"[]", "E_BAD_REQUEST", "request JSON parse error"},
      {std::string(100000, '['), "E_BAD_REQUEST", "request JSON parse error"},
      {"{}", "E_BAD_REQUEST", "missing or non-object 'body' field"},
      {SetRequest("[]"), "E_BAD_REQUEST", "missing or non-object 'body' field"},
      {"\xEF\xBB\xBF" + SetRequest("\"text\""), "E_BAD_REQUEST", "missing or non-object 'body' field"},
      {SetRequest(R"({"version":0,"process_rules":"x"})"), "E_RULE_INVALID", "policy deserialize failed: "},
      {SetRequest(R"({"version":0,"network_rules":[{"id":"w","action":"deny","destinations":[{"host":"*.example.com"}]}]})"),
       "E_RULE_INVALID", "policy validate failed: "},
      {SetRequest(NetworkRules(101)), "E_RULE_LIST_OVER_CAP", "local network rules: "},
  };
  for (const Case& c : cases) {
    const std::string reply = Set(c.request);
    rapidjson::Document doc = Parse(reply);
    ASSERT_TRUE(doc.IsObject());
    EXPECT_FALSE(doc["ok"].GetBool()) << reply;
    EXPECT_STREQ(doc["code"].GetString(), c.code) << c.request.substr(0, 60);
    const std::string detail = doc["detail"].GetString();
    const std::string expected = c.detail;
    // A detail ending in ": " is matched as a prefix and must carry more text. For example,
    // "policy validate failed: " needs the validator's message after it, while the other details
    // must match whole.
    if (expected.size() >= 2 && expected.compare(expected.size() - 2, 2, ": ") == 0) {
      EXPECT_EQ(detail.find(expected), 0u) << detail;
      EXPECT_GT(detail.size(), expected.size()) << detail;
    } else {
      EXPECT_EQ(detail, expected);
    }
  }
  EXPECT_EQ(o.GetLocalPolicyJson(), before);
  EXPECT_EQ(o.policy_generation(), generation);
  // The coded-error builder escapes quotes inside the detail string.
  EXPECT_EQ(MakeCodedErrorJson("E_X", "a \"b\""), "{\"ok\":false,\"code\":\"E_X\",\"detail\":\"a \\\"b\\\"\"}");
}

TEST_F(LocalPolicyVerbs, ExpectedVersionIsCheckedOnlyWhenItIsA32BitInteger) {
  Orchestrator& o = *orchestrator_;
  const std::string body = NetworkRules(1);
  // From version 0, a matching expected_version saves and moves version and generation to 1. With
  // no drivers installed nothing is pushed.
  EXPECT_EQ(Set(SetRequest(body, ",\"expected_version\":0")), "{\"ok\":true,\"new_version\":1,\"pushed\":false}");
  EXPECT_EQ(CurrentVersion(), 1);
  EXPECT_EQ(o.policy_generation(), 1u);
  // A mismatch reports the current version and leaves version 1 in place, which the loop's count
  // starting at 1 relies on.
  EXPECT_EQ(Set(SetRequest(body, ",\"expected_version\":5")),
            "{\"ok\":false,\"code\":\"E_VERSION_CONFLICT\",\"detail\":\"expected_version 5 does not match current "
            "version 1\",\"current_version\":1}");
  int version = 1;
  // A string, a fraction, 2^32 (one past the unsigned 32-bit range) and null are each ignored, so
  // every one of these saves, giving versions 2 to 5.
  for (const char* ignored : {",\"expected_version\":\"1\"", ",\"expected_version\":1.5",
                              ",\"expected_version\":4294967296", ",\"expected_version\":null"}) {
    ++version;
    EXPECT_EQ(Set(SetRequest(body, ignored)),
              "{\"ok\":true,\"new_version\":" + std::to_string(version) + ",\"pushed\":false}")
        << ignored;
  }
  EXPECT_EQ(CurrentVersion(), version);
  // The saved document is the one in force now.
  EXPECT_EQ(o.EffectiveLocalPolicy().network_rules.size(), 1u);
}

// Installed scripted drivers take each save at once. A driver refusing its policy makes all_ok
// false but keeps the save, and a failed file write neither saves nor pushes.
TEST_F(LocalPolicyVerbs, ASavedPolicyIsPushedAtOnceAndStaysSavedWhenThePushFails) {
  Orchestrator& o = *orchestrator_;
  drivers_.Install(o);
  EXPECT_EQ(Set(SetRequest(NetworkRules(2))),
            "{\"ok\":true,\"new_version\":1,\"pushed\":true,\"push\":{\"exec\":{\"status\":0},\"fs\":{\"status\":0},"
            "\"net\":{\"status\":0},\"all_ok\":true}}");
  // The scripted set records the switch calls in order: net, exec, then fs.
  EXPECT_EQ(drivers_.Switches(), (std::vector<std::string>{"start net", "start exec", "start fs"}));
  EXPECT_EQ(drivers_.Blobs(DriverId::net).size(), 1u);

  // The fs driver now answers its policy with ERROR_ACCESS_DENIED, which shows as its numeric
  // value 5 in the push report.
  drivers_.Of(DriverId::fs).set_policy_status = ERROR_ACCESS_DENIED;
  const std::string reply = Set(SetRequest(NetworkRules(3)));
  EXPECT_NE(reply.find("\"new_version\":2,\"pushed\":true,"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"fs\":{\"status\":5},"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"all_ok\":false}}"), std::string::npos) << reply;
  EXPECT_EQ(CurrentVersion(), 2);
  // A partial push leaves the orchestrator unreconciled even though version 2 is saved.
  EXPECT_FALSE(o.reconciled());

  // A write that fails: nothing saved, nothing pushed, the generation stays.
  const size_t calls = drivers_.CallCount();
  const uint64_t generation = o.policy_generation();
  // Only ReplaceFileW on this thread fails, so the atomic write of local_policy.json fails. It is
  // cleared at once so later steps are unaffected.
  win32::InjectFailureOnThisThread("ReplaceFileW", ERROR_ACCESS_DENIED);
  const std::string failed = Set(SetRequest(NetworkRules(4)));
  win32::ClearInjectedFailures();
  EXPECT_EQ(failed.find("{\"ok\":false,\"code\":\"E_APPLY_FAILED\",\"detail\":\"Holder.Apply failed: AtomicWrite "
                        "failed for '"),
            0u)
      << failed;
  EXPECT_NE(failed.find("local_policy.json'\"}"), std::string::npos) << failed;
  EXPECT_EQ(CurrentVersion(), 2);
  EXPECT_EQ(o.policy_generation(), generation);
  // An unchanged call count shows no driver was touched for the refused save.
  EXPECT_EQ(drivers_.CallCount(), calls);
}

// The resolver hook runs while a save resolves hostnames. One organisation commit there makes the
// save redo once; a commit on every call ends it with E_BUSY.
TEST_F(LocalPolicyVerbs, OrganisationCommitsWhileNamesResolveRedoOnceOrEndBusy) {
  Orchestrator& o = *orchestrator_;
  int commits = 0;
  // Commits only on the first resolution call, so the redo, attempt 0, sees no further change and
  // the save completes at version 1.
  o.SetRuleHostResolverForTesting(std::make_unique<HookedResolver>([&](int call) {
    if (call == 0) {
      EXPECT_TRUE(o.ApplyOrgNetworkAcl(OrgText(3, "a")));
      ++commits;
    }
  }));
  std::string printed;
  EXPECT_EQ(Set(SetRequest(NetworkRules(1)), &printed), "{\"ok\":true,\"new_version\":1,\"pushed\":false}");
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(printed,
            "orchestrator: set-local-policy redoing \u2014 org network policy committed during hostname resolution "
            "(attempt 0)\n");

  // Commits a different text on each call (ids b0…, b1…), so both attempts see a change and the
  // verb gives up after attempt 1.
  o.SetRuleHostResolverForTesting(std::make_unique<HookedResolver>(
      [&](int call) { EXPECT_TRUE(o.ApplyOrgNetworkAcl(OrgText(3, "b" + std::to_string(call)))); }));
  EXPECT_EQ(Set(SetRequest(NetworkRules(2)), &printed),
            "{\"ok\":false,\"code\":\"E_BUSY\",\"detail\":\"org network policy kept changing during hostname "
            "resolution; retry\"}");
  EXPECT_NE(printed.find("(attempt 1)\n"), std::string::npos) << printed;
  // The busy refusal saved nothing, so version 1 from the first save remains.
  EXPECT_EQ(CurrentVersion(), 1);

  // With the organisation's three rules in force, 98 local ones go over the merged cap.
  o.SetRuleHostResolverForTesting(std::make_unique<HookedResolver>(nullptr));
  // 98 local rules plus the three organisation rules still in force make 101, one over the merged
  // cap of 100.
  const std::string reply = Set(SetRequest(NetworkRules(98)));
  EXPECT_EQ(reply.find("{\"ok\":false,\"code\":\"E_RULE_LIST_OVER_CAP\",\"detail\":\"merged with org network "
                       "policy: "),
            0u)
      << reply;
}

}  // namespace
}  // namespace keelstone::windows
