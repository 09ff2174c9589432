// test-label: core
#include "core/netfilter_event_reader.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace keelstone::netfilter {
namespace {

// Keeps what was scheduled instead of running it; tests run passes by hand.
class ManualClock : public IClock {
 public:
  // now reads the real steady clock; only scheduling is manual.
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  // Records each delay and callback in call order, so tests can check the requested delay and
  // later run the pass.
  void schedule(int64_t delay, std::function<void()> fn) override {
    delays.push_back(delay);
    queued.push_back(std::move(fn));
  }
  void RunNext() {
    // The callback is removed before it is called, so a pass can queue its successor at the back
    // without disturbing the one running.
    auto fn = std::move(queued.front());
    queued.erase(queued.begin());
    fn();
  }
  std::vector<int64_t> delays;
  std::vector<std::function<void()>> queued;
};

class RecordingBroadcaster : public IEventBroadcaster {
 public:
  void BroadcastEvent(const EventRecord& record) override { published.push_back(record); }
  std::vector<EventRecord> published;
};

std::string EventFile(const std::string& uuid, const std::string& extra = "") {
  // Builds a minimal accepted event file with type local_network_flow and action deny. extra is
  // inserted before the closing brace.
  return R"({"event_type":"local_network_flow","action":"deny","sysext_event_uuid":")" + uuid + "\"" + extra + "}";
}

class NetfilterReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh database and a 0755 container directory, in which the reader makes
    // its events directory.
    ASSERT_EQ(store_.Init(dir_ / "store.db"), 0);
    container_ = dir_ / "container";
    ASSERT_EQ(mkdir(container_.c_str(), 0755), 0);
  }
  std::unique_ptr<NetfilterEventReader> MakeReader(std::optional<std::string> container) {
    // The container lambda returns the given value on every call. The decorator stamps owner_sid,
    // so rows show whether it ran.
    return std::make_unique<NetfilterEventReader>(
        clock_, store_, broadcaster_, [container] { return container; },
        [](EventRecord& r) { r.owner_sid = "decorated"; });
  }
  std::vector<std::vector<std::string>> Rows(const std::string& columns = "event_type, action, source, owner_sid") {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* statement = nullptr;
    // Reads the event table in insertion order; SQL NULL columns come back as the text "NULL".
    const std::string sql = "SELECT " + columns + " FROM event ORDER BY id";
    EXPECT_EQ(sqlite3_prepare_v2(store_.DbHandleForTesting(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const unsigned char* text = sqlite3_column_text(statement, i);
        row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      rows.push_back(row);
    }
    sqlite3_finalize(statement);
    return rows;
  }
  std::string Events() { return container_ + "/events"; }
  bool Exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link counts as present even when its target is
    // gone.
    return lstat(path.c_str(), &st) == 0;
  }

  test::TempDir dir_;
  std::string container_;
  SentrionConfig store_;
  ManualClock clock_;
  RecordingBroadcaster broadcaster_;
};

TEST_F(NetfilterReaderTest, FilesBecomeRowsArePublishedAndDeleted) {
  auto reader = MakeReader(container_ + "/");
  ASSERT_EQ(reader->Start(), 0);
  // The trailing slash in the container is not doubled in events_dir.
  EXPECT_EQ(reader->events_dir(), Events());
  struct stat st {};
  ASSERT_EQ(stat(Events().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Start creates the events directory owner-only (0700) and queues the first pass with delay 60.
  ASSERT_EQ(clock_.delays, std::vector<int64_t>{60});

  test::WriteFile(Events() + "/b.json", EventFile("same"));
  test::WriteFile(Events() + "/a.json", EventFile("same"));
  test::WriteFile(Events() + "/c.json", EventFile("other"));
  test::WriteFile(Events() + "/bad.json", "{not json");
  // A file named only ".json", a file not ending in .json, and a .tmp. temporary are all skipped.
  test::WriteFile(Events() + "/.json", EventFile("ignored-name"));
  test::WriteFile(Events() + "/notes.txt", EventFile("ignored-ending"));
  test::WriteFile(Events() + "/.tmp.x.json", EventFile("temporary"));

  clock_.RunNext();
  const auto rows = Rows();
  // a.json and b.json share a uuid, so the three good files give two rows.
  ASSERT_EQ(rows.size(), 2u) << "the repeated uuid is stored once";
  EXPECT_EQ(rows[0], (std::vector<std::string>{"network_flow", "denied", "local_network_flow", "decorated"}));
  ASSERT_EQ(broadcaster_.published.size(), 3u) << "both copies of the repeated event are published";
  // Both copies of the repeated event are published with the id of the single stored row.
  EXPECT_EQ(broadcaster_.published[0].id, broadcaster_.published[1].id);
  EXPECT_NE(broadcaster_.published[0].id, 0);
  // bad.json is deleted even though it produced no row, so an unparsable file is not retried.
  for (const char* gone : {"a.json", "b.json", "c.json", "bad.json"}) EXPECT_FALSE(Exists(Events() + "/" + gone)) << gone;
  for (const char* kept : {".json", "notes.txt", ".tmp.x.json"}) EXPECT_TRUE(Exists(Events() + "/" + kept)) << kept;
  EXPECT_EQ(clock_.queued.size(), 1u) << "the next pass is queued";
}

TEST_F(NetfilterReaderTest, SizeCapAndAStoreFailureThatKeepsTheFiles) {
  auto reader = MakeReader(container_);
  ASSERT_EQ(reader->Start(), 0);
  std::string exact = EventFile("exact");
  // Worked: space padding makes 1.json exactly 1048576 bytes, which is accepted. 2.json is one
  // byte longer, and it is deleted with no row.
  exact += std::string(1048576 - exact.size(), ' ');
  test::WriteFile(Events() + "/1.json", exact);
  std::string over = EventFile("over");
  over += std::string(1048577 - over.size(), ' ');
  test::WriteFile(Events() + "/2.json", over);
  reader->RunPassForTesting();
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_FALSE(Exists(Events() + "/2.json"));

  test::WriteFile(Events() + "/3.json", EventFile("later"));
  // Closing the store makes the next insert fail.
  store_.Close();
  reader->RunPassForTesting();
  EXPECT_TRUE(Exists(Events() + "/3.json")) << "kept for the next pass when the store fails";
}

TEST_F(NetfilterReaderTest, FifosLinksAndASwappedDirectoryAreHarmless) {
  auto reader = MakeReader(container_);
  ASSERT_EQ(reader->Start(), 0);
  const std::string victim = dir_ / "victim";
  ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
  test::WriteFile(victim + "/target.json", EventFile("target"));
  ASSERT_EQ(mkfifo((Events() + "/fifo.json").c_str(), 0600), 0);
  ASSERT_EQ(symlink((victim + "/target.json").c_str(), (Events() + "/link.json").c_str()), 0);
  reader->RunPassForTesting();  // must not block on the FIFO
  // Both the FIFO and the link are unlinked without producing a row.
  EXPECT_FALSE(Exists(Events() + "/fifo.json"));
  EXPECT_FALSE(Exists(Events() + "/link.json"));
  EXPECT_TRUE(Exists(victim + "/target.json")) << "a link's target is neither read nor removed";
  EXPECT_TRUE(Rows().empty());

  // Swap the directory for a link to elsewhere: passes keep working on the directory opened at start.
  ASSERT_EQ(rename(Events().c_str(), (container_ + "/events.old").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), Events().c_str()), 0);
  // The pass still lists the original directory, now named events.old, so the victim's file gets
  // no row.
  reader->RunPassForTesting();
  EXPECT_TRUE(Exists(victim + "/target.json"));
  EXPECT_TRUE(Rows().empty());
}

TEST_F(NetfilterReaderTest, JanitorRemovesOnlyOldTemporaries) {
  auto reader = MakeReader(container_);
  ASSERT_EQ(reader->Start(), 0);
  auto age = [&](const std::string& name, int seconds) {
    const std::string path = Events() + "/" + name;
    test::WriteFile(path, "partial");
    // Sets both the access and the modification time to the given number of seconds ago.
    timeval times[2];
    gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(utimes(path.c_str(), times), 0);
  };
  age(".tmp.old", 400);
  age(".tmp.old.json", 400);
  age(".tmp.young", 200);
  // .tmp. files 400 seconds old are removed whatever their ending, while one 200 seconds old
  // stays, so the age cutoff lies between the two.
  reader->RunPassForTesting();
  EXPECT_FALSE(Exists(Events() + "/.tmp.old"));
  EXPECT_FALSE(Exists(Events() + "/.tmp.old.json"));
  EXPECT_TRUE(Exists(Events() + "/.tmp.young"));
}

TEST_F(NetfilterReaderTest, UnusableDirectoriesRecordUnavailableRows) {
  // Each case leaves something other than an owned directory at the events path: a link, a regular
  // file, or a directory owned by another uid.
  struct Case {
    std::function<void()> arrange;
    int result;
    std::string action;
  } cases[] = {
      {[&] { ASSERT_EQ(symlink(dir_.Path().c_str(), Events().c_str()), 0); }, -2, "events_mkdir"},
      {[&] { test::WriteFile(Events(), "file"); }, -2, "events_mkdir"},
      {[&] {
         ASSERT_EQ(mkdir(Events().c_str(), 0700), 0);
         ASSERT_EQ(chown(Events().c_str(), 65534, 65534), 0);
       },
       -2, "events_mkdir"},
  };
  for (auto& c : cases) {
    // remove_all on the symbolic link removes only the link, not the temp directory it points to.
    std::filesystem::remove_all(Events());
    c.arrange();
    auto reader = MakeReader(container_);
    EXPECT_EQ(reader->Start(), c.result);
    // events_dir stays empty after a failed Start.
    EXPECT_TRUE(reader->events_dir().empty());
  }
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  // Each failure writes a local_network_filter_unavailable row with action events_mkdir and empty
  // source and owner, and no pass is queued.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"local_network_filter_unavailable", "events_mkdir", "", ""}));
  EXPECT_TRUE(clock_.queued.empty());

  // An existing directory with a looser mode is repaired.
  std::filesystem::remove_all(Events());
  // An existing 0755 directory is narrowed to 0700 instead of being refused.
  ASSERT_EQ(mkdir(Events().c_str(), 0755), 0);
  auto reader = MakeReader(container_);
  EXPECT_EQ(reader->Start(), 0);
  struct stat st {};
  ASSERT_EQ(stat(Events().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(NetfilterReaderTest, NoContainerAndTheOrganisationRow) {
  // DefaultContainerUrl gives no container, so Start fails with -1 and reason container_nil.
  auto reader = MakeReader(NetfilterEventReader::DefaultContainerUrl());
  std::vector<std::string> deferred;
  // The hook receives the organisation reason, and the check below shows it is called with
  // container_nil.
  reader->defer_org_unavailable_row = [&](const std::string& reason) { deferred.push_back(reason); };
  EXPECT_EQ(reader->Start(), -1);
  EXPECT_EQ(deferred, std::vector<std::string>{"container_nil"});

  reader->has_org_network_policy = [] { return true; };
  EXPECT_EQ(reader->Start(), -1);
  // Catch-up rows carry the reason as their action, bounded to 16 bytes, so rows[3] holds "a
  // reason longer ".
  reader->EmitOrgUnavailableRowForCatchUp("a reason longer than sixteen bytes");
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"local_network_filter_unavailable", "container_nil", "", ""}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"network_filter_unavailable", "container_nil",
                                               "org_network_filter_unavailable", "decorated"}));
  EXPECT_EQ(rows[3][1], "a reason longer ");

  // BoundUnavailableAction turns empty text into "unknown" and cuts longer text after 16 bytes.
  EXPECT_EQ(NetfilterEventReader::BoundUnavailableAction(""), "unknown");
  EXPECT_EQ(NetfilterEventReader::BoundUnavailableAction("0123456789abcdef"), "0123456789abcdef");
  EXPECT_EQ(NetfilterEventReader::BoundUnavailableAction("0123456789abcdefX"), "0123456789abcdef");
}

TEST_F(NetfilterReaderTest, StopEndsTheChainAndAQueuedPassOutlivesTheReaderSafely) {
  auto reader = MakeReader(container_);
  ASSERT_EQ(reader->Start(), 0);
  // Stop does not cancel the pass already queued in the clock.
  reader->Stop();
  test::WriteFile(Events() + "/a.json", EventFile("after-stop"));
  clock_.RunNext();  // the pass already queued still runs once
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_TRUE(clock_.queued.empty()) << "and queues no successor";

  auto second = MakeReader(container_);
  ASSERT_EQ(second->Start(), 0);
  second.reset();
  // The destroyed reader's callback is still queued in the clock. Running it writes no row and
  // must not reach the freed reader.
  clock_.RunNext();  // must do nothing, not touch the destroyed reader
  EXPECT_EQ(Rows().size(), 1u);
}

}  // namespace
}  // namespace keelstone::netfilter
