// test-label: service
#include "service/aitools/win_file_checks.h"

#include <gtest/gtest.h>

#include <string>

namespace keelstone::aitools {
namespace {

// These aliases keep the tables short. kAny fills the code where the status is not failed, and
// ExpectResult ignores it there.
constexpr AccessStatus kOk = AccessStatus::ok;
constexpr AccessStatus kNotFound = AccessStatus::not_found;
constexpr AccessStatus kFailed = AccessStatus::failed;
constexpr ErrorCode kAny = ErrorCode::unreadable;

// The code is compared only for failures, because other results carry no meaningful code.
void ExpectResult(const CheckResult& got, AccessStatus status, ErrorCode code) {
  EXPECT_EQ(got.status, status);
  if (status == kFailed) {
    EXPECT_EQ(got.code, code);
  }
}

// The owner's SID equal to the account's SID gives account. An empty account SID matches nothing.
// The named SIDs map to system, administrators and trusted_installer, and comparison is
// case-sensitive, so "s-1-5-18" is other.
TEST(aitools_WinFileChecks, OwnerClasses) {
  const std::string bob = "S-1-5-21-1-2-3-1001";
  EXPECT_EQ(ClassifyOwner(bob, bob), OwnerClass::account);
  EXPECT_EQ(ClassifyOwner(bob, ""), OwnerClass::other);
  EXPECT_EQ(ClassifyOwner("", ""), OwnerClass::other);
  EXPECT_EQ(ClassifyOwner("S-1-5-18", bob), OwnerClass::system);
  EXPECT_EQ(ClassifyOwner("S-1-5-32-544", bob), OwnerClass::administrators);
  EXPECT_EQ(ClassifyOwner(kTrustedInstallerSid, bob), OwnerClass::trusted_installer);
  EXPECT_EQ(ClassifyOwner("S-1-5-21-1-2-3-1002", bob), OwnerClass::other);
  EXPECT_EQ(ClassifyOwner("s-1-5-18", bob), OwnerClass::other);
}

// A handle and status 0 together are required for ok. Status 0 without a handle, or a nonzero
// status with a handle, is unreadable. Three statuses map to symlink, two to not_found, and the
// rest to unreadable.
TEST(aitools_WinFileChecks, OpenStatuses) {
  const struct {
    uint32_t status;
    bool handle;
    AccessStatus expected;
    ErrorCode code;
  } cases[] = {
      {0, true, kOk, kAny},
      {0, false, kFailed, ErrorCode::unreadable},
      {0x108, true, kFailed, ErrorCode::unreadable},
      {0x8000002D, false, kFailed, ErrorCode::symlink},
      {0xC0000280, false, kFailed, ErrorCode::symlink},
      {0xC000050B, false, kFailed, ErrorCode::symlink},
      {0xC0000034, false, kNotFound, kAny},
      {0xC000003A, false, kNotFound, kAny},
      {0xC0000022, false, kFailed, ErrorCode::unreadable},
      {0x80000005, true, kFailed, ErrorCode::unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ExpectResult(MapOpenStatus(c.status, c.handle), c.expected, c.code);
  }
}

// The test treats 0x10 as a folder and 0x20 as a file. A kind mismatch gives not_found when a
// folder is wanted and unreadable when a file is wanted. Either flag value listed as remote gives
// remote_fs. With a reparse tag, the tag decides: link and junction tags give symlink, most others
// give remote_fs and dedup gives unreadable.
TEST(aitools_WinFileChecks, AttributesAndReparseTags) {
  const struct {
    uint32_t attributes;
    uint32_t tag;
    bool want_directory;
    AccessStatus expected;
    ErrorCode code;
  } cases[] = {
      {0x10, 0, true, kOk, kAny},
      {0x20, 0, false, kOk, kAny},
      {0x20, 0, true, kNotFound, kAny},                        // a file where a folder is wanted
      {0x10, 0, false, kFailed, ErrorCode::unreadable},        // a folder where a file is wanted
      {0x10 | 0x1000, 0, true, kFailed, ErrorCode::remote_fs}, // offline
      {0x20 | 0x40000, 0, false, kFailed, ErrorCode::remote_fs},
      {0x20 | 0x400000, 0, false, kFailed, ErrorCode::remote_fs},
      {0x410, 0xA000000C, true, kFailed, ErrorCode::symlink},  // symbolic link
      {0x410, 0xA0000003, true, kFailed, ErrorCode::symlink},  // junction
      {0x410, 0x9000001A, true, kFailed, ErrorCode::remote_fs},
      {0x420, 0x9000F01A, false, kFailed, ErrorCode::remote_fs},
      {0x420, 0x9000101A, false, kFailed, ErrorCode::remote_fs},
      {0x420, 0x80000006, false, kFailed, ErrorCode::remote_fs},
      {0x420, 0x8000001E, false, kFailed, ErrorCode::remote_fs},
      {0x420, 0x80000021, false, kFailed, ErrorCode::remote_fs},
      {0x420, 0x90000027, false, kFailed, ErrorCode::remote_fs},
      {0x420, 0xC0000004, false, kFailed, ErrorCode::remote_fs},
      {0x420, 0x80000013, false, kFailed, ErrorCode::unreadable},  // dedup: not ours to follow
  };
  for (const auto& c : cases) {
    // Hex in the trace, so a failing row can be found in the table.
    SCOPED_TRACE(testing::Message() << std::hex << c.attributes << " " << c.tag);
    ExpectResult(CheckAttributes(c.attributes, c.tag, c.want_directory), c.expected, c.code);
  }
}

// Only volume type 0x07 with no characteristic bits and the exact names NTFS or ReFS is accepted.
// Name matching is case-sensitive. The FAT family gives not_owned, and any other name,
// characteristic bit or device type gives remote_fs.
TEST(aitools_WinFileChecks, Volumes) {
  const struct {
    uint32_t type;
    uint32_t characteristics;
    const wchar_t* fs;
    AccessStatus expected;
    ErrorCode code;
  } cases[] = {
      {0x07, 0, L"NTFS", kOk, kAny},
      {0x07, 0, L"ReFS", kOk, kAny},
      {0x07, 0, L"ntfs", kFailed, ErrorCode::remote_fs},
      {0x07, 0, L"FAT", kFailed, ErrorCode::not_owned},
      {0x07, 0, L"FAT32", kFailed, ErrorCode::not_owned},
      {0x07, 0, L"exFAT", kFailed, ErrorCode::not_owned},
      {0x07, 0, L"CDFS", kFailed, ErrorCode::remote_fs},
      {0x07, 0x10, L"NTFS", kFailed, ErrorCode::remote_fs},
      {0x06, 0, L"NTFS", kFailed, ErrorCode::remote_fs},
      {0x12, 0, L"NTFS", kFailed, ErrorCode::remote_fs},
      {0x14, 0, L"NTFS", kFailed, ErrorCode::remote_fs},
      {0x28, 0, L"NTFS", kFailed, ErrorCode::remote_fs},
      {0x35, 0, L"NTFS", kFailed, ErrorCode::remote_fs},
      {0x36, 0, L"NTFS", kFailed, ErrorCode::remote_fs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ExpectResult(CheckVolume(c.type, c.characteristics, c.fs), c.expected, c.code);
  }
}

// The policy fields follow the labels: the kind, whether the folder is the root itself or one on
// the way, whether it lies below the home, and whether the account is an administrator. Machine
// and install roots accept any owner. Homes accept the system owners but not another user. Project
// roots need the account, the system owners below the home, or Administrators for an
// administrator. Folders on the way accept Administrators but refuse another user.
TEST(aitools_WinFileChecks, DirectoryOwners) {
  using K = OpenKind;
  using O = OwnerClass;
  const struct {
    const char* label;
    OwnerPolicy policy;
    OwnerClass owner;
    bool accepted;
  } cases[] = {
      {"machine any owner", {K::machine, true, false, false}, O::other, true},
      {"install any owner", {K::install, true, false, false}, O::other, true},
      {"home owned by another user", {K::home, true, false, false}, O::other, false},
      {"home owned by SYSTEM", {K::home, true, false, false}, O::system, true},
      {"home owned by TrustedInstaller", {K::home, true, false, false}, O::trusted_installer, true},
      {"project on D: owned by SYSTEM", {K::project, true, false, false}, O::system, false},
      {"same project below the home", {K::project, true, true, false}, O::system, true},
      {"a folder on the way to a project", {K::project, false, false, false}, O::administrators, true},
      {"a foreign folder on the way", {K::project, false, false, true}, O::other, false},
      {"project of the account", {K::project, true, false, false}, O::account, true},
      {"project of Administrators, admin", {K::project, true, false, true}, O::administrators, true},
      {"project of Administrators, not admin", {K::project, true, false, false}, O::administrators, false},
      {"project of TrustedInstaller, admin", {K::project, true, false, true}, O::trusted_installer, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const CheckResult result = CheckDirectoryOwner(c.policy, c.owner);
    EXPECT_EQ(result.ok(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(result.code, ErrorCode::not_owned);
    }
  }
}

// Install roots accept anything. Machine files are accepted with a warning unless the owner is
// system or TrustedInstaller. In a home, or in a project below it, TrustedInstaller and other
// users are refused, and Administrators are refused with more than one link. Outside the home, a
// project file needs the account, or Administrators with a single link for an administrator.
TEST(aitools_WinFileChecks, FileOwners) {
  using K = OpenKind;
  using O = OwnerClass;
  const struct {
    const char* label;
    OpenKind kind;
    bool below_home;
    bool admin;
    OwnerClass owner;
    uint32_t links;
    bool accepted;
    bool warning;
  } cases[] = {
      {"install, anything", K::install, false, false, O::other, 3, true, false},
      {"machine, SYSTEM", K::machine, false, false, O::system, 1, true, false},
      {"machine, TrustedInstaller", K::machine, false, false, O::trusted_installer, 1, true, false},
      {"machine, normal user", K::machine, false, false, O::other, 1, true, true},
      {"machine, Administrators, two links", K::machine, false, false, O::administrators, 2, true, true},
      {"home, account, two links", K::home, true, false, O::account, 2, true, false},
      {"home, Administrators, two links", K::home, true, false, O::administrators, 2, false, false},
      {"home, Administrators", K::home, true, false, O::administrators, 1, true, false},
      {"home, SYSTEM", K::home, true, false, O::system, 1, true, false},
      {"home, TrustedInstaller", K::home, true, false, O::trusted_installer, 1, false, false},
      {"home, other user", K::home, true, false, O::other, 1, false, false},
      {"project below home, SYSTEM", K::project, true, false, O::system, 1, true, false},
      {"project outside, SYSTEM", K::project, false, true, O::system, 1, false, false},
      {"project outside, account", K::project, false, false, O::account, 2, true, false},
      {"project outside, Administrators, admin", K::project, false, true, O::administrators, 1, true, false},
      {"project outside, Administrators, admin, links", K::project, false, true, O::administrators, 2, false,
       false},
      {"project outside, Administrators", K::project, false, false, O::administrators, 1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const FileOwnerVerdict verdict = CheckFileOwner(c.kind, c.below_home, c.admin, c.owner, c.links);
    EXPECT_EQ(verdict.result.ok(), c.accepted);
    // Every refusal in this table carries not_owned.
    if (!c.accepted) {
      EXPECT_EQ(verdict.result.code, ErrorCode::not_owned);
    }
    EXPECT_EQ(verdict.warning, c.warning);
  }
}

}  // namespace
}  // namespace keelstone::aitools
