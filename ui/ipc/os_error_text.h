#pragma once

#include <windows.h>

#include <string>

namespace keelstone::ui::ipc {

// The system's text for a Win32 code with the code: "text (code)"; the code alone when the
// system has no text for it.
std::string OsErrorText(DWORD code);

}  // namespace keelstone::ui::ipc
