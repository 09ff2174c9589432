// test-label: store
#include "core/event_json.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

namespace keelstone {
namespace {

// Sets every field; those after the comment below never appear in the serialized object.
EventRecord Full() {
  EventRecord r;
  r.event_type = "file_denied";
  r.timestamp = "2026-01-02T03:04:05Z";
  r.pid = -1;
  r.ppid = 7;
  r.uid = 1000;
  r.parent_path = "/usr/bin/agent";
  r.target_path = std::string("a\tb\"c\x01" "d/\xC3\xA9");
  r.target_sha256 = "ab";
  r.access_mode = "r";
  r.rule_id = -1;
  r.action = "denied";
  r.working_mode = 1;
  r.source = "org_deny";
  r.secondary_path = "/s";
  r.argv_chain = std::string("curl --token abc\x01" "agent");
  r.matched_rule_id = "m1";
  r.event_uid = "u1";
  r.rollup_uid = "r1";
  // Never uploaded:
  r.id = 5;
  r.uploaded = 3;
  r.ancestor_chain = "anc";
  r.owner_sid = "S-1";
  r.remote_host = "host";
  r.sysext_event_uuid = "x";
  r.attribution_source = "a";
  r.flow_identifier = "f";
  r.repeat_count = 4;
  r.last_seen = "t";
  r.coalesce_id = 3;
  return r;
}

constexpr char kFullObject[] =
    "{\"event_type\":\"file_denied\",\"timestamp\":\"2026-01-02T03:04:05Z\",\"pid\":4294967295,\"ppid\":7,"
    "\"uid\":1000,\"parent_path\":\"/usr/bin/agent\",\"target_path\":\"a\\tb\\\"c\\u0001d/\xC3\xA9\","
    "\"target_sha256\":\"ab\",\"access_mode\":\"r\",\"rule_id\":-1,\"action\":\"denied\",\"working_mode\":1,"
    "\"source\":\"org_deny\",\"secondary_path\":\"/s\",\"argv_chain\":\"curl --token abc\\u0001agent\","
    "\"matched_rule_id\":\"m1\",\"event_uid\":\"u1\",\"rollup_uid\":\"r1\"}";

// A default record keeps the required keys with empty or zero values, writes target_sha256 as null
// and leaves out every other empty optional field.
constexpr char kEmptyObject[] =
    "{\"event_type\":\"\",\"timestamp\":\"\",\"pid\":0,\"ppid\":0,\"uid\":0,\"parent_path\":\"\","
    "\"target_path\":\"\",\"target_sha256\":null,\"rule_id\":0,\"action\":\"\",\"working_mode\":0}";

TEST(EventJson, ObjectKeysOrderEscapesAndOmissions) {
  const EventRecord r = Full();
  // A null device id is written as an empty string.
  EXPECT_EQ(SerializeEventBatch("dev", &r, 1), std::string("{\"device_uid\":\"dev\",\"events\":[") + kFullObject + "]}");
  const EventRecord empty;
  EXPECT_EQ(SerializeEventBatch(nullptr, &empty, 1),
            std::string("{\"device_uid\":\"\",\"events\":[") + kEmptyObject + "]}");
  // A count of 0, or a negative one, gives an empty events array.
  EXPECT_EQ(SerializeEventBatch("d", nullptr, 0), "{\"device_uid\":\"d\",\"events\":[]}");
  EXPECT_EQ(SerializeEventBatch("d", &r, -3), "{\"device_uid\":\"d\",\"events\":[]}");

  EventRecord controls;
  controls.target_path = std::string("\b\f\n\r\x1f\\", 6);
  // An embedded NUL ends the value, so only the text before it is written.
  controls.parent_path = std::string("cut\0hidden", 10);
  const std::string body = SerializeEventBatch("", &controls, 1);
  EXPECT_NE(body.find("\"target_path\":\"\\b\\f\\n\\r\\u001F\\\\\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"parent_path\":\"cut\""), std::string::npos) << body;
}

TEST(EventJson, WindowsFormRedactsEachCommandLineOfTheChain) {
  EventJsonOptions windows;
  windows.windows = true;
  // The redactor gets each command line of the chain on its own; here it rewrites only the one
  // holding --token.
  windows.redact_command_line = [](const std::string& line) {
    return line.find("--token") != std::string::npos ? std::string("curl --token [REDACTED]") : line;
  };
  const EventRecord r = Full();
  std::string expected = kFullObject;
  const std::string stored = "curl --token abc\\u0001agent";
  expected.replace(expected.find(stored), stored.size(), "curl --token [REDACTED]\\u0001agent");
  EXPECT_EQ(SerializeEventBatch("dev", &r, 1, windows),
            std::string("{\"device_uid\":\"dev\",\"events\":[") + expected + "]}");

  // Separators and empty segments survive; an empty chain is left out as on Linux.
  auto upper = [](const std::string& line) { return "<" + line + ">"; };
  // Empty segments stay empty rather than becoming <>, and leading, doubled and trailing
  // separators are all kept.
  EXPECT_EQ(RedactArgvChain(std::string("\x01" "a\x01\x01" "b\x01"), upper), std::string("\x01<a>\x01\x01<b>\x01"));
  EXPECT_EQ(RedactArgvChain("", upper), "");
  EventRecord no_chain;
  EXPECT_EQ(SerializeEventBatch("d", &no_chain, 1, windows).find("argv_chain"), std::string::npos);
}

// Builds the expected body by joining whole objects with commas inside the same envelope
// SerializeEventBatch writes.
std::string Body(const std::vector<std::string>& objects) {
  std::string body = "{\"device_uid\":\"dev\",\"events\":[";
  for (size_t i = 0; i < objects.size(); ++i) body += (i ? "," : "") + objects[i];
  return body + "]}";
}

TEST(EventJson, LimitedBodyStopsAtTheByteCap) {
  std::vector<EventRecord> records(3, Full());
  records[1].event_uid = "u2";
  records[2].event_uid = "u3";
  std::vector<std::string> objects;
  for (const auto& r : records) {
    std::string o = kFullObject;
    o.replace(o.find("\"u1\""), 4, "\"" + r.event_uid + "\"");
    objects.push_back(o);
  }
  const size_t head = std::string("{\"device_uid\":\"dev\",\"events\":[").size();
  // The 2 is the closing ]}; two also counts the comma between the objects.
  const size_t one = head + objects[0].size() + 2;           // body with one record
  const size_t two = head + objects[0].size() + 1 + objects[1].size() + 2;

  struct Case {
    size_t cap;
    int expected;
  };
  // At the cap a record fits; one byte less and it waits for the next report. The comma before an
  // object is not counted against the cap, so a body may end one byte above it.
  const Case cases[] = {{1, 1}, {one, 1}, {two - 2, 1}, {two - 1, 2}, {two, 2}, {kReportEventsMaxBytes, 3}};
  // A cap of 1 still yields one record, since the first record is written however small the cap.
  for (const Case& c : cases) {
    // written starts at -1 so each case shows that it is set.
    int written = -1;
    const std::string body = SerializeEventBatchLimited("dev", records.data(), 3, c.cap, &written);
    EXPECT_EQ(written, c.expected) << c.cap;
    EXPECT_EQ(body, Body(std::vector<std::string>(objects.begin(), objects.begin() + c.expected))) << c.cap;
    rapidjson::Document doc;
    ASSERT_FALSE(doc.Parse(body.c_str()).HasParseError());
    // Every body also parses as JSON with as many events as written reports.
    EXPECT_EQ(static_cast<int>(doc["events"].Size()), written);
  }
  int written = -1;
  EXPECT_EQ(SerializeEventBatchLimited("dev", records.data(), 0, 10, &written), Body({}));
  EXPECT_EQ(written, 0);
  // A null pointer for written is accepted.
  EXPECT_EQ(SerializeEventBatchLimited("dev", records.data(), 3, 1, nullptr), Body({objects[0]}));
}

TEST(EventJson, LimitedBodyAtTheReportCapForBothForms) {
  // Records of about 4 KiB each: the 1.5 MiB cap cuts a long batch, and every record after the cut
  // is left for a later report.
  EventRecord big = Full();
  big.target_path = std::string(4000, 'p');
  big.argv_chain = std::string(40, 'c');
  std::vector<EventRecord> records(500, big);
  // The Windows form appends ! to each command line, so its presence in the body tells the two
  // forms apart.
  EventJsonOptions windows{true, [](const std::string& line) { return line + "!"; }};
  for (const EventJsonOptions& options : {EventJsonOptions{}, windows}) {
    int written = 0;
    const std::string body =
        SerializeEventBatchLimited("dev", records.data(), 500, kReportEventsMaxBytes, &written, options);
    EXPECT_GT(written, 100);
    EXPECT_LT(written, 500);
    // The one byte allowed above the cap is the uncounted comma.
    EXPECT_LE(body.size(), kReportEventsMaxBytes + 1);
    // One more record would not have fit.
    const std::string longer = SerializeEventBatch("dev", records.data(), written + 1, options);
    EXPECT_GT(longer.size(), kReportEventsMaxBytes);
    // The limited body is byte for byte the plain serialization of the records that fit.
    EXPECT_EQ(body, SerializeEventBatch("dev", records.data(), written, options));
    EXPECT_EQ(body.find(std::string(40, 'c') + "!") != std::string::npos, options.windows);
  }
}

}  // namespace
}  // namespace keelstone
