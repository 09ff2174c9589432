// test-label: daemon
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "linux/daemon/failure_state.h"
#include "tests/support/temp_dir.h"

namespace keelstone {
namespace {

// The compact JSON the state file is expected to contain, with no spaces or newline.
std::string StateText(int count, long long at) {
  return "{\"count\":" + std::to_string(count) + ",\"last_failure_at\":" + std::to_string(at) + "}";
}

TEST(FailureState, BackoffsGrowAndCap) {
  test::TempDir dir;
  const std::string path = dir / "failure-state.json";
  // The second argument, 300, is in seconds: failures older than that are forgotten when the file
  // is loaded, as OldFailuresNoLongerCount shows.
  FailureState state(path, 300);
  EXPECT_EQ(state.BackoffSeconds(), 0u);
  // With no failures there is no backoff. Successive failures give 30, 120, 600 and 1800 seconds,
  // and it stays at 1800 from the fourth on.
  const unsigned expected[] = {30, 120, 600, 1800, 1800, 1800};
  for (unsigned want : expected) {
    state.RecordFailure();
    EXPECT_EQ(state.BackoffSeconds(), want);
  }
  EXPECT_EQ(state.Count(), 6);
  // The file is compact JSON, owner-only, and a new object picks the count up.
  const std::string text = test::ReadFile(path);
  EXPECT_EQ(text, StateText(6, state.LastFailureAt()));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A new object reads the count back from the file, and with it the capped backoff.
  FailureState reloaded(path, 300);
  EXPECT_EQ(reloaded.Count(), 6);
  EXPECT_EQ(reloaded.BackoffSeconds(), 1800u);
}

TEST(FailureState, SuccessClearsTheFile) {
  test::TempDir dir;
  const std::string path = dir / "failure-state.json";
  FailureState state(path, 300);
  state.RecordFailure();
  state.RecordSuccess();
  EXPECT_EQ(state.BackoffSeconds(), 0u);
  // Success rewrites the file with zeros rather than deleting it.
  EXPECT_EQ(test::ReadFile(path), StateText(0, 0));
}

TEST(FailureState, OldFailuresNoLongerCount) {
  test::TempDir dir;
  const std::string path = dir / "failure-state.json";
  // 301 seconds is one past the 300-second window given to the constructor.
  const long long old = static_cast<long long>(time(nullptr)) - 301;
  test::WriteFile(path, StateText(3, old));
  FailureState state(path, 300);
  // The stale count is dropped on load but its time is kept, and the next failure starts again at
  // 1.
  EXPECT_EQ(state.Count(), 0);
  EXPECT_EQ(state.LastFailureAt(), old);
  state.RecordFailure();
  EXPECT_EQ(state.Count(), 1);
  EXPECT_EQ(state.BackoffSeconds(), 30u);
}

// A negative, fractional or string count, a non-object, text that is not JSON, an empty file or
// trailing text all load as 0. A count with no last_failure_at is kept, yet no backoff is pending.
TEST(FailureState, LoadTable) {
  struct Case {
    const char* text;
    int count;
    unsigned backoff;
    int count_after_failure;
  } cases[] = {
      {"{\"count\":-3,\"last_failure_at\":1}", 0, 0, 1},
      {"{\"count\":2.0,\"last_failure_at\":1}", 0, 0, 1},
      {"{\"count\":\"2\",\"last_failure_at\":1}", 0, 0, 1},
      {"{\"count\":5}", 5, 0, 6},
      {"[1,2]", 0, 0, 1},
      {"not json", 0, 0, 1},
      {"", 0, 0, 1},
      {"{\"count\":1} trailing", 0, 0, 1},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const std::string path = dir / "failure-state.json";
    test::WriteFile(path, c.text);
    FailureState state(path, 300);
    EXPECT_EQ(state.Count(), c.count) << c.text;
    EXPECT_EQ(state.BackoffSeconds(), c.backoff) << c.text;
    state.RecordFailure();
    EXPECT_EQ(state.Count(), c.count_after_failure) << c.text;
  }
}

TEST(FailureState, FutureFailureTimeKeepsCounting) {
  test::TempDir dir;
  const std::string path = dir / "failure-state.json";
  // A failure time an hour ahead is not treated as old: two failures stay counted, with the
  // 120-second backoff.
  test::WriteFile(path, StateText(2, static_cast<long long>(time(nullptr)) + 3600));
  FailureState state(path, 300);
  EXPECT_EQ(state.Count(), 2);
  EXPECT_EQ(state.BackoffSeconds(), 120u);
  state.RecordFailure();
  EXPECT_EQ(state.Count(), 3);
}

TEST(FailureState, SymlinkedTemporaryIsRefused) {
  test::TempDir dir;
  const std::string path = dir / "failure-state.json";
  const std::string victim = dir / "victim";
  test::WriteFile(victim, "untouched");
  // The state is written through path + ".tmp". A symlink planted there must make the write fail
  // without touching its target or creating the real file.
  ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  FailureState state(path, 300);
  testing::internal::CaptureStderr();
  state.RecordFailure();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(test::ReadFile(victim), "untouched");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_NE(err.find("failure_state: cannot open '" + dir.Path().string() + "/failure-state.json.tmp' for write: "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("— state NOT persisted\n"), std::string::npos);
  // The count lives on in memory.
  EXPECT_EQ(state.BackoffSeconds(), 30u);
}

TEST(FailureState, MissingFolderIsReported) {
  testing::internal::CaptureStderr();
  // Opening the parent folder is the first step of saving, so a missing folder is reported under
  // its own path.
  FailureState state("/nonexistent-folder-for-test/failure-state.json", 300);
  state.RecordFailure();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("failure_state: cannot open parent dir '/nonexistent-folder-for-test': "), std::string::npos)
      << err;
}

}  // namespace
}  // namespace keelstone
