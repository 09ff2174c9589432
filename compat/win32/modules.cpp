// Modules: the one library the Windows components look entry points up in is "ntdll.dll"; its
// native file calls are this layer's, its process exports ntdll_exports.cpp's. A test makes an entry point missing by arming the failure
// "GetProcAddress <name>" (fault_injection.h).
#include <unistd.h>
#include <winternl.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "compat/win32/fault_injection.h"
#include "compat/win32/installer_database.h"
#include "compat/win32/machine_facts.h"
#include "compat/win32/machine_prefix.h"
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

namespace {

// The Windows path of this program: its image inside the prefix (the prefix named as it is, or
// by its real path, since the kernel reports the image by its real path).
std::wstring OwnImageWindowsPath() {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::wstring();
  const std::string image(buffer, static_cast<size_t>(n));
  auto in_prefix = [](const std::wstring& path) { return path.size() >= 3 && path[1] == L':' && path[2] == L'\\'; };
  std::wstring path = keelstone::win32::WindowsPathFromNative(image);
  if (in_prefix(path)) return path;
  const std::string root = keelstone::win32::MachineRoot();
  char* real_root = realpath(root.c_str(), nullptr);
  if (real_root == nullptr) return std::wstring();
  const std::string real(real_root);
  std::free(real_root);
  if (image.size() > real.size() && image.compare(0, real.size(), real) == 0 && image[real.size()] == '/') {
    path = keelstone::win32::WindowsPathFromNative(root + image.substr(real.size()));
    if (in_prefix(path)) return path;
  }
  return std::wstring();
}

}  // namespace

extern "C" DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  if (keelstone::win32::FailInjected("GetModuleFileNameW")) return 0;
  if (hModule != nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  if (lpFilename == nullptr || nSize == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  const std::wstring path = OwnImageWindowsPath();
  if (path.empty()) {
    lpFilename[0] = L'\0';
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  if (path.size() >= nSize) {
    // Truncated and terminated, as the platform does since Windows XP's successors.
    std::memcpy(lpFilename, path.data(), (nSize - 1) * sizeof(WCHAR));
    lpFilename[nSize - 1] = L'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
  }
  std::memcpy(lpFilename, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(path.size());
}

extern "C" BOOL WINAPI SetDefaultDllDirectories(DWORD DirectoryFlags) {
  if (keelstone::win32::FailInjected("SetDefaultDllDirectories")) return FALSE;
  constexpr DWORD kKnown = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                           LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
  if (DirectoryFlags == 0 || (DirectoryFlags & ~kKnown) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

extern "C" UINT WINAPI GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) {
  if (keelstone::win32::FailInjected("GetSystemDirectoryW")) return 0;
  std::wstring folder = keelstone::win32::MachineEnvironmentValue(L"SystemRoot").value_or(L"C:\\Windows");
  if (!folder.empty() && folder.back() == L'\\') folder.pop_back();
  folder += L"\\System32";
  if (lpBuffer == nullptr || uSize <= folder.size()) return static_cast<UINT>(folder.size() + 1);
  std::memcpy(lpBuffer, folder.c_str(), (folder.size() + 1) * sizeof(WCHAR));
  return static_cast<UINT>(folder.size());
}
