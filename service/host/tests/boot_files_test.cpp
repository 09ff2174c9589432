// test-label: service
// The program-data folder and the boot files, through the orchestrator's Boot on a machine
// prefix: folder lock, device identifier, starter seeding and the refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <windows.h>

#include <string>

#include "compat/win32/fault_injection.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/sqlite_paths.h"
#include "core/sentrion_config.h"
#include "service/host/orchestrator.h"
#include "tests/support/temp_dir.h"

namespace {

using keelstone::windows::Orchestrator;

// The program-data folder as the orchestrator names it; under the test prefix it is the host path
// Native().
const wchar_t kFolder[] = L"C:\\ProgramData\\Ostrik";
// A valid starter at version 3 with empty rule lists, which is why the load line reports version=3
// and zero rules of each kind.
const char kStarter[] =
    "{\"version\":3,\"process_rules\":[],\"file_rules\":[],\"network_rules\":[]}";

class BootFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // SQLite is switched to Windows-style paths before any boot opens ostrik.db under the prefix.
    keelstone::win32::UseWindowsPathsForSqlite();
    keelstone::win32::SetMachineRootForTesting(dir_.Path().string());
    // Only C:\ProgramData is created, so Boot itself must create and lock the Ostrik folder unless
    // a test makes it first.
    ASSERT_TRUE(keelstone::win32::MakeDirectories(dir_.Path().string() + "/c/ProgramData"));
  }
  void TearDown() override {
    keelstone::win32::ClearInjectedFailures();
    keelstone::win32::SetMachineRootForTesting("");
  }
  std::string Native(const std::string& name = "") {
    return dir_.Path().string() + "/c/ProgramData/Ostrik" + (name.empty() ? "" : "/" + name);
  }
  bool Exists(const std::string& name) {
    struct stat st;
    return lstat(Native(name).c_str(), &st) == 0;
  }
  // One boot: its result, what it printed and the device identifier.
  int Boot(std::string* printed = nullptr, std::string* device_uid = nullptr) {
    // A fresh orchestrator per call stands for one service start. Stderr is captured around Boot
    // only, so printed holds just that boot's lines.
    Orchestrator orchestrator(kFolder, nullptr);
    testing::internal::CaptureStderr();
    int rc = orchestrator.Boot();
    std::string text = testing::internal::GetCapturedStderr();
    if (printed != nullptr) *printed = text;
    if (device_uid != nullptr) *device_uid = orchestrator.device_uid();
    return rc;
  }

  keelstone::test::TempDir dir_;
};

TEST_F(BootFiles, FolderIsCreatedLockedAndReLockedOnTheNextStart) {
  ASSERT_EQ(Boot(), 0);
  struct stat st;
  ASSERT_EQ(stat(Native().c_str(), &st), 0);
  // Only the permission bits are compared: the folder must end up owner-only (0700) and owned by
  // the effective user running the boot.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  // Opened up meanwhile, with an extra access entry for another user: the next boot locks it
  // again and drops the entry.
  chmod(Native().c_str(), 0777);
  struct AclEntry {
    uint16_t tag, perm;
    uint32_t id;
  };
  struct {
    uint32_t version = 2;
    AclEntry entries[5] = {{0x01, 7, 0xFFFFFFFF}, {0x02, 7, 65534}, {0x04, 7, 0xFFFFFFFF},
                           {0x10, 7, 0xFFFFFFFF}, {0x20, 7, 0xFFFFFFFF}};
  } acl;
  // Setting the attribute can fail where the file system has no ACL support. has_acl then only
  // skips the precondition check; after the next boot the attribute must be absent either way.
  const bool has_acl = setxattr(Native().c_str(), "system.posix_acl_access", &acl, sizeof(acl), 0) == 0;
  if (has_acl) {
    EXPECT_GT(getxattr(Native().c_str(), "system.posix_acl_access", nullptr, 0), 0);
  }
  // The second boot finds the folder already there, with mode 0777 and the extra entry, and must
  // lock it down again.
  ASSERT_EQ(Boot(), 0);
  ASSERT_EQ(stat(Native().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A negative getxattr result means no access ACL is left on the folder.
  EXPECT_LT(getxattr(Native().c_str(), "system.posix_acl_access", nullptr, 0), 0);
  EXPECT_TRUE(Exists("ostrik.db"));
}

TEST_F(BootFiles, DeviceUidSurvivesRestartsAndIsNewWithoutTheDatabase) {
  std::string first, second, third;
  ASSERT_EQ(Boot(nullptr, &first), 0);
  // Every boot yields a 36-character identifier. The second boot reads back the first one, and
  // once ostrik.db is deleted the third gets a different one, so the identifier is kept in the
  // database.
  EXPECT_EQ(first.size(), 36u);
  ASSERT_EQ(Boot(nullptr, &second), 0);
  EXPECT_EQ(second, first);
  ASSERT_EQ(unlink(Native("ostrik.db").c_str()), 0);
  ASSERT_EQ(Boot(nullptr, &third), 0);
  EXPECT_EQ(third.size(), 36u);
  EXPECT_NE(third, first);
}

TEST_F(BootFiles, MissingPolicyIsSeededFromTheStarterAndABrokenOneIsKept) {
  // The folder is made ahead of Boot only so the starter can be placed in it; Boot still locks it.
  ASSERT_TRUE(keelstone::win32::MakeDirectories(Native()));
  keelstone::test::WriteFile(Native("applist_local_policy_starter.json"), kStarter);
  std::string printed;
  ASSERT_EQ(Boot(&printed), 0);
  EXPECT_EQ(keelstone::test::ReadFile(Native("local_policy.json")), kStarter);
  // Seeding writes through its own temporary, which must not remain after the copy.
  EXPECT_FALSE(Exists("local_policy.json.seed.tmp"));
  EXPECT_NE(printed.find("orchestrator: local_policy.json was missing \u2014 seeded from "
                         "applist_local_policy_starter.json (#885)\n"),
            std::string::npos)
      << printed;
  // The seeded file is loaded in the same boot, so both the seed line and the load line appear.
  EXPECT_NE(printed.find("orchestrator: local_policy.json loaded \u2014 version=3 process=0 file=0 network=0\n"),
            std::string::npos)
      << printed;

  // A broken policy is never replaced by the starter; boot goes on with the built-in defaults.
  keelstone::test::WriteFile(Native("local_policy.json"), "{broken");
  // A file that does not parse is kept byte for byte. The log says it was not loaded and that
  // defaults are used.
  ASSERT_EQ(Boot(&printed), 0);
  EXPECT_EQ(keelstone::test::ReadFile(Native("local_policy.json")), "{broken");
  EXPECT_NE(printed.find("orchestrator: local_policy.json not loaded ("), std::string::npos) << printed;
  EXPECT_NE(printed.find(") \u2014 continuing with vendor-baked defaults\n"), std::string::npos);
  // No printed line may contain "seed", so a broken file does not even lead to a seeding attempt.
  EXPECT_EQ(printed.find("seed"), std::string::npos);

  // No policy and no starter: error 2 is reported, boot goes on.
  unlink(Native("local_policy.json").c_str());
  unlink(Native("applist_local_policy_starter.json").c_str());
  // With both files gone, seeding fails with Win32 error 2 (file not found). That is logged, Boot
  // still returns 0, and no policy file is created.
  ASSERT_EQ(Boot(&printed), 0);
  EXPECT_NE(printed.find("orchestrator: could not seed local_policy.json from the starter (Win32 error 2)\n"),
            std::string::npos)
      << printed;
  EXPECT_FALSE(Exists("local_policy.json"));
}

TEST_F(BootFiles, SymlinkOrFileInPlaceOfTheFolderStopsBoot) {
  const std::string elsewhere = dir_.Path().string() + "/elsewhere";
  ASSERT_TRUE(keelstone::win32::MakeDirectories(elsewhere));
  ASSERT_EQ(symlink(elsewhere.c_str(), Native().c_str()), 0);
  std::string printed;
  // A symlink in place of the folder is refused with -1 and this single exact line.
  EXPECT_EQ(Boot(&printed), -1);
  EXPECT_EQ(printed,
            "orchestrator: 'C:\\ProgramData\\Ostrik' is a reparse point (junction/symlink) \u2014 refusing to boot on "
            "untrusted indirect path\n");
  struct stat st;
  EXPECT_NE(stat((elsewhere + "/ostrik.db").c_str(), &st), 0);  // nothing written through it
  unlink(Native().c_str());
  // A plain file in place of the folder is refused with its own message.
  keelstone::test::WriteFile(Native(), "a file");
  EXPECT_EQ(Boot(&printed), -1);
  EXPECT_EQ(printed, "orchestrator: 'C:\\ProgramData\\Ostrik' exists but is not a directory\n");
  unlink(Native().c_str());
  Orchestrator empty(L"", nullptr);
  testing::internal::CaptureStderr();
  // An empty folder name is refused before anything is created; Exists("") checks the folder
  // itself.
  EXPECT_EQ(empty.Boot(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "orchestrator: program_data_dir is empty \u2014 cannot boot\n");
  EXPECT_FALSE(Exists(""));
  // An existing folder whose DACL cannot be tightened stops the boot.
  ASSERT_TRUE(keelstone::win32::MakeDirectories(Native()));
  // The folder already exists, so Boot must tighten it. When SetNamedSecurityInfoW fails with
  // access denied (err=5), boot stops instead of running with a folder it could not lock.
  keelstone::win32::InjectFailure("SetNamedSecurityInfoW", ERROR_ACCESS_DENIED);
  EXPECT_EQ(Boot(&printed), -1);
  EXPECT_EQ(printed,
            "orchestrator: SetNamedSecurityInfoW on 'C:\\ProgramData\\Ostrik' failed (err=5). Refusing to boot with "
            "an un-tightenable state directory.\n");
}

}  // namespace
