// test-label: service
// The event history and network-state verbs over a real store: get-events pages and filters (from
// "body" or the top level), scopes, bad requests of every shape and a closed store; the two solo
// write verbs with their refusals; get-network-state's addresses from the last push.
#include <gtest/gtest.h>
#include <windows.h>

#include <rapidjson/document.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compat/win32/machine_prefix.h"
#include "compat/win32/sqlite_paths.h"
#include "core/sentrion_config.h"
#include "service/host/orchestrator.h"
#include "service/host/tests/scripted_driver_set.h"
#include "service/pipe/tests/pipe_test_client.h"
#include "service/recording/enforce_producer_wire.h"
#include "tests/support/temp_dir.h"

namespace keelstone::windows {
namespace {

class EventVerbs : public ::testing::Test {
 protected:
  void SetUp() override {
    win32::UseWindowsPathsForSqlite();
    win32::SetMachineRootForTesting(dir_.Path().string());
    ASSERT_TRUE(win32::MakeDirectories(dir_.Path().string() + "/c/ProgramData/Ostrik"));
  }
  void TearDown() override {
    orchestrator_.reset();
    win32::SetMachineRootForTesting("");
  }
  void StartEdition(const char* edition) {
    ::keelstone::test::WriteFile(dir_.Path().string() + "/c/ProgramData/Ostrik/config.json",
                                 std::string("{\"edition\":\"") + edition + "\"}");
    orchestrator_ = std::make_unique<Orchestrator>(L"C:\\ProgramData\\Ostrik", nullptr);
    // The first push resolves the starter rules' host names: no test waits on DNS.
    orchestrator_->SetRuleHostResolverForTesting(std::make_unique<test::HookedResolver>(nullptr));
    testing::internal::CaptureStderr();
    ASSERT_EQ(orchestrator_->Start(), 0);
    testing::internal::GetCapturedStderr();
  }
  // Seven "denied" file rows (two owned by S-1-5-21-1, three by S-1-5-21-2, two without an owner)
  // and three "logged" exec rows of S-1-5-21-1; ids 1..10 in this order.
  void Seed() {
    std::vector<EventRecord> rows;
    const char* owners[] = {"S-1-5-21-1", "S-1-5-21-1", "S-1-5-21-2", "S-1-5-21-2", "S-1-5-21-2", "", ""};
    for (int i = 0; i < 7; ++i) {
      EventRecord r;
      r.event_type = "file_denied";
      r.action = "denied";
      r.timestamp = "2026-12-0" + std::to_string(i + 1) + "T10:00:00Z";
      r.target_path = "C:\\Users\\dev\\.aws\\credentials" + std::to_string(i);
      r.source = "local_file";
      r.owner_sid = owners[i];
      rows.push_back(r);
    }
    for (int i = 0; i < 3; ++i) {
      EventRecord r;
      r.event_type = "exec";
      r.action = "logged";
      r.timestamp = "2026-12-1" + std::to_string(i) + "T10:00:00Z";
      r.target_path = "C:\\Windows\\System32\\cmd.exe";
      r.source = "local_process";
      r.owner_sid = "S-1-5-21-1";
      rows.push_back(r);
    }
    int inserted = 0;
    ASSERT_EQ(orchestrator_->store()->InsertEventBatch(rows, &inserted), 0);
    ASSERT_EQ(inserted, 10);
  }
  struct Page {
    std::vector<int64_t> ids;
    int64_t total = -1;
    bool has_more = false;
    std::string error;
  };
  static Page Read(const std::string& reply) {
    Page page;
    rapidjson::Document d;
    d.Parse(reply.c_str());
    if (!d.IsObject()) return page;
    for (const auto& e : d["events"].GetArray()) page.ids.push_back(e["id"].GetInt64());
    page.total = d["total"].GetInt64();
    page.has_more = d["has_more"].GetBool();
    if (d.HasMember("error")) page.error = d["error"].GetString();
    return page;
  }

  ::keelstone::test::TempDir dir_;
  std::unique_ptr<Orchestrator> orchestrator_;
};

TEST_F(EventVerbs, GetEventsPagesAndFilters) {
  StartEdition("solo");
  Seed();
  const EventViewScope all;
  struct Case {
    const char* request;
    std::vector<int64_t> ids;
    int64_t total;
    bool has_more;
  } cases[] = {
      {"{}", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 10, false},
      {R"({"limit":5})", {10, 9, 8, 7, 6}, 10, true},
      {R"({"body":{"limit":5}})", {10, 9, 8, 7, 6}, 10, true},
      {R"({"body":"x","limit":5})", {10, 9, 8, 7, 6}, 10, true},
      {R"({"body":{"limit":2},"limit":5})", {10, 9}, 10, true},
      {R"({"limit":0})", {10}, 10, true},
      {R"({"limit":10000})", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 10, false},
      {R"({"limit":"3"})", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 10, false},
      {R"({"limit":2.5})", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 10, false},
      {R"({"limit":4294967299})", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 10, false},
      {R"({"action":"denied","limit":5})", {7, 6, 5, 4, 3}, 7, true},
      {R"({"action":"denied","limit":5,"offset":5})", {2, 1}, 7, false},
      {R"({"action":"denied","offset":-5,"limit":1})", {7}, 7, true},
      {R"({"event_type":"exec"})", {10, 9, 8}, 3, false},
      {R"({"event_type":7})", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 10, false},
      // The count takes the filters but not the id bound.
      {R"({"before_id":4})", {3, 2, 1}, 10, true},
      {R"({"before_id":0})", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 10, false},
      {R"({"before_id":-3})", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 10, false},
      {R"({"before_id":18446744073709551615})", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 10, false},
      {R"({"since_timestamp":"2026-12-10"})", {10, 9, 8}, 3, false},
      {R"({"search":"credentials3"})", {4}, 1, false},
      {R"({"significant":true,"limit":1})", {7}, 7, true},
      {R"({"significant":"true","limit":1})", {10}, 10, true},
      {R"({"significant":1,"limit":1})", {10}, 10, true},
      {R"({"body":{"significant":true}})", {7, 6, 5, 4, 3, 2, 1}, 7, false},
  };
  for (const auto& c : cases) {
    const Page page = Read(orchestrator_->GetEventsJson(c.request, all));
    EXPECT_EQ(page.ids, c.ids) << c.request;
    EXPECT_EQ(page.total, c.total) << c.request;
    EXPECT_EQ(page.has_more, c.has_more) << c.request;
  }
}

TEST_F(EventVerbs, ScopesShowOnlyTheCallersRows) {
  StartEdition("fleet");
  Seed();
  const Page mine = Read(orchestrator_->GetEventsJson("{}", EventViewScope{1, "S-1-5-21-1"}));
  EXPECT_EQ(mine.ids, (std::vector<int64_t>{10, 9, 8, 2, 1}));
  EXPECT_EQ(mine.total, 5);
  // A caller that is to see only its own rows but has no SID sees nothing, never the rows of
  // every owner.
  EXPECT_EQ(orchestrator_->GetEventsJson("{}", EventViewScope{1, ""}),
            "{\"error\":\"scope_unavailable\",\"events\":[],\"total\":0,\"has_more\":false}");
  EXPECT_EQ(orchestrator_->GetEventsJson("{}", EventViewScope{2, ""}),
            "{\"error\":\"scope_unavailable\",\"events\":[],\"total\":0,\"has_more\":false}");
}

TEST_F(EventVerbs, GoldenRowHasTheTwentyFourMembersAndNoOwner) {
  StartEdition("solo");
  EventRecord r;
  r.event_type = "network";
  r.timestamp = "2026-12-17T10:00:00Z";
  r.pid = 41;
  r.ppid = 40;
  r.uid = 7;
  r.parent_path = "C:\\a\\agent.exe";
  r.target_path = "10.0.0.1:443";
  r.target_sha256 = "ab";
  r.access_mode = "connect";
  r.rule_id = 3;
  r.action = "denied";
  r.working_mode = 1;
  r.source = "local_network";
  r.secondary_path = "s";
  r.remote_host = "example.com";
  r.argv_chain = "agent.exe --x";
  r.matched_rule_id = "n1";
  r.sysext_event_uuid = "u-1";
  r.attribution_source = "dns";
  r.flow_identifier = "f";
  r.ancestor_chain = "explorer.exe";
  r.repeat_count = 4;
  r.last_seen = "2026-12-17T10:01:00Z";
  r.owner_sid = "S-1-5-21-9";
  ASSERT_EQ(orchestrator_->store()->InsertEventBatch({r}), 0);
  EXPECT_EQ(orchestrator_->GetEventsJson("{}", EventViewScope{}),
            "{\"events\":[{\"id\":1,\"event_type\":\"network\",\"timestamp\":\"2026-12-17T10:00:00Z\",\"pid\":41,"
            "\"ppid\":40,\"uid\":7,\"parent_path\":\"C:\\\\a\\\\agent.exe\",\"target_path\":\"10.0.0.1:443\","
            "\"target_sha256\":\"ab\",\"access_mode\":\"connect\",\"rule_id\":3,\"action\":\"denied\","
            "\"working_mode\":1,\"source\":\"local_network\",\"secondary_path\":\"s\",\"remote_host\":"
            "\"example.com\",\"argv_chain\":\"agent.exe --x\",\"matched_rule_id\":\"n1\",\"sysext_event_uuid\":"
            "\"u-1\",\"attribution_source\":\"dns\",\"flow_identifier\":\"f\",\"ancestor_chain\":\"explorer.exe\","
            "\"repeat_count\":4,\"last_seen\":\"2026-12-17T10:01:00Z\"}],\"total\":1,\"has_more\":false}");
}

TEST_F(EventVerbs, BadRequestsAndAClosedStoreNeverCrash) {
  StartEdition("solo");
  Seed();
  const std::string invalid = "{\"error\":\"invalid request JSON\",\"events\":[],\"total\":0,\"has_more\":false}";
  const std::string deep(200000, '[');
  const std::string deep_object = std::string(100000, '{');
  for (const std::string& request : {std::string(""), std::string("[]"), std::string("7"), std::string("\"x\""),
                                     std::string("{"), std::string("\xEF\xBB"), deep, deep_object,
                                     std::string("{\"a\":") + deep}) {
    EXPECT_EQ(orchestrator_->GetEventsJson(request, EventViewScope{}), invalid) << request.substr(0, 20);
  }
  // Every byte of a byte-order mark at the start is skipped, alone or together.
  for (const std::string& prefix : {std::string("\xEF\xBB\xBF"), std::string("\xBB"), std::string("\xBF"),
                                    std::string("\xEF\xBF"), std::string("\xEF")}) {
    EXPECT_EQ(Read(orchestrator_->GetEventsJson(prefix + "{\"limit\":1}", EventViewScope{})).ids,
              std::vector<int64_t>{10})
        << prefix.size();
  }
  // A deeply nested value inside an object member is parsed without recursion and ignored.
  const std::string nested = "{\"limit\":1,\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(Read(orchestrator_->GetEventsJson(nested, EventViewScope{})).ids, std::vector<int64_t>{10});

  orchestrator_->store()->Close();
  testing::internal::CaptureStderr();
  EXPECT_EQ(orchestrator_->GetEventsJson("{}", EventViewScope{}),
            "{\"error\":\"query_failed\",\"events\":[],\"total\":0,\"has_more\":false}");
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("orchestrator: GetEventsJson QueryEvents failed rc="), std::string::npos) << printed;
}

TEST_F(EventVerbs, SetEventRetentionChecksEveryShape) {
  StartEdition("solo");
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {R"({"body":{"days":365}})", R"({"ok":true,"days":365})"},
      {R"({"body":{"days":1}})", R"({"ok":true,"days":1})"},
      {"\xEF\xBB\xBF{\"body\":{\"days\":30}}", R"({"ok":true,"days":30})"},
      {R"({"body":{"days":366}})", R"({"ok":false,"error":"days_out_of_range"})"},
      {R"({"body":{"days":0}})", R"({"ok":false,"error":"days_out_of_range"})"},
      {R"({"body":{"days":-1}})", R"({"ok":false,"error":"days_out_of_range"})"},
      {R"({"days":30})", R"({"ok":false,"error":"invalid_request"})"},
      {R"({"body":{"days":"30"}})", R"({"ok":false,"error":"invalid_request"})"},
      {R"({"body":{"days":30.5}})", R"({"ok":false,"error":"invalid_request"})"},
      {R"({"body":{"days":4294967326}})", R"({"ok":false,"error":"invalid_request"})"},
      {R"({"body":{"days":null}})", R"({"ok":false,"error":"invalid_request"})"},
      {R"({"body":[30]})", R"({"ok":false,"error":"invalid_request"})"},
      {R"({"body":"30"})", R"({"ok":false,"error":"invalid_request"})"},
      {R"({"body":{}})", R"({"ok":false,"error":"invalid_request"})"},
      {"[]", R"({"ok":false,"error":"invalid_request"})"},
      {"", R"({"ok":false,"error":"invalid_request"})"},
      {"{\"body\":", R"({"ok":false,"error":"invalid_request"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(orchestrator_->HandleSetEventRetention(c.request), c.reply) << c.request;
  std::string stored;
  ASSERT_EQ(orchestrator_->store()->GetConfig("event_retention_days", stored), 0);
  EXPECT_EQ(stored, "30");
  EXPECT_EQ(orchestrator_->producer()->EffectiveRetentionDays(), 30);

  // Concurrent calls leave the store and the producer on the same value.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] {
      for (int k = 0; k < 20; ++k) {
        orchestrator_->HandleSetEventRetention("{\"body\":{\"days\":" + std::to_string(1 + (i * 20 + k) % 365) + "}}");
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(orchestrator_->store()->GetConfig("event_retention_days", stored), 0);
  EXPECT_EQ(std::to_string(orchestrator_->producer()->EffectiveRetentionDays()), stored);
}

TEST_F(EventVerbs, FleetEditionOwnsHistoryAndRetention) {
  StartEdition("fleet");
  for (const char* request : {R"({"body":{"days":30}})", "", "not json"}) {
    EXPECT_EQ(orchestrator_->HandleSetEventRetention(request), R"({"ok":false,"error":"managed_by_org"})");
  }
  EXPECT_EQ(orchestrator_->HandleDeleteEventHistory(), R"({"ok":false,"error":"managed_by_org"})");
}

TEST_F(EventVerbs, DeleteEventHistoryLeavesOneAuditRow) {
  StartEdition("solo");
  test::StreamClient tail;
  ASSERT_TRUE(tail.ok());
  EXPECT_NE(tail.ReadLine(20000), "");  // the subscription's acknowledgement
  EXPECT_EQ(orchestrator_->HandleDeleteEventHistory(), R"({"ok":true,"deleted":0})");
  // The audit row reaches the live stream too.
  const std::string streamed = tail.ReadLine(20000);
  EXPECT_NE(streamed.find("\"event_type\":\"event_history_deleted\""), std::string::npos) << streamed;
  tail.Close();
  std::vector<EventRecord> rows;
  ASSERT_EQ(orchestrator_->store()->QueryEvents(50, 0, "", "", "", rows), 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].event_type, "event_history_deleted");
  EXPECT_EQ(rows[0].source, "event_history_deleted");
  EXPECT_EQ(rows[0].action, "log");
  EXPECT_EQ(rows[0].target_path, "{\"deleted\":0}");

  Seed();
  EXPECT_EQ(orchestrator_->HandleDeleteEventHistory(), R"({"ok":true,"deleted":11})");
  rows.clear();
  ASSERT_EQ(orchestrator_->store()->QueryEvents(50, 0, "", "", "", rows), 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].target_path, "{\"deleted\":11}");
}

TEST_F(EventVerbs, AuditRecordIsADefaultRecordWithItsFourFields) {
  const EventRecord r = EventHistoryDeletedRecord(42);
  EXPECT_EQ(r.target_path, "{\"deleted\":42}");
  EXPECT_EQ(r.timestamp.size(), 20u);
  EventRecord expected = r;
  expected.event_type.clear();
  expected.source.clear();
  expected.action.clear();
  expected.target_path.clear();
  expected.timestamp.clear();
  const EventRecord plain;
  EXPECT_EQ(expected.pid, plain.pid);
  EXPECT_EQ(expected.repeat_count, plain.repeat_count);
  EXPECT_EQ(expected.owner_sid, plain.owner_sid);
  EXPECT_EQ(expected.uploaded, plain.uploaded);
}

TEST_F(EventVerbs, AClosedStoreFailsTheWritesWithTheirWords) {
  StartEdition("solo");
  orchestrator_->store()->Close();
  testing::internal::CaptureStderr();
  EXPECT_EQ(orchestrator_->HandleDeleteEventHistory(), R"({"ok":false,"error":"delete_failed"})");
  EXPECT_EQ(orchestrator_->HandleSetEventRetention(R"({"body":{"days":3}})"), R"({"ok":false,"error":"persist_failed"})");
  testing::internal::GetCapturedStderr();
  // The producer keeps its retention when the stored value could not change.
  EXPECT_EQ(orchestrator_->producer()->EffectiveRetentionDays(), 7);
}

TEST_F(EventVerbs, DeleteRefusesWhileStoppingOrWithoutAProducer) {
  StartEdition("solo");
  orchestrator_->Stop();
  EXPECT_EQ(orchestrator_->HandleDeleteEventHistory(), R"({"ok":false,"error":"stopping"})");
  EXPECT_EQ(orchestrator_->HandleSetEventRetention(R"({"body":{"days":3}})"), R"({"ok":false,"error":"not_ready"})");
}

// Answers 10.1.2.3 for a.example.com and nothing for any other name.
class FixedResolver : public RuleHostResolver {
 public:
  HostAddressMap Resolve(const std::vector<applist::NetworkRule>&) override {
    HostAddressMap map;
    applist::Ip ip;
    ip.family = 4;
    ip.bytes = {10, 1, 2, 3};
    map["a.example.com"].push_back(ip);
    return map;
  }
};

size_t Occurrences(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

TEST_F(EventVerbs, NetworkStateShowsTheLastPushsAddresses) {
  StartEdition("solo");
  test::ScriptedDriverSet drivers;
  drivers.Install(*orchestrator_);
  orchestrator_->SetRuleHostResolverForTesting(std::make_unique<FixedResolver>());
  const std::string rule_a = R"({"id":"a","action":"deny","destinations":[{"host":"a.example.com"}]})";
  const std::string rule_b = R"({"id":"b","action":"deny","destinations":[{"host":"b.example.com"}]})";
  const std::string saved = orchestrator_->HandleSetLocalPolicy(
      R"({"cmd":"set-local-policy","body":{"version":0,"network_rules":[)" + rule_a + "]}}");
  ASSERT_NE(saved.find("\"pushed\":true"), std::string::npos) << saved;
  const std::string first = orchestrator_->GetNetworkStateJson();
  EXPECT_EQ(first.find("{\"version\":1,"), 0u) << first;
  EXPECT_EQ(Occurrences(first, "10.1.2.3"), 1u) << first;

  // Saved without a push (no drivers): the new rule is listed without addresses, the old one
  // keeps those of the last push.
  test::ScriptedDriverSet::Uninstall(*orchestrator_);
  const std::string resaved = orchestrator_->HandleSetLocalPolicy(
      R"({"cmd":"set-local-policy","body":{"version":1,"network_rules":[)" + rule_a + "," + rule_b + "]}}");
  ASSERT_NE(resaved.find("\"ok\":true"), std::string::npos) << resaved;
  const std::string second = orchestrator_->GetNetworkStateJson();
  EXPECT_EQ(second.find("{\"version\":2,"), 0u) << second;
  EXPECT_NE(second.find("b.example.com"), std::string::npos) << second;
  EXPECT_EQ(Occurrences(second, "10.1.2.3"), 1u) << second;

  // The organisation's rules and default action are part of the document.
  orchestrator_->ApplyOrgNetworkAcl(
      R"({"default_action":"deny","rules":[{"id":"org0","action":"allow","destinations":[{"ip":"192.0.2.1"}]}]})");
  const std::string third = orchestrator_->GetNetworkStateJson();
  EXPECT_NE(third.find("\"default_action\":\"deny\""), std::string::npos) << third;
  EXPECT_NE(third.find("\"id\":\"org0\""), std::string::npos) << third;
}

}  // namespace
}  // namespace keelstone::windows
