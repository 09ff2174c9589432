// A control-pipe client written as plain Win32 code: opens the pipe (retrying while it is busy,
// as the control tool does), writes one request, reads the reply until the server closes.
//
// Usage: pipe_client <pipe path> <request bytes | hold | idle> [--no-retry]
// Exit codes: 0 reply printed, 3 no pipe, 4 open failed, 5 busy, 6 write failed.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

void Say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fputs("usage: pipe_client <pipe path> <request bytes | hold | idle> [--no-retry]\n", stderr);
    return 2;
  }
  const std::wstring what = argv[2];
  const bool retry = !(argc > 3 && std::wstring(argv[3]) == L"--no-retry");
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 10; ++attempt) {
    pipe = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       SECURITY_SQOS_PRESENT | SECURITY_IMPERSONATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) break;
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) {
      Say("not found");
      return 3;
    }
    if (error != ERROR_PIPE_BUSY) {
      Say("open failed err=" + std::to_string(static_cast<unsigned long>(error)));
      return 4;
    }
    Say("busy err=" + std::to_string(static_cast<unsigned long>(error)));
    if (!retry) return 5;
    WaitNamedPipeW(argv[1], 500);
  }
  if (pipe == INVALID_HANDLE_VALUE) return 5;
  Say("connected");
  if (what == L"idle") {
    // Connected but silent: the server's read stays pending until it stops or we are killed.
    Sleep(INFINITE);
  }
  std::string request;
  if (what == L"hold") {
    request = "hold";
  } else {
    request.assign(static_cast<size_t>(std::stoul(what)), 'x');
  }
  DWORD written = 0;
  if (!WriteFile(pipe, request.data(), static_cast<DWORD>(request.size()), &written, nullptr)) {
    Say("write failed err=" + std::to_string(static_cast<unsigned long>(GetLastError())));
    CloseHandle(pipe);
    return 6;
  }
  std::string reply;
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(pipe, buffer, sizeof(buffer), &got, nullptr) || got == 0) break;
    reply.append(buffer, got);
  }
  CloseHandle(pipe);
  Say("reply " + reply);
  return 0;
}
