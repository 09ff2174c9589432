#pragma once

// Plain Win32 clients of the control pipe for the tests: one request and its reply, a client that
// holds its connection without writing, and a stream reader.

#include <windows.h>

#include <string>

namespace keelstone::windows::test {

// Opens "\\.\pipe\ostrikctl", waiting up to wait_ms while it is busy or not there yet. Returns the
// handle, or INVALID_HANDLE_VALUE with the last open error in *error.
HANDLE OpenCtlPipe(DWORD flags, DWORD* error, int wait_ms = 0);

struct PipeReply {
  DWORD open_error = 0;  // 0 when the pipe opened
  std::string text;      // everything read until the server closed the pipe
};

// Writes `request` as one message and reads the reply to its end.
PipeReply CallPipe(const std::string& request, DWORD flags = 0, int open_wait_ms = 10000);
// Reads until the server closes the pipe (a synchronous handle).
std::string ReadToEnd(HANDLE pipe);
bool WriteMessage(HANDLE pipe, const std::string& text);

// A stream connection: an overlapped client handle and the lines read so far.
class StreamClient {
 public:
  // Opens the pipe and asks for the stream; ok() is false when the pipe did not open.
  explicit StreamClient(DWORD flags = 0);
  ~StreamClient();
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  bool ok() const { return pipe_ != INVALID_HANDLE_VALUE; }
  HANDLE pipe() const { return pipe_; }
  // The next line without its newline; "" on time-out, "<eof>" once the server closed the pipe.
  std::string ReadLine(int timeout_ms);
  void Close();

 private:
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  HANDLE event_ = nullptr;
  std::string pending_;
  bool eof_ = false;
  bool reading_ = false;
  OVERLAPPED ov_ = {};
  char buffer_[65536];
};

}  // namespace keelstone::windows::test
