// test-label: store
#include "core/event_store_retention.h"

#include <gtest/gtest.h>

namespace keelstone {
namespace {

// Each text is rejected without touching either member: null, empty, a value that is not an
// object, trailing text or a trailing comma, comments, and an unclosed brace.
TEST(ParseEventStoreRetentionOverride, TextsThatAreNotOneObjectLeaveTheOverrideAlone) {
  for (const char* text : {static_cast<const char*>(nullptr), "", "[]", "null", "42", "\"x\"",
                           "{\"event_retention_days\":30} x", "{\"event_retention_days\":30,}", "{/*c*/}", "{"}) {
    EventStoreRetentionOverride o{12, 34567};
    EXPECT_FALSE(ParseEventStoreRetentionOverride(text, o)) << (text ? text : "(null)");
    EXPECT_EQ(o.event_retention_days, 12);
    EXPECT_EQ(o.event_store_max_rows, 34567);
  }
}

// Any single object is accepted, and each member is set independently. A value is kept only if it
// is a plain integer from 1 to 365 days, or from 10000 to 500000 rows. Anything else becomes 0,
// including a missing member, a string, 30.0, an exponent, a boolean, null or an overflowing
// number. With a repeated key the first value, 30, wins, and unknown keys are ignored.
TEST(ParseEventStoreRetentionOverride, EachMemberIsTakenInRangeOrBecomesZero) {
  struct Case {
    const char* text;
    int32_t days;
    int64_t rows;
  };
  const Case cases[] = {
      {"{}", 0, 0},
      {" {\"event_retention_days\":1,\"event_store_max_rows\":10000}\n", 1, 10000},
      {"{\"event_retention_days\":365,\"event_store_max_rows\":500000}", 365, 500000},
      {"{\"event_retention_days\":0,\"event_store_max_rows\":9999}", 0, 0},
      {"{\"event_retention_days\":366,\"event_store_max_rows\":500001}", 0, 0},
      {"{\"event_retention_days\":-5,\"event_store_max_rows\":-10000}", 0, 0},
      {"{\"event_retention_days\":\"30\",\"event_store_max_rows\":20000}", 0, 20000},
      {"{\"event_retention_days\":30.0,\"event_store_max_rows\":20000}", 0, 20000},
      {"{\"event_retention_days\":3e1,\"event_store_max_rows\":2e4}", 0, 0},
      {"{\"event_retention_days\":4294967326,\"event_store_max_rows\":99999999999999999999}", 0, 0},
      {"{\"event_retention_days\":30,\"event_retention_days\":60}", 30, 0},
      {"{\"heartbeat_interval\":60,\"event_retention_days\":true,\"event_store_max_rows\":null}", 0, 0},
  };
  for (const Case& c : cases) {
    // Non-zero starting values show that a missing member is reset to 0 rather than left as it
    // was.
    EventStoreRetentionOverride o{77, 77777};
    ASSERT_TRUE(ParseEventStoreRetentionOverride(c.text, o)) << c.text;
    EXPECT_EQ(o.event_retention_days, c.days) << c.text;
    EXPECT_EQ(o.event_store_max_rows, c.rows) << c.text;
  }
}

}  // namespace
}  // namespace keelstone
