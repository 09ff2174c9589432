/*
 * Reads another process's command line through NtQueryInformationProcess, which is looked up in
 * ntdll at run time. ReadProcessCommandLine checks the pid, opens the process and confirms its
 * creation time before querying. It queries a 512-byte buffer first and grows it once if the
 * status asks for more. Failures are mapped to status 1 (the answer cannot change) or 2 (a later
 * try may succeed). A successful reply goes to ParseCommandLineReply, which bounds-checks the
 * counted string, cuts it to 512 UTF-16 units and converts it to UTF-8.
 */
#include "service/tracking/process_command_line.h"

#include <windows.h>
#include <winternl.h>

#include <cstring>
#include <vector>

#include "service/host/program_data.h"
#include "service/tracking/process_owner.h"

namespace keelstone::windows {

namespace {

// Status values of the native query, kept here rather than taken from ntstatus.h, which does not
// mix with the Win32 headers.
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);
constexpr LONG kStatusBufferTooSmall = static_cast<LONG>(0xC0000023);
constexpr LONG kStatusBufferOverflow = static_cast<LONG>(0x80000005);
constexpr LONG kStatusAccessDenied = static_cast<LONG>(0xC0000022);
constexpr LONG kStatusInvalidInfoClass = static_cast<LONG>(0xC0000003);
constexpr LONG kStatusNotSupported = static_cast<LONG>(0xC00000BB);
constexpr ULONG kProcessCommandLineInformation = 60;
// The first query uses 512 bytes. A reported need above 70,000 bytes is not retried, and the text
// is cut to 512 UTF-16 units.
constexpr size_t kFirstBuffer = 512;
constexpr ULONG kLargestBuffer = 70000;
constexpr size_t kMaxUnits = 512;

using NtQueryInformationProcessFn = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

// The lookup runs once, under the thread-safe initialization of a function-local static. A missing
// ntdll or export is cached as null and never looked up again.
NtQueryInformationProcessFn LookUpQuery() {
  static const NtQueryInformationProcessFn query = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return NtQueryInformationProcessFn{};
    return reinterpret_cast<NtQueryInformationProcessFn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationProcess")));
  }();
  return query;
}

// Each of these three statuses means the buffer was too small.
bool IsSizeStatus(LONG status) {
  return status == kStatusInfoLengthMismatch || status == kStatusBufferTooSmall || status == kStatusBufferOverflow;
}

}  // namespace

CmdlineResult ParseCommandLineReply(const unsigned char* reply, size_t reply_bytes) {
  CmdlineResult result;
  // Status 2 is the answer for any malformed reply.
  result.status = 2;
  if (reply == nullptr || reply_bytes < sizeof(UNICODE_STRING)) return result;
  UNICODE_STRING head;
  // Copying the header out avoids assuming the byte pointer is aligned.
  std::memcpy(&head, reply, sizeof head);
  // A null Buffer or zero Length means the process has no command line, a lasting answer (status
  // 1).
  if (head.Buffer == nullptr || head.Length == 0) {
    result.status = 1;
    return result;
  }
  const auto begin = reinterpret_cast<uintptr_t>(reply);
  const auto text = reinterpret_cast<uintptr_t>(head.Buffer);
  const size_t length = head.Length;
  // The text must start at or after the end of the header and no later than the end of the reply.
  // The second check is also what keeps the subtraction on the next line from underflowing.
  if (text < begin + sizeof(UNICODE_STRING) || text - begin > reply_bytes) return result;
  // For example, with 100 reply bytes and the text at offset 16, at most 84 bytes of text are
  // accepted.
  if (length > reply_bytes - (text - begin)) return result;
  // An odd address or byte length cannot hold whole UTF-16 units.
  if (text % sizeof(WCHAR) != 0 || length % sizeof(WCHAR) != 0) return result;
  size_t units = length / sizeof(WCHAR);
  // For example, a 3,000-unit line keeps its first 512 units.
  if (units > kMaxUnits) units = kMaxUnits;
  std::wstring wide(units, L'\0');
  std::memcpy(wide.data(), reply + (text - begin), units * sizeof(WCHAR));
  // A cut between the halves of a surrogate pair leaves a lone high half: drop it.
  if (!wide.empty() && wide.back() >= 0xD800 && wide.back() <= 0xDBFF) wide.pop_back();
  result.status = 0;
  result.text = WideToUtf8(wide);
  return result;
}

CmdlineResult ReadProcessCommandLine(uint64_t pid, uint64_t create_time) {
  CmdlineResult result;
  result.status = 1;
  // A zero pid or creation time, or a pid that does not fit a DWORD, can never be answered, so the
  // status is 1.
  if (pid == 0 || create_time == 0 || pid > 0xffffffffull) return result;
  NtQueryInformationProcessFn query = LookUpQuery();
  result.status = 2;
  if (query == nullptr) return result;
  // ERROR_INVALID_PARAMETER from OpenProcess means no such pid, and access denied will not change
  // either; other open failures may pass on a later try.
  OwnedProcessHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (process.get() == nullptr) {
    const DWORD error = GetLastError();
    result.status = (error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_PARAMETER) ? 1 : 2;
    return result;
  }
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return result;
  // A different creation time means the pid now belongs to another instance, a lasting answer.
  if (((static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime) != create_time) {
    result.status = 1;
    return result;
  }
  // ULONGLONG storage keeps the counted string at the head properly aligned.
  std::vector<ULONGLONG> buffer(kFirstBuffer / sizeof(ULONGLONG), 0);
  ULONG size = static_cast<ULONG>(buffer.size() * sizeof(ULONGLONG));
  ULONG returned = 0;
  const auto info_class = static_cast<PROCESSINFOCLASS>(kProcessCommandLineInformation);
  LONG status = query(process.get(), info_class, buffer.data(), size, &returned);
  // Grows only once, and only when the reported size exceeds the current buffer and stays within
  // 70,000 bytes. Any other size status falls through to the failure handling below.
  if (IsSizeStatus(status) && returned > size && returned <= kLargestBuffer) {
    // Rounds up to whole ULONGLONGs; for example, 6,018 bytes become 753 elements, while the size
    // passed stays 6,018.
    buffer.assign((returned + sizeof(ULONGLONG) - 1) / sizeof(ULONGLONG), 0);
    size = returned;
    returned = 0;
    status = query(process.get(), info_class, buffer.data(), size, &returned);
  }
  // NT failures are negative. Access denied, an invalid class and not supported are lasting
  // (status 1); everything else, including a size status that was not retried, is status 2.
  if (status < 0) {
    result.status =
        (status == kStatusAccessDenied || status == kStatusInvalidInfoClass || status == kStatusNotSupported) ? 1 : 2;
    return result;
  }
  // The returned byte count is used only when it is non-zero and within the buffer; otherwise the
  // parser bounds-checks against the whole buffer size.
  const size_t reply_bytes = returned != 0 && returned <= size ? returned : size;
  return ParseCommandLineReply(reinterpret_cast<const unsigned char*>(buffer.data()), reply_bytes);
}

}  // namespace keelstone::windows
