#pragma once

#include <windows.h>

#include <string>

namespace keelstone::ui::ipc {

// The system's text for a Win32 code with the code: "text (code)"; the code alone when the
// system has no text for it.
std::string OsErrorText(DWORD code);
// The system's text for an HRESULT with the code in hexadecimal: "text (0x80004005)"; "HRESULT
// 0x80004005" when the system has no text for it.
std::string HresultText(HRESULT hr);

}  // namespace keelstone::ui::ipc
