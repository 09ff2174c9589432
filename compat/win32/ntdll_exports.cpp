// ntdll's process exports: the native command-line query of a process and the user-mode
// upper-case mapping over the drivers' one table (modules.cpp hands them out by name).
#include <windows.h>
#include <winternl.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "compat/win32/ntdll_exports.h"
#include "compat/win32/process_info.h"
#include "driver/common/upcase_table.h"

namespace {

constexpr NTSTATUS kStatusSuccess = 0;
constexpr NTSTATUS kStatusInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004);
constexpr NTSTATUS kStatusInvalidHandle = static_cast<NTSTATUS>(0xC0000008);
constexpr NTSTATUS kStatusInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003);
constexpr NTSTATUS kStatusAccessViolation = static_cast<NTSTATUS>(0xC0000005);
constexpr ULONG kProcessCommandLineInformation = 60;

// ntdll's RtlUpcaseUnicodeChar, reached only through GetProcAddress (the kernel stand-in has its
// own routine of that name, and both may be linked into one test program).
WCHAR NTAPI UserModeRtlUpcaseUnicodeChar(WCHAR SourceCharacter) {
  const auto value = static_cast<uint32_t>(SourceCharacter);
  if (value > 0xFFFF) return SourceCharacter;  // one 16-bit unit at a time, as on Windows
  return static_cast<WCHAR>(KsUpcaseChar(static_cast<uint16_t>(value)));
}

constexpr wchar_t kCurrentVersionKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// The machine's build number: CurrentBuildNumber (text, as Windows keeps it) of the prefix
// registry; none when the value is missing or not a number.
bool MachineBuildNumber(ULONG* build) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCurrentVersionKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  WCHAR text[32] = {};
  DWORD type = 0;
  DWORD size = sizeof(text) - sizeof(WCHAR);
  const LSTATUS rc = RegQueryValueExW(key, L"CurrentBuildNumber", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ || text[0] == 0) return false;
  uint64_t value = 0;
  for (const WCHAR* p = text; *p != 0; ++p) {
    if (*p < L'0' || *p > L'9') return false;
    value = value * 10 + static_cast<uint64_t>(*p - L'0');
    if (value > 0xFFFFFFFFu) return false;
  }
  *build = static_cast<ULONG>(value);
  return true;
}

// Version 10.0 and the build of the machine's registry.
NTSTATUS NTAPI StandInRtlGetVersion(RTL_OSVERSIONINFOW* info) {
  if (info == nullptr || info->dwOSVersionInfoSize < sizeof(RTL_OSVERSIONINFOW)) {
    return static_cast<NTSTATUS>(0xC000000D);  // STATUS_INVALID_PARAMETER
  }
  ULONG build = 0;
  if (!MachineBuildNumber(&build)) return static_cast<NTSTATUS>(0xC0000001);  // STATUS_UNSUCCESSFUL
  info->dwMajorVersion = 10;
  info->dwMinorVersion = 0;
  info->dwBuildNumber = build;
  info->dwPlatformId = 2;  // VER_PLATFORM_WIN32_NT
  info->szCSDVersion[0] = 0;
  return kStatusSuccess;
}

}  // namespace

extern "C" NTSTATUS NTAPI NtQueryInformationProcess(HANDLE ProcessHandle, PROCESSINFOCLASS ProcessInformationClass,
                                                    PVOID ProcessInformation, ULONG ProcessInformationLength,
                                                    PULONG ReturnLength) {
  if (static_cast<ULONG>(ProcessInformationClass) != kProcessCommandLineInformation) return kStatusInvalidInfoClass;
  auto process = keelstone::win32::LookupHandleAs<keelstone::win32::ProcessObject>(
      ProcessHandle, keelstone::win32::HandleKind::kProcess);
  if (!process) return kStatusInvalidHandle;
  // The units of the command line in this platform's WCHARs (pairs stay two units, as Windows
  // reports them).
  const std::u16string units = process->CommandLine();
  const size_t text_bytes = units.size() * sizeof(WCHAR);
  const size_t needed = sizeof(UNICODE_STRING) + text_bytes + sizeof(WCHAR);
  if (needed > 0xFFFF + sizeof(UNICODE_STRING)) return kStatusInfoLengthMismatch;
  if (ReturnLength) *ReturnLength = static_cast<ULONG>(needed);
  if (ProcessInformationLength < needed) return kStatusInfoLengthMismatch;
  if (ProcessInformation == nullptr) return kStatusAccessViolation;
  auto* head = static_cast<UNICODE_STRING*>(ProcessInformation);
  auto* text = reinterpret_cast<WCHAR*>(static_cast<unsigned char*>(ProcessInformation) + sizeof(UNICODE_STRING));
  for (size_t i = 0; i < units.size(); ++i) text[i] = static_cast<WCHAR>(units[i]);
  text[units.size()] = 0;
  head->Length = static_cast<USHORT>(text_bytes);
  head->MaximumLength = static_cast<USHORT>(text_bytes + sizeof(WCHAR));
  head->Buffer = units.empty() ? nullptr : text;
  return kStatusSuccess;
}

namespace keelstone::win32 {

FARPROC NtdllProcessExport(const char* name) {
  if (std::strcmp(name, "NtQueryInformationProcess") == 0) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&NtQueryInformationProcess));
  }
  if (std::strcmp(name, "RtlUpcaseUnicodeChar") == 0) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&UserModeRtlUpcaseUnicodeChar));
  }
  // A machine whose registry names no build behaves like a system without the routine.
  ULONG build = 0;
  if (std::strcmp(name, "RtlGetVersion") == 0 && MachineBuildNumber(&build)) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&StandInRtlGetVersion));
  }
  return nullptr;
}

}  // namespace keelstone::win32
