// test-label: service
// The enforcement gate's push road on a solo orchestrator in a temporary machine prefix, with the
// real store, disk log, compilers, pusher and driver client in front of three scripted drivers:
// the switch order per gate, what a failed push or switch leaves, the over-cap refusal, inputs
// that move while names resolve, reload-vendor-defaults and the sync loop's two hooks.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "compat/win32/machine_prefix.h"
#include "compat/win32/sqlite_paths.h"
#include "core/local_policy_json.h"
#include "service/host/orchestrator.h"
#include "service/host/tests/scripted_driver_set.h"
#include "service/host/tests/solo_orchestrator_test.h"
#include "service/pipeline/local_policy_holder.h"
#include "tests/support/temp_dir.h"

namespace keelstone::windows {
namespace {

using test::HookedResolver;
using test::ScriptedDriverSet;

const std::vector<std::string> kOn = {"start net", "start exec", "start fs"};
const std::vector<std::string> kOff = {"stop fs", "stop exec", "stop net"};

std::vector<std::string> Twice(const std::vector<std::string>& a) {
  std::vector<std::string> out = a;
  out.insert(out.end(), a.begin(), a.end());
  return out;
}

// The rule count of a compiled blob's header.
uint32_t RuleCount(DriverId driver, const std::vector<uint8_t>& blob) {
  const size_t offset = driver == DriverId::fs ? 12 : 16;
  uint32_t count = 0;
  if (blob.size() >= offset + 4) std::memcpy(&count, blob.data() + offset, 4);
  return count;
}

std::string OrgText(size_t rules, const std::string& prefix = "org") {
  std::string text = R"({"default_action":"deny","rules":[)";
  for (size_t i = 0; i < rules; ++i) {
    text += (i ? "," : "") + std::string(R"({"id":")") + prefix + std::to_string(i) +
            R"(","action":"allow","destinations":[{"ip":"192.0.2.)" + std::to_string(i + 1) + R"("}]})";
  }
  return text + "]}";
}

// The push road's tests: a solo orchestrator with the scripted drivers.
class PushRoad : public test::SoloOrchestratorTest {};

TEST_F(PushRoad, GateOnStartsNetExecFsAndGateOffPushesEmptyPoliciesAndStopsFsExecNet) {
  Orchestrator& o = Start();
  EXPECT_EQ(o.pushed_gate(), -1);
  PolicyPushResult result;
  std::string printed = Printed([&] { EXPECT_TRUE(o.ReconcileDriversToGate(&result)); });
  EXPECT_NE(printed.find("orchestrator: ReconcileDriversToGate gate=ON push_all_ok=1 reconciled=1 (exec=0 fs=0 net=0)\n"),
            std::string::npos)
      << printed;
  EXPECT_TRUE(result.AllOk());
  EXPECT_EQ(drivers_.Switches(), kOn);
  EXPECT_TRUE(o.reconciled());
  EXPECT_EQ(o.pushed_gate(), 1);
  for (DriverId d : {DriverId::exec, DriverId::fs, DriverId::net}) {
    EXPECT_EQ(o.accepted_push_count(d), 1u);
    EXPECT_EQ(o.driver_switch_status(d), 0u);
    ASSERT_EQ(drivers_.Blobs(d).size(), 1u);
    // The pushed generation is in force, not left open.
    ASSERT_NE(o.push_history(d), nullptr);
    ASSERT_EQ(o.push_history(d)->generations().size(), 1u);
    EXPECT_NE(o.push_history(d)->generations()[0].effective, PushedGenerationList::kOpen);
  }
  // The starter groups carry file and network rules; the catalogue is the built-in one.
  EXPECT_GT(RuleCount(DriverId::fs, drivers_.Blobs(DriverId::fs)[0]), 0u);
  EXPECT_GT(RuleCount(DriverId::net, drivers_.Blobs(DriverId::net)[0]), 0u);
  ASSERT_NE(o.net_attribution(), nullptr);
  EXPECT_FALSE(o.net_attribution()->org_default);
  EXPECT_FALSE(o.agent_catalogue()->entries.empty());
  EXPECT_TRUE(o.agent_catalogue()->table.valid);

  // A break-glass window turns the gate off: empty policies, then the drivers stop.
  printed = Printed([&] { EXPECT_NE(o.HandleBreakGlass("{}").find("\"reconciled\":true"), std::string::npos); });
  EXPECT_NE(printed.find("gate=OFF push_all_ok=1 reconciled=1"), std::string::npos) << printed;
  const std::vector<std::string> expected = {"start net", "start exec", "start fs", "stop fs", "stop exec", "stop net"};
  EXPECT_EQ(drivers_.Switches(), expected);
  for (DriverId d : {DriverId::exec, DriverId::fs, DriverId::net}) {
    ASSERT_EQ(drivers_.Blobs(d).size(), 2u);
    // What is left are the compilers' own fixed rows (the starter groups have no process rules).
    const uint32_t on = RuleCount(d, drivers_.Blobs(d)[0]);
    const uint32_t off = RuleCount(d, drivers_.Blobs(d)[1]);
    if (d == DriverId::exec) {
      EXPECT_EQ(off, on);
    } else {
      EXPECT_LT(off, on) << static_cast<int>(d);
    }
    EXPECT_EQ(o.push_history(d)->generations().size(), 2u);
  }
  EXPECT_EQ(o.pushed_gate(), 0);
  EXPECT_TRUE(o.agent_catalogue()->entries.empty());
  const size_t calls = drivers_.CallCount();
  Printed([&] { o.HandleDisableBreakGlass(); });
  EXPECT_EQ(drivers_.Switches(calls), kOn);
  EXPECT_EQ(o.pushed_gate(), 1);
}

TEST_F(PushRoad, FailuresLeaveTheDriversOutOfLineUntilASyncTickRepairsThem) {
  Orchestrator& o = Start();
  drivers_.Of(DriverId::exec).set_policy_status = ERROR_GEN_FAILURE;
  drivers_.Of(DriverId::net).switch_status = ERROR_NOT_READY;
  std::string printed = Printed([&] { EXPECT_TRUE(o.ReconcileDriversToGate()); });
  EXPECT_NE(printed.find("gate=ON push_all_ok=0 reconciled=0 (exec=31 fs=0 net=0)"), std::string::npos) << printed;
  EXPECT_EQ(drivers_.Switches(), kOn);  // every call made, one failing
  EXPECT_FALSE(o.reconciled());
  EXPECT_EQ(o.driver_switch_status(DriverId::net), static_cast<uint32_t>(ERROR_NOT_READY));
  EXPECT_EQ(o.accepted_push_count(DriverId::exec), 0u);
  EXPECT_EQ(o.accepted_push_count(DriverId::fs), 1u);
  // The refused push leaves no open generation behind.
  EXPECT_TRUE(o.push_history(DriverId::exec)->generations().empty());

  printed = Printed([&] { o.OnSyncTick(); });
  EXPECT_EQ(printed.find("orchestrator: sync tick found the driver gate dirty or diverged \u2014 re-running "
                         "ReconcileDriversToGate\n"),
            0u)
      << printed;
  EXPECT_FALSE(o.reconciled());
  drivers_.Of(DriverId::exec).set_policy_status = 0;
  drivers_.Of(DriverId::net).switch_status = 0;
  Printed([&] { o.OnSyncTick(); });
  EXPECT_TRUE(o.reconciled());
  EXPECT_EQ(o.accepted_push_count(DriverId::exec), 1u);
  // In line: the next tick leaves the drivers alone.
  const size_t calls = drivers_.CallCount();
  EXPECT_EQ(Printed([&] { o.OnSyncTick(); }), "");
  EXPECT_EQ(drivers_.CallCount(), calls);

  // Without the driver components nothing is pushed and the tick keeps trying quietly.
  ScriptedDriverSet::Uninstall(o);
  EXPECT_FALSE(o.ReconcileDriversToGate());
  EXPECT_FALSE(o.reconciled());
  EXPECT_EQ(drivers_.CallCount(), calls);
}

TEST_F(PushRoad, AnOverCapMergedPolicyReachesNoDriver) {
  // 101 local network rules load (the load-time check has no cap) but can never be pushed.
  applist::LocalPolicy policy;
  for (int i = 0; i < 101; ++i) {
    applist::NetworkRule rule;
    rule.id = "n" + std::to_string(i);
    rule.destinations.push_back({applist::Destination::Kind::ip, "192.0.2.1", 0, 0, applist::Destination::Proto::any});
    policy.network_rules.emplace_back(rule);
  }
  ::keelstone::test::WriteFile(Folder() + "/local_policy.json",
                               applist::SerializeLocalPolicy(policy, applist::PolicyBuild::Service));
  Orchestrator& o = Start();
  ASSERT_EQ(o.local_policy_holder()->LastLoadError(), "");
  const std::string printed = Printed([&] { EXPECT_FALSE(o.ReconcileDriversToGate()); });
  EXPECT_NE(printed.find("orchestrator: refusing to push an over-cap merged network policy ("), std::string::npos)
      << printed;
  EXPECT_NE(printed.find(") \u2014 drivers keep their previous policy\n"), std::string::npos) << printed;
  for (DriverId d : {DriverId::exec, DriverId::fs, DriverId::net}) EXPECT_TRUE(drivers_.Blobs(d).empty());
  EXPECT_TRUE(drivers_.Switches().empty());
  EXPECT_FALSE(o.reconciled());
  EXPECT_EQ(o.pushed_gate(), -1);
  // The catalogue was published before the refusal.
  EXPECT_FALSE(o.agent_catalogue()->entries.empty());
  EXPECT_EQ(o.HandleReloadVendorDefaults(), "{\"ok\":false,\"error\":\"reconcile_failed\"}");
}

TEST_F(PushRoad, InputsThatMoveWhileNamesResolveAreRedoneOrAbandoned) {
  Orchestrator& o = Start();
  // An organisation commit during every resolution: three tries, then nothing stale is pushed.
  int commits = 0;
  o.SetRuleHostResolverForTesting(std::make_unique<HookedResolver>([&](int call) {
    EXPECT_TRUE(o.ApplyOrgNetworkAcl(OrgText(2, "c" + std::to_string(call))));
    ++commits;
  }));
  std::string printed = Printed([&] { EXPECT_FALSE(o.ReconcileDriversToGate()); });
  EXPECT_EQ(commits, 3);
  EXPECT_EQ(printed,
            "orchestrator: ReconcileDriversToGate inputs moved mid-resolve (gate ON->ON, generation 0->1, attempt 0) "
            "\u2014 redoing\n"
            "orchestrator: ReconcileDriversToGate inputs moved mid-resolve (gate ON->ON, generation 1->2, attempt 1) "
            "\u2014 redoing\n"
            "orchestrator: ReconcileDriversToGate abandoning \u2014 network policy generation kept moving (2->3) "
            "through 3 attempts; not pushing a stale host map\n");
  EXPECT_EQ(drivers_.CallCount(), 0u);
  EXPECT_EQ(o.HandleReloadVendorDefaults(), "{\"ok\":false,\"error\":\"reconcile_failed\"}");

  // One commit: the second try pushes the new organisation rules, attributed to it.
  o.SetRuleHostResolverForTesting(std::make_unique<HookedResolver>([&](int call) {
    if (call == 0) o.ApplyOrgNetworkAcl(OrgText(3, "once"));
  }));
  printed = Printed([&] { EXPECT_TRUE(o.ReconcileDriversToGate()); });
  EXPECT_NE(printed.find("attempt 0) \u2014 redoing\n"), std::string::npos) << printed;
  EXPECT_EQ(drivers_.Switches(), kOn);
  ASSERT_NE(o.net_attribution(), nullptr);
  EXPECT_TRUE(o.net_attribution()->org_default);

  // A break-glass window opened while names resolve: its own reconcile stops the drivers, and
  // the resolving one sees the gate change and pushes the gate-off state too.
  o.SetRuleHostResolverForTesting(std::make_unique<HookedResolver>([&](int call) {
    if (call == 0) EXPECT_NE(o.HandleBreakGlass("{}").find("\"ok\":true"), std::string::npos);
  }));
  const size_t from = drivers_.CallCount();
  printed = Printed([&] { EXPECT_TRUE(o.ReconcileDriversToGate()); });
  EXPECT_NE(printed.find("inputs moved mid-resolve (gate ON->OFF, "), std::string::npos) << printed;
  EXPECT_EQ(drivers_.Switches(from), Twice(kOff));
  EXPECT_EQ(o.pushed_gate(), 0);
  EXPECT_TRUE(o.reconciled());
}

TEST_F(PushRoad, ReloadVendorDefaultsAnswersThePushReport) {
  Orchestrator& o = Start();
  ScriptedDriverSet::Uninstall(o);
  EXPECT_EQ(o.HandleReloadVendorDefaults(), "{\"ok\":false,\"error\":\"not_ready\"}");
  drivers_.Install(o);
  drivers_.Of(DriverId::fs).set_policy_status = ERROR_ACCESS_DENIED;
  std::string reply;
  Printed([&] { reply = o.HandleReloadVendorDefaults(); });
  rapidjson::Document doc;
  doc.Parse(reply.c_str());
  ASSERT_TRUE(doc.IsObject()) << reply;
  EXPECT_EQ(reply.find("{\"exec\":{\"last_push_status\":0,"), 0u) << reply;
  EXPECT_EQ(doc["fs"]["last_push_status"].GetUint(), static_cast<unsigned>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(doc["netfilter"]["last_push_status"].GetUint(), 0u);
  EXPECT_GT(doc["netfilter"]["blob_bytes"].GetInt64(), 0);
  EXPECT_FALSE(doc["all_ok"].GetBool());
  EXPECT_EQ(drivers_.Switches(), kOn);
}

TEST_F(PushRoad, TheSyncedPolicyHookReadsSettingsAndRepushesChangedOrganisationRules) {
  Orchestrator& o = Start();
  std::string copy;
  // Settings: false only for the boolean false; a reply without settings keeps the last ones.
  o.OnSyncedPolicy("", "", "{\"ai_tool_scan\":false,\"report_console_user\":false}", "", 1, &copy);
  EXPECT_FALSE(o.ai_tool_scan_enabled());
  EXPECT_FALSE(o.report_console_user());
  o.OnSyncedPolicy("", "", "", "", 2, &copy);
  EXPECT_FALSE(o.ai_tool_scan_enabled());
  EXPECT_FALSE(o.report_console_user());
  o.OnSyncedPolicy("", "", "{\"ai_tool_scan\":0}", "", 3, &copy);
  EXPECT_TRUE(o.ai_tool_scan_enabled());
  EXPECT_TRUE(o.report_console_user());
  EXPECT_EQ(drivers_.CallCount(), 0u);  // nothing changed in force: no push

  // A new organisation network policy is committed, kept in the working copy and pushed.
  const std::string org = OrgText(2);
  Printed([&] { o.OnSyncedPolicy("", "", "{}", org, 4, &copy); });
  EXPECT_EQ(copy, org);
  EXPECT_EQ(drivers_.Switches(), kOn);
  // A text that does not parse is refused: the copy keeps the one in force, nothing is pushed.
  const size_t calls = drivers_.CallCount();
  copy = "{not json";
  Printed([&] { o.OnSyncedPolicy("", "", "{}", "{not json", 5, &copy); });
  EXPECT_EQ(copy, org);
  EXPECT_EQ(drivers_.CallCount(), calls);
}

TEST_F(PushRoad, TheOrganisationsRetentionReachesTheProducerInTheFleetEditionOnly) {
  std::vector<EventStoreRetentionOverride> handed;
  for (const char* config : {"{\"edition\":\"solo\",\"announcements_check_enabled\":false}", "{}"}) {
    ::keelstone::test::WriteFile(Folder() + "/config.json", config);
    Orchestrator& o = Start();
    o.SetRetentionOverrideSink([&](EventStoreRetentionOverride r) { handed.push_back(r); });
    std::string copy;
    o.OnSyncedPolicy("", "", "{\"event_retention_days\":30,\"event_store_max_rows\":20000}", "", 1, &copy);
    o.OnSyncedPolicy("", "", "not json", "", 2, &copy);
    orchestrator_.reset();
  }
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].event_retention_days, 30);
  EXPECT_EQ(handed[0].event_store_max_rows, 20000);
}

TEST(OrgDropMessage, NamesWhatTheNetworkDriverGot) {
  DriverPushReport pushed;
  pushed.compiled = true;
  pushed.push_attempted = true;
  DriverPushReport refused = pushed;
  refused.last_push_status = 1167;
  DriverPushReport failed;
  failed.compile_error = "too many rules";
  EXPECT_EQ(FormatOrgDropMessage(pushed, "bad org"), "org rules dropped, local-only blob pushed: bad org");
  EXPECT_EQ(FormatOrgDropMessage(refused, "bad org"),
            "org rules dropped, local-only fallback compiled but its push FAILED (status=1167), driver kept its "
            "previous blob: bad org");
  EXPECT_EQ(FormatOrgDropMessage(failed, "bad org"),
            "org rules dropped and the local-only fallback also failed to compile (too many rules), driver kept its "
            "previous blob: bad org");
}

TEST_F(PushRoad, ZeroFolderTwinLinesCleanTheirErrorText) {
  Orchestrator& o = Start();
  DriverPushReport report;
  o.LogZeroFolderTwins("exec", report);  // nothing to say
  report.zero_folder_twins_omitted = true;
  o.LogZeroFolderTwins("fs", report);
  report.zero_folder_twins_error = "a \"quoted\\path\"\nnext";
  o.LogZeroFolderTwins("exec", report);
  o.Stop();  // the disk log writes what it holds
  const std::string log = ::keelstone::test::ReadFile(Folder() + "/ostrik.log");
  EXPECT_EQ(log.find("zero_folder_twins_omitted\",\"driver\":\"exec\""), std::string::npos) << log;
  EXPECT_NE(log.find("{\"evt\":\"zero_folder_twins_omitted\",\"driver\":\"fs\"}"), std::string::npos) << log;
  EXPECT_NE(log.find("{\"evt\":\"zero_folder_twins_error\",\"driver\":\"exec\",\"error\":\"a 'quoted'path''next\"}"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace keelstone::windows
