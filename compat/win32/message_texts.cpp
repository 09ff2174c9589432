// FormatMessageW for system codes: a short text of our own for each code the programs show in
// their messages. A code without a text fails as on Windows, and callers show the code alone.
#include <windows.h>

#include <cwchar>

namespace {

const wchar_t* TextFor(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND: return L"The file or pipe does not exist.";
    case ERROR_ACCESS_DENIED: return L"Access denied.";
    case ERROR_INVALID_HANDLE: return L"The handle is not valid.";
    case ERROR_NOT_ENOUGH_MEMORY: return L"Not enough memory.";
    case ERROR_INVALID_PARAMETER: return L"A parameter is not valid.";
    case ERROR_BROKEN_PIPE: return L"The pipe has been ended.";
    case ERROR_SEM_TIMEOUT: return L"The wait timed out.";
    case ERROR_PIPE_BUSY: return L"All pipe instances are busy.";
    case ERROR_NO_DATA: return L"The pipe is being closed.";
    case ERROR_PIPE_NOT_CONNECTED: return L"No process is on the other end of the pipe.";
    case ERROR_OPERATION_ABORTED: return L"The I/O operation was aborted.";
    default: return nullptr;
  }
}

}  // namespace

extern "C" DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID, DWORD dwMessageId, DWORD, LPWSTR lpBuffer,
                                       DWORD nSize, va_list*) {
  const DWORD kModelled = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;
  if ((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (dwFlags & ~kModelled) != 0 || lpBuffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const wchar_t* text = TextFor(dwMessageId);
  if (text == nullptr) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  // System texts end in a line break unless the caller asks for none.
  const bool line_break = (dwFlags & FORMAT_MESSAGE_MAX_WIDTH_MASK) == 0;
  const size_t length = std::wcslen(text) + (line_break ? 2 : 0);
  if (length + 1 > nSize) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::wcscpy(lpBuffer, text);
  if (line_break) std::wcscat(lpBuffer, L"\r\n");
  return static_cast<DWORD>(length);
}
