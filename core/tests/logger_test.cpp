// test-label: core tsan
#include "core/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace keelstone {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Every line: "YYYY-MM-DDTHH:MM:SS.mmmZ " + level padded to five + " " + message, no newline
// inside (the caller splits on newlines).
bool HasLineForm(const std::string& line, std::string* ret_level, std::string* ret_message) {
  // kShape marks each digit position with 'd' and each fixed character literally. The loop stops
  // one short of sizeof, so the terminating NUL is never compared. That covers exactly the 25
  // bytes of timestamp and trailing space.
  static const char kShape[] = "dddd-dd-ddTdd:dd:dd.dddZ ";
  // 31 is the shortest possible line: 25 timestamp bytes, 5 level bytes and one separator, with an
  // empty message.
  if (line.size() < 31) return false;
  for (size_t i = 0; i + 1 < sizeof kShape; ++i) {
    if (kShape[i] == 'd') {
      if (!isdigit(static_cast<unsigned char>(line[i]))) return false;
    } else if (line[i] != kShape[i]) {
      return false;
    }
  }
  // Bytes 25 to 29 hold the level, left-justified and space-padded. Trimming turns "WARN " or
  // "INFO " back into the bare name, while "ERROR" and "DEBUG" fill all five bytes.
  std::string level = line.substr(25, 5);
  while (!level.empty() && level.back() == ' ') level.pop_back();
  if (level != "ERROR" && level != "WARN" && level != "INFO" && level != "DEBUG" && level != "TRACE") {
    return false;
  }
  // Byte 30 must be the separator even after a five-letter level, so text such as "ERRORx" is
  // rejected rather than read as a message.
  if (line[30] != ' ') return false;
  // Null out-parameters are skipped, so a caller can ask only whether the shape matches.
  if (ret_level) *ret_level = level;
  if (ret_message) *ret_message = line.substr(31);
  return true;
}

// Splits on '\n' only. A trailing newline adds no empty last element, an empty text gives no
// lines, and two adjacent newlines give an empty line between them.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));  // a torn last line: no newline
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Keeps the permission bits, including setuid, setgid and sticky, and drops the file-type bits. A
// path that stat cannot reach reads as 0, which fails every 0600 comparison below.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// access with F_OK follows symbolic links, so a dangling link counts as absent here.
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// max_bytes, keep, level and capacity are copied unchanged into the config, so each test picks its
// own rotation and queue limits.
LoggerConfig FileConfig(const std::string& path, uint64_t max_bytes = 0, int32_t keep = 5,
                        LogLevel level = LogLevel::kInfo, uint64_t capacity = 0) {
  LoggerConfig config;
  config.level = level;
  config.file = path;
  config.max_bytes = max_bytes;
  config.keep = keep;
  config.queue_capacity = capacity;
  return config;
}

// Each test leaves the process-wide logger stopped.
class LoggerTest : public ::testing::Test {
 protected:
  // Logger::Instance is shared by the whole process, so stopping it here keeps a writer or an open
  // file from one test from reaching the next.
  void TearDown() override { Logger::Instance().Shutdown(); }
  TempDir dir_;
};

TEST(LogLevelText, ParseAndName) {
  const struct {
    const char* text;
    LogLevel level;
  } cases[] = {
      {" \tWarning \n", LogLevel::kWarn}, {"warn", LogLevel::kWarn},     {"ERROR", LogLevel::kError},
      {"Debug", LogLevel::kDebug},        {"trace", LogLevel::kTrace},   {"info", LogLevel::kInfo},
      {"verbose", LogLevel::kInfo},       {"", LogLevel::kInfo},         {"   ", LogLevel::kInfo},
      {"err", LogLevel::kInfo},
  };
  // Parsing trims surrounding whitespace and ignores case, and accepts "Warning" as WARN. Empty,
  // blank or unknown text such as "err" or "verbose" falls back to INFO.
  for (const auto& c : cases) EXPECT_EQ(ParseLogLevel(c.text), c.level) << "'" << c.text << "'";

  EXPECT_STREQ(LogLevelName(LogLevel::kError), "ERROR");
  EXPECT_STREQ(LogLevelName(LogLevel::kWarn), "WARN");
  EXPECT_STREQ(LogLevelName(LogLevel::kTrace), "TRACE");
  // Values outside the enum, above or below its range, are named "INFO" instead of failing.
  EXPECT_STREQ(LogLevelName(static_cast<LogLevel>(7)), "INFO");
  EXPECT_STREQ(LogLevelName(static_cast<LogLevel>(-1)), "INFO");
}

TEST(LoggerFormat, PrefixPaddingAndTrailingNewlines) {
  const std::string warn = Logger::FormatLine(LogLevel::kWarn, "disk almost full");
  std::string level, message;
  // FormatLine ends with a newline, which is stripped before the shape check because HasLineForm
  // expects a line without one.
  ASSERT_TRUE(HasLineForm(warn.substr(0, warn.size() - 1), &level, &message)) << warn;
  EXPECT_EQ(warn.substr(24, 8), " WARN  d");  // four letters, then two spaces
  EXPECT_EQ(message, "disk almost full");
  EXPECT_EQ(warn.back(), '\n');
  // Worked: 48 bytes are the 31-byte prefix, the 16 characters of "disk almost full" and the final
  // newline.
  EXPECT_EQ(warn.size(), 31u + 16 + 1);

  const std::string error = Logger::FormatLine(LogLevel::kError, "x");
  EXPECT_EQ(error.substr(24, 9), " ERROR x\n");

  // One trailing newline is dropped, a second one stays as an empty line.
  const std::string one = Logger::FormatLine(LogLevel::kInfo, "a\n");
  EXPECT_EQ(one.substr(31), "a\n");
  const std::string two = Logger::FormatLine(LogLevel::kInfo, "a\n\n");
  EXPECT_EQ(two.substr(31), "a\n\n");

  // A null message formats like an empty one, giving the prefix plus newline: 31 + 1 = 32 bytes.
  const std::string null_message = Logger::FormatLine(LogLevel::kDebug, nullptr);
  EXPECT_EQ(null_message.size(), 32u);
  EXPECT_EQ(null_message.substr(25), "DEBUG \n");

  // The timestamp is now, in UTC, to the second.
  auto utc_text = [](time_t t) {
    struct tm parts {};
    gmtime_r(&t, &parts);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    return std::string(text);
  };
  // The clock is read before and after the call, so the check passes even when the call straddles
  // a second boundary. Only the first 19 characters, up to the seconds, are compared.
  const time_t before = time(nullptr);
  const std::string stamped = Logger::FormatLine(LogLevel::kInfo, "now").substr(0, 19);
  const time_t after = time(nullptr);
  EXPECT_TRUE(stamped == utc_text(before) || stamped == utc_text(after)) << stamped;
}

// Eight threads log through both entry points while the file rotates many times. Every line that
// reaches the files must be whole and well-formed, each thread's lines must appear in the order
// they were logged across the rotation set, and lines written plus lines dropped must account for
// every call.
TEST_F(LoggerTest, ConcurrentLoggingWithRotationKeepsEveryLineWhole) {
  const std::string path = dir_ / "stress.log";
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 4000;
  // 32 KiB per file is small next to 32,000 lines of up to about 149 bytes each, so the live file
  // rotates many times during the run.
  constexpr uint64_t kMaxBytes = 32 * 1024;
  constexpr int32_t kKeep = 200;  // enough that nothing is rotated away
  Logger& logger = Logger::Instance();
  // The drop counter is cumulative for the process, so only its increase during this test is
  // compared.
  const uint64_t dropped_before = logger.dropped_lines();
  // TRACE lets every DEBUG line through. The 16384-line queue (1 << 14) gives the writer room,
  // though drops are still tolerated by the final count.
  logger.Configure(FileConfig(path, kMaxBytes, kKeep, LogLevel::kTrace, 1 << 14));

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Lines of varying length so that rotation boundaries fall everywhere.
      const std::string padding(static_cast<size_t>(t) * 13 + 5, static_cast<char>('a' + t));
      for (int i = 0; i < kLinesPerThread; ++i) {
        // Even sequence numbers go through the printf-style Emit. Odd ones go through the C sink
        // at level 1, which the level check below expects to appear as WARN. The raw message's
        // trailing newline does not show in the file.
        if (i % 2 == 0) {
          Logger::Instance().Emit(LogLevel::kDebug, "thread=%d seq=%d pad=%s", t, i, padding.c_str());
        } else {
          const std::string message =
              "thread=" + std::to_string(t) + " seq=" + std::to_string(i) + " pad=" + padding + "\n";
          keelstone_log_sink_emit_raw(1, message.c_str());
        }
      }
    });
  }
  // Joining before Shutdown lets every call finish. The file checks below rely on Shutdown having
  // written out what was still queued.
  for (auto& thread : threads) thread.join();
  logger.Shutdown();
  const uint64_t dropped = logger.dropped_lines() - dropped_before;
  EXPECT_EQ(logger.write_failures(), 0u);

  // Oldest first: the highest rotation number down to .1, then the live file.
  std::vector<std::string> files;
  // .1 is the most recent rotation, so walking down from kKeep collects rotated files oldest
  // first. The live file, appended last, holds the newest lines.
  for (int i = kKeep; i >= 1; --i) {
    const std::string rotated = path + "." + std::to_string(i);
    if (Exists(rotated)) files.push_back(rotated);
  }
  files.push_back(path);
  ASSERT_GT(files.size(), 5u) << "the run should have rotated several times";
  for (size_t i = 0; i + 1 < files.size(); ++i) {
    // Numbers are contiguous from 1.
    EXPECT_EQ(files[i], path + "." + std::to_string(files.size() - 1 - i));
  }

  std::vector<int> next_seq(kThreads, 0);
  uint64_t written = 0;
  for (const std::string& file : files) {
    // Rotated files keep owner-only 0600 mode, just as the live file does.
    EXPECT_EQ(ModeOf(file), 0600u) << file;
    const std::string content = ReadFile(file);
    // No line in this run is longer than the limit, so rotating before an overflowing write keeps
    // each file within kMaxBytes.
    EXPECT_LE(content.size(), kMaxBytes) << file;
    ASSERT_FALSE(content.empty()) << file;
    // Ending in a newline shows that no file was cut mid-line at a rotation.
    EXPECT_EQ(content.back(), '\n') << file;
    for (const std::string& line : SplitLines(content)) {
      std::string level, message;
      ASSERT_TRUE(HasLineForm(line, &level, &message)) << file << ": " << line;
      int thread = -1, seq = -1;
      char pad[256] = {};
      // %255s fits pad's 256 bytes together with the NUL. The longest pad is 96 characters and
      // contains no whitespace.
      ASSERT_EQ(sscanf(message.c_str(), "thread=%d seq=%d pad=%255s", &thread, &seq, pad), 3) << line;
      ASSERT_TRUE(thread >= 0 && thread < kThreads) << line;
      EXPECT_EQ(std::string(pad), std::string(static_cast<size_t>(thread) * 13 + 5, static_cast<char>('a' + thread)))
          << line;
      EXPECT_EQ(level, seq % 2 == 0 ? "DEBUG" : "WARN") << line;
      // The check uses GE rather than equality because dropped lines leave gaps in a thread's
      // sequence. Only a sequence number that goes backwards is a failure.
      EXPECT_GE(seq, next_seq[thread]) << "out of order: " << line;
      next_seq[thread] = seq + 1;
      ++written;
    }
  }
  EXPECT_EQ(written + dropped, static_cast<uint64_t>(kThreads) * kLinesPerThread);
}

TEST_F(LoggerTest, RotationKeepsExactlyTheConfiguredNumberOfFiles) {
  const std::string path = dir_ / "agent.log";
  Logger& logger = Logger::Instance();
  // A 200-byte limit with keep 3 forces many rotations across 100 lines. Only the live file and .1
  // to .3 survive, and older rotations are removed.
  logger.Configure(FileConfig(path, 200, 3));
  for (int i = 0; i < 100; ++i) logger.EmitRaw(LogLevel::kInfo, ("line " + std::to_string(i)).c_str());
  logger.Shutdown();

  EXPECT_TRUE(Exists(path));
  EXPECT_TRUE(Exists(path + ".1"));
  EXPECT_TRUE(Exists(path + ".2"));
  EXPECT_TRUE(Exists(path + ".3"));
  EXPECT_FALSE(Exists(path + ".4"));
  // Rotated numbering starts at 1; no .0 file is made.
  EXPECT_FALSE(Exists(path + ".0"));
  // Oldest lines are in .3, newest in the live file; the last line is the last one logged.
  auto first_number = [](const std::string& file) {
    const std::string content = ReadFile(file);
    // Reads the number after the first "line " in the file, which is that file's oldest line.
    return std::stoi(content.substr(content.find("line ") + 5));
  };
  EXPECT_LT(first_number(path + ".3"), first_number(path + ".2"));
  EXPECT_LT(first_number(path + ".2"), first_number(path + ".1"));
  EXPECT_LT(first_number(path + ".1"), first_number(path));
  EXPECT_NE(ReadFile(path).find("line 99\n"), std::string::npos);
  for (const char* suffix : {"", ".1", ".2", ".3"}) EXPECT_EQ(ModeOf(path + suffix), 0600u);
}

TEST_F(LoggerTest, KeepZeroDeletesTheFileOnRotation) {
  const std::string path = dir_ / "agent.log";
  Logger& logger = Logger::Instance();
  logger.Configure(FileConfig(path, 100, 0));
  for (int i = 0; i < 20; ++i) logger.EmitRaw(LogLevel::kInfo, ("line " + std::to_string(i)).c_str());
  logger.Shutdown();
  EXPECT_FALSE(Exists(path + ".1"));
  const std::vector<std::string> lines = SplitLines(ReadFile(path));
  ASSERT_EQ(lines.size(), 2u);  // 40-byte lines, 100-byte limit
  EXPECT_NE(lines.back().find("line 19"), std::string::npos);
}

TEST_F(LoggerTest, OverlongLineIsWrittenWholeAndTheNextLineRotatesFirst) {
  const std::string path = dir_ / "agent.log";
  Logger& logger = Logger::Instance();
  logger.Configure(FileConfig(path, 100, 2));
  const std::string big(500, 'b');
  // A 532-byte line goes whole into the empty file even though it passes the 100-byte limit, and
  // no rotation happens before it.
  logger.EmitRaw(LogLevel::kInfo, big.c_str());
  // FlushForTest waits until the queued line is written, so the file can be read while the logger
  // still runs.
  logger.FlushForTest();
  EXPECT_EQ(ReadFile(path).size(), 31u + 500 + 1);
  EXPECT_FALSE(Exists(path + ".1"));
  // The live file is now over its limit, so this line first rotates it to .1 and is then written
  // to a fresh live file.
  logger.EmitRaw(LogLevel::kInfo, "after");
  logger.Shutdown();
  EXPECT_EQ(ReadFile(path + ".1").size(), 31u + 500 + 1);
  EXPECT_EQ(ReadFile(path).substr(31), "after\n");
}

TEST_F(LoggerTest, ExistingFileIsNarrowedToOwnerOnlyAndAppendedTo) {
  const std::string path = dir_ / "agent.log";
  // A pre-existing 0644 file with one 9-byte line, to check both the narrowing of its mode and
  // appending.
  WriteFile(path, "old line\n");
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  Logger& logger = Logger::Instance();
  logger.Configure(FileConfig(path));
  logger.EmitRaw(LogLevel::kError, "new line");
  logger.FlushForTest();
  EXPECT_EQ(ModeOf(path), 0600u);
  const std::string content = ReadFile(path);
  EXPECT_EQ(content.substr(0, 9), "old line\n");
  // Skips the 9-byte old line and the 25-byte timestamp of the appended line.
  EXPECT_EQ(content.substr(9 + 25), "ERROR new line\n");
}

// A queue of one line cannot keep up with a caller that logs in a tight loop: lines beyond the
// capacity are dropped and counted, never waited for, and every line is either written or counted.
TEST_F(LoggerTest, FullQueueDropsAndCountsWithoutBlocking) {
  const std::string path = dir_ / "agent.log";
  Logger& logger = Logger::Instance();
  // Queue capacity 1 and max_bytes 0 keep every written line in the one file read back, and the
  // count check below relies on that.
  logger.Configure(FileConfig(path, 0, 1, LogLevel::kInfo, 1));
  const uint64_t dropped_before = logger.dropped_lines();
  constexpr int kLines = 20000;
  // EmitRaw does not wait for room, so 20000 calls in a tight loop outrun the writer and some
  // lines are dropped.
  for (int i = 0; i < kLines; ++i) logger.EmitRaw(LogLevel::kInfo, "queued");
  logger.FlushForTest();
  logger.Shutdown();
  const uint64_t dropped = logger.dropped_lines() - dropped_before;
  const std::vector<std::string> lines = SplitLines(ReadFile(path));
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(lines.size() + dropped, static_cast<size_t>(kLines));
  // Every surviving line is whole; a dropped line leaves no partial trace in the file.
  for (const auto& line : lines) ASSERT_EQ(line.substr(25), "INFO  queued");
}

// A log path that is not the daemon's own regular file is refused with one line, file logging
// stays off, and whatever the path names is left exactly as it was.
TEST_F(LoggerTest, PathsThatAreNotTheDaemonsOwnRegularFileAreRefusedAndLeftAlone) {
  // Handing a file to another user with chown needs root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to prepare a file of another user";
  const std::string victim = dir_ / "victim";
  WriteFile(victim, "root's own\n");
  ASSERT_EQ(chmod(victim.c_str(), 0644), 0);

  const std::string link = dir_ / "link.log";
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  const std::string hard = dir_ / "hard.log";
  // The local string named link hides the POSIX function, hence the global qualifier. The hard
  // link gives the victim a link count of two.
  ASSERT_EQ(::link(victim.c_str(), hard.c_str()), 0);
  const std::string foreign = dir_ / "foreign.log";
  WriteFile(foreign, "nobody's\n");
  ASSERT_EQ(chmod(foreign.c_str(), 0644), 0);
  // Gives the file an owner other than the test's user, matching the uid in the expected reason.
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  const std::string fifo = dir_ / "fifo.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir_ / "folder.log";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);

  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {link, "it is a symbolic link"},
      {hard, "it has other hard links"},
      {foreign, "it is owned by uid 65534, not by the daemon's user"},
      {fifo, "it is not a regular file"},
      {folder, "it is not a regular file"},
  };
  Logger& logger = Logger::Instance();
  for (const auto& c : cases) {
    const std::string captured = dir_ / "stderr";
    // stderr is flushed before and after fd 2 is redirected, so buffered text lands in the right
    // file. The saved descriptor restores the real stderr afterwards.
    fflush(stderr);
    const int saved = dup(2);
    const int out = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 2);
    close(out);
    logger.Configure(FileConfig(c.path));
    logger.EmitRaw(LogLevel::kInfo, "forged into the victim");
    logger.FlushForTest();
    logger.Shutdown();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    // The exact match shows that the refusal line is the only stderr output. The emitted INFO line
    // adds nothing there.
    EXPECT_EQ(ReadFile(captured),
              "logger: refusing log file " + c.path + ": " + c.reason + "; logging to standard error only\n")
        << c.path;
  }
  // No case let the logger write to the victim or change its mode, whether through the symbolic
  // link or the hard link.
  EXPECT_EQ(ReadFile(victim), "root's own\n");
  EXPECT_EQ(ModeOf(victim), 0644u);
  EXPECT_EQ(ReadFile(foreign), "nobody's\n");
  EXPECT_EQ(ModeOf(foreign), 0644u);
  struct stat st {};
  ASSERT_EQ(stat(foreign.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
}

TEST_F(LoggerTest, CSinkClampsLevelsAndFiltersByConfiguredLevel) {
  const std::string path = dir_ / "agent.log";
  Logger& logger = Logger::Instance();
  // The C sink takes plain ints and clamps them. -3 becomes ERROR, and 9 clamps to a level beyond
  // DEBUG, so it is filtered here.
  logger.Configure(FileConfig(path, 0, 5, LogLevel::kDebug));
  keelstone_log_sink_emit_raw(-3, "negative");
  keelstone_log_sink_emit_raw(9, "too verbose for debug");
  keelstone_log_sink_emit_raw(3, "debug kept");
  // A null message produces no line, as the count of two shows.
  keelstone_log_sink_emit_raw(2, nullptr);
  logger.FlushForTest();
  std::vector<std::string> lines = SplitLines(ReadFile(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(25), "ERROR negative");
  EXPECT_EQ(lines[1].substr(25), "DEBUG debug kept");

  // A new level applies at once; the class entry points do not filter.
  logger.Configure(FileConfig(path, 0, 5, LogLevel::kTrace));
  keelstone_log_sink_emit_raw(9, "now kept");
  logger.Configure(FileConfig(path, 0, 5, LogLevel::kError));
  keelstone_log_sink_emit_raw(1, "warn filtered");
  // EmitRaw ignores the ERROR threshold, unlike the C sink call just before it.
  logger.EmitRaw(LogLevel::kTrace, "unfiltered");
  logger.FlushForTest();
  lines = SplitLines(ReadFile(path));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2].substr(25), "TRACE now kept");
  EXPECT_EQ(lines[3].substr(25), "TRACE unfiltered");
}

TEST_F(LoggerTest, LogPrintfWritesStderrWholeAndTheFileCutAtInfo) {
  // Before any file is configured, messages reach stderr only.
  testing::internal::CaptureStderr();
  // Before any Configure, log_printf writes its formatted text to stderr unchanged: no prefix is
  // added and no newline is added or removed.
  log_printf("before configure %d\n", 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "before configure 1\n");

  const std::string path = dir_ / "agent.log";
  Logger& logger = Logger::Instance();
  logger.Configure(FileConfig(path));
  const std::string big(5000, 'z');
  testing::internal::CaptureStderr();
  log_printf("component: %s", "started");
  // The empty message adds nothing to the stderr capture either.
  log_printf("%s", "");  // nothing reaches the file, not even a bare prefix
  log_printf("%s", big.c_str());
  // stderr gets each message verbatim with nothing between them, while the file gets one prefixed
  // line per non-empty message.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "component: started" + big);
  logger.FlushForTest();
  std::vector<std::string> lines = SplitLines(ReadFile(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(25), "INFO  component: started");
  // Worked: the 5000-character message reaches the file cut to 4095 characters, while stderr
  // received all 5000.
  EXPECT_EQ(lines[1].substr(31), std::string(4095, 'z'));

  // At WARN, log_printf's INFO lines stay out of the file.
  logger.Configure(FileConfig(path, 0, 5, LogLevel::kWarn));
  testing::internal::CaptureStderr();
  // stderr output does not depend on the configured level; only the file is filtered.
  log_printf("quiet\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "quiet\n");
  logger.FlushForTest();
  EXPECT_EQ(SplitLines(ReadFile(path)).size(), 2u);
}

TEST_F(LoggerTest, ShutdownAndEmptyPathDiscardLines) {
  const std::string path = dir_ / "agent.log";
  Logger& logger = Logger::Instance();
  logger.Configure(FileConfig(path));
  logger.EmitRaw(LogLevel::kInfo, "kept");
  logger.Shutdown();
  // After Shutdown a line is discarded rather than held for a later writer.
  logger.EmitRaw(LogLevel::kInfo, "after shutdown");
  logger.FlushForTest();  // returns at once: no writer

  LoggerConfig no_file;
  no_file.level = LogLevel::kTrace;
  // A config with no file path still sets the level, but lines then reach no file.
  logger.Configure(no_file);
  EXPECT_EQ(logger.level(), LogLevel::kTrace);
  logger.EmitRaw(LogLevel::kInfo, "no file");
  logger.FlushForTest();
  // Only "kept" is in the file; neither the post-Shutdown line nor the no-file line reached it.
  EXPECT_EQ(SplitLines(ReadFile(path)).size(), 1u);
  EXPECT_EQ(ReadFile(path).substr(25), "INFO  kept\n");
}

TEST_F(LoggerTest, ReconfiguringWritesTheOldQueueIntoTheOldFile) {
  const std::string first = dir_ / "first.log";
  const std::string second = dir_ / "second.log";
  Logger& logger = Logger::Instance();
  logger.Configure(FileConfig(first));
  for (int i = 0; i < 50; ++i) logger.EmitRaw(LogLevel::kInfo, "to first");
  // Configure writes the 50 lines still queued for first.log into first.log before switching, so
  // none of them land in second.log.
  logger.Configure(FileConfig(second));
  logger.EmitRaw(LogLevel::kInfo, "to second");
  logger.Shutdown();
  EXPECT_EQ(SplitLines(ReadFile(first)).size(), 50u);
  EXPECT_EQ(ReadFile(second).substr(25), "INFO  to second\n");
}

TEST_F(LoggerTest, UnopenableFileCountsAFailureAndDiscards) {
  Logger& logger = Logger::Instance();
  const uint64_t failures_before = logger.write_failures();
  // The parent directories do not exist, and the logger does not create them.
  logger.Configure(FileConfig(dir_ / "missing/dir/agent.log"));
  logger.EmitRaw(LogLevel::kInfo, "lost");
  logger.FlushForTest();
  logger.Shutdown();
  // The failed open is counted exactly once and the line is discarded.
  EXPECT_EQ(logger.write_failures(), failures_before + 1);
  EXPECT_FALSE(Exists(dir_ / "missing"));
}

}  // namespace
}  // namespace keelstone
