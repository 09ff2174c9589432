/*
 * Test-side Win32 clients for the control pipe. OpenCtlPipe retries the open every 20 ms until a
 * deadline and serves both paths: CallPipe writes one request synchronously and reads until the
 * server closes, while StreamClient opens the pipe overlapped, sends the tail-events request in
 * its constructor, and later hands out lines. ReadLine keeps at most one overlapped read
 * outstanding across calls, buffers the bytes in pending_ and splits them at newlines. Close must
 * cancel and wait out that read before closing the handles, because the pending read still targets
 * ov_ and buffer_ until it completes.
 */
#include "service/pipe/tests/pipe_test_client.h"

#include <chrono>
#include <thread>

namespace keelstone::windows::test {

namespace {
const wchar_t kPipeName[] = L"\\\\.\\pipe\\ostrikctl";
}

HANDLE OpenCtlPipe(DWORD flags, DWORD* error, int wait_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    HANDLE pipe = CreateFileW(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      *error = 0;
      return pipe;
    }
    *error = GetLastError();
    // The deadline is checked only after a failed attempt, so wait_ms 0 still tries the open once.
    if (std::chrono::steady_clock::now() >= deadline) return INVALID_HANDLE_VALUE;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool WriteMessage(HANDLE pipe, const std::string& text) {
  DWORD written = 0;
  return WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
}

std::string ReadToEnd(HANDLE pipe) {
  std::string out;
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    const BOOL ok = ReadFile(pipe, buffer, sizeof(buffer), &got, nullptr);
    out.append(buffer, got);
    // ERROR_MORE_DATA means the message was longer than the buffer; the bytes are kept and the
    // loop reads the rest. Any other failure, such as the server closing the pipe, ends the loop.
    if (!ok && GetLastError() != ERROR_MORE_DATA) break;
    // A successful zero-byte read also counts as the end.
    if (ok && got == 0) break;
  }
  return out;
}

PipeReply CallPipe(const std::string& request, DWORD flags, int open_wait_ms) {
  PipeReply reply;
  HANDLE pipe = OpenCtlPipe(flags, &reply.open_error, open_wait_ms);
  // On a failed open, text stays empty and open_error holds the reason.
  if (pipe == INVALID_HANDLE_VALUE) return reply;
  if (WriteMessage(pipe, request)) reply.text = ReadToEnd(pipe);
  CloseHandle(pipe);
  return reply;
}

StreamClient::StreamClient(DWORD flags) {
  DWORD error = 0;
  pipe_ = OpenCtlPipe(flags | FILE_FLAG_OVERLAPPED, &error, 10000);
  if (pipe_ == INVALID_HANDLE_VALUE) return;
  event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov = {};
  ov.hEvent = event_;
  const std::string request = "{\"cmd\":\"tail-events\"}";
  DWORD written = 0;
  // ERROR_IO_PENDING only means the write was queued; GetOverlappedResult below waits for it to
  // complete.
  if (!WriteFile(pipe_, request.data(), static_cast<DWORD>(request.size()), nullptr, &ov) &&
      GetLastError() != ERROR_IO_PENDING) {
    Close();
    return;
  }
  GetOverlappedResult(pipe_, &ov, &written, TRUE);
}

StreamClient::~StreamClient() { Close(); }

void StreamClient::Close() {
  if (pipe_ != INVALID_HANDLE_VALUE) {
    if (reading_) {
      CancelIoEx(pipe_, &ov_);
      DWORD got = 0;
      GetOverlappedResult(pipe_, &ov_, &got, TRUE);
      reading_ = false;
    }
    CloseHandle(pipe_);
    pipe_ = INVALID_HANDLE_VALUE;
  }
  if (event_ != nullptr) {
    CloseHandle(event_);
    event_ = nullptr;
  }
}

std::string StreamClient::ReadLine(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    // Complete lines already buffered are returned before the end marker; trailing text without a
    // newline is never returned.
    if (eof_ || pipe_ == INVALID_HANDLE_VALUE) return "<eof>";
    if (!reading_) {
      // The event is manual-reset, so it is cleared before each read; a stale signal would
      // otherwise look like completion.
      ResetEvent(event_);
      ov_ = {};
      ov_.hEvent = event_;
      if (!ReadFile(pipe_, buffer_, sizeof(buffer_), nullptr, &ov_)) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) {
          eof_ = true;
          continue;
        }
      }
      reading_ = true;
    }
    const auto now = std::chrono::steady_clock::now();
    const DWORD wait = now >= deadline ? 0 : static_cast<DWORD>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
    // On time-out the read stays outstanding with reading_ still true, so the next call waits on
    // the same read and no bytes are lost.
    if (WaitForSingleObject(event_, wait) != WAIT_OBJECT_0) return "";
    reading_ = false;
    DWORD got = 0;
    const BOOL ok = GetOverlappedResult(pipe_, &ov_, &got, FALSE);
    pending_.append(buffer_, got);
    // ERROR_MORE_DATA only means a message was split across reads, and its bytes are already
    // appended. A zero-byte success or any other error sets eof_.
    if ((!ok && GetLastError() != ERROR_MORE_DATA) || (ok && got == 0)) eof_ = true;
  }
}

}  // namespace keelstone::windows::test
