#pragma once

// Failure injection for tests: makes the next calls of a named Win32 function of the stand-in
// fail with a chosen error, so that the callers' error paths can be reached. Only the functions
// that check for it (their names are the Win32 names, e.g. "CreateEventW") can be made to fail.

#include <windows.h>

#include <functional>
#include <string>

namespace keelstone::win32 {

// The next `count` calls of `function` fail with `error` (count < 0: every call until cleared).
void InjectFailure(const std::string& function, DWORD error, int count = 1);
// The same for the calling thread's calls only, so that threads of the code under test that
// happen to call the function meanwhile do not take the failure meant for the call under test.
void InjectFailureOnThisThread(const std::string& function, DWORD error, int count = 1);
void ClearInjectedFailures();

// Used inside the layer: true when a failure is armed for `function`; *error receives its code.
bool TakeInjectedFailure(const char* function, DWORD* error);
// Same, and sets the thread's last error to the code.
bool FailInjected(const char* function);

// Races the tests stage on purpose. A hook runs before every ReadFile of a file handle, with the
// file's Linux path (empty function: none), so that a test can change the file mid-read.
void SetFileReadHook(std::function<void(const std::string& native)> hook);
void RunFileReadHook(const std::string& native);
// The next `times` size queries of the named registry value (RegQueryValueExW without a data
// buffer) are followed by the value growing by one WCHAR, so the read that follows needs more.
void GrowRegistryValueAfterSizeQuery(const std::wstring& value_name, int times);
bool TakeRegistryValueGrowth(const std::wstring& value_name);

}  // namespace keelstone::win32
