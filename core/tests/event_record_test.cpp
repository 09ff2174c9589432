// test-label: store
#include "core/event_record.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace keelstone {
namespace {

// A new record has repeat_count 1, id 0, uploaded 0 and an empty target_path.
TEST(EventRecord, DefaultsAndMoveLeaveTheSourceEmpty) {
  EventRecord r;
  EXPECT_EQ(r.repeat_count, 1);
  EXPECT_EQ(r.id, 0);
  EXPECT_EQ(r.uploaded, 0);
  EXPECT_TRUE(r.target_path.empty());

  r.target_path = std::string(100, 'x');
  r.pid = 5;
  r.coalesce_id = 9;
  // Moving a record empties its string members, while the scalar members pid and coalesce_id keep
  // their values in the moved-from record.
  EventRecord moved(std::move(r));
  EXPECT_EQ(moved.target_path, std::string(100, 'x'));
  EXPECT_TRUE(r.target_path.empty());  // NOLINT(bugprone-use-after-move): the state is specified
  EXPECT_EQ(r.pid, 5);
  EXPECT_EQ(r.coalesce_id, 9u);
  EventRecord assigned;
  // Move assignment empties the source string in the same way.
  assigned = std::move(moved);
  EXPECT_EQ(assigned.target_path.size(), 100u);
  EXPECT_TRUE(moved.target_path.empty());  // NOLINT(bugprone-use-after-move)
}

// The limit is 4096 bytes including the 11-byte marker, so a cut is made at 4085 bytes and moved
// back to a character start. Example: a two-byte character beginning at 4084 would be split at
// 4085, so the cut falls to 4084. The cut moves back at most three bytes, so four stray
// continuation bytes from 4082 still end the text at 4082.
TEST(TruncateEventFields, CutsAtACharacterBoundaryWithTheMarker) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const std::string marker = "[TRUNCATED]";
  const Case cases[] = {
      {"exactly the limit", std::string(4096, 'a'), std::string(4096, 'a')},
      {"one over", std::string(4097, 'a'), std::string(4085, 'a') + marker},
      {"two-byte char at 4084 dropped whole", std::string(4084, 'a') + "\xC3\xA9" + std::string(20, 'z'),
       std::string(4084, 'a') + marker},
      {"three-byte char at 4083", std::string(4083, 'a') + "\xE2\x82\xAC" + std::string(20, 'z'),
       std::string(4083, 'a') + marker},
      {"four continuation bytes stop at 4082",
       std::string(4082, 'a') + std::string(4, '\x80') + std::string(20, 'z'), std::string(4082, 'a') + marker},
  };
  for (const Case& c : cases) {
    EventRecord r;
    r.parent_path = c.input;
    r.target_path = c.input;
    r.secondary_path = c.input;
    r.argv_chain = c.input;
    r.ancestor_chain = c.input;
    r.remote_host = c.input;
    r.event_type = c.input;
    r.matched_rule_id = c.input;
    // Eight fields are filled, but only the six path and chain fields are checked against the
    // limit.
    TruncateEventFields(r);
    for (const std::string* field :
         {&r.parent_path, &r.target_path, &r.secondary_path, &r.argv_chain, &r.ancestor_chain, &r.remote_host}) {
      EXPECT_EQ(*field, c.expected) << c.name;
      EXPECT_LE(field->size(), 4096u) << c.name;
    }
    // Only the six long fields are limited.
    EXPECT_EQ(r.event_type, c.input) << c.name;
    EXPECT_EQ(r.matched_rule_id, c.input) << c.name;
  }
}

// The prefix must be exactly lowercase "local_": "local" alone and any other case are rejected, as
// is the empty string.
TEST(IsLocalSource, MatchesTheCaseSensitivePrefixOnly) {
  EXPECT_TRUE(IsLocalSource("local_"));
  EXPECT_TRUE(IsLocalSource("local_deny"));
  EXPECT_FALSE(IsLocalSource("local"));
  EXPECT_FALSE(IsLocalSource("org_deny"));
  EXPECT_FALSE(IsLocalSource(""));
  EXPECT_FALSE(IsLocalSource("Local_deny"));
  EXPECT_FALSE(IsLocalSource("LOCAL_"));
}

}  // namespace
}  // namespace keelstone
