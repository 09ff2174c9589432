// Holds a file open with a given access and share mode until Ctrl+C / SIGTERM, so that another
// process can meet its share mode. Written as plain Win32 code.
//
// Usage: file_holder <path> <access: any of r w d> <share: any of r w d, or ->
// Prints "held", or "open failed err=N" and exits 1.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

HANDLE g_stop = nullptr;

BOOL WINAPI OnConsoleControl(DWORD) {
  SetEvent(g_stop);
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) {
    std::fputs("usage: file_holder <path> <access rwd> <share rwd|->\n", stderr);
    return 2;
  }
  const std::wstring access_text = argv[2];
  const std::wstring share_text = argv[3];
  DWORD access = 0, share = 0;
  if (access_text.find(L'r') != std::wstring::npos) access |= GENERIC_READ;
  if (access_text.find(L'w') != std::wstring::npos) access |= GENERIC_WRITE;
  if (access_text.find(L'd') != std::wstring::npos) access |= DELETE;
  if (share_text.find(L'r') != std::wstring::npos) share |= FILE_SHARE_READ;
  if (share_text.find(L'w') != std::wstring::npos) share |= FILE_SHARE_WRITE;
  if (share_text.find(L'd') != std::wstring::npos) share |= FILE_SHARE_DELETE;
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  HANDLE file = CreateFileW(argv[1], access, share, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::printf("open failed err=%lu\n", static_cast<unsigned long>(GetLastError()));
    std::fflush(stdout);
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  WaitForSingleObject(g_stop, INFINITE);
  CloseHandle(file);
  CloseHandle(g_stop);
  return 0;
}
