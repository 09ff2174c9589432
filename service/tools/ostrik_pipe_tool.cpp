// ostrik-pipe-tool: a plain client of the service's control pipe, for tests and diagnostics.
//   call                          writes standard input as one message and prints the reply
//   tail [--lines N] [--ms T]     asks for the live event stream and prints its lines
// Exit codes: 0 done, 1 other failure, 2 no pipe, 3 pipe busy, 4 usage.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

const wchar_t kPipeName[] = L"\\\\.\\pipe\\ostrikctl";

// Opens the pipe and turns the open error into the tool's exit code: 2 when no pipe by that name
// exists, 3 when every instance is busy, 1 for anything else. Call passes flags 0 for blocking
// I/O, Tail passes FILE_FLAG_OVERLAPPED. On success the caller owns *pipe and closes it.
int OpenPipe(HANDLE* pipe, DWORD flags) {
  *pipe = CreateFileW(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
  if (*pipe != INVALID_HANDLE_VALUE) return 0;
  const DWORD error = GetLastError();
  std::fprintf(stderr, "ostrik-pipe-tool: cannot open the control pipe (err=%lu)\n", static_cast<unsigned long>(error));
  if (error == ERROR_FILE_NOT_FOUND) return 2;
  if (error == ERROR_PIPE_BUSY) return 3;
  return 1;
}

// With a null event the write is synchronous and the count lands in written. With an event the
// pipe must have been opened overlapped, so the count pointer is null and GetOverlappedResult
// waits for completion and fills it. It succeeds only when every byte was written.
bool WriteMessage(HANDLE pipe, const std::string& text, HANDLE event) {
  OVERLAPPED ov = {};
  ov.hEvent = event;
  DWORD written = 0;
  if (!WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), event ? nullptr : &written,
                 event ? &ov : nullptr)) {
    // Only an overlapped write that is still pending goes on to the wait; any other failure ends
    // here.
    if (event == nullptr || GetLastError() != ERROR_IO_PENDING) return false;
  }
  if (event != nullptr && !GetOverlappedResult(pipe, &ov, &written, TRUE)) return false;
  return written == text.size();
}

int Call() {
  std::string request;
  char buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof(buffer), stdin)) > 0) request.append(buffer, got);
  HANDLE pipe;
  const int rc = OpenPipe(&pipe, 0);
  if (rc != 0) return rc;
  if (!WriteMessage(pipe, request, nullptr)) {
    std::fprintf(stderr, "ostrik-pipe-tool: write failed (err=%lu)\n", static_cast<unsigned long>(GetLastError()));
    CloseHandle(pipe);
    return 1;
  }
  // The reply ends where the server closes the pipe.
  for (;;) {
    DWORD read = 0;
    const BOOL ok = ReadFile(pipe, buffer, sizeof(buffer), &read, nullptr);
    if (read > 0) std::fwrite(buffer, 1, read, stdout);
    // ERROR_MORE_DATA means the message was longer than the buffer; the rest arrives on the next
    // pass, so it does not end the loop.
    if (!ok && GetLastError() != ERROR_MORE_DATA) break;
    // A successful read of zero bytes also ends the reply.
    if (ok && read == 0) break;
  }
  std::fflush(stdout);
  CloseHandle(pipe);
  return 0;
}

// A zero or negative max_lines or max_ms means no limit on that side. The loop sends the
// tail-events request, then prints bytes until the line limit, the deadline, the end of the pipe
// or a read error.
int Tail(long max_lines, long max_ms) {
  HANDLE pipe;
  const int rc = OpenPipe(&pipe, FILE_FLAG_OVERLAPPED);
  if (rc != 0) return rc;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr || !WriteMessage(pipe, "{\"cmd\":\"tail-events\"}", event)) {
    if (event != nullptr) CloseHandle(event);
    CloseHandle(pipe);
    return 1;
  }
  // A deadline of 0 means none. For example, --ms 500 at tick 10000 gives a deadline of 10500, and
  // each wait is only the time that remains.
  const ULONGLONG deadline = max_ms > 0 ? GetTickCount64() + static_cast<ULONGLONG>(max_ms) : 0;
  long lines = 0;
  char buffer[65536];
  for (;;) {
    if (max_lines > 0 && lines >= max_lines) break;
    DWORD wait = INFINITE;
    if (deadline != 0) {
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline) break;
      wait = static_cast<DWORD>(deadline - now);
    }
    // The event is manual-reset, so it is cleared before each read; a signal left over from the
    // previous read would otherwise end the next wait at once.
    ResetEvent(event);
    OVERLAPPED ov = {};
    ov.hEvent = event;
    DWORD read = 0;
    if (!ReadFile(pipe, buffer, sizeof(buffer), nullptr, &ov)) {
      const DWORD error = GetLastError();
      if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) break;
    }
    // On a timeout or a failed wait, the pending read is cancelled. The blocking
    // GetOverlappedResult waits for the cancel to finish, because ov and buffer must stay valid
    // until the system stops writing into them.
    if (WaitForSingleObject(event, wait) != WAIT_OBJECT_0) {
      CancelIoEx(pipe, &ov);
      GetOverlappedResult(pipe, &ov, &read, TRUE);
      break;
    }
    const BOOL ok = GetOverlappedResult(pipe, &ov, &read, FALSE);
    for (DWORD i = 0; i < read; ++i) {
      std::fputc(buffer[i], stdout);
      if (buffer[i] == '\n') {
        ++lines;
        std::fflush(stdout);
        // When the line limit is reached partway through a buffer, the rest of that buffer is not
        // printed.
        if (max_lines > 0 && lines >= max_lines) break;
      }
    }
    if ((!ok && GetLastError() != ERROR_MORE_DATA) || (ok && read == 0)) break;
  }
  std::fflush(stdout);
  CloseHandle(event);
  CloseHandle(pipe);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // call takes no further arguments; any extra argument falls through to usage.
  if (argc >= 2 && std::wcscmp(argv[1], L"call") == 0 && argc == 2) return Call();
  if (argc >= 2 && std::wcscmp(argv[1], L"tail") == 0) {
    long lines = 0, ms = 0;
    for (int i = 2; i < argc; ++i) {
      // An option counts only when a value follows it. wcstol gives 0 for text that is not a
      // number, and 0 means no limit.
      if (i + 1 < argc && std::wcscmp(argv[i], L"--lines") == 0) {
        lines = std::wcstol(argv[++i], nullptr, 10);
      } else if (i + 1 < argc && std::wcscmp(argv[i], L"--ms") == 0) {
        ms = std::wcstol(argv[++i], nullptr, 10);
      } else {
        std::fprintf(stderr, "usage: ostrik-pipe-tool tail [--lines N] [--ms T]\n");
        return 4;
      }
    }
    return Tail(lines, ms);
  }
  std::fprintf(stderr, "usage: ostrik-pipe-tool call | tail [--lines N] [--ms T]\n");
  return 4;
}
