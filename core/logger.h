#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

// For code that must not depend on the class: clamps the level into 0..4 and applies the
// configured level filter.
extern "C" void keelstone_log_sink_emit_raw(int level, const char* message);

namespace keelstone {

// Lower is more severe; a message passes the filter when its level is <= the configured one.
enum class LogLevel : int32_t {
  kError = 0,
  kWarn = 1,
  kInfo = 2,
  kDebug = 3,
  kTrace = 4,
};

struct LoggerConfig {
  LogLevel level = LogLevel::kInfo;
  std::string file;              // empty: no log file, messages reach stderr only
  uint64_t max_bytes = 0;        // 0 becomes 10 MiB
  int32_t keep = 0;              // rotated files kept; negative becomes 0
  uint64_t queue_capacity = 0;   // 0 becomes 8192
};

// Trims blanks, folds to lower case; unknown words (and "info", and "") give kInfo.
LogLevel ParseLogLevel(const std::string& text);

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE"; anything out of range prints as "INFO".
const char* LogLevelName(LogLevel level);

// The process's one log sink. Callers format on their own thread and hand complete lines to a
// bounded queue; one writer thread appends them to the file and rotates it by size. A caller
// never waits for the disk: when the queue is full the line is dropped and counted.
class Logger {
 public:
  static constexpr uint64_t kDefaultMaxBytes = 10485760;
  static constexpr int32_t kDefaultKeep = 5;
  static constexpr uint64_t kDefaultQueueCapacity = 8192;

  static Logger& Instance();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Drains and stops a running writer, applies the new values, starts a writer for a non-empty
  // file path.
  void Configure(const LoggerConfig& config);
  // Drains and stops the writer; later lines are discarded until the next Configure.
  void Shutdown();

  // No level filter is applied here; the C sink filters.
  void Emit(LogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void EmitRaw(LogLevel level, const char* message);

  // Timestamp, padded level name, the message without one trailing newline, a newline.
  static std::string FormatLine(LogLevel level, const char* message);

  // Blocks until everything queued so far is written, or no writer runs.
  void FlushForTest();

  LogLevel level() const { return static_cast<LogLevel>(level_.load(std::memory_order_relaxed)); }
  uint64_t dropped_lines() const { return dropped_lines_.load(std::memory_order_relaxed); }
  uint64_t write_failures() const { return write_failures_.load(std::memory_order_relaxed); }

 private:
  friend void ::keelstone_log_sink_emit_raw(int level, const char* message);

  Logger() = default;
  ~Logger();

  void Enqueue(std::string line);
  void WriterLoop();
  void StartWriterLocked();
  void StopWriterLocked();

  // Configured values; file path, size and keep change only while no writer runs.
  std::atomic<int32_t> level_{static_cast<int32_t>(LogLevel::kInfo)};
  std::string file_path_;
  uint64_t max_bytes_ = kDefaultMaxBytes;
  int32_t keep_ = kDefaultKeep;
  uint64_t queue_capacity_ = kDefaultQueueCapacity;

  std::mutex config_mutex_;

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;    // wakes the writer (pushes, stop)
  std::condition_variable drained_cv_;  // wakes flush waiters after each batch
  std::deque<std::string> queue_;
  bool running_ = false;
  bool stop_requested_ = false;
  bool writer_busy_ = false;
  bool writer_exited_ = false;

  std::thread writer_;

  std::atomic<uint64_t> dropped_lines_{0};
  std::atomic<uint64_t> write_failures_{0};
};

}  // namespace keelstone

// The one logging call of every component: the message goes to stderr unchanged, and its first
// 4095 bytes to the log file at INFO.
__attribute__((format(printf, 1, 2))) inline void log_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  vfprintf(stderr, format, args);
  va_end(args);
  char buffer[4096];
  const int length = vsnprintf(buffer, sizeof buffer, format, again);
  va_end(again);
  if (length > 0) keelstone_log_sink_emit_raw(2, buffer);
}
