/*
 * Asynchronous JSON-lines file logger. Log builds one line from a UTC timestamp, level, component
 * and message, with secret-looking tokens redacted when Options::redact is set; Enqueue adds it to
 * a bounded queue under mu_, and a single writer thread started by Open takes whole batches,
 * appends them to the file and rotates it when size_ reaches max_bytes. file_ and size_ belong to
 * the writer thread while it runs; Close sets stop_, waits for the queue to drain and the thread
 * to finish, then closes the file. Open must succeed before queued lines can reach disk.
 */
#include "service/host/rolling_file_log.h"

#include <sddl.h>
#include <aclapi.h>

#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "service/host/service_thread.h"

namespace keelstone::windows {

namespace {

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Length of the run of bytes from `at` that satisfy `accept`.
template <class Accept>
size_t Run(const std::string& s, size_t at, Accept accept) {
  size_t n = 0;
  while (at + n < s.size() && accept(s[at + n])) ++n;
  return n;
}

bool StartsWith(const std::string& s, size_t at, const char* prefix) {
  return s.compare(at, std::char_traits<char>::length(prefix), prefix) == 0;
}

// A scheme word, a blank, more blanks, then at least `min_body` token characters.
template <class Accept>
size_t SchemeCredential(const std::string& s, size_t at, size_t word, size_t min_body, Accept accept) {
  size_t i = at + word;
  if (i >= s.size() || !IsBlank(s[i])) return 0;
  i += Run(s, i, IsBlank);
  size_t body = Run(s, i, accept);
  // The length runs from the scheme word through the token. Example: "Bearer", one blank and a
  // 24-character token give 31.
  return body >= min_body ? i + body - at : 0;
}

// Length of the secret that starts at `at`, or 0.
size_t SecretAt(const std::string& s, size_t at) {
  // Bearer credential: "Bearer" or "bearer".
  if ((s[at] == 'B' || s[at] == 'b') && StartsWith(s, at + 1, "earer")) {
    size_t n = SchemeCredential(s, at, 6, 20, [](char c) { return IsAlnum(c) || c == '.' || c == '_' || c == '-'; });
    if (n) return n;
  }
  // GitHub tokens: personal, OAuth, user-to-server, server-to-server and refresh tokens, and
  // fine-grained personal access tokens.
  for (const char* prefix : {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"}) {
    if (StartsWith(s, at, prefix)) {
      size_t body = Run(s, at + 4, IsAlnum);
      if (body >= 36) return 4 + body;
    }
  }
  if (StartsWith(s, at, "github_pat_")) {
    size_t body = Run(s, at + 11, [](char c) { return IsAlnum(c) || c == '_'; });
    if (body >= 36) return 11 + body;
  }
  // Secret API keys.
  if (StartsWith(s, at, "sk-")) {
    size_t body = Run(s, at + 3, IsAlnum);
    if (body >= 20) return 3 + body;
  }
  // Basic credential.
  if (StartsWith(s, at, "Basic")) {
    size_t n = SchemeCredential(s, at, 5, 16, [](char c) { return IsAlnum(c) || c == '+' || c == '/' || c == '='; });
    if (n) return n;
  }
  // AWS access key id.
  if (StartsWith(s, at, "AKIA") &&
      Run(s, at + 4, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }) >= 16) {
    // Only the 20-character key id is redacted; any further matching characters stay in the
    // output.
    return 20;
  }
  return 0;
}

}  // namespace

std::string RedactLogSecrets(const std::string& message) {
  std::string out;
  out.reserve(message.size());
  for (size_t i = 0; i < message.size();) {
    size_t n = SecretAt(message, i);
    if (n > 0) {
      // Example: "Bearer " followed by 24 token characters becomes "[REDACTED:31chars]", and
      // scanning resumes after the secret so its tail cannot match again.
      out += "[REDACTED:" + std::to_string(n) + "chars]";
      i += n;
    } else {
      out.push_back(message[i++]);
    }
  }
  return out;
}

std::string JsonEscapeLogText(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

RollingFileLog::~RollingFileLog() { Close(); }

std::wstring RollingFileLog::CurrentPath() const {
  const std::wstring& dir = options_.directory;
  if (!dir.empty() && (dir.back() == L'\\' || dir.back() == L'/')) return dir + options_.file_name;
  return dir + L"\\" + options_.file_name;
}

std::wstring RollingFileLog::RotatedPath(uint32_t n) const { return CurrentPath() + L"." + std::to_wstring(n); }

DWORD RollingFileLog::OpenFile() {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // With protect set, a new log file gets a protected DACL for SYSTEM and Administrators only.
  if (options_.protect &&
      !ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)", SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    return GetLastError();
  }
  SECURITY_ATTRIBUTES sa = {sizeof(sa), sd, FALSE};
  const std::wstring path = CurrentPath();
  // The share mode lets other processes read the log and rename or delete it while this handle is
  // open.
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, share, sd ? &sa : nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD error = file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  if (file == INVALID_HANDLE_VALUE && error == ERROR_ACCESS_DENIED && sd != nullptr) {
    // An existing file with other permissions: give it the log's DACL, then append to it.
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && present) {
      std::wstring mutable_path = path;
      SetNamedSecurityInfoW(&mutable_path[0], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                            nullptr);
    }
    // The retry opens only an existing file and passes no security attributes, since that file
    // already exists.
    file = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, share, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    error = file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  }
  if (sd != nullptr) LocalFree(sd);
  if (file == INVALID_HANDLE_VALUE) return error != ERROR_SUCCESS ? error : static_cast<DWORD>(ERROR_OPEN_FAILED);
  LARGE_INTEGER size;
  // Starting from the current size makes a reopened log count its existing content toward
  // max_bytes.
  size_ = GetFileSizeEx(file, &size) ? static_cast<uint64_t>(size.QuadPart) : 0;
  file_ = file;
  return ERROR_SUCCESS;
}

DWORD RollingFileLog::Open(const Options& options) {
  if (writer_.joinable()) return ERROR_ALREADY_INITIALIZED;
  options_ = options;
  if (options_.directory.empty()) return ERROR_INVALID_PARAMETER;
  // Limits are raised to at least 4096 bytes and one rotated file, so a zero or tiny setting
  // cannot rotate on every line or keep no history.
  if (options_.max_bytes < 4096) options_.max_bytes = 4096;
  if (options_.keep == 0) options_.keep = 1;
  // The result is ignored: a directory that already exists is the usual case, and any real problem
  // shows up as an OpenFile error.
  CreateDirectoryW(options_.directory.c_str(), nullptr);
  DWORD error = OpenFile();
  if (error != ERROR_SUCCESS) return error;
  stop_.store(false);
  try {
    writer_ = StartServiceThread([this] { WriterThread(); });
  } catch (const std::system_error&) {
    // Without a writer nothing would ever reach the disk: report it as a failed open, so the
    // service goes on without disk logging.
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return ERROR_SUCCESS;
}

void RollingFileLog::Enqueue(std::string line) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // When the writer falls behind, the oldest line is dropped so memory stays bounded by
    // kQueueLimit lines.
    if (pending_.size() >= kQueueLimit) pending_.pop_front();
    pending_.push_back(std::move(line));
  }
  // Notifying after the lock is released lets the woken writer take mu_ at once.
  cv_.notify_one();
}

void RollingFileLog::Log(int level, const char* component, const char* message) {
  SYSTEMTIME now;
  GetSystemTime(&now);
  char ts[64];  // room for any field values, though a SYSTEMTIME's fit in 20 characters
  std::snprintf(ts, sizeof(ts), "%04u-%02u-%02uT%02u:%02u:%02uZ", now.wYear, now.wMonth, now.wDay, now.wHour,
                now.wMinute, now.wSecond);
  // Any level other than kWarn or kError is logged as "info".
  const char* level_text = level == kWarn ? "warn" : level == kError ? "error" : "info";
  std::string text = message != nullptr ? message : "";
  if (options_.redact) text = RedactLogSecrets(text);
  std::string line = std::string("{\"ts\":\"") + ts + "\",\"level\":\"" + level_text + "\",\"component\":\"" +
                     JsonEscapeLogText(component != nullptr ? component : "") + "\",\"msg\":\"" +
                     JsonEscapeLogText(text) + "\"}\n";
  Enqueue(std::move(line));
}

void RollingFileLog::AppendLine(const std::string& line) {
  if (line.empty()) return;
  // The line is queued as given, without redaction or escaping; only a missing newline is added.
  Enqueue(line.back() == '\n' ? line : line + "\n");
}

void RollingFileLog::Rotate() {
  FlushFileBuffers(file_);
  CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
  // Example with keep 3: ".3" is deleted, ".2" moves to ".3", ".1" to ".2", and the current file
  // becomes ".1" before a new file is opened.
  DeleteFileW(RotatedPath(options_.keep).c_str());
  for (uint32_t n = options_.keep; n >= 2; --n) {
    MoveFileExW(RotatedPath(n - 1).c_str(), RotatedPath(n).c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  MoveFileExW(CurrentPath().c_str(), RotatedPath(1).c_str(), MOVEFILE_REPLACE_EXISTING);
  // If reopening fails, file_ stays invalid and the next batch tries OpenFile again.
  if (OpenFile() == ERROR_SUCCESS) size_ = 0;
}

void RollingFileLog::WriterThread() {
  for (;;) {
    std::deque<std::string> batch;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Writes happen outside the lock, on a batch swapped out whole, so Log callers never wait on
      // disk I/O.
      cv_.wait(lock, [&] { return stop_.load() || !pending_.empty(); });
      // The thread returns only when stopping and the queue is empty, so lines queued before Close
      // are still written.
      if (pending_.empty()) return;  // stopping and drained
      batch.swap(pending_);
    }
    // A batch that cannot be written is lost rather than requeued, so a missing log directory
    // cannot pile up lines.
    if (file_ == INVALID_HANDLE_VALUE && OpenFile() != ERROR_SUCCESS) continue;  // lines dropped
    for (const std::string& line : batch) {
      DWORD written = 0;
      if (!WriteFile(file_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) ||
          written != line.size()) {
        CloseHandle(file_);
        file_ = INVALID_HANDLE_VALUE;
        break;  // the rest of the batch is dropped; the next batch reopens the file
      }
      size_ += written;
      if (size_ >= options_.max_bytes) {
        Rotate();
        if (file_ == INVALID_HANDLE_VALUE) break;
      }
    }
  }
}

void RollingFileLog::Close() {
  if (writer_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Setting stop_ under mu_ makes the writer either see it before waiting or be woken by the
      // notify below, so Close cannot hang.
      stop_.store(true);
    }
    cv_.notify_all();
    writer_.join();
  }
  // The file is flushed and closed only after the writer has joined, so no write is still in
  // progress.
  if (file_ != INVALID_HANDLE_VALUE) {
    FlushFileBuffers(file_);
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
  }
}

}  // namespace keelstone::windows
