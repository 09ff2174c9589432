#pragma once

// A control-pipe server for tests of ostrikctl runs that make more than one exchange: it serves
// one connection after another until it is stopped, records each request (one message), and
// answers each with what the script returns for it (nothing: the connection closes unanswered).
// The next instance listens before the current one is closed, so a client never finds the pipe
// missing between two exchanges.

#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace keelstone::test {

class RecordingPipeServer {
 public:
  using Script = std::function<std::optional<std::string>(const std::string& request)>;

  explicit RecordingPipeServer(Script script) : script_(std::move(script)) {
    pipe_ = NewInstance();
    if (pipe_ != INVALID_HANDLE_VALUE) thread_ = std::thread([this] { Serve(); });
  }
  ~RecordingPipeServer() { Stop(); }
  RecordingPipeServer(const RecordingPipeServer&) = delete;
  RecordingPipeServer& operator=(const RecordingPipeServer&) = delete;

  bool ok() const { return thread_.joinable() || stopped_; }
  // The requests so far, in order.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  void Stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    // A client of our own lets the waiting connect return.
    HANDLE client = CreateFileW(kName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    thread_.join();
    stopped_ = true;
  }

 private:
  static constexpr const wchar_t* kName = L"\\\\.\\pipe\\ostrikctl";

  static HANDLE NewInstance() {
    return CreateNamedPipeW(kName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                            PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
  }

  void Serve() {
    HANDLE current = pipe_;
    while (current != INVALID_HANDLE_VALUE) {
      const BOOL connected = ConnectNamedPipe(current, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
      if (stopping_) {
        CloseHandle(current);
        return;
      }
      HANDLE next = NewInstance();
      if (connected) {
        std::string request;
        char buffer[8192];
        for (;;) {
          DWORD got = 0;
          const BOOL read = ReadFile(current, buffer, sizeof buffer, &got, nullptr);
          request.append(buffer, got);
          if (read || GetLastError() != ERROR_MORE_DATA) break;
        }
        {
          std::lock_guard<std::mutex> lock(mu_);
          requests_.push_back(request);
        }
        if (auto reply = script_(request)) {
          DWORD written = 0;
          WriteFile(current, reply->data(), static_cast<DWORD>(reply->size()), &written, nullptr);
          FlushFileBuffers(current);
        }
      }
      CloseHandle(current);
      current = next;
    }
  }

  Script script_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::atomic<bool> stopping_{false};
  bool stopped_ = false;
};

}  // namespace keelstone::test
