// test-label: daemon
// Event verbs of a running ostrikd through its socket and keelstone-ctl: the three get_events
// modes with every refusal, the event object's members, retention clamping, deleting the
// history and the noise analysis reply.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/sentrion_config.h"
#include "linux/daemon/tests/verb_client.h"
#include "tests/support/temp_dir.h"

namespace keelstone {
namespace {

// The event object of row `id` as seeded below.
std::string Seeded(int id) {
  // The path's trailing newline shows up escaped as \n in the reply. ppid −1 is reported as
  // 4294967295, its unsigned 32-bit value. Fields the seed never set come back as empty strings or
  // 0.
  return R"({"id":)" + std::to_string(id) + R"(,"event_type":"file_log","timestamp":"2026-01-0)" +
         std::to_string(id) + R"(T00:00:00Z","pid":)" + std::to_string(100 + id) +
         R"(,"ppid":4294967295,"uid":1000,"parent_path":"/usr/bin/agent","target_path":"/srv/data/f)" +
         std::to_string(id) + R"(\n","target_sha256":"","access_mode":"read","rule_id":0,"action":"logged",)"
         R"("working_mode":1,"source":"local_default","secondary_path":"","argv_chain":"","matched_rule_id":"",)"
         R"("ancestor_chain":"","sysext_event_uuid":"u)" +
         std::to_string(id) + R"(","attribution_source":"","flow_identifier":"","remote_host":""})";
}

// SetUp writes rows with ids 1–3 straight into the store, and only then starts the daemon, which
// serves them.
class EventVerbs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.Path() / "state");
    SentrionConfig store;
    ASSERT_EQ(store.Init(daemon_.DbPath()), 0);
    for (int id = 1; id <= 3; ++id) {
      EventRecord record;
      record.event_type = "file_log";
      record.timestamp = "2026-01-0" + std::to_string(id) + "T00:00:00Z";
      record.pid = 100 + id;
      // Stored as −1, so the replies show 4294967295.
      record.ppid = -1;
      record.uid = 1000;
      record.parent_path = "/usr/bin/agent";
      // The newline in the path exercises JSON escaping in every reply.
      record.target_path = "/srv/data/f" + std::to_string(id) + "\n";
      record.access_mode = "read";
      record.action = "logged";
      record.working_mode = 1;
      record.source = "local_default";
      record.sysext_event_uuid = "u" + std::to_string(id);
      ASSERT_EQ(store.InsertEvent(record), 0);
    }
    // The generation is read before the daemon starts. Every incremental reply must carry this
    // same value, including the one after delete_all_events.
    generation_ = store.DbGeneration();
    store.Close();
    ASSERT_TRUE(daemon_.Start());
  }

  test::TempDir dir_;
  test::VerbDaemon daemon_{dir_};
  std::string generation_;
};

TEST_F(EventVerbs, GetEventsModesAndRefusals) {
  // Only after_id replies carry this envelope; the other modes report total (offset mode) or
  // nothing extra (before_id).
  const std::string envelope = R"(,"db_generation":")" + generation_ + R"(","min_available_id":1,"max_allocated_id":3})";
  // Offset mode lists newest first and counts every match in total. A limit of 0 still returns one
  // row. A string limit is ignored, and a negative offset acts as 0. after_id mode lists oldest
  // first. Empty, zero or false filters count as absent there, and a negative after_id acts as 0.
  // Fractions, strings and 18446744073709551615 are refused. before_id mode lists newest first
  // below the given id and gives no total.
  const struct {
    std::string request;
    std::string reply;
  } cases[] = {
      {R"({"cmd":"get_events"})",
       R"({"events":[)" + Seeded(3) + "," + Seeded(2) + "," + Seeded(1) + R"(],"total":3,"has_more":false})"},
      {R"({"cmd":"get_events","limit":0})", R"({"events":[)" + Seeded(3) + R"(],"total":3,"has_more":true})"},
      {R"({"cmd":"get_events","limit":"1","offset":-4})",
       R"({"events":[)" + Seeded(3) + "," + Seeded(2) + "," + Seeded(1) + R"(],"total":3,"has_more":false})"},
      {R"({"cmd":"get_events","limit":1,"offset":1,"action":"logged"})",
       R"({"events":[)" + Seeded(2) + R"(],"total":3,"has_more":true})"},
      {R"({"cmd":"get_events","event_type":"nope"})", R"({"events":[],"total":0,"has_more":false})"},
      {R"({"cmd":"get_events","search":"f2"})", R"({"events":[)" + Seeded(2) + R"(],"total":1,"has_more":false})"},
      // Incremental mode.
      {R"({"cmd":"get_events","after_id":0,"limit":2})",
       R"({"events":[)" + Seeded(1) + "," + Seeded(2) + R"(],"has_more":true)" + envelope},
      {R"({"cmd":"get_events","after_id":2,"limit":2})", R"({"events":[)" + Seeded(3) + R"(],"has_more":false)" + envelope},
      {R"({"cmd":"get_events","after_id":-5,"limit":1,"event_type":"","offset":0,"significant":false})",
       R"({"events":[)" + Seeded(1) + R"(],"has_more":true)" + envelope},
      {R"({"cmd":"get_events","after_id":3})", R"({"events":[],"has_more":false)" + envelope},
      {R"({"cmd":"get_events","after_id":1.5})", R"({"error":"after_id must be an integer"})"},
      {R"({"cmd":"get_events","after_id":"7"})", R"({"error":"after_id must be an integer"})"},
      {R"({"cmd":"get_events","after_id":18446744073709551615})", R"({"error":"after_id must be an integer"})"},
      {R"({"cmd":"get_events","after_id":1,"event_type":"x"})",
       R"({"error":"after_id cannot be combined with offset or filters"})"},
      {R"({"cmd":"get_events","after_id":1,"offset":2})",
       R"({"error":"after_id cannot be combined with offset or filters"})"},
      {R"({"cmd":"get_events","after_id":1,"significant":true})",
       R"({"error":"after_id cannot be combined with offset or filters"})"},
      // Older-than mode.
      {R"({"cmd":"get_events","before_id":3})", R"({"events":[)" + Seeded(2) + "," + Seeded(1) + R"(],"has_more":false})"},
      {R"({"cmd":"get_events","before_id":3,"limit":1,"source_prefix":"local_"})",
       R"({"events":[)" + Seeded(2) + R"(],"has_more":true})"},
      {R"({"cmd":"get_events","before_id":0})", R"({"error":"before_id must be positive"})"},
      {R"({"cmd":"get_events","before_id":"3"})", R"({"error":"before_id must be an integer"})"},
      {R"({"cmd":"get_events","before_id":2,"after_id":1})", R"({"error":"before_id cannot be combined with after_id"})"},
      {R"({"cmd":"get_events","before_id":0,"after_id":1})", R"({"error":"before_id must be positive"})"},
      {R"({"cmd":"get_events","before_id":2,"after_id":"x"})", R"({"error":"after_id must be an integer"})"},
      {R"({"cmd":"get_events","before_id":2,"offset":1})", R"({"error":"before_id cannot be combined with offset"})"},
  };
  // Order of checks, from the mixed cases: before_id's positivity is tested before its clash with
  // after_id, and after_id's type before that clash.
  for (const auto& c : cases) EXPECT_EQ(daemon_.Ask(c.request), c.reply) << c.request;

  // The tool's incremental pull, as the desktop program runs it.
  const test::ProcessResult pull = daemon_.Ctl({"get-events", "--after-id", "1", "--limit", "500"});
  EXPECT_EQ(pull.status, 0) << pull.err;
  // keelstone-ctl prints the daemon's reply with a trailing newline. After id 1 come rows 2 and 3,
  // oldest first.
  EXPECT_EQ(pull.out, R"({"events":[)" + Seeded(2) + "," + Seeded(3) + R"(],"has_more":false)" + envelope + "\n");
}

// Days are clamped to 1–365. A string, a value beyond a 32-bit int, or a missing field is refused.
TEST_F(EventVerbs, RetentionAndDeletion) {
  const struct {
    std::string request;
    std::string reply;
  } cases[] = {
      {R"({"cmd":"set_event_retention","days":0})", R"({"ok":true,"days":1,"managed":false})"},
      {R"({"cmd":"set_event_retention","days":400})", R"({"ok":true,"days":365,"managed":false})"},
      {R"({"cmd":"set_event_retention","days":30})", R"({"ok":true,"days":30,"managed":false})"},
      {R"({"cmd":"set_event_retention","days":"30"})",
       R"x({"ok":false,"code":"E_BAD_REQUEST","error":"days field required (integer)"})x"},
      {R"({"cmd":"set_event_retention","days":3000000000})",
       R"x({"ok":false,"code":"E_BAD_REQUEST","error":"days field required (integer)"})x"},
      {R"({"cmd":"set_event_retention"})",
       R"x({"ok":false,"code":"E_BAD_REQUEST","error":"days field required (integer)"})x"},
      {R"({"cmd":"delete_all_events"})", R"({"ok":true,"deleted":3})"},
      {R"({"cmd":"delete_all_events"})", R"({"ok":true,"deleted":0})"},
      {R"({"cmd":"get_events","after_id":0})",
       R"({"events":[],"has_more":false,"db_generation":")" + generation_ +
           R"(","min_available_id":0,"max_allocated_id":3})"},
  };
  // Deletion reports how many rows went; a second run finds none. Afterwards min_available_id is
  // 0, while max_allocated_id stays 3 and the generation is unchanged.
  for (const auto& c : cases) EXPECT_EQ(daemon_.Ask(c.request), c.reply) << c.request;
}

TEST_F(EventVerbs, AnalyzeNoiseDomains) {
  // Without a domain, "file" is used; all three seeded rows are file_log events.
  EXPECT_EQ(daemon_.Ask(R"({"cmd":"analyze_noise"})"), R"({"domain":"file","total":3,"suggestions":[]})");
  // A domain that is not a string falls back to "file" too.
  EXPECT_EQ(daemon_.Ask(R"({"cmd":"analyze_noise","domain":7})"), R"({"domain":"file","total":3,"suggestions":[]})");
  // Domains are matched case-sensitively: "File" is echoed back but matches no row.
  EXPECT_EQ(daemon_.Ask(R"({"cmd":"analyze_noise","domain":"File"})"), R"({"domain":"File","total":0,"suggestions":[]})");
  // No seeded row is a network or process event, so both totals are 0.
  EXPECT_EQ(daemon_.Ask(R"({"cmd":"analyze_noise","domain":"network"})"),
            R"({"domain":"network","total":0,"suggestions":[]})");
  EXPECT_EQ(daemon_.Ask(R"({"cmd":"analyze_noise","domain":"process"})"),
            R"({"domain":"process","total":0,"suggestions":[]})");
}

}  // namespace
}  // namespace keelstone
