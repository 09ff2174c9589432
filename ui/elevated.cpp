/*
 * Runs the control tool elevated through the shell's "runas" verb and builds the command lines it
 * is given. A policy save first writes the policy text to a file in
 * %LOCALAPPDATA%\Ostrik\transient, with the folder and file restricted to the current user, hashes
 * the text with SHA-256 and passes path, hash and expected version on the command line; the file
 * is deleted once the elevated run returns. Every other command builds a fixed or range-checked
 * line and goes through run_elevated_body, which gets the tool's path from resolve_ctl_exe fed
 * with the registry install location. Exit code 0 means applied, a declined prompt means
 * cancelled, and any other code means failed. CommandBodies maps command names to pool bodies that
 * turn these results into replies.
 */
#include "ui/elevated.h"

#include <aclapi.h>
#include <bcrypt.h>
#include <objbase.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>

#include "ui/ipc/ctl_client.h"
#include "ui/ipc/os_error_text.h"
#include "ui/json/json.h"
#include "ui/registry_key.h"
#include "ui/wsl/text.h"
#include "ui/wsl/wsl.h"

// The SHA-256 provider's pseudo-handle (Windows 10 and later); some SDK headers lack the name.
#ifndef BCRYPT_SHA256_ALG_HANDLE
#define BCRYPT_SHA256_ALG_HANDLE ((BCRYPT_ALG_HANDLE)0x00000041)
#endif

namespace keelstone::ui::elevated {
namespace {

using wsl::text::Narrow;
using wsl::text::Widen;
using ipc::ElevatedOutcome;
using ipc::LocalPolicyWriteOutcome;

// Frees a LocalAlloc'd block, here the security descriptor that GetNamedSecurityInfoW returns,
// when the scope ends; it cannot be copied, so the block is freed once.
class LocalCloser {
 public:
  explicit LocalCloser(HLOCAL p) : p_(p) {}
  ~LocalCloser() {
    if (p_ != nullptr) LocalFree(p_);
  }
  LocalCloser(const LocalCloser&) = delete;
  LocalCloser& operator=(const LocalCloser&) = delete;

 private:
  HLOCAL p_;
};

// The shell runs a verb's handlers in the caller's apartment, so the caller of ShellExecuteExW
// holds an apartment-threaded COM initialisation for the call; a thread already in the other
// model keeps it (the call still works there) and nothing is uninitialised.
class ShellApartment {
 public:
  // S_FALSE (already initialised in the same model) also counts as success and needs its own
  // matching CoUninitialize; RPC_E_CHANGED_MODE fails, so nothing is undone.
  ShellApartment() : initialised_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ~ShellApartment() {
    if (initialised_) CoUninitialize();
  }
  ShellApartment(const ShellApartment&) = delete;
  ShellApartment& operator=(const ShellApartment&) = delete;

 private:
  bool initialised_;
};

// For APIs that return their status instead of setting the thread's last error, such as
// GetNamedSecurityInfoW and SetNamedSecurityInfoW.
std::string Win32Code(DWORD code) { return "WIN32_ERROR(" + std::to_string(code) + ")"; }
// Reads the thread's last error at the moment of the call, so it must come straight after the
// failing API.
std::string LastError() { return ipc::OsErrorText(GetLastError()); }

// The folder holding the tool; "C:\" when the path has none. A tool at a drive's root has the
// root as its folder.
std::string WorkingFolder(const std::string& exe) {
  // "C:\tools\ostrikctl.exe" gives "C:\tools"; "C:\x.exe" has its slash at 2 after "C:", so it
  // keeps "C:\"; "\x.exe" gives "\"; "x.exe" has no slash and gives "C:\".
  const size_t at = exe.find_last_of("\\/");
  if (at == std::string::npos) return "C:\\";
  if (at == 2 && exe[1] == ':') return exe.substr(0, 3);
  if (at == 0) return exe.substr(0, 1);
  return exe.substr(0, at);
}

// The extension after the last dot of a name that does not only begin with it.
std::string_view Extension(std::string_view name) {
  // "a.json" gives "json"; ".json" gives empty, so such a file is not swept; the later compare is
  // case-sensitive, so "A.JSON" stays too.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// Deletes the *.json files of the folder, except this process's own: a save still in flight
// in this process keeps its file, which its TransientPolicyFile deletes.
void Sweep(const std::wstring& folder) {
  // Matches what transient_file_name makes: for process 4120 the prefix is "policy-4120-".
  const std::string own_prefix = "policy-" + std::to_string(GetCurrentProcessId()) + "-";
  WIN32_FIND_DATAW found;
  // A missing or unreadable folder simply sweeps nothing.
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::string name = Narrow(found.cFileName);
    // A failed delete, such as a file still open elsewhere or a folder entry, is ignored; the
    // sweep never fails the write.
    if (Extension(name) != "json" || name.rfind(own_prefix, 0) == 0) continue;
    (void)DeleteFileW((folder + L"\\" + found.cFileName).c_str());
  } while (FindNextFileW(find, &found));
  FindClose(find);
}

// Step 4 of a write: an existing folder is reused only when no one else may write to it.
std::optional<ElevatedError> CheckExistingFolder(const std::wstring& folder, PSID user_sid) {
  // Every refusal from this check is reported as a transient-folder error.
  auto refuse = [](std::string text) { return ElevatedError{ElevatedErrorKind::kTransientDir, std::move(text)}; };
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Only the DACL is read; `dacl` points into `descriptor`, so the descriptor must live until the
  // entries are copied out.
  const DWORD status = GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                             nullptr, &dacl, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) return refuse("GetNamedSecurityInfoW failed on pre-existing dir: " + Win32Code(status));
  LocalCloser release(descriptor);
  // A present but null DACL grants full access to everyone.
  if (dacl == nullptr) return refuse("pre-existing transient dir has a NULL DACL (everyone-writable); refused");
  ACL_SIZE_INFORMATION size{};
  if (!GetAclInformation(dacl, &size, sizeof(size), AclSizeInformation)) {
    return refuse("GetAclInformation: " + LastError());
  }
  std::vector<FolderAce> entries;
  // Copies type, mask and, where readable, the SID of every entry, so the decision runs over a
  // plain list.
  for (DWORD i = 0; i < size.AceCount; ++i) {
    LPVOID ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return refuse("GetAce: " + LastError());
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    FolderAce entry;
    entry.type = header->AceType;
    // Every kind of entry has its mask right after the header; only the plain allowed layouts
    // (the allowed and allowed-callback kinds) have the SID right after the mask.
    entry.mask = static_cast<const ACCESS_ALLOWED_ACE*>(ace)->Mask;
    // Other kinds get no SID here; the check never reads one for them.
    if (entry.type == ACCESS_ALLOWED_ACE_TYPE || entry.type == ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
      entry.sid = &static_cast<const ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    }
    entries.push_back(entry);
  }
  // The decision text from check_existing_folder_entries becomes a kTransientDir refusal.
  if (auto refusal = check_existing_folder_entries(entries, user_sid)) return refuse(std::move(*refusal));
  return std::nullopt;
}

// Every ElevatedError reaches the page as CtlError "elevation" with its prefixed display text.
ipc::CtlError AsCtlError(const ElevatedError& error) { return ipc::CtlError::Elevation(error.Display()); }

// A failure still answers, with the error's JSON through Reply::Json instead of Reply::Value.
Reply ToReply(const ipc::CtlResult<ElevatedOutcome>& result) {
  if (result.Ok()) return Reply::Value(ipc::ToJson(*result.value));
  return Reply::Json(ipc::ToJson(result.error));
}

// For lines that need no argument checks.
Result<std::string> Fixed(const char* line) { return Result<std::string>::Success(line); }

}  // namespace

// kSpawn falls through to the closing text, which also covers any value outside the enum.
const char* DisplayPrefix(ElevatedErrorKind kind) {
  switch (kind) {
    case ElevatedErrorKind::kLocationUnresolved:
      return "cannot resolve ostrikctl install location: ";
    case ElevatedErrorKind::kNotAbsoluteLocal:
      return "ostrikctl path is not an absolute local path: ";
    case ElevatedErrorKind::kReparsePoint:
      return "ostrikctl path contains a reparse point: ";
    case ElevatedErrorKind::kNotRegularFile:
      return "ostrikctl is not a regular file: ";
    case ElevatedErrorKind::kTransientDir:
      return "transient dir error: ";
    case ElevatedErrorKind::kDaclBuild:
      return "DACL build error: ";
    case ElevatedErrorKind::kTempfileWrite:
      return "tempfile write error: ";
    case ElevatedErrorKind::kSha256:
      return "sha256 error: ";
    case ElevatedErrorKind::kSpawn:
      break;
  }
  return "elevated spawn error: ";
}

// For example kSha256 with text "x" displays as "sha256 error: x".
std::string ElevatedError::Display() const { return DisplayPrefix(kind) + text; }

// Reads the 64-bit registry view even from a 32-bit process, and accepts only a non-empty REG_SZ;
// the first query only learns the size.
std::optional<std::string> read_install_location() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brantlow\\Ostrik", 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  RegistryKeyCloser close(key);
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, L"InstallLocation", nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ ||
      size == 0) {
    return std::nullopt;
  }
  // The stored byte count may be odd or lack a terminator; rounding up and adding one unit keeps a
  // zero at the end. For 7 bytes: (7+1)/2+1 = 5 units.
  const size_t units = (size + sizeof(WCHAR) - 1) / sizeof(WCHAR) + 1;
  std::vector<WCHAR> buffer(units, L'\0');
  DWORD got = static_cast<DWORD>(units * sizeof(WCHAR));
  if (RegQueryValueExW(key, L"InstallLocation", nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &got) !=
          ERROR_SUCCESS ||
      type != REG_SZ) {
    return std::nullopt;
  }
  size_t length = 0;
  while (length < units && buffer[length] != L'\0') ++length;
  std::string text = Narrow(std::wstring_view(buffer.data(), length));
  // A blank value counts as absent; otherwise the text is returned untrimmed.
  if (wsl::text::TrimWhitespace(text).empty()) return std::nullopt;
  return text;
}

Result<ElevatedOutcome> run_elevated(const std::string& exe, const std::string& command_line) {
  using R = Result<ElevatedOutcome>;
  const std::wstring file = Widen(exe), parameters = Widen(command_line), folder = Widen(WorkingFolder(exe));
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  // Keeps the process handle open in `info.hProcess` so the exit can be awaited.
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.hwnd = nullptr;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = folder.c_str();
  info.nShow = SW_HIDE;
  BOOL started;
  DWORD error = ERROR_SUCCESS;
  {
    ShellApartment apartment;
    started = ShellExecuteExW(&info);
    if (!started) error = GetLastError();
  }
  if (!started) {
    // Compares the low 16 bits so that an HRESULT wrapping ERROR_CANCELLED also counts; a declined
    // elevation prompt is a success with kind kCancelled, not an error.
    if ((error & 0xFFFF) == ERROR_CANCELLED) return R::Success(ElevatedOutcome{ElevatedOutcome::kCancelled, 0});
    return R::Failure(ElevatedErrorKind::kSpawn, "ShellExecuteExW: " + ipc::OsErrorText(error));
  }
  // Without a process handle there is nothing to wait on or read an exit code from.
  if (info.hProcess == nullptr || info.hProcess == INVALID_HANDLE_VALUE) {
    return R::Failure(ElevatedErrorKind::kSpawn, "ShellExecuteExW returned no process handle");
  }
  wsl::UniqueHandle close(info.hProcess);
  // No timeout: the calling thread blocks until the elevated tool exits.
  if (WaitForSingleObject(info.hProcess, INFINITE) == WAIT_FAILED) {
    return R::Failure(ElevatedErrorKind::kSpawn, "WaitForSingleObject failed");
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(info.hProcess, &code)) {
    return R::Failure(ElevatedErrorKind::kSpawn, "GetExitCodeProcess: " + LastError());
  }
  if (code == 0) return R::Success(ElevatedOutcome{ElevatedOutcome::kApplied, 0});
  // An exit code equal to STILL_ACTIVE cannot be told apart from a running process, so it is
  // treated as a spawn failure.
  if (code == STILL_ACTIVE) return R::Failure(ElevatedErrorKind::kSpawn, "child still active after wait returned");
  return R::Success(ElevatedOutcome{ElevatedOutcome::kFailed, static_cast<int64_t>(code)});
}

Result<std::string> sha256_hex(std::string_view bytes) {
  // A SHA-256 digest is 32 bytes, giving 64 hex characters.
  UCHAR digest[32];
  const NTSTATUS status =
      BCryptHash(BCRYPT_SHA256_ALG_HANDLE, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                 static_cast<ULONG>(bytes.size()), digest, sizeof(digest));
  // Negative NTSTATUS values are errors.
  if (status < 0) {
    return Result<std::string>::Failure(ElevatedErrorKind::kSha256,
                                        "BCryptHash NTSTATUS NTSTATUS(" + std::to_string(status) + ")");
  }
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  // Lower-case, high nibble first: byte 0xA7 gives "a7".
  for (UCHAR b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return Result<std::string>::Success(std::move(hex));
}

// The descriptor is held by value, so the attributes must be re-aimed at this object's own
// descriptor_. The DACL pointer inside it stays valid because moving a vector keeps its heap
// buffer. sid_ is taken with exchange so only one object frees it.
OwnerOnlyDescriptor::OwnerOnlyDescriptor(OwnerOnlyDescriptor&& other) noexcept
    : sid_(std::exchange(other.sid_, nullptr)), acl_(std::move(other.acl_)), descriptor_(other.descriptor_) {
  attributes_ = other.attributes_;
  attributes_.lpSecurityDescriptor = &descriptor_;
}

OwnerOnlyDescriptor::~OwnerOnlyDescriptor() {
  // sid_ was LocalAlloc'd in Build.
  if (sid_ != nullptr) LocalFree(sid_);
}

// Builds a descriptor granting access to the token user's SID alone: it copies the SID, builds a
// one-entry ACL in acl_, attaches it to descriptor_, and points attributes_ at that descriptor.
Result<OwnerOnlyDescriptor> OwnerOnlyDescriptor::Build() {
  using R = Result<OwnerOnlyDescriptor>;
  auto fail = [](std::string text) { return R::Failure(ElevatedErrorKind::kDaclBuild, std::move(text)); };
  OwnerOnlyDescriptor built;
  {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return fail("OpenProcessToken: " + LastError());
    wsl::UniqueHandle close_token(token);
    DWORD needed = 0;
    (void)GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
    if (needed == 0) return fail("TokenUser size query failed");
    std::vector<uint8_t> buffer(needed);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed)) {
      return fail("GetTokenInformation(TokenUser): " + LastError());
    }
    PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    if (user == nullptr || !IsValidSid(user)) return fail("token user SID invalid");
    const DWORD length = GetLengthSid(user);
    // Clearing the error first tells a null LocalAlloc that set no error apart from one that did.
    SetLastError(ERROR_SUCCESS);
    built.sid_ = LocalAlloc(LPTR, length);
    if (built.sid_ == nullptr) {
      const DWORD error = GetLastError();
      return fail(error != ERROR_SUCCESS ? "LocalAlloc(SID): " + ipc::OsErrorText(error)
                                         : std::string("LocalAlloc(SID) returned null"));
    }
    if (!CopySid(length, built.sid_, user)) return fail("CopySid: " + LastError());
  }
  // The extra 32 bytes cover the ACL header and the one entry's header and mask, with room to
  // spare.
  built.acl_.assign(GetLengthSid(built.sid_) + 32, 0);
  auto* acl = reinterpret_cast<PACL>(built.acl_.data());
  if (!InitializeAcl(acl, static_cast<DWORD>(built.acl_.size()), ACL_REVISION)) return fail("InitializeAcl: " + LastError());
  // The only entry allows the user's SID, so no other SID is granted anything by this DACL.
  if (!AddAccessAllowedAce(acl, ACL_REVISION, 0x1F01FF, built.sid_)) return fail("AddAccessAllowedAce: " + LastError());
  if (!InitializeSecurityDescriptor(&built.descriptor_, SECURITY_DESCRIPTOR_REVISION)) {
    return fail("InitializeSecurityDescriptor: " + LastError());
  }
  // The DACL is present and not defaulted.
  if (!SetSecurityDescriptorDacl(&built.descriptor_, TRUE, acl, FALSE)) {
    return fail("SetSecurityDescriptorDacl: " + LastError());
  }
  built.attributes_.nLength = sizeof(SECURITY_ATTRIBUTES);
  built.attributes_.lpSecurityDescriptor = &built.descriptor_;
  built.attributes_.bInheritHandle = FALSE;
  return R::Success(std::move(built));
}

// Reapplies the descriptor's DACL to an existing path; the protected flag stops the parent's
// inheritable entries from being added.
std::optional<ElevatedError> apply_owner_only_dacl(const std::string& path, OwnerOnlyDescriptor& descriptor) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor.Descriptor(), &present, &dacl, &defaulted)) {
    return ElevatedError{ElevatedErrorKind::kDaclBuild, "GetSecurityDescriptorDacl: " + LastError()};
  }
  std::wstring wide = Widen(path);
  // SetNamedSecurityInfoW takes a non-const path, hence the mutable copy.
  const DWORD status = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                             nullptr, dacl, nullptr);
  if (status != ERROR_SUCCESS) {
    return ElevatedError{ElevatedErrorKind::kDaclBuild, "SetNamedSecurityInfoW failed: " + Win32Code(status)};
  }
  return std::nullopt;
}

// Only the write bits matter: entries granting read alone to anyone pass. Example: an allowed
// entry for another SID with a bit of kFolderWriteMask is refused; the same entry without write
// bits, or one for the user, passes.
std::optional<std::string> check_existing_folder_entries(std::span<const FolderAce> entries, const void* user_sid) {
  for (const FolderAce& e : entries) {
    const bool writes = (e.mask & kFolderWriteMask) != 0;
    switch (e.type) {
      case 1: case 2: case 3: case 6: case 7: case 8: case 10: case 12: case 13:
      case 15: case 17: case 18: case 19: case 20: case 21:
        continue;  // deny, audit, alarm, label and the other kinds that grant nothing
      // Allowed and allowed-callback entries, whose SID was read.
      case 0:
      case 9:
        // An allowed entry with write bits passes only when its SID is valid and equals the
        // user's.
        if (writes && (e.sid == nullptr || !IsValidSid(const_cast<void*>(e.sid)) ||
                       !EqualSid(const_cast<void*>(e.sid), const_cast<void*>(user_sid)))) {
          return std::string("pre-existing transient dir grants write to a foreign SID; refused");
        }
        continue;
      // These kinds have no SID read here, so any write bit is refused outright.
      default:  // 4, 5, 11, 14, 16 and every kind above 21
        if (writes) return std::string("pre-existing transient dir has a write-ish object/unknown ALLOWED ACE; refused");
        continue;
    }
  }
  return std::nullopt;
}

TransientPolicyFile::~TransientPolicyFile() {
  // An empty path deletes nothing; a failed delete is ignored.
  if (!path_.empty()) (void)DeleteFileW(Widen(path_).c_str());
}

std::string transient_file_name(DWORD pid, int64_t nanoseconds) {
  // Process 4120 at 5 ns gives "policy-4120-5.json"; a clock before the epoch is clamped to 0.
  return "policy-" + std::to_string(pid) + "-" + std::to_string(nanoseconds < 0 ? 0 : nanoseconds) + ".json";
}

// Order: find the base folder, build the owner-only descriptor, create or vet the folder, sweep
// it, create the file, lock it down, write, hash.
Result<TransientPolicyFile> write_transient_policy(std::string_view content) {
  using R = Result<TransientPolicyFile>;
  // The size query returns the count including the terminator; the second call returns the length
  // without it, so `got >= needed` means the value grew between the calls.
  const DWORD needed = GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
  if (needed == 0) return R::Failure(ElevatedErrorKind::kTransientDir, "%LOCALAPPDATA% not set");
  std::wstring base(needed, L'\0');
  const DWORD got = GetEnvironmentVariableW(L"LOCALAPPDATA", base.data(), needed);
  if (got == 0 || got >= needed) return R::Failure(ElevatedErrorKind::kTransientDir, "%LOCALAPPDATA% not set");
  base.resize(got);
  // CreateDirectoryW makes only the last level, so a missing "Ostrik" folder fails below as a
  // kTransientDir error.
  const std::wstring folder = base + L"\\Ostrik\\transient";

  auto descriptor = OwnerOnlyDescriptor::Build();
  if (!descriptor.Ok()) return R::Failure(descriptor.error);
  OwnerOnlyDescriptor& owner_only = *descriptor.value;

  // A new folder gets the owner-only descriptor at creation and then the protected DACL.
  if (CreateDirectoryW(folder.c_str(), owner_only.Attributes())) {
    if (auto error = apply_owner_only_dacl(Narrow(folder), owner_only)) return R::Failure(*error);
  } else {
    const DWORD error = GetLastError();
    // An existing folder is not trusted until its DACL has been checked.
    if (error != ERROR_ALREADY_EXISTS) {
      return R::Failure(ElevatedErrorKind::kTransientDir, "CreateDirectoryW failed: " + ipc::OsErrorText(error));
    }
    if (auto refusal = CheckExistingFolder(folder, owner_only.Sid())) return R::Failure(*refusal);
  }

  // Runs only after the folder is created or vetted; leftovers from other processes are removed.
  Sweep(folder);

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // CREATE_NEW fails on an existing name instead of opening someone else's file; share mode 0
  // keeps others out while it is open.
  const std::wstring path = folder + L"\\" + Widen(transient_file_name(GetCurrentProcessId(), nanoseconds));
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, owner_only.Attributes(), CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return R::Failure(ElevatedErrorKind::kTempfileWrite, "CreateFileW(CREATE_NEW): " + LastError());
  }
  // From here the file belongs to the result: a failed write deletes it with its value (the
  // sweep leaves this process's files alone).
  TransientPolicyFile written(Narrow(path), std::string());
  {
    wsl::UniqueHandle close(file);
    // The file's DACL is protected before any content is written.
    if (auto error = apply_owner_only_dacl(written.path(), owner_only)) return R::Failure(*error);
    DWORD wrote = 0;
    if (!WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &wrote, nullptr)) {
      return R::Failure(ElevatedErrorKind::kTempfileWrite, "WriteFile: " + LastError());
    }
    // A partial write fails the save like a failed one.
    if (wrote != content.size()) {
      return R::Failure(ElevatedErrorKind::kTempfileWrite,
                        "short write: " + std::to_string(wrote) + " of " + std::to_string(content.size()));
    }
  }
  // The hash is taken over the bytes in memory that were just written and travels with the path to
  // set_local_policy_line.
  auto hash = sha256_hex(content);
  if (!hash.Ok()) return R::Failure(hash.error);
  return R::Success(std::move(written).WithHash(std::move(*hash.value)));
}

// Only the path is quoted. Example: path P, hash h, version 3 gives: set-local-policy --file "P"
// --expected-hash h --expected-version 3.
std::string set_local_policy_line(const std::string& file_path, const std::string& hash, int64_t expected_version) {
  return "set-local-policy --file \"" + file_path + "\" --expected-hash " + hash + " --expected-version " +
         std::to_string(expected_version);
}

Result<std::string> break_glass_line(int64_t minutes) {
  // Inclusive 1..240: 0 is refused, 30 gives "break-glass --minutes 30".
  if (minutes < 1 || minutes > 240) {
    return Result<std::string>::Failure(ElevatedErrorKind::kSpawn,
                                        "break-glass minutes out of range: " + std::to_string(minutes));
  }
  return Result<std::string>::Success("break-glass --minutes " + std::to_string(minutes));
}

Result<std::string> break_glass_settings_line(int64_t default_minutes, int64_t max_minutes) {
  // Max must be 5..240 and default 1..max: default 10 with max 4 is refused; default 10, max 60
  // passes.
  if (max_minutes < 5 || max_minutes > 240 || default_minutes < 1 || default_minutes > max_minutes) {
    return Result<std::string>::Failure(ElevatedErrorKind::kSpawn,
                                        "break-glass settings out of range: default " +
                                            std::to_string(default_minutes) + ", max " + std::to_string(max_minutes));
  }
  return Result<std::string>::Success("set-break-glass-settings --default " + std::to_string(default_minutes) +
                                      " --max " + std::to_string(max_minutes));
}

Result<std::string> event_retention_line(int64_t days) {
  // Inclusive 1..365 days.
  if (days < 1 || days > 365) {
    return Result<std::string>::Failure(ElevatedErrorKind::kSpawn, "retention days out of range: " + std::to_string(days));
  }
  return Result<std::string>::Success("set-event-retention --days " + std::to_string(days));
}

std::string update_settings_line(bool update_check, bool usage_ping) {
  return std::string("set-update-settings --update-check ") + (update_check ? "on" : "off") + " --usage-ping " +
         (usage_ping ? "on" : "off");
}

Result<std::string> rule_library_fetch_line(std::string_view request_id) {
  // The request id is checked before it goes onto the elevated command line.
  if (!ipc::ctl_client::is_valid_request_id(request_id)) {
    return Result<std::string>::Failure(ElevatedErrorKind::kSpawn, "rule library: invalid request id");
  }
  return Result<std::string>::Success("rule-library-fetch --request " + std::string(request_id));
}

// The path is resolved before the line is built, and a bad line fails before any elevation prompt;
// every failure becomes CtlError "elevation".
ipc::CtlResult<ElevatedOutcome> run_elevated_body(const LineBuilder& build_line) {
  using R = ipc::CtlResult<ElevatedOutcome>;
  auto exe = ipc::ctl_client::resolve_ctl_exe(read_install_location());
  if (!exe.Ok()) return R::Failure(AsCtlError(exe.error));
  auto line = build_line();
  if (!line.Ok()) return R::Failure(AsCtlError(line.error));
  auto ran = run_elevated(*exe.value, *line.value);
  if (!ran.Ok()) return R::Failure(AsCtlError(ran.error));
  return R::Success(*ran.value);
}

ipc::CtlResult<LocalPolicyWriteOutcome> save_local_policy(const std::string& policy_text, int64_t expected_version) {
  using R = ipc::CtlResult<LocalPolicyWriteOutcome>;
  auto exe = ipc::ctl_client::resolve_ctl_exe(read_install_location());
  if (!exe.Ok()) return R::Failure(AsCtlError(exe.error));
  // Declared here so the outcome outlives the scope that deletes the file.
  Result<ElevatedOutcome> ran;
  {
    auto file = write_transient_policy(policy_text);
    if (!file.Ok()) return R::Failure(AsCtlError(file.error));
    // The tool runs while the file still exists; it is deleted when `file` leaves the scope,
    // whatever the run gave.
    ran = run_elevated(*exe.value, set_local_policy_line(file.value->path(), file.value->sha256_hex(), expected_version));
  }  // the file is deleted here, whatever the run gave
  if (!ran.Ok()) return R::Failure(AsCtlError(ran.error));
  switch (ran.value->kind) {
    case ElevatedOutcome::kApplied:
      return R::Success({LocalPolicyWriteOutcome::kApplied, 0});
    case ElevatedOutcome::kCancelled:
      return R::Success({LocalPolicyWriteOutcome::kCancelled, 0});
    case ElevatedOutcome::kFailed:
      break;
  }
  // Exit code 13 maps to a partial apply; any other nonzero code is rejected and keeps its code.
  if (ran.value->exit_code == 13) return R::Success({LocalPolicyWriteOutcome::kAppliedPartial, 0});
  return R::Success({LocalPolicyWriteOutcome::kRejected, ran.value->exit_code});
}

std::vector<std::pair<std::string_view, PoolBody>> CommandBodies() {
  // Wraps a line builder into a pool body that resolves, builds, runs elevated and answers through
  // ToReply; the builder is copied into the body, and the inner lambda runs synchronously, so
  // capturing `args` by reference holds.
  auto tool_body = [](auto make_line) -> PoolBody {
    return [make_line](const Args& args) { return ToReply(run_elevated_body([&] { return make_line(args); })); };
  };
  std::vector<std::pair<std::string_view, PoolBody>> bodies;
  // Serialises the "policy" argument back to text; a missing argument answers with the same error,
  // its message left empty.
  bodies.emplace_back("ctl_set_local_policy", [](const Args& args) {
    const rapidjson::Value* policy = args.Find("policy");
    std::string text, message;
    if (policy == nullptr || !json::Write(*policy, &text, &message)) {
      return Reply::Json(ipc::ToJson(ipc::CtlError::Elevation("failed to serialize policy: " + message)));
    }
    auto saved = save_local_policy(text, args.Int("expectedVersion"));
    if (saved.Ok()) return Reply::Value(ipc::ToJson(*saved.value));
    return Reply::Json(ipc::ToJson(saved.error));
  });
  bodies.emplace_back("ctl_set_break_glass", tool_body([](const Args& args) {
    // Disabling takes no minutes; without "minutes" the plain "break-glass" line is sent.
    if (!args.Bool("enable")) return Fixed("disable-break-glass");
    const std::optional<int64_t> minutes = args.OptInt("minutes");
    return minutes ? break_glass_line(*minutes) : Fixed("break-glass");
  }));
  bodies.emplace_back("ctl_set_break_glass_settings", tool_body([](const Args& args) {
    return break_glass_settings_line(args.Int("defaultMinutes"), args.Int("maxMinutes"));
  }));
  bodies.emplace_back("ctl_set_event_retention",
                      tool_body([](const Args& args) { return event_retention_line(args.Int("days")); }));
  bodies.emplace_back("ctl_set_update_settings", tool_body([](const Args& args) {
    return Result<std::string>::Success(update_settings_line(args.Bool("updateCheck"), args.Bool("usagePing")));
  }));
  bodies.emplace_back("ctl_set_allow_unprotected_wsl", tool_body([](const Args& args) {
    // Each flag value picks one of two fixed lines.
    return Fixed(args.Bool("allow") ? "allow-unprotected-wsl" : "block-unprotected-wsl");
  }));
  // These two lines take no arguments.
  bodies.emplace_back("ctl_delete_event_history", tool_body([](const Args&) { return Fixed("delete-event-history"); }));
  bodies.emplace_back("ctl_install_update", tool_body([](const Args&) { return Fixed("install-update"); }));
  bodies.emplace_back("ctl_rule_library_fetch",
                      tool_body([](const Args& args) { return rule_library_fetch_line(args.String("requestId")); }));
  bodies.emplace_back("ctl_rule_library_add", tool_body([](const Args& args) {
    // These lines are built and checked by ctl_client; a failed build answers without elevating.
    return ipc::ctl_client::rule_library_add_line(args.String("group"), args.String("requestId"));
  }));
  bodies.emplace_back("ctl_rule_library_remove", tool_body([](const Args& args) {
    return ipc::ctl_client::rule_library_remove_line(args.String("group"), args.Bool("includeEdited"),
                                                     args.String("requestId"));
  }));
  bodies.emplace_back("ctl_rule_library_set_mode", tool_body([](const Args& args) {
    return ipc::ctl_client::rule_library_set_mode_line(args.String("mode"), args.String("requestId"));
  }));
  return bodies;
}

}  // namespace keelstone::ui::elevated
