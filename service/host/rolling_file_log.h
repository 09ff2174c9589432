#pragma once

// The service's durable log, "ostrik.log" in the program-data folder: callers queue one line
// each and never wait for the disk; one writer thread appends the lines and rotates the file by
// size, keeping a few older copies. The file is readable by SYSTEM and Administrators only, and
// credentials in messages are masked before they reach the disk.

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace keelstone::windows {

// Masks bearer and basic credentials, GitHub tokens, secret API keys and AWS access key ids as
// "[REDACTED:<n>chars]", n being the length of the whole match.
std::string RedactLogSecrets(const std::string& message);
// JSON string escaping of the log lines (UTF-8 bytes pass unchanged).
std::string JsonEscapeLogText(const std::string& text);

class RollingFileLog {
 public:
  enum Level : int { kInfo = 0, kWarn = 1, kError = 2 };

  struct Options {
    std::wstring directory;
    std::wstring file_name = L"ostrik.log";
    uint32_t max_bytes = 10485760;
    uint32_t keep = 5;
    bool protect = true;
    bool redact = true;
  };

  // Lines that may wait for the writer; a line queued beyond this drops the oldest one.
  static constexpr size_t kQueueLimit = 4096;

  RollingFileLog() = default;
  ~RollingFileLog();
  RollingFileLog(const RollingFileLog&) = delete;
  RollingFileLog& operator=(const RollingFileLog&) = delete;

  // 0, ERROR_ALREADY_INITIALIZED, ERROR_INVALID_PARAMETER (no directory), the file's open
  // error, or the error of a writer thread that could not be started.
  DWORD Open(const Options& options);
  void Log(int level, const char* component, const char* message);
  // A complete JSON line, queued unchanged (a line feed is added when missing).
  void AppendLine(const std::string& line);
  // Writes every queued line, then closes the file. Safe to repeat.
  void Close();

 private:
  std::wstring CurrentPath() const;
  std::wstring RotatedPath(uint32_t n) const;
  DWORD OpenFile();
  void Rotate();
  void Enqueue(std::string line);
  void WriterThread();

  Options options_;
  HANDLE file_ = INVALID_HANDLE_VALUE;  // the writer's while it runs
  uint64_t size_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pending_;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

}  // namespace keelstone::windows
