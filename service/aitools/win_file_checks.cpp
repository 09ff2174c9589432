/*
 * Pure decision functions that turn raw values from an NT open into a CheckResult or an owner
 * verdict: the open's status, the attributes and reparse tag, the volume's device type,
 * characteristics and file-system name, and the owner SID. None of them makes a system call. Each
 * check returns on the first rule that matches, so the order of its tests decides which error code
 * wins. The owner rules take an OwnerClass from ClassifyOwner and then apply the rule for the
 * open's kind.
 */
#include "service/aitools/win_file_checks.h"

namespace keelstone::aitools {

namespace {

// These two constants carry unreadable only as filler, because ok() looks at the status alone.
constexpr CheckResult kOk{AccessStatus::ok, ErrorCode::unreadable};
constexpr CheckResult kNotFound{AccessStatus::not_found, ErrorCode::unreadable};

constexpr CheckResult Failed(ErrorCode code) { return {AccessStatus::failed, code}; }

constexpr uint32_t kStatusOplockBreakInProgress = 0x108;
constexpr uint32_t kStatusStoppedOnSymlink = 0x8000002D;
constexpr uint32_t kStatusReparsePointNotResolved = 0xC0000280;
constexpr uint32_t kStatusReparsePointEncountered = 0xC000050B;
constexpr uint32_t kStatusObjectNameNotFound = 0xC0000034;
constexpr uint32_t kStatusObjectPathNotFound = 0xC000003A;

constexpr uint32_t kAttributeDirectory = 0x10;
constexpr uint32_t kAttributeReparsePoint = 0x400;
constexpr uint32_t kAttributeOffline = 0x1000;
constexpr uint32_t kAttributeRecallOnOpen = 0x40000;
constexpr uint32_t kAttributeRecallOnDataAccess = 0x400000;

constexpr uint32_t kTagNameSurrogate = 0x20000000;
constexpr uint32_t kTagCloudBase = 0x9000001A;  // the cloud-files tags differ in bits 0xF000
constexpr uint32_t kProviderTags[] = {0x80000006, 0x8000001E, 0x80000021, 0x90000027, 0xC0000004};

constexpr uint32_t kRemoteDevice = 0x10;
constexpr uint32_t kRemoteDeviceTypes[] = {0x06, 0x12, 0x14, 0x28, 0x35, 0x36};

// NT status values are signed: success and informational codes are zero or positive, while warning
// and error codes have the top bit set and read as negative here.
bool IsSuccess(uint32_t nt_status) { return static_cast<int32_t>(nt_status) >= 0; }

}  // namespace

OwnerClass ClassifyOwner(std::string_view owner_sid, std::string_view account_sid) {
  // The emptiness test stops an empty owner SID from matching an empty account SID when the open
  // has no account.
  if (!account_sid.empty() && owner_sid == account_sid) return OwnerClass::account;
  if (owner_sid == kSystemSid) return OwnerClass::system;
  if (owner_sid == kAdministratorsSid) return OwnerClass::administrators;
  if (owner_sid == kTrustedInstallerSid) return OwnerClass::trusted_installer;
  return OwnerClass::other;
}

CheckResult MapOpenStatus(uint32_t nt_status, bool handle_returned) {
  switch (nt_status) {
    case kStatusStoppedOnSymlink:
    case kStatusReparsePointNotResolved:
    case kStatusReparsePointEncountered:
      return Failed(ErrorCode::symlink);
    case kStatusObjectNameNotFound:
    case kStatusObjectPathNotFound:
      return kNotFound;
    // This status is non-negative and would pass IsSuccess, so it is listed here to be refused
    // even though a handle may have been returned.
    case kStatusOplockBreakInProgress:
      return Failed(ErrorCode::unreadable);  // the caller closes the handle it got
    default:
      break;
  }
  // STATUS_STOPPED_ON_SYMLINK is a warning status, so it is handled above before this test.
  if (!IsSuccess(nt_status) || !handle_returned) return Failed(ErrorCode::unreadable);
  return kOk;
}

CheckResult CheckAttributes(uint32_t attributes, uint32_t reparse_tag, bool want_directory) {
  // Without a reparse point, the offline and recall attributes are refused as remote_fs before the
  // directory test, so such a file fails even when its type is the one wanted.
  if ((attributes & kAttributeReparsePoint) == 0) {
    if ((attributes & (kAttributeOffline | kAttributeRecallOnOpen | kAttributeRecallOnDataAccess)) != 0) {
      return Failed(ErrorCode::remote_fs);
    }
    const bool is_directory = (attributes & kAttributeDirectory) != 0;
    // A file found where a folder was wanted reads as not_found, but a folder found where a file
    // was wanted is unreadable.
    if (want_directory && !is_directory) return kNotFound;
    if (!want_directory && is_directory) return Failed(ErrorCode::unreadable);
    return kOk;
  }
  // Every reparse point is refused, and the tag only picks the code: a name-surrogate tag gives
  // symlink, cloud or provider tags give remote_fs, and any other tag gives unreadable.
  if ((reparse_tag & kTagNameSurrogate) != 0) return Failed(ErrorCode::symlink);
  // Clearing bits 0xF000 lets one comparison match every cloud-files tag variant.
  if ((reparse_tag & ~0xF000u) == kTagCloudBase) return Failed(ErrorCode::remote_fs);
  for (uint32_t tag : kProviderTags) {
    if (reparse_tag == tag) return Failed(ErrorCode::remote_fs);
  }
  return Failed(ErrorCode::unreadable);
}

CheckResult CheckVolume(uint32_t device_type, uint32_t characteristics, std::wstring_view file_system) {
  // Remote tests run before the file-system name, so a remote device is remote_fs whatever its
  // file system; an unrecognised file-system name also ends as remote_fs.
  if ((characteristics & kRemoteDevice) != 0) return Failed(ErrorCode::remote_fs);
  for (uint32_t type : kRemoteDeviceTypes) {
    if (device_type == type) return Failed(ErrorCode::remote_fs);
  }
  if (file_system == L"NTFS" || file_system == L"ReFS") return kOk;
  // FAT volumes record no owner, so nothing on them can be attributed to the account.
  if (file_system == L"FAT" || file_system == L"FAT32" || file_system == L"exFAT") {
    return Failed(ErrorCode::not_owned);
  }
  return Failed(ErrorCode::remote_fs);
}

CheckResult CheckDirectoryOwner(const OwnerPolicy& policy, OwnerClass owner) {
  const bool trusted = owner != OwnerClass::other;  // the account or one of the system owners
  switch (policy.kind) {
    // Machine and install folders pass with any owner; home folders and project folders other than
    // the final one need the account or a system owner.
    case OpenKind::machine:
    case OpenKind::install:
      return kOk;
    case OpenKind::home:
      return trusted ? kOk : Failed(ErrorCode::not_owned);
    case OpenKind::project:
      // The strict rule applies only to the final directory of a project root that lies outside
      // the home folder.
      if (!policy.is_final || policy.below_home) return trusted ? kOk : Failed(ErrorCode::not_owned);
      // The project folder itself, outside the home, must be the account's own.
      if (owner == OwnerClass::account) return kOk;
      if (owner == OwnerClass::administrators && policy.account_is_admin) return kOk;
      return Failed(ErrorCode::not_owned);
  }
  // Reached only when policy.kind holds a value outside the listed enumerators.
  return Failed(ErrorCode::not_owned);
}

FileOwnerVerdict CheckFileOwner(OpenKind kind, bool below_home, bool account_is_admin, OwnerClass owner,
                                uint32_t links) {
  const bool single_link = links == 1;
  FileOwnerVerdict verdict;
  switch (kind) {
    case OpenKind::install:
      // Install files are read with no owner rule and no warning.
      return verdict;
    case OpenKind::machine:
      // Machine files are never refused; the warning is set unless the file has exactly one link
      // and a system-class owner.
      verdict.warning = !(single_link && (owner == OwnerClass::system || owner == OwnerClass::administrators ||
                                          owner == OwnerClass::trusted_installer));
      return verdict;
    case OpenKind::home:
    case OpenKind::project:
      break;
  }
  bool accepted = owner == OwnerClass::account;
  // In or below the home folder, a single-link file owned by system or administrators passes;
  // outside it, only administrators ownership passes, and only for an admin account. For example,
  // a project file outside the home that is owned by system is refused even with one link.
  if (kind == OpenKind::home || below_home) {
    accepted = accepted ||
               (single_link && (owner == OwnerClass::system || owner == OwnerClass::administrators));
  } else {
    accepted = accepted || (single_link && account_is_admin && owner == OwnerClass::administrators);
  }
  if (!accepted) verdict.result = Failed(ErrorCode::not_owned);
  return verdict;
}

}  // namespace keelstone::aitools
