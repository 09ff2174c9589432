/*
 * Opens directories and files for a scan with native NT opens, one path component at a time, each
 * relative to its parent's handle. Every directory is checked (attributes, volume type and, where
 * a policy applies, owner) before the walk descends. WinFileAccess::OpenRoot resolves a local
 * drive path into a WinDirHandle, whose ReadFile, List and Probe then work only below that handle.
 * Opens and read bytes are charged to the shared ScanBudget. Owner checks use OwnerRecords indexed
 * by 1-based account id, and OsHandle owns each native handle and closes it on reset or
 * reassignment.
 */
#include "service/aitools/win_file_access.h"

#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "service/aitools/win_path.h"

namespace keelstone::aitools {

namespace {

using NtCreateFileFn = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                        PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using NtQueryVolumeInformationFileFn = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG,
                                                        FS_INFORMATION_CLASS);

constexpr ACCESS_MASK kOpenAccess = 0x120081;   // list or read data, attributes, read control, sync
constexpr ACCESS_MASK kProbeAccess = 0x120080;  // the same without data access
constexpr ULONG kShareAll = 7;
constexpr ULONG kFileOpen = 1;
// Synchronous I/O, complete if oplocked, open a reparse point itself, never recall offline data.
constexpr ULONG kCreateOptions = 0x600120;
constexpr ULONG kCaseInsensitive = 0x40;
// UNICODE_STRING lengths are USHORT byte counts, so 65534, the largest even value that fits, caps
// a name at 32767 UTF-16 units.
constexpr size_t kMaxNameBytes = 65534;
constexpr size_t kListBuffer = 65536;
constexpr size_t kDirEntryHeader = 68;  // FILE_FULL_DIR_INFO up to its name
constexpr size_t kReadChunk = 65536;
constexpr DWORD kAttributeDirectory = 0x10;
constexpr DWORD kAttributeReparsePoint = 0x400;
constexpr DWORD kAttributesNotLocal = 0x1000 | 0x40000 | 0x400000;  // offline, recall on open/access

// Either pointer stays null when its lookup fails; OpenObject and CheckObjectVolume report failure
// in that case instead of calling it.
struct NtEntryPoints {
  NtCreateFileFn create_file = nullptr;
  NtQueryVolumeInformationFileFn query_volume = nullptr;
};

template <class F>
F ProcAs(FARPROC proc) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(proc));
}

// Looked up once per process; a static's initialisation is safe against concurrent first use.
const NtEntryPoints& Nt() {
  // The lambda runs once; later calls return the same lookup results even if it failed.
  static const NtEntryPoints entries = [] {
    NtEntryPoints found;
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll != nullptr) {
      found.create_file = ProcAs<NtCreateFileFn>(GetProcAddress(ntdll, "NtCreateFile"));
      found.query_volume =
          ProcAs<NtQueryVolumeInformationFileFn>(GetProcAddress(ntdll, "NtQueryVolumeInformationFile"));
    }
    return found;
  }();
  return entries;
}

constexpr CheckResult kOk{AccessStatus::ok, ErrorCode::unreadable};

constexpr CheckResult Failed(ErrorCode code) { return {AccessStatus::failed, code}; }

// Both null and INVALID_HANDLE_VALUE count as no handle.
bool IsUsable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

// One NtCreateFile: `name` relative to `root`, or an NT path when `root` is null.
CheckResult OpenObject(HANDLE root, const std::wstring& name, ACCESS_MASK access, OsHandle* out) {
  const NtCreateFileFn create_file = Nt().create_file;
  if (create_file == nullptr) return Failed(ErrorCode::unreadable);
  // With 2-byte WCHAR, a 32768-unit name is 65536 bytes and is refused here, so the USHORT cast
  // below cannot wrap.
  if (name.empty() || name.size() * sizeof(WCHAR) > kMaxNameBytes) return Failed(ErrorCode::unreadable);
  UNICODE_STRING object_name;
  object_name.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
  object_name.MaximumLength = object_name.Length;
  // The buffer points into `name`, which stays alive for the whole call.
  object_name.Buffer = const_cast<PWSTR>(name.c_str());
  OBJECT_ATTRIBUTES attributes;
  std::memset(&attributes, 0, sizeof(attributes));
  attributes.Length = sizeof(OBJECT_ATTRIBUTES);
  attributes.RootDirectory = root;
  attributes.ObjectName = &object_name;
  attributes.Attributes = kCaseInsensitive;
  IO_STATUS_BLOCK io;
  std::memset(&io, 0, sizeof(io));
  HANDLE handle = nullptr;
  // kFileOpen opens only an existing object and never creates one.
  const NTSTATUS status = create_file(&handle, access, &attributes, &io, nullptr, 0, kShareAll, kFileOpen,
                                      kCreateOptions, nullptr, 0);
  // MapOpenStatus decides from both the NTSTATUS and whether a handle came back.
  const CheckResult result = MapOpenStatus(static_cast<uint32_t>(status), IsUsable(handle));
  if (!result.ok()) {
    if (IsUsable(handle)) CloseHandle(handle);  // e.g. an oplock break in progress
    return result;
  }
  *out = OsHandle(handle);
  return result;
}

// FileAttributeTagInfo yields the attributes and reparse tag together; CheckAttributes decides
// whether the object is of the wanted kind.
CheckResult CheckObjectAttributes(HANDLE handle, bool want_directory) {
  FILE_ATTRIBUTE_TAG_INFO info;
  std::memset(&info, 0, sizeof(info));
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof(info))) {
    return Failed(ErrorCode::unreadable);
  }
  return CheckAttributes(info.FileAttributes, info.ReparseTag, want_directory);
}

// Every failure here, including a missing entry point, is reported as remote_fs. The device type,
// characteristics and file-system name are then judged by CheckVolume.
CheckResult CheckObjectVolume(HANDLE handle) {
  const NtQueryVolumeInformationFileFn query_volume = Nt().query_volume;
  if (query_volume == nullptr) return Failed(ErrorCode::remote_fs);
  FILE_FS_DEVICE_INFORMATION device;
  std::memset(&device, 0, sizeof(device));
  IO_STATUS_BLOCK io;
  std::memset(&io, 0, sizeof(io));
  const NTSTATUS status = query_volume(handle, &io, &device, sizeof(device), FileFsDeviceInformation);
  // A negative NTSTATUS is an error.
  if (status < 0) return Failed(ErrorCode::remote_fs);
  WCHAR file_system[MAX_PATH + 1] = {};
  if (!GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, nullptr, file_system,
                                     MAX_PATH + 1)) {
    return Failed(ErrorCode::remote_fs);
  }
  return CheckVolume(device.DeviceType, device.Characteristics, file_system);
}

// Returns the owner in string SID form, or nullopt on any failure. Both the security descriptor
// and the converted string are freed with LocalFree on every path.
std::optional<std::string> OwnerSid(HANDLE handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                       nullptr, nullptr, nullptr, &descriptor);
  std::optional<std::string> sid;
  if (status == ERROR_SUCCESS && owner != nullptr && IsValidSid(owner)) {
    LPSTR text = nullptr;
    if (ConvertSidToStringSidA(owner, &text) && text != nullptr) sid = std::string(text);
    if (text != nullptr) LocalFree(text);
  }
  if (descriptor != nullptr) LocalFree(descriptor);
  return sid;
}

// Order: attributes, then volume, then the owner only when a policy is given, so install opens
// never read security information.
CheckResult CheckDirectory(HANDLE handle, const OwnerPolicy* policy, const std::string& account_sid) {
  CheckResult result = CheckObjectAttributes(handle, true);
  if (!result.ok()) return result;
  result = CheckObjectVolume(handle);
  if (!result.ok() || policy == nullptr) return result;
  const std::optional<std::string> owner = OwnerSid(handle);
  if (!owner) return Failed(ErrorCode::unreadable);
  return CheckDirectoryOwner(*policy, ClassifyOwner(*owner, account_sid));
}

// Account id 0, or one past the vector's size, means no account record.
const OwnerRecord* RecordOf(const std::vector<OwnerRecord>& owners, uint32_t account_id) {
  if (account_id == 0 || account_id > owners.size()) return nullptr;
  return &owners[account_id - 1];
}

// A relative path split into valid components, in UTF-8 and UTF-16; false when it is not one.
bool SplitRelative(std::string_view path, std::vector<std::string>* parts, std::vector<std::wstring>* wide) {
  if (path.empty() || !IsPrintableUtf8(path, kMaxWinPathBytes)) return false;
  size_t start = 0;
  while (true) {
    size_t end = path.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    // Checking the count before appending keeps the result at kMaxWinPathComponents components or
    // fewer.
    if (!IsValidComponent(component) || parts->size() == kMaxWinPathComponents) return false;
    std::optional<std::wstring> converted = Utf8ToUtf16(component);
    if (!converted) return false;
    parts->emplace_back(component);
    wide->push_back(std::move(*converted));
    if (end == path.size()) return true;
    start = end + 1;
  }
}

// Copies the failing status and code into any outcome type that has those two fields, leaving its
// other fields at their defaults.
template <class Outcome>
Outcome FailedOutcome(const CheckResult& result) {
  Outcome outcome;
  outcome.status = result.status;
  outcome.code = result.code;
  return outcome;
}

template <class Outcome>
Outcome FailedOutcome(ErrorCode code) {
  return FailedOutcome<Outcome>(Failed(code));
}

// The text must be strictly longer than the suffix: ".json" does not match ".json" but "a.json"
// does, and an empty suffix matches every non-empty name.
bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() > suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool EndsWith(std::wstring_view text, std::wstring_view suffix) {
  return text.size() > suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// The self-move guard stops Reset from closing the handle being moved; the old handle is closed
// before taking the new one.
OsHandle& OsHandle::operator=(OsHandle&& other) noexcept {
  if (this != &other) {
    Reset();
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

void OsHandle::Reset() {
  if (IsUsable(handle_)) CloseHandle(handle_);
  handle_ = nullptr;
}

// WinDirHandle's record_ points into owners_, so this object must outlive every handle it opens
// and owners_ must not be resized meanwhile.
WinFileAccess::WinFileAccess(ScanBudget& budget, std::vector<OwnerRecord> owners, uint32_t entry_limit)
    : budget_(budget), owners_(std::move(owners)), entry_limit_(entry_limit) {}

bool WinFileAccess::Exhausted() { return budget_.IsExhausted(); }

bool WinFileAccess::TakeBytes(uint64_t count) { return budget_.TakeBytes(count); }

bool WinFileAccess::IsAbsolute(std::string_view path) { return IsWinAbsolute(path); }

bool WinFileAccess::SamePath(std::string_view a, std::string_view b) { return SameWinPath(a, b); }

std::string WinFileAccess::PathKey(std::string_view path) { return WinPathKey(path); }

OpenResult WinFileAccess::OpenRoot(std::string_view path, const OpenSpec& spec) {
  const WinPath parsed = ParseWinPath(path);
  if (parsed.kind == WinPathKind::invalid) return FailedOutcome<OpenResult>(ErrorCode::unreadable);
  if (parsed.kind == WinPathKind::unc) return FailedOutcome<OpenResult>(ErrorCode::remote_fs);
  std::vector<std::wstring> wide;
  for (const std::string& component : parsed.components) {
    std::optional<std::wstring> converted = Utf8ToUtf16(component);
    if (!converted) return FailedOutcome<OpenResult>(ErrorCode::unreadable);
    wide.push_back(std::move(*converted));
  }
  // The same "X:\" string serves both GetDriveTypeW and the NT path built below.
  const std::wstring root = {static_cast<wchar_t>(parsed.drive), L':', L'\\'};
  switch (GetDriveTypeW(root.c_str())) {
    case DRIVE_NO_ROOT_DIR:
      return FailedOutcome<OpenResult>(CheckResult{AccessStatus::not_found, ErrorCode::unreadable});
    case DRIVE_REMOVABLE:
    case DRIVE_FIXED:
    case DRIVE_RAMDISK:
      break;
    default:
      return FailedOutcome<OpenResult>(ErrorCode::remote_fs);
  }
  const OwnerRecord* record = RecordOf(owners_, spec.account_id);
  const std::string account_sid = record != nullptr ? record->sid : std::string();
  const bool account_is_admin = record != nullptr && record->is_admin;
  // One open is charged before each OpenObject call, including the drive root.
  if (!budget_.TakeOpen()) return FailedOutcome<OpenResult>(ErrorCode::budget);
  OsHandle dir;
  CheckResult result = OpenObject(nullptr, L"\\??\\" + root, kOpenAccess, &dir);
  if (!result.ok()) return FailedOutcome<OpenResult>(result);
  const size_t count = parsed.components.size();
  // Project opens check the owner of every directory on the path; home opens check only the final
  // directory; other kinds check none. For a home at C:\Users\bob only "bob" is checked.
  const auto policy_for = [&](bool is_final, bool below_home) -> std::optional<OwnerPolicy> {
    if (spec.kind == OpenKind::project || (spec.kind == OpenKind::home && is_final)) {
      return OwnerPolicy{spec.kind, is_final, below_home, account_is_admin};
    }
    return std::nullopt;
  };
  std::optional<OwnerPolicy> policy = policy_for(count == 0, false);
  result = CheckDirectory(dir.get(), policy ? &*policy : nullptr, account_sid);
  if (!result.ok()) return FailedOutcome<OpenResult>(result);
  std::string text = {parsed.drive, ':'};
  for (size_t i = 0; i < count; ++i) {
    text += '\\';
    text += parsed.components[i];
    if (!budget_.TakeOpen()) return FailedOutcome<OpenResult>(ErrorCode::budget);
    OsHandle next;
    result = OpenObject(dir.get(), wide[i], kOpenAccess, &next);
    if (!result.ok()) return FailedOutcome<OpenResult>(result);
    // Built from the running text, so at C:\Users\bob\src with home C:\Users\bob this is true, but
    // at the home itself it is false, since below means strictly under.
    const bool below_home = record != nullptr && IsBelowWinPath(text, record->home);
    policy = policy_for(i + 1 == count, below_home);
    result = CheckDirectory(next.get(), policy ? &*policy : nullptr, account_sid);
    if (!result.ok()) return FailedOutcome<OpenResult>(result);
    // `dir` is replaced only after `next` passes its checks, which closes the parent's handle at
    // that point.
    dir = std::move(next);
  }
  OpenResult opened;
  // `text` is the canonical backslash form of the path and becomes the handle's base path, on
  // which BelowHome later builds.
  opened.dir = std::make_unique<WinDirHandle>(budget_, owners_, entry_limit_, spec, std::move(dir),
                                              std::move(text));
  return opened;
}

// record_ points into the caller's owners vector, not into any copy, and stays null when the
// account id has no record.
WinDirHandle::WinDirHandle(ScanBudget& budget, const std::vector<OwnerRecord>& owners, uint32_t entry_limit,
                           const OpenSpec& spec, OsHandle handle, std::string path)
    : budget_(budget),
      owners_(owners),
      entry_limit_(entry_limit),
      record_(RecordOf(owners, spec.account_id)),
      account_sid_(record_ != nullptr ? record_->sid : std::string()),
      handle_(std::move(handle)),
      spec_(spec),
      path_(std::move(path)) {}

bool WinDirHandle::BelowHome(const std::string& path) const {
  return record_ != nullptr && IsBelowWinPath(path, record_->home);
}

// Opens the first `count` components, starting from handle_, each relative to the handle opened
// before it. On success *last holds the deepest handle (still empty when count is 0) and *path is
// path_ with those components appended. *last must be empty on entry, or the walk would start from
// it.
CheckResult WinDirHandle::Walk(const std::vector<std::string>& parts, const std::vector<std::wstring>& wide,
                               size_t count, OsHandle* last, std::string* path) {
  *path = path_;
  const bool account_is_admin = record_ != nullptr && record_->is_admin;
  for (size_t i = 0; i < count; ++i) {
    *path += '\\';
    *path += parts[i];
    if (!budget_.TakeOpen()) return Failed(ErrorCode::budget);
    OsHandle next;
    const HANDLE from = *last ? last->get() : handle_.get();
    CheckResult result = OpenObject(from, wide[i], kOpenAccess, &next);
    if (!result.ok()) return result;
    std::optional<OwnerPolicy> policy;
    // Everything under a home handle is below the home; project directories are tested against the
    // home path; install walks check no owner.
    if (spec_.kind == OpenKind::home) {
      policy = OwnerPolicy{spec_.kind, false, true, account_is_admin};
    } else if (spec_.kind == OpenKind::project) {
      policy = OwnerPolicy{spec_.kind, false, BelowHome(*path), account_is_admin};
    }
    result = CheckDirectory(next.get(), policy ? &*policy : nullptr, account_sid_);
    if (!result.ok()) return result;
    *last = std::move(next);
  }
  return kOk;
}

ReadOutcome WinDirHandle::ReadFile(std::string_view relative_path) {
  std::vector<std::string> parts;
  std::vector<std::wstring> wide;
  if (!SplitRelative(relative_path, &parts, &wide)) return FailedOutcome<ReadOutcome>(ErrorCode::unreadable);
  OsHandle dir;
  std::string path;
  // SplitRelative succeeded, so there is at least one part and size()-1 cannot underflow; only the
  // parent directories are walked here.
  CheckResult result = Walk(parts, wide, parts.size() - 1, &dir, &path);
  if (!result.ok()) return FailedOutcome<ReadOutcome>(result);
  path += '\\';
  path += parts.back();
  if (budget_.IsExhausted()) return FailedOutcome<ReadOutcome>(ErrorCode::budget);
  OsHandle file;
  // The final open only tests exhaustion and does not call TakeOpen; TakeFileRead is charged after
  // the object is confirmed not to be a directory.
  result = OpenObject(dir ? dir.get() : handle_.get(), wide.back(), kOpenAccess, &file);
  if (!result.ok()) return FailedOutcome<ReadOutcome>(result);
  result = CheckObjectAttributes(file.get(), false);
  if (!result.ok()) return FailedOutcome<ReadOutcome>(result);
  if (!budget_.TakeFileRead()) return FailedOutcome<ReadOutcome>(ErrorCode::budget);
  result = CheckObjectVolume(file.get());
  if (!result.ok()) return FailedOutcome<ReadOutcome>(result);
  FILE_STANDARD_INFO standard;
  std::memset(&standard, 0, sizeof(standard));
  if (!GetFileInformationByHandleEx(file.get(), FileStandardInfo, &standard, sizeof(standard)) ||
      standard.EndOfFile.QuadPart < 0) {
    return FailedOutcome<ReadOutcome>(ErrorCode::unreadable);
  }
  const uint64_t size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
  // Refuses an oversized file up front; the read loop enforces the limit again because the file
  // can grow while it is read.
  if (size > kMaxReadBytes) return FailedOutcome<ReadOutcome>(ErrorCode::too_large);
  ReadOutcome outcome;
  // Install files skip the owner check. For home files below_home is always true.
  if (spec_.kind != OpenKind::install) {
    const std::optional<std::string> owner = OwnerSid(file.get());
    if (!owner) return FailedOutcome<ReadOutcome>(ErrorCode::unreadable);
    const bool below_home = spec_.kind == OpenKind::home || (spec_.kind == OpenKind::project && BelowHome(path));
    const FileOwnerVerdict verdict =
        CheckFileOwner(spec_.kind, below_home, record_ != nullptr && record_->is_admin,
                       ClassifyOwner(*owner, account_sid_), standard.NumberOfLinks);
    if (!verdict.result.ok()) return FailedOutcome<ReadOutcome>(verdict.result);
    // A warning leaves the read going and is only reported as not_owned with the text.
    if (verdict.warning) {
      outcome.warning = true;
      outcome.warning_code = ErrorCode::not_owned;
    }
  }
  std::vector<char> chunk(kReadChunk);
  while (true) {
    if (budget_.IsExhausted()) return FailedOutcome<ReadOutcome>(ErrorCode::budget);
    // Asking for up to kMaxReadBytes+1 bytes lets a file that grew past the limit be detected. If
    // the text already holds exactly the limit, at most one more byte is requested, and receiving
    // it trips the too_large check below.
    const uint64_t request = std::min<uint64_t>(
        {kReadChunk, kMaxReadBytes + 1 - outcome.text.size(), budget_.ReadBytesLeft()});
    // A zero request means the byte budget is used up. That is fine only if the reported size has
    // already been read; otherwise the whole budget is marked exhausted.
    if (request == 0) {
      if (outcome.text.size() >= size) break;
      budget_.MarkExhausted();  // the rest of the file cannot be read within the budget
      return FailedOutcome<ReadOutcome>(ErrorCode::budget);
    }
    DWORD got = 0;
    if (!::ReadFile(file.get(), chunk.data(), static_cast<DWORD>(request), &got, nullptr)) {
      return FailedOutcome<ReadOutcome>(ErrorCode::unreadable);
    }
    if (got == 0) {
      // Reaching the end before the size read earlier means the file shrank; reading past that
      // size is allowed, up to the limit.
      if (outcome.text.size() < size) return FailedOutcome<ReadOutcome>(ErrorCode::unreadable);  // shrank
      break;
    }
    // Bytes are charged after the read, using the count actually received.
    if (!budget_.ChargeReadBytes(got)) return FailedOutcome<ReadOutcome>(ErrorCode::budget);
    outcome.text.append(chunk.data(), got);
    if (outcome.text.size() > kMaxReadBytes) return FailedOutcome<ReadOutcome>(ErrorCode::too_large);
  }
  outcome.status = AccessStatus::ok;
  return outcome;
}

ListOutcome WinDirHandle::List(std::string_view relative_dir, std::string_view suffix) {
  // The suffix is also kept in UTF-16 so that names that cannot be converted to UTF-8 can still be
  // tested against it.
  const std::optional<std::wstring> wide_suffix = Utf8ToUtf16(suffix);
  if (!wide_suffix) return FailedOutcome<ListOutcome>(ErrorCode::unreadable);
  OsHandle walked;
  if (!relative_dir.empty()) {
    std::vector<std::string> parts;
    std::vector<std::wstring> wide;
    if (!SplitRelative(relative_dir, &parts, &wide)) return FailedOutcome<ListOutcome>(ErrorCode::unreadable);
    std::string path;
    const CheckResult result = Walk(parts, wide, parts.size(), &walked, &path);
    if (!result.ok()) {
      ListOutcome failed = FailedOutcome<ListOutcome>(result);
      // Only a budget failure during the walk is reported as truncated; other walk failures are
      // not.
      failed.truncated = result.code == ErrorCode::budget && result.status == AccessStatus::failed;
      return failed;
    }
  }
  const HANDLE dir = walked ? walked.get() : handle_.get();
  // The 64 KiB buffer is heap-allocated and over-aligned to hold FILE_FULL_DIR_INFO records.
  struct alignas(32) ListBuffer {
    unsigned char bytes[kListBuffer];
  };
  const auto buffer = std::make_unique<ListBuffer>();
  ListOutcome outcome;
  uint32_t examined = 0;
  bool restart = true;
  // Names are sorted so the result does not depend on enumeration order.
  const auto finish = [&outcome](bool truncated) {
    std::sort(outcome.names.begin(), outcome.names.end());
    outcome.status = AccessStatus::ok;
    outcome.truncated = truncated;
    return std::move(outcome);
  };
  while (true) {
    // The first call uses the restart class so each List starts from the first entry even when the
    // same handle was listed before.
    if (!GetFileInformationByHandleEx(dir, restart ? FileFullDirectoryRestartInfo : FileFullDirectoryInfo,
                                      buffer->bytes, kListBuffer)) {
      if (GetLastError() == ERROR_NO_MORE_FILES) break;
      return FailedOutcome<ListOutcome>(ErrorCode::unreadable);
    }
    restart = false;
    size_t offset = 0;
    while (true) {
      if (budget_.IsExhausted()) {
        ListOutcome failed = FailedOutcome<ListOutcome>(ErrorCode::budget);
        failed.truncated = true;
        return failed;
      }
      // The limit counts every entry examined, matching or not. Reaching it returns the sorted
      // names so far with truncated set.
      if (examined == entry_limit_) return finish(true);
      // Both the fixed header and the name must lie inside the buffer, or the listing fails as
      // unreadable.
      if (offset + kDirEntryHeader > kListBuffer) return FailedOutcome<ListOutcome>(ErrorCode::unreadable);
      FILE_FULL_DIR_INFO entry;
      // Only the fixed header is copied into the local struct; the name is copied separately from
      // the buffer.
      std::memcpy(&entry, buffer->bytes + offset, kDirEntryHeader);
      if (offset + kDirEntryHeader + entry.FileNameLength > kListBuffer) {
        return FailedOutcome<ListOutcome>(ErrorCode::unreadable);
      }
      ++examined;
      // FileNameLength is in bytes, so an odd trailing byte is dropped.
      std::wstring name(entry.FileNameLength / sizeof(WCHAR), L'\0');
      std::memcpy(name.data(), buffer->bytes + offset + kDirEntryHeader, name.size() * sizeof(WCHAR));
      if (std::optional<std::string> utf8 = Utf16ToUtf8(name)) {
        if (EndsWith(std::string_view(*utf8), suffix)) outcome.names.push_back(std::move(*utf8));
      } else if (EndsWith(std::wstring_view(name), std::wstring_view(*wide_suffix))) {
        return FailedOutcome<ListOutcome>(ErrorCode::unreadable);  // a match whose name cannot be given
      }
      // A zero NextEntryOffset marks the last record in this buffer, so the next buffer is
      // fetched.
      if (entry.NextEntryOffset == 0) break;
      offset += entry.NextEntryOffset;
    }
  }
  return finish(false);
}

// Reports whether `name` is a local, non-reparse directory directly under this handle, and who
// owns it. Bad names, a missing object, a symlink, a file or a reparse or offline object give an
// invalid outcome without setting *error; other failures also set *error. When valid, owner is the
// 1-based account id of the matching record, or 0 or -1 from ClassifyOwner.
ProbeOutcome WinDirHandle::Probe(std::string_view name, bool* error) {
  ProbeOutcome outcome;
  const auto set_error = [error] {
    if (error != nullptr) *error = true;
  };
  if (name.empty() || !IsPrintableUtf8(name, kMaxWinPathBytes) ||
      name.find_first_of("\\/") != std::string_view::npos || !IsValidComponent(name)) {
    return outcome;
  }
  const std::optional<std::wstring> wide = Utf8ToUtf16(name);
  // Exhaustion gives an invalid outcome without an error, and the probe open is not charged to the
  // budget.
  if (!wide || budget_.IsExhausted()) return outcome;
  OsHandle object;
  // kProbeAccess leaves out data access, so only attributes and the owner are read.
  const CheckResult opened = OpenObject(handle_.get(), *wide, kProbeAccess, &object);
  if (!opened.ok()) {
    if (opened.status != AccessStatus::not_found && opened.code != ErrorCode::symlink) set_error();
    return outcome;
  }
  FILE_ATTRIBUTE_TAG_INFO info;
  std::memset(&info, 0, sizeof(info));
  if (!GetFileInformationByHandleEx(object.get(), FileAttributeTagInfo, &info, sizeof(info))) {
    set_error();
    return outcome;
  }
  if ((info.FileAttributes & (kAttributeReparsePoint | kAttributesNotLocal)) != 0 ||
      (info.FileAttributes & kAttributeDirectory) == 0) {
    return outcome;
  }
  const std::optional<std::string> owner = OwnerSid(object.get());
  if (!owner) {
    set_error();
    return outcome;
  }
  outcome.valid = true;
  // The first record with the owner's SID wins; index+1 is the account id assigned in
  // EnumerateWinAccounts.
  for (size_t i = 0; i < owners_.size(); ++i) {
    if (owners_[i].sid == *owner) {
      outcome.owner = static_cast<int32_t>(i + 1);
      return outcome;
    }
  }
  // With no account SID to compare against, an owner that ClassifyOwner puts in `other` gives -1
  // and any other class gives 0.
  outcome.owner = ClassifyOwner(*owner, std::string()) == OwnerClass::other ? -1 : 0;
  return outcome;
}

}  // namespace keelstone::aitools
