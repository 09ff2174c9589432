// test-label: service
#include "service/recording/event_json_windows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sentrion_config.h"
#include "tests/support/temp_dir.h"

namespace keelstone::windows {
namespace {

// The upload body carries the redacted chain; the row in the real store keeps what was recorded.
TEST(EventJsonWindows, UploadBodyRedactsArgvChainStoredRowKeepsIt) {
  test::TempDir dir;
  SentrionConfig store;
  ASSERT_EQ(store.Init(dir / "events.db"), 0);
  EventRecord record;
  record.event_type = "process_exec";
  record.action = "allowed";
  record.timestamp = "2026-01-01T00:00:00Z";
  record.argv_chain = std::string("agent --token s3cretvalue\x01") + "curl -u me:pw https://h";
  ASSERT_EQ(store.InsertEvent(record), 0);

  std::vector<EventRecord> rows;
  ASSERT_EQ(store.GetRecentEvents(10, rows), 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].argv_chain, record.argv_chain);

  const std::string body = SerializeEventBatch("dev-1", rows.data(), 1, WindowsEventJsonOptions());
  EXPECT_NE(body.find("agent --token [REDACTED]\\u0001curl -u [REDACTED] https://h"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("s3cretvalue"), std::string::npos);
  EXPECT_EQ(body.find("me:pw"), std::string::npos);
}

}  // namespace
}  // namespace keelstone::windows
