// Modules: the one library the Windows components look entry points up in is "ntdll.dll"; its
// native file calls are this layer's, its process exports ntdll_exports.cpp's. A test makes an entry point missing by arming the failure
// "GetProcAddress <name>" (fault_injection.h).
#include <winternl.h>

#include <cstring>
#include <string>

#include "compat/win32/fault_injection.h"
#include "compat/win32/installer_database.h"
#include "compat/win32/ntdll_exports.h"
#include "compat/win32/text.h"

namespace {

char ntdll_module_marker;
char msi_module_marker;

// Function pointers of other types travel as FARPROC through the generic function type.
template <class F>
FARPROC AsProc(F* function) {
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

HMODULE NtdllModule() { return reinterpret_cast<HMODULE>(&ntdll_module_marker); }
HMODULE MsiModule() { return reinterpret_cast<HMODULE>(&msi_module_marker); }

}  // namespace

extern "C" HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
  if (keelstone::win32::FailInjected("GetModuleHandleW")) return nullptr;
  const std::wstring name = lpModuleName == nullptr ? L"" : keelstone::win32::AsciiLower(lpModuleName);
  if (name == L"ntdll.dll" || name == L"ntdll") return NtdllModule();
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

extern "C" HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) {
  if (keelstone::win32::FailInjected("LoadLibraryW")) return nullptr;
  const std::wstring name = lpLibFileName == nullptr ? L"" : keelstone::win32::AsciiLower(lpLibFileName);
  if (name == L"ntdll.dll" || name == L"ntdll") return NtdllModule();
  if (name == L"msi.dll" || name == L"msi") return MsiModule();
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

// ntdll and msi stay loaded for the life of the process, as on Windows.
extern "C" BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
  if (hLibModule != NtdllModule() && hLibModule != MsiModule()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

extern "C" FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  // An ordinal travels in the low word of the pointer; the stand-in's modules are looked up by name.
  if ((hModule == NtdllModule() || hModule == MsiModule()) && (reinterpret_cast<uintptr_t>(lpProcName) >> 16) == 0) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  if (hModule == MsiModule() && lpProcName != nullptr) {
    if (keelstone::win32::FailInjected((std::string("GetProcAddress ") + lpProcName).c_str())) return nullptr;
    if (FARPROC found = keelstone::win32::InstallerExport(lpProcName)) return found;
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  if (hModule != NtdllModule() || lpProcName == nullptr) {
    SetLastError(hModule != NtdllModule() ? ERROR_INVALID_HANDLE : ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  if (keelstone::win32::FailInjected((std::string("GetProcAddress ") + lpProcName).c_str())) return nullptr;
  if (std::strcmp(lpProcName, "NtCreateFile") == 0) return AsProc(&NtCreateFile);
  if (std::strcmp(lpProcName, "NtQueryVolumeInformationFile") == 0) {
    return AsProc(&NtQueryVolumeInformationFile);
  }
  if (FARPROC process_export = keelstone::win32::NtdllProcessExport(lpProcName)) return process_export;
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}
