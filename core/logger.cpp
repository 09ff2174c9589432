#include "core/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

namespace keelstone {

LogLevel ParseLogLevel(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  std::string word = text.substr(begin, end - begin);
  for (char& c : word) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (word == "error") return LogLevel::kError;
  if (word == "warn" || word == "warning") return LogLevel::kWarn;
  if (word == "debug") return LogLevel::kDebug;
  if (word == "trace") return LogLevel::kTrace;
  return LogLevel::kInfo;
}

const char* LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kError: return "ERROR";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kTrace: return "TRACE";
  }
  return "INFO";
}

Logger& Logger::Instance() {
  static Logger instance;
  return instance;
}

Logger::~Logger() {
  std::lock_guard<std::mutex> config_lock(config_mutex_);
  StopWriterLocked();
}

void Logger::Configure(const LoggerConfig& config) {
  std::lock_guard<std::mutex> config_lock(config_mutex_);
  StopWriterLocked();
  level_.store(static_cast<int32_t>(config.level), std::memory_order_relaxed);
  file_path_ = config.file;
  max_bytes_ = config.max_bytes == 0 ? kDefaultMaxBytes : config.max_bytes;
  keep_ = config.keep < 0 ? 0 : config.keep;
  queue_capacity_ = config.queue_capacity == 0 ? kDefaultQueueCapacity : config.queue_capacity;
  if (!file_path_.empty()) StartWriterLocked();
}

void Logger::Shutdown() {
  std::lock_guard<std::mutex> config_lock(config_mutex_);
  StopWriterLocked();
}

void Logger::Emit(LogLevel level, const char* format, ...) {
  char message[4096];
  va_list args;
  va_start(args, format);
  const int length = vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (length < 0) return;
  Enqueue(FormatLine(level, message));
}

void Logger::EmitRaw(LogLevel level, const char* message) {
  if (message == nullptr) return;
  Enqueue(FormatLine(level, message));
}

namespace {

// The queue lock is held only for one push or one swap, so a short spin usually gets it without
// sleeping in the kernel, where a contended sleep and wake-up costs far more than the push. The
// writer takes it the same way, so that busy producers cannot keep it from its batch.
void LockWithSpin(std::unique_lock<std::mutex>& lock) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (lock.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  lock.lock();
}

// The calendar date of a day (days since 1970-01-01) as "YYYY-MM-DD". gmtime_r takes the C
// library's time-zone lock on every call, which would make all logging threads queue on it, so
// each thread converts a day once and keeps the text until the day changes.
const char* DateText(int64_t day) {
  thread_local int64_t cached_day = INT64_MIN;
  thread_local char cached_text[40];
  if (day != cached_day) {
    const time_t midnight = static_cast<time_t>(day * 86400);
    struct tm parts {};
    gmtime_r(&midnight, &parts);
    snprintf(cached_text, sizeof cached_text, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1,
             parts.tm_mday);
    cached_day = day;
  }
  return cached_text;
}

}  // namespace

std::string Logger::FormatLine(LogLevel level, const char* message) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t seconds = now.tv_sec;
  int64_t days = seconds / 86400;
  int64_t second_of_day = seconds % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    --days;
  }
  char prefix[48];
  int prefix_length = snprintf(prefix, sizeof prefix, "%sT%02d:%02d:%02d.%03ldZ %-5s ", DateText(days),
                               static_cast<int>(second_of_day / 3600), static_cast<int>(second_of_day / 60 % 60),
                               static_cast<int>(second_of_day % 60), static_cast<long>(now.tv_nsec / 1000000),
                               LogLevelName(level));
  if (prefix_length < 0) prefix_length = 0;
  if (prefix_length >= static_cast<int>(sizeof prefix)) prefix_length = sizeof prefix - 1;

  size_t message_length = message == nullptr ? 0 : strlen(message);
  if (message_length > 0 && message[message_length - 1] == '\n') --message_length;

  std::string line;
  line.reserve(static_cast<size_t>(prefix_length) + message_length + 1);
  line.append(prefix, static_cast<size_t>(prefix_length));
  if (message_length > 0) line.append(message, message_length);
  line.push_back('\n');
  return line;
}

void Logger::FlushForTest() {
  std::unique_lock<std::mutex> lock(queue_mutex_);
  drained_cv_.wait(lock, [this] {
    return !running_ || writer_exited_ || (queue_.empty() && !writer_busy_);
  });
}

void Logger::Enqueue(std::string line) {
  std::unique_lock<std::mutex> lock(queue_mutex_, std::defer_lock);
  LockWithSpin(lock);
  if (!running_) return;
  if (queue_.size() < queue_capacity_) {
    // The writer only sleeps on an empty queue, so only the push that ends emptiness wakes it.
    const bool was_empty = queue_.empty();
    queue_.push_back(std::move(line));
    if (was_empty) queue_cv_.notify_one();
    return;
  }
  dropped_lines_.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// The file is created owner-only from the start, and an existing file is narrowed to owner-only
// at every open. The path is trusted only as far as what it names is the daemon's own regular
// file: a symbolic link, anything but a regular file, a file another user owns or a file with
// further hard links would let whoever planted it have the daemon append to, and re-mode, a file
// of their choosing. Such a path is refused with one line on standard error (the logger's only
// line of its own) and file logging stays off until the next Configure.
FILE* OpenLogFile(const std::string& path) {
  // O_NONBLOCK keeps a FIFO at the path from holding the writer in its open.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                      0600);
  std::string refusal;
  struct stat st {};
  if (fd < 0) {
    if (errno == ELOOP) refusal = "it is a symbolic link";
    if (errno == ENXIO || errno == EISDIR) refusal = "it is not a regular file";
  } else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    refusal = "it is not a regular file";
  } else if (st.st_uid != geteuid()) {
    refusal = "it is owned by uid " + std::to_string(st.st_uid) + ", not by the daemon's user";
  } else if (st.st_nlink > 1) {
    refusal = "it has other hard links";
  }
  if (!refusal.empty()) {
    fprintf(stderr, "logger: refusing log file %s: %s; logging to standard error only\n", path.c_str(),
            refusal.c_str());
  }
  if (fd < 0) return nullptr;
  const int flags = fcntl(fd, F_GETFL);
  if (!refusal.empty() || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return nullptr;
  }
  (void)fchmod(fd, 0600);
  FILE* file = fdopen(fd, "a");
  if (file == nullptr) close(fd);
  return file;
}

void RotateFiles(const std::string& path, int32_t keep) {
  if (keep < 1) {
    (void)unlink(path.c_str());
    return;
  }
  (void)unlink((path + "." + std::to_string(keep)).c_str());
  for (int32_t i = keep - 1; i >= 1; --i) {
    (void)rename((path + "." + std::to_string(i)).c_str(), (path + "." + std::to_string(i + 1)).c_str());
  }
  (void)rename(path.c_str(), (path + ".1").c_str());
}

}  // namespace

void Logger::WriterLoop() {
  const std::string path = file_path_;
  const uint64_t max_bytes = max_bytes_;
  const int32_t keep = keep_;

  uint64_t size = 0;
  FILE* file = OpenLogFile(path);
  if (file != nullptr) {
    (void)fseek(file, 0, SEEK_END);
    const long position = ftell(file);
    size = position < 0 ? 0 : static_cast<uint64_t>(position);
  } else {
    write_failures_.fetch_add(1, std::memory_order_relaxed);
  }

  std::deque<std::string> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(queue_mutex_, std::defer_lock);
      LockWithSpin(lock);
      queue_cv_.wait(lock, [this] { return !queue_.empty() || stop_requested_; });
      if (stop_requested_ && queue_.empty()) break;
      batch.swap(queue_);
      writer_busy_ = true;
    }

    if (file != nullptr) {
      for (const std::string& line : batch) {
        if (size > 0 && max_bytes < size + line.size()) {
          (void)fflush(file);
          (void)fclose(file);
          RotateFiles(path, keep);
          file = OpenLogFile(path);
          if (file == nullptr) {
            write_failures_.fetch_add(1, std::memory_order_relaxed);
            break;
          }
          size = 0;
        }
        // Only this thread touches the file, so stdio's own per-call lock is not needed.
        if (fwrite_unlocked(line.data(), 1, line.size(), file) < line.size()) {
          write_failures_.fetch_add(1, std::memory_order_relaxed);
          (void)fclose(file);
          file = nullptr;
          break;
        }
        size += line.size();
      }
      if (file != nullptr) (void)fflush(file);
    }

    {
      std::unique_lock<std::mutex> lock(queue_mutex_, std::defer_lock);
      LockWithSpin(lock);
      writer_busy_ = false;
    }
    drained_cv_.notify_all();
    batch.clear();
  }

  if (file != nullptr) {
    (void)fflush(file);
    (void)fclose(file);
  }
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    writer_exited_ = true;
  }
  drained_cv_.notify_all();
}

void Logger::StartWriterLocked() {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    stop_requested_ = false;
    writer_exited_ = false;
    running_ = true;
  }
  writer_ = std::thread(&Logger::WriterLoop, this);
}

void Logger::StopWriterLocked() {
  {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    if (!running_) return;
    stop_requested_ = true;
  }
  queue_cv_.notify_all();
  if (writer_.joinable()) writer_.join();
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    running_ = false;
    queue_.clear();
  }
  drained_cv_.notify_all();
}

}  // namespace keelstone

extern "C" void keelstone_log_sink_emit_raw(int level, const char* message) {
  if (level < 0) level = 0;
  if (level > 4) level = 4;
  keelstone::Logger& logger = keelstone::Logger::Instance();
  if (level > logger.level_.load(std::memory_order_relaxed) || message == nullptr) return;
  logger.Enqueue(keelstone::Logger::FormatLine(static_cast<keelstone::LogLevel>(level), message));
}
