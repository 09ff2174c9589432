// test-label: cloud
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "core/rollup_aggregator.h"

namespace keelstone {
namespace {

// Checks SerializeRollupBatchLimited, which builds one device's report-rollups JSON body from
// RollupRecord rows and stops adding rows at a byte cap. The last out-parameter tells how many
// records went in, so a caller marks only that prefix as sent. Sample gives every field a value
// that exercises one output rule.
RollupRecord Sample() {
  RollupRecord r;
  r.id = 99;
  r.rollup_uid = "5b0c1d2e-3f4a-4b5c-8d6e-7f8091a2b3c4";
  r.window_start = "2026-12-17T06:00:00Z";
  r.window_end = "2026-12-17T06:01:00Z";
  r.event_type = "file_log";
  r.action = "logged";
  r.source = "org_rule";
  r.matched_rule_id = "r-1";
  // The quote and tab must come out escaped as \" and \t.
  r.path_bucket = "/home/dev/\"src\"\t";
  // Five billion is beyond int32, so the golden text shows count is written as a 64-bit number.
  r.count = 5000000000;
  r.first_seen = "2026-12-17T06:00:01Z";
  r.last_seen = "2026-12-17T06:00:59Z";
  // Stored JSON text with uneven spacing; the golden body shows it copied as it stands, not
  // rebuilt.
  r.exemplar_event_uids = "[\"e1\", \"e2\",\"e3\"]";
  r.dropped_raw_count = 4999999997;
  r.uploaded = 1;
  return r;
}

TEST(RollupBody, GoldenObject) {
  const RollupRecord r = Sample();
  int32_t written = -1;
  // The golden text leaves out id and uploaded and fixes the key order, with dropped_raw_count
  // before exemplar_event_uids.
  EXPECT_EQ(SerializeRollupBatchLimited("dev-1", &r, 1, 1 << 20, &written),
            "{\"device_uid\":\"dev-1\",\"rollups\":[{\"rollup_uid\":"
            "\"5b0c1d2e-3f4a-4b5c-8d6e-7f8091a2b3c4\",\"window_start\":\"2026-12-17T06:00:00Z\","
            "\"window_end\":\"2026-12-17T06:01:00Z\",\"event_type\":\"file_log\","
            "\"action\":\"logged\",\"source\":\"org_rule\",\"matched_rule_id\":\"r-1\","
            "\"path_bucket\":\"/home/dev/\\\"src\\\"\\t\",\"count\":5000000000,"
            "\"first_seen\":\"2026-12-17T06:00:01Z\",\"last_seen\":\"2026-12-17T06:00:59Z\","
            "\"dropped_raw_count\":4999999997,\"exemplar_event_uids\":[\"e1\", \"e2\",\"e3\"]}]}");
  EXPECT_EQ(written, 1);
}

TEST(RollupBody, EmptyFieldsAndExemplarTexts) {
  RollupRecord r;
  r.exemplar_event_uids = "";
  // A null device uid becomes an empty string, an empty exemplar text becomes [], and a null
  // written pointer is accepted.
  const std::string body = SerializeRollupBatchLimited(nullptr, &r, 1, 1 << 20, nullptr);
  EXPECT_EQ(body,
            "{\"device_uid\":\"\",\"rollups\":[{\"rollup_uid\":\"\",\"window_start\":\"\","
            "\"window_end\":\"\",\"event_type\":\"\",\"action\":\"\",\"source\":\"\","
            "\"matched_rule_id\":\"\",\"path_bucket\":\"\",\"count\":0,\"first_seen\":\"\","
            "\"last_seen\":\"\",\"dropped_raw_count\":0,\"exemplar_event_uids\":[]}]}");
  // A damaged stored list does not spoil the body.
  for (const char* damaged : {"[\"a\",", "{}", "x", "[] []"}) {
    // Cut short, an object, not JSON, or trailing text: each must become an empty array while the
    // body still parses.
    r.exemplar_event_uids = damaged;
    const std::string text = SerializeRollupBatchLimited("d", &r, 1, 1 << 20, nullptr);
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    ASSERT_FALSE(doc.HasParseError()) << damaged;
    EXPECT_TRUE(doc["rollups"][0]["exemplar_event_uids"].IsArray());
    EXPECT_EQ(doc["rollups"][0]["exemplar_event_uids"].Size(), 0u);
  }
}

TEST(RollupBody, CapKeepsAPrefixAndAlwaysTheFirst) {
  int32_t written = -1;
  EXPECT_EQ(SerializeRollupBatchLimited("d", nullptr, 0, 100, &written),
            "{\"device_uid\":\"d\",\"rollups\":[]}");
  EXPECT_EQ(written, 0);
  std::vector<RollupRecord> rollups(5, Sample());
  // A negative count is treated like zero.
  EXPECT_EQ(SerializeRollupBatchLimited("d", rollups.data(), -1, 100, &written),
            "{\"device_uid\":\"d\",\"rollups\":[]}");
  EXPECT_EQ(written, 0);

  // A 1-byte cap is far below one object, yet the first record is still written.
  const std::string one = SerializeRollupBatchLimited("d", rollups.data(), 1, 1, &written);
  EXPECT_EQ(written, 1);
  // Five records: if one record gives length B and each object has length L, this body is B + 4(L
  // + 1).
  const std::string three = SerializeRollupBatchLimited("d", rollups.data(), 5, 1 << 20, nullptr);
  // The object and its comma; the cap counts the closing "]}" but not the comma.
  const size_t object = (three.size() - one.size()) / 4 - 1;
  for (size_t cap : {one.size(), one.size() + object, one.size() + object + 1,
                     one.size() + 2 * (object + 1), size_t{1} << 20}) {
    const std::string body = SerializeRollupBatchLimited("d", rollups.data(), 5, cap, &written);
    rapidjson::Document doc;
    doc.Parse(body.c_str());
    ASSERT_FALSE(doc.HasParseError());
    EXPECT_EQ(doc["rollups"].Size(), static_cast<rapidjson::SizeType>(written));
    // Past the first record the body may pass the cap by one byte, the uncounted comma.
    if (written > 1) EXPECT_LE(body.size(), cap + 1) << cap;
  }
  SerializeRollupBatchLimited("d", rollups.data(), 5, one.size() + object, &written);
  EXPECT_EQ(written, 2);  // S + L + 2 is one byte over with the comma, which is not counted
  // One byte short of the second object keeps only the first.
  SerializeRollupBatchLimited("d", rollups.data(), 5, one.size() + object - 1, &written);
  EXPECT_EQ(written, 1);
}

}  // namespace
}  // namespace keelstone
