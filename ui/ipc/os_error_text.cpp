/*
 * Turns Win32 codes and HRESULTs into UTF-8 messages that carry the code, both through one helper
 * that reads the system message table.
 */
#include "ui/ipc/os_error_text.h"

#include <cstdio>
#include <string>

namespace keelstone::ui::ipc {
namespace {

// The system's message for `code` as UTF-8 without its line end; empty when it has none.
std::string SystemMessage(DWORD code) {
  // A message longer than this buffer makes FormatMessageW fail; n is then 0 and the caller falls
  // back to the bare code.
  wchar_t buffer[512];
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer,
                                 sizeof(buffer) / sizeof(buffer[0]), nullptr);
  std::wstring text(buffer, n);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  if (text.empty()) return {};
  // The first call measures the UTF-8 size and the second fills the string.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size, nullptr, nullptr);
  }
  return utf8;
}

}  // namespace

std::string OsErrorText(DWORD code) {
  const std::string text = SystemMessage(code);
  // Without system text only the decimal code is returned.
  if (text.empty()) return std::to_string(code);
  return text + " (" + std::to_string(code) + ")";
}

std::string HresultText(HRESULT hr) {
  char code[16];
  // The cast to DWORD prints a negative HRESULT as eight hex digits, not sign-extended.
  std::snprintf(code, sizeof(code), "0x%08lX", static_cast<unsigned long>(static_cast<DWORD>(hr)));
  const std::string text = SystemMessage(static_cast<DWORD>(hr));
  if (text.empty()) return std::string("HRESULT ") + code;
  return text + " (" + code + ")";
}

}  // namespace keelstone::ui::ipc
