// The verified read of a policy file by the elevated tool. The desktop program wrote the file into
// an owner-only folder as the user, and the tool runs elevated on the user's behalf: the checks
// make sure that what the elevated tool sends is exactly what the user's program wrote, and that
// no other account (nor a link planted by one) could have put it there or changed it since.
#include "ctl/policy_file_verify.h"

#include <aclapi.h>

#include <memory>

#include "service/host/program_data.h"

namespace keelstone::ctl {
namespace {

constexpr long long kMaxPolicyFileBytes = 1048576;
// Attribute entries that newer SDKs name and older headers do not.
constexpr BYTE kProcessTrustLabelAceType = 0x14;
constexpr BYTE kAccessFilterAceType = 0x15;

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

struct LocalFreer {
  void operator()(void* block) const {
    if (block != nullptr) LocalFree(block);
  }
};
using LocalBlock = std::unique_ptr<void, LocalFreer>;

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char LowerHex(char c) { return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c; }

// The user SID of the process token, copied into a block of its own.
LocalBlock CallerSid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return nullptr;
  UniqueHandle token(raw);
  DWORD needed = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &needed);
  if (needed == 0) return nullptr;
  std::unique_ptr<BYTE[]> buffer(new BYTE[needed]);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.get(), needed, &needed)) return nullptr;
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid;
  if (!IsValidSid(sid)) return nullptr;
  const DWORD length = GetLengthSid(sid);
  LocalBlock copy(LocalAlloc(LMEM_FIXED, length));
  if (!copy || !CopySid(length, copy.get(), sid)) return nullptr;
  return copy;
}

// The parent folder of a path: the text before its last separator; none when there is no
// separator or it is the first character.
std::wstring ParentFolder(const std::wstring& path) {
  const size_t at = path.find_last_of(L"\\/");
  if (at == std::wstring::npos || at == 0) return std::wstring();
  return path.substr(0, at);
}

}  // namespace

bool ProcessRunsAtHighIntegrity() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  UniqueHandle token(raw);
  DWORD needed = 0;
  GetTokenInformation(token.get(), TokenIntegrityLevel, nullptr, 0, &needed);
  if (needed == 0) return false;
  std::unique_ptr<BYTE[]> buffer(new BYTE[needed]);
  if (!GetTokenInformation(token.get(), TokenIntegrityLevel, buffer.get(), needed, &needed)) return false;
  PSID label = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buffer.get())->Label.Sid;
  if (!IsValidSid(label)) return false;
  const UCHAR count = *GetSidSubAuthorityCount(label);
  if (count == 0) return false;
  return *GetSidSubAuthority(label, count - 1) >= SECURITY_MANDATORY_HIGH_RID;
}

int CheckCallerExclusiveDacl(PACL dacl, PSID caller) {
  if (dacl == nullptr) return 6;  // a null list grants everyone everything
  ACL_SIZE_INFORMATION size = {};
  if (!GetAclInformation(dacl, &size, sizeof(size), AclSizeInformation)) return 5;
  for (DWORD i = 0; i < size.AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry) || entry == nullptr) return 5;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // Every kind of entry holds its access mask right after the header.
    const DWORD mask = static_cast<const ACCESS_ALLOWED_ACE*>(entry)->Mask;
    const bool grants = (mask & kGrantingRights) != 0;
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        if (!grants) break;
        PSID sid = const_cast<DWORD*>(&static_cast<const ACCESS_ALLOWED_ACE*>(entry)->SidStart);
        if (!IsValidSid(sid) || !EqualSid(sid, caller)) return 6;
        break;
      }
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
      case SYSTEM_AUDIT_ACE_TYPE:
      case SYSTEM_AUDIT_OBJECT_ACE_TYPE:
      case SYSTEM_AUDIT_CALLBACK_ACE_TYPE:
      case SYSTEM_AUDIT_CALLBACK_OBJECT_ACE_TYPE:
      case SYSTEM_MANDATORY_LABEL_ACE_TYPE:
      case SYSTEM_RESOURCE_ATTRIBUTE_ACE_TYPE:
      case SYSTEM_SCOPED_POLICY_ID_ACE_TYPE:
      case kProcessTrustLabelAceType:
      case kAccessFilterAceType:
        break;  // they take rights away or only describe
      default:
        // Compound and object grants, alarms and kinds unknown to this check: whom they grant
        // cannot be told, so any right in them refuses the list.
        if (grants) return 6;
        break;
    }
  }
  return 0;
}

int VerifyPolicyFileElevated(const std::wstring& path, const std::string& expected_hash, std::string* body,
                             IntegrityPredicate is_high_integrity) {
  if (body == nullptr) return 1;
  body->clear();
  if (path.empty() || expected_hash.size() != 64) return 1;
  for (char c : expected_hash) {
    if (!IsHexDigit(c)) return 1;
  }
  if (!(is_high_integrity != nullptr ? is_high_integrity() : ProcessRunsAtHighIntegrity())) return 2;
  LocalBlock caller = CallerSid();
  if (!caller) return 5;

  // Read sharing only: nobody may change or delete the file while it is checked and read. A
  // reparse point is opened as itself, never followed.
  UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return 3;
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!GetFileInformationByHandle(file.get(), &info)) return 3;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return 4;

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                      &descriptor) != ERROR_SUCCESS) {
    return 5;
  }
  LocalBlock file_descriptor(descriptor);
  const int file_acl = CheckCallerExclusiveDacl(dacl, caller.get());
  if (file_acl != 0) return file_acl;

  const std::wstring folder = ParentFolder(path);
  if (!folder.empty()) {
    PACL folder_dacl = nullptr;
    PSECURITY_DESCRIPTOR folder_descriptor = nullptr;
    if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &folder_dacl,
                              nullptr, &folder_descriptor) != ERROR_SUCCESS) {
      return 5;
    }
    LocalBlock folder_block(folder_descriptor);
    const int folder_acl = CheckCallerExclusiveDacl(folder_dacl, caller.get());
    if (folder_acl != 0) return folder_acl;
  }

  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(file.get(), &size) || size.QuadPart < 0) return 8;
  if (size.QuadPart > kMaxPolicyFileBytes) return 7;
  std::string bytes(static_cast<size_t>(size.QuadPart), '\0');
  DWORD got = 0;
  if (!bytes.empty() &&
      (!ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) || got != bytes.size())) {
    return 8;
  }

  const std::string actual = windows::Sha256Hex(bytes);
  if (actual.size() != 64) return 9;
  for (size_t i = 0; i < 64; ++i) {
    if (actual[i] != LowerHex(expected_hash[i])) return 9;
  }
  *body = std::move(bytes);
  return 0;
}

const char* PolicyFileRefusalReason(int code) {
  switch (code) {
    case 1:
      return "internal: bad verify args";
    case 2:
      return "not running elevated (HIGH integrity required)";
    case 3:
    case 8:
      return "could not open/read policy file";
    case 4:
      return "policy file is a reparse point (symlink/junction); refused";
    case 5:
    case 6:
      return "policy file/dir DACL is not caller-exclusive; refused";
    case 7:
      return "policy file exceeds 1 MiB";
    case 9:
      return "policy file content does not match --expected-hash; refused";
    default:
      return "unknown verify error";
  }
}

}  // namespace keelstone::ctl
