#pragma once

// Failure injection for tests: makes the next calls of a named Win32 function of the stand-in
// fail with a chosen error, so that the callers' error paths can be reached. Only the functions
// that check for it (their names are the Win32 names, e.g. "CreateEventW") can be made to fail.

#include <windows.h>

#include <string>

namespace keelstone::win32 {

// The next `count` calls of `function` fail with `error` (count < 0: every call until cleared).
void InjectFailure(const std::string& function, DWORD error, int count = 1);
void ClearInjectedFailures();

// Used inside the layer: true when a failure is armed for `function`; *error receives its code.
bool TakeInjectedFailure(const char* function, DWORD* error);
// Same, and sets the thread's last error to the code.
bool FailInjected(const char* function);

}  // namespace keelstone::win32
