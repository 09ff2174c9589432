// ExpandEnvironmentStringsW over the machine environment of the prefix (machine_facts.h): each
// %Name% with a known name (letter case ignored) is replaced by its value; an unknown one, or a
// lone "%", stays as written.
#include <windows.h>

#include <cstring>
#include <string>

#include "compat/win32/fault_injection.h"
#include "compat/win32/machine_facts.h"

extern "C" DWORD WINAPI ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize) {
  if (keelstone::win32::FailInjected("ExpandEnvironmentStringsW")) return 0;
  if (lpSrc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::wstring text = lpSrc;
  std::wstring out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == L'%') {
      const size_t end = text.find(L'%', i + 1);
      if (end != std::wstring::npos && end > i + 1) {
        if (auto value = keelstone::win32::MachineEnvironmentValue(text.substr(i + 1, end - i - 1))) {
          out += *value;
          i = end + 1;
          continue;
        }
        out.append(text, i, end - i);  // unknown: kept, and its closing % may open the next
        i = end;
        continue;
      }
    }
    out += text[i++];
  }
  const DWORD needed = static_cast<DWORD>(out.size() + 1);
  if (lpDst != nullptr && nSize >= needed) std::memcpy(lpDst, out.c_str(), needed * sizeof(WCHAR));
  return needed;
}
