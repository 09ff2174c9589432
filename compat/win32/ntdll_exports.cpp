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
  return nullptr;
}

}  // namespace keelstone::win32
