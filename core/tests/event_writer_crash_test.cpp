// test-label: store serial
// A writer killed at random moments must leave a database that opens clean and holds every row it
// reported as stored.
#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/event_writer.h"
#include "core/sentrion_config.h"
#include "tests/support/temp_dir.h"

namespace keelstone {
namespace {

// The child: writes forever through a writer and reports each stored row's id on the pipe, from
// the publish callback, which runs only after the row's batch has committed. Denied rows, which
// the row cap keeps, are reported as negative ids.
[[noreturn]] void WriterChild(const std::string& path, int report_fd, int round) {
  SentrionConfig store;
  if (store.Init(path) != 0) _exit(2);
  EventWriter writer(&store, 4096, RetentionConfig{30000, 500, 1000, 7, 80});
  writer.SetPublishCallback([report_fd](const EventRecord& r) {
    const int64_t id = r.action == "denied" ? -r.id : r.id;
    const char* p = reinterpret_cast<const char*>(&id);
    size_t left = sizeof(id);
    while (left > 0) {
      const ssize_t n = write(report_fd, p, left);
      if (n <= 0) _exit(3);
      p += n;
      left -= static_cast<size_t>(n);
    }
  });
  if (writer.Start() != 0) _exit(4);
  for (int64_t i = 0;; ++i) {
    EventRecord r;
    r.event_type = i % 10 == 0 ? "file_denied" : "file_logged";
    r.action = i % 10 == 0 ? "denied" : "logged";
    r.timestamp = "2026-01-01T00:00:00Z";
    r.target_path = "/home/dev/project/file_" + std::to_string(i);
    r.argv_chain = std::string(200, 'a');
    r.event_uid = std::to_string(round) + "-" + std::to_string(i);
    if (!writer.Enqueue(r)) usleep(100);
  }
}

TEST(EventWriterCrash, KilledWriterLeavesAnIntactDatabaseWithEveryReportedRow) {
  test::TempDir dir;
  const std::string path = dir / "ostrik.db";
  std::mt19937 random(20261217);
  std::set<int64_t> reported_denied, reported_routine;
  for (int round = 0; round < 6; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      WriterChild(path, fds[1], round);
    }
    close(fds[1]);
    // Let it store a random number of rows of each kind, reading its reports so it never blocks on
    // the pipe. Counting rows instead of waiting a random time keeps what the test checks the same
    // on a fast machine and on a loaded one under a sanitizer.
    const size_t routine_goal = reported_routine.size() + 200 + random() % 600;
    const size_t denied_goal = reported_denied.size() + 20 + random() % 60;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::vector<char> pending;
    auto drain = [&](int timeout_ms) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return false;
      char buffer[8192];
      const ssize_t n = read(fds[0], buffer, sizeof(buffer));
      if (n <= 0) return false;
      pending.insert(pending.end(), buffer, buffer + n);
      while (pending.size() >= sizeof(int64_t)) {
        int64_t id = 0;
        std::memcpy(&id, pending.data(), sizeof(id));
        if (id < 0) {
          reported_denied.insert(-id);
        } else {
          reported_routine.insert(id);
        }
        pending.erase(pending.begin(), pending.begin() + sizeof(id));
      }
      return true;
    };
    while ((reported_routine.size() < routine_goal || reported_denied.size() < denied_goal) &&
           std::chrono::steady_clock::now() < deadline) {
      drain(10);
    }
    EXPECT_GE(reported_routine.size(), routine_goal) << "round " << round << ": the writer stalled";
    EXPECT_GE(reported_denied.size(), denied_goal) << "round " << round << ": the writer stalled";
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer child ended on its own, status " << status;
    while (drain(0)) {
    }
    close(fds[0]);

    // Reopen as the next start would, and check the file and the reported rows.
    SentrionConfig store;
    ASSERT_EQ(store.Init(path), 0) << "round " << round;
    sqlite3* db = store.DbHandleForTesting();
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "ok") << "round " << round;
    sqlite3_finalize(s);

    // The row cap removes routine rows oldest first and keeps the denied ones (their share is far
    // below the protected cap). So every reported denied row must be there, and every reported
    // routine row from the oldest routine row still stored on.
    std::set<int64_t> present;
    int64_t lowest_routine = INT64_MAX;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT id, action FROM event", -1, &s, nullptr), SQLITE_OK);
    while (sqlite3_step(s) == SQLITE_ROW) {
      const int64_t id = sqlite3_column_int64(s, 0);
      present.insert(id);
      if (std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 1))) != "denied") {
        lowest_routine = std::min(lowest_routine, id);
      }
    }
    sqlite3_finalize(s);
    ASSERT_FALSE(present.empty()) << "round " << round;
    int64_t missing = 0, checked = 0;
    for (int64_t id : reported_denied) {
      ++checked;
      if (present.count(id) == 0) ++missing;
    }
    for (int64_t id : reported_routine) {
      if (id < lowest_routine) continue;
      ++checked;
      if (present.count(id) == 0) ++missing;
    }
    EXPECT_EQ(missing, 0) << "round " << round << ": " << missing << " of " << checked << " reported rows lost";
    EXPECT_GT(checked, 0) << "round " << round;
  }
  EXPECT_GT(reported_routine.size(), 1000u);
  EXPECT_GT(reported_denied.size(), 100u);
}

}  // namespace
}  // namespace keelstone
