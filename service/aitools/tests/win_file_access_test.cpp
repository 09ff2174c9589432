// test-label: service
#include "service/aitools/win_file_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "compat/win32/fault_injection.h"
#include "service/aitools/tests/fixture_prefix.h"

namespace keelstone::aitools {
namespace {

constexpr char kAliceSid[] = "S-1-5-21-1004336348-1177238915-682003330-1001";
constexpr char kBobSid[] = "S-1-5-21-1004336348-1177238915-682003330-1002";
// Account numbers 1 and 2 follow the order of Owners(); Probe reports the same numbers as folder
// owners.
constexpr uint32_t kAlice = 1;
constexpr uint32_t kBob = 2;  // an administrator

// Each record holds a SID, a home and whether the account is a direct administrator.
std::vector<OwnerRecord> Owners() {
  return {{kAliceSid, "C:\\Users\\alice", false}, {kBobSid, "C:\\Users\\bob", true}};
}

// SetUp skips the test when the fixture tree cannot be used. TearDown removes the read hook and
// injected failures, so a test that stops early does not affect the next one.
class aitools_WinFileAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!testing::UseFixturePrefix(&why)) GTEST_SKIP() << why;
  }
  void TearDown() override {
    win32::SetFileReadHook(nullptr);
    win32::ClearInjectedFailures();
  }

  // Opens a root and expects it to succeed. On failure the returned handle is null, and the
  // caller's next dereference stops the test.
  std::unique_ptr<DirHandle> Open(const std::string& path, OpenKind kind, uint32_t account) {
    OpenResult result = access_.OpenRoot(path, {kind, account});
    EXPECT_EQ(result.status, AccessStatus::ok) << path << " code " << static_cast<int>(result.code);
    return std::move(result.dir);
  }

  // now_ and stop_ reach the budget through the lambdas below, so a test can move the clock or
  // request a stop while handles are open.
  int64_t now_ = 0;
  bool stop_ = false;
  ScanBudget budget_{[this] { return now_; }, [this] { return stop_; }};
  // The limit of 10000 is the number of directory entries one List call examines, as the
  // huge-folder test shows.
  WinFileAccess access_{budget_, Owners(), 10000};
};

struct Expect {
  AccessStatus status;
  ErrorCode code;
};

// kOk's code is never compared, because ExpectOutcome checks codes only when both outcomes are
// failures.
constexpr Expect kOk{AccessStatus::ok, ErrorCode::unreadable};
constexpr Expect kNotFound{AccessStatus::not_found, ErrorCode::unreadable};
constexpr Expect Failed(ErrorCode code) { return {AccessStatus::failed, code}; }

std::string Describe(AccessStatus status, ErrorCode code) {
  return "status " + std::to_string(static_cast<int>(status)) + " code " + std::to_string(static_cast<int>(code));
}

// Compares the status and, when both sides failed, the error code. The message includes the actual
// status and code, so a mismatch shows what came back.
void ExpectOutcome(AccessStatus status, ErrorCode code, const Expect& want, const std::string& what) {
  EXPECT_EQ(status, want.status) << what << ": " << Describe(status, code);
  if (want.status == AccessStatus::failed && status == AccessStatus::failed) {
    EXPECT_EQ(code, want.code) << what << ": " << Describe(status, code);
  }
}

// Each case opens a root as one kind for one account. Letter case and separator style are ignored.
// A home must belong to the account, and the fixture "profile" folders are accepted too. A project
// must be owned by the account, by Administrators when the account is an administrator, or lie
// below the home, and every folder on the way is checked. Junctions, cloud files, non-NTFS/ReFS
// volumes, network, remote and CD-ROM volumes are refused, and malformed paths are unreadable.
TEST_F(aitools_WinFileAccess, OpenRootByKindOwnerAndVolume) {
  struct Case {
    const char* path;
    OpenKind kind;
    uint32_t account;
    Expect want;
  };
  const Case cases[] = {
      {"C:\\Users\\alice", OpenKind::home, kAlice, kOk},
      {"c:/users/ALICE", OpenKind::home, kAlice, kOk},  // separators and letter case as Windows takes them
      {"C:\\Users\\bob", OpenKind::home, kAlice, Failed(ErrorCode::not_owned)},
      {"C:\\Users\\sysprofile", OpenKind::home, kAlice, kOk},
      {"C:\\Users\\tiprofile", OpenKind::home, kAlice, kOk},
      {"C:\\Users\\adminprofile", OpenKind::home, kAlice, kOk},
      {"D:\\work\\sysproj", OpenKind::project, kAlice, Failed(ErrorCode::not_owned)},
      {"C:\\Users\\alice\\src\\sysproj", OpenKind::project, kAlice, kOk},  // below the home
      {"D:\\work\\aliceproj", OpenKind::project, kAlice, kOk},
      {"D:\\work\\adminproj", OpenKind::project, kAlice, Failed(ErrorCode::not_owned)},
      {"D:\\work\\adminproj", OpenKind::project, kBob, kOk},
      {"D:\\shared\\aliceproj", OpenKind::project, kAlice, Failed(ErrorCode::not_owned)},  // bob's on the way
      {"D:\\shared\\aliceproj", OpenKind::machine, 0, kOk},
      {"D:\\shared\\aliceproj", OpenKind::install, kAlice, kOk},
      {"C:\\Users\\alice\\.cursor", OpenKind::home, kAlice, Failed(ErrorCode::symlink)},  // a junction
      {"C:\\Users\\alice\\.cursor\\x", OpenKind::machine, 0, Failed(ErrorCode::symlink)},
      {"C:\\Users\\alice\\OneDrive", OpenKind::machine, 0, Failed(ErrorCode::remote_fs)},  // cloud files
      {"C:\\Users\\alice\\.claude\\settings.json", OpenKind::machine, 0, kNotFound},
      {"C:\\Users\\nobody", OpenKind::machine, 0, kNotFound},
      {"Q:\\anything", OpenKind::machine, 0, kNotFound},
      {"E:\\cfg", OpenKind::machine, 0, Failed(ErrorCode::not_owned)},  // FAT32
      {"F:\\cfg", OpenKind::machine, 0, Failed(ErrorCode::remote_fs)},  // a network drive
      {"G:\\cfg", OpenKind::machine, 0, Failed(ErrorCode::remote_fs)},  // network file-system device
      {"H:\\cfg", OpenKind::machine, 0, Failed(ErrorCode::remote_fs)},  // remote device
      {"R:\\cfg", OpenKind::machine, 0, kOk},                          // ReFS RAM disk
      {"Z:\\", OpenKind::machine, 0, Failed(ErrorCode::remote_fs)},    // CD-ROM
      {"\\\\server\\share\\x", OpenKind::machine, 0, Failed(ErrorCode::remote_fs)},
      {"\\\\?\\UNC\\srv\\share", OpenKind::machine, 0, Failed(ErrorCode::remote_fs)},
      {"\\\\?\\C:\\Users\\alice", OpenKind::home, kAlice, kOk},
      {"Users\\alice", OpenKind::machine, 0, Failed(ErrorCode::unreadable)},
      {"C:\\Users\\..\\Users", OpenKind::machine, 0, Failed(ErrorCode::unreadable)},
      {"C:\\Users\\con", OpenKind::machine, 0, Failed(ErrorCode::unreadable)},
      {"C:\\Users\\al\xff", OpenKind::machine, 0, Failed(ErrorCode::unreadable)},
  };
  for (const Case& c : cases) {
    const OpenResult result = access_.OpenRoot(c.path, {c.kind, c.account});
    ExpectOutcome(result.status, result.code, c.want, c.path);
    // A directory handle comes back exactly when the status is ok.
    EXPECT_EQ(result.dir != nullptr, result.status == AccessStatus::ok) << c.path;
  }
}

// Reads one file below each opened root. In a home, files owned by another user or by the
// installer are refused, and so is an Administrators-owned file with a second link. Junctions and
// links give symlink, offline or cloud files give remote_fs, and exactly kMaxReadBytes is readable
// while one more byte is too large. A folder, "..", an empty path or a doubled separator is
// unreadable. An install root reads anything, and a machine root accepts a weakly owned file but
// warns.
TEST_F(aitools_WinFileAccess, ReadFileByOwnerLinksAndObject) {
  struct Case {
    const char* root;
    OpenKind kind;
    uint32_t account;
    const char* file;
    Expect want;
    bool warning;
  };
  const Case cases[] = {
      {"C:\\Users\\alice", OpenKind::home, kAlice, ".claude\\settings.json", kOk, false},
      {"C:\\Users\\alice", OpenKind::home, kAlice, ".CLAUDE/Settings.JSON", kOk, false},
      {"C:\\Users\\alice", OpenKind::home, kAlice, ".claude\\system.json", kOk, false},
      {"C:\\Users\\alice", OpenKind::home, kAlice, ".claude\\bobs.json", Failed(ErrorCode::not_owned), false},
      {"C:\\Users\\alice", OpenKind::home, kAlice, ".claude\\installer.json", Failed(ErrorCode::not_owned), false},
      // Owned by Administrators with a second link: refused in a home; the account's own is read.
      {"C:\\Users\\alice", OpenKind::home, kAlice, ".claude\\admin.json", Failed(ErrorCode::not_owned), false},
      {"C:\\Users\\alice", OpenKind::home, kAlice, ".claude\\mine.json", kOk, false},
      {"C:\\Users\\alice", OpenKind::home, kAlice, ".claude\\linked.json", Failed(ErrorCode::symlink), false},
      {"C:\\Users\\alice", OpenKind::home, kAlice, ".cursor\\settings.json", Failed(ErrorCode::symlink), false},
      {"C:\\Users\\alice", OpenKind::home, kAlice, ".claude\\offline.json", Failed(ErrorCode::remote_fs), false},
      {"C:\\Users\\alice", OpenKind::home, kAlice, "OneDrive\\notes.json", Failed(ErrorCode::remote_fs), false},
      {"C:\\Users\\alice", OpenKind::home, kAlice, ".claude\\exact.txt", kOk, false},
      {"C:\\Users\\alice", OpenKind::home, kAlice, ".claude\\over.txt", Failed(ErrorCode::too_large), false},
      {"C:\\Users\\alice", OpenKind::home, kAlice, ".claude", Failed(ErrorCode::unreadable), false},
      {"C:\\Users\\alice", OpenKind::home, kAlice, ".claude\\missing.json", kNotFound, false},
      {"C:\\Users\\alice", OpenKind::home, kAlice, "missing\\x.json", kNotFound, false},
      {"C:\\Users\\alice", OpenKind::home, kAlice, ".claude\\settings.json\\x", kNotFound, false},
      {"C:\\Users\\alice", OpenKind::home, kAlice, ".claude\\..\\x", Failed(ErrorCode::unreadable), false},
      {"C:\\Users\\alice", OpenKind::home, kAlice, "", Failed(ErrorCode::unreadable), false},
      {"C:\\Users\\alice", OpenKind::home, kAlice, ".claude\\\\settings.json", Failed(ErrorCode::unreadable), false},
      {"C:\\Users\\alice\\.claude", OpenKind::install, kAlice, "bobs.json", kOk, false},
      {"C:\\ProgramData\\Tool", OpenKind::machine, 0, "managed.json", kOk, false},
      {"C:\\ProgramData\\Tool", OpenKind::machine, 0, "weak.json", kOk, true},
      {"D:\\work\\aliceproj", OpenKind::project, kAlice, ".mcp.json", kOk, false},
      // The home opened as a project: what lies below it is judged as home files.
      {"C:\\Users\\alice", OpenKind::project, kAlice, ".claude\\system.json", kOk, false},
      {"C:\\Users\\alice", OpenKind::project, kAlice, ".claude\\bobs.json", Failed(ErrorCode::not_owned), false},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.root) + " / " + c.file;
    OpenResult root = access_.OpenRoot(c.root, {c.kind, c.account});
    // ASSERT, because the next line dereferences root.dir.
    ASSERT_EQ(root.status, AccessStatus::ok) << what;
    const ReadOutcome read = root.dir->ReadFile(c.file);
    ExpectOutcome(read.status, read.code, c.want, what);
    EXPECT_EQ(read.warning, c.warning) << what;
    if (read.warning) {
      EXPECT_EQ(read.warning_code, ErrorCode::not_owned) << what;
    }
    // A refused or missing file must not hand back partial text.
    if (read.status != AccessStatus::ok) {
      EXPECT_TRUE(read.text.empty()) << what;
    }
  }
  auto home = Open("C:\\Users\\alice", OpenKind::home, kAlice);
  EXPECT_EQ(home->ReadFile(".claude\\settings.json").text, "{\"permissions\": {}}\n");
  // The fixture's exact.txt is exactly kMaxReadBytes long, the largest size accepted.
  EXPECT_EQ(home->ReadFile(".claude\\exact.txt").text.size(), kMaxReadBytes);
}

// The fixture file changing.txt starts at 200000 bytes. Each phase changes it once, during the
// read, through the read hook.
TEST_F(aitools_WinFileAccess, AFileChangingWhileReadIsReadToItsEndOrRefused) {
  auto home = Open("C:\\Users\\alice", OpenKind::home, kAlice);
  const std::string native = testing::FixtureRoot() + "/c/Users/alice/.claude/changing.txt";
  const auto change_once = [&native](std::function<void()> change) {
    // The flag is shared so that copies of the hook lambda agree that the change has already been
    // made. A later unrelated read then leaves the file alone.
    auto done = std::make_shared<bool>(false);
    win32::SetFileReadHook([native, done, change](const std::string& path) {
      if (*done || path.find("changing.txt") == std::string::npos) return;
      *done = true;
      change();
    });
  };
  // Grown after its size was taken: read up to the end of file.
  change_once([&native] { std::ofstream(native, std::ios::app) << std::string(1000, 'y'); });
  ReadOutcome read = home->ReadFile(".claude\\changing.txt");
  EXPECT_EQ(read.status, AccessStatus::ok);
  // 200000 original bytes plus the 1000 appended during the read.
  EXPECT_EQ(read.text.size(), 201000u);
  // Shrunk after its size was taken: unreadable rather than a cut document.
  change_once([&native] { ASSERT_EQ(truncate(native.c_str(), 1000), 0); });
  read = home->ReadFile(".claude\\changing.txt");
  // After the truncation to 1000 bytes, the read finds fewer bytes than the size taken earlier.
  ExpectOutcome(read.status, read.code, Failed(ErrorCode::unreadable), "shrunk");
  // Grown past 1 MiB while read: too large.
  change_once([&native] { std::ofstream(native, std::ios::app) << std::string(kMaxReadBytes + 10, 'z'); });
  read = home->ReadFile(".claude\\changing.txt");
  ExpectOutcome(read.status, read.code, Failed(ErrorCode::too_large), "grew past the limit");
  win32::SetFileReadHook(nullptr);
  // Restores the original 200000 bytes so that later tests and runs see the fixture as it was.
  ASSERT_EQ(truncate(native.c_str(), 200000), 0);
}

// Names are filtered by suffix and sorted by byte value, so "admin-link.json" comes before
// "admin.json" because '-' sorts below '.'. With an empty filter, "." and ".." are listed too, and
// uppercase "OneDrive" sorts before lowercase "src". A junction gives symlink, a missing folder
// gives not_found, and ".." in the path fails.
TEST_F(aitools_WinFileAccess, ListsMatchingNamesSorted) {
  auto home = Open("C:\\Users\\alice", OpenKind::home, kAlice);
  ListOutcome list = home->List(".claude", ".json");
  ASSERT_EQ(list.status, AccessStatus::ok);
  EXPECT_FALSE(list.truncated);
  EXPECT_EQ(list.names, (std::vector<std::string>{"admin-link.json", "admin.json", "bobs.json", "installer.json",
                                                  "linked.json", "mine-link.json", "mine.json", "offline.json",
                                                  "settings.json", "system.json"}));
  list = home->List("", "");
  ASSERT_EQ(list.status, AccessStatus::ok);
  EXPECT_EQ(list.names, (std::vector<std::string>{".", "..", ".claude", ".cursor", "OneDrive", "src"}));
  EXPECT_EQ(home->List(".cursor", ".json").code, ErrorCode::symlink);
  EXPECT_EQ(home->List("missing", "").status, AccessStatus::not_found);
  EXPECT_EQ(home->List("a\\..\\b", "").status, AccessStatus::failed);
}

TEST_F(aitools_WinFileAccess, AHugeFolderIsListedUpToTheEntryLimit) {
  const std::string folder = testing::FixtureRoot() + "/c/huge";
  std::filesystem::create_directories(folder);
  // 20000 empty files whose names alternate between .json and .txt: f00000.json, f00001.txt and so
  // on.
  for (int i = 0; i < 20000; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "/f%05d.%s", i, i % 2 == 0 ? "json" : "txt");
    const int fd = open((folder + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  auto root = Open("C:\\huge", OpenKind::machine, 0);
  const ListOutcome list = root->List("", ".json");
  // Removed before the assertions, so the folder goes away even when one of them fails.
  std::filesystem::remove_all(folder);
  ASSERT_EQ(list.status, AccessStatus::ok);
  EXPECT_TRUE(list.truncated);
  // "." and ".." count among the 10000 entries examined; half of the rest match.
  EXPECT_EQ(list.names.size(), 4999u);
  EXPECT_EQ(list.names.front(), "f00000.json");
  EXPECT_EQ(list.names.back(), "f09996.json");
}

// Probe reports the owning account number: 1 for alice, 2 for "BOB" regardless of case, 0 for the
// fixture "profile" folders and -1 when no owner record matches. Names that are missing, "..",
// nested or empty are invalid. None of these cases sets the error flag.
TEST_F(aitools_WinFileAccess, ProbeTellsWhoOwnsAFolder) {
  auto users = Open("C:\\Users", OpenKind::machine, 0);
  const std::string stranger = testing::FixtureRoot() + "/c/Users/stranger";
  std::filesystem::create_directories(stranger);
  // The uid 43210 matches no owner record; passing -1 as the group leaves the group unchanged.
  ASSERT_EQ(chown(stranger.c_str(), 43210, static_cast<gid_t>(-1)), 0);
  struct Case {
    const char* name;
    bool valid;
    int32_t owner;
  };
  const Case cases[] = {
      {"alice", true, 1},   {"BOB", true, 2},         {"sysprofile", true, 0}, {"tiprofile", true, 0},
      {"adminprofile", true, 0}, {"stranger", true, -1}, {"nobody", false, -1},   {"..", false, -1},
      {"alice\\.claude", false, -1}, {"", false, -1},
  };
  for (const Case& c : cases) {
    bool error = false;
    const ProbeOutcome probe = users->Probe(c.name, &error);
    EXPECT_EQ(probe.valid, c.valid) << c.name;
    EXPECT_EQ(probe.owner, c.owner) << c.name;
    EXPECT_FALSE(error) << c.name;
  }
  auto home = Open("C:\\Users\\alice", OpenKind::home, kAlice);
  bool error = false;
  // A junction or a cloud-files folder is reported as invalid, not as an error.
  EXPECT_FALSE(home->Probe(".cursor", &error).valid);  // a junction
  EXPECT_FALSE(home->Probe("OneDrive", &error).valid);  // cloud files
  EXPECT_FALSE(error);
  auto claude = Open("C:\\Users\\alice\\.claude", OpenKind::home, kAlice);
  EXPECT_FALSE(claude->Probe("settings.json", &error).valid);  // not a folder
  EXPECT_FALSE(error);
  std::filesystem::remove(stranger);
}

TEST_F(aitools_WinFileAccess, AfterTheLastOpenEveryOperationFailsBudget) {
  // Opening a root of this kind counts as three opens against the budget, which is why the loop
  // starts at 3.
  auto home = Open("C:\\Users\\alice", OpenKind::home, kAlice);  // three opens
  for (int i = 3; i < ScanBudget::kOpens; ++i) {
    ASSERT_EQ(access_.OpenRoot("C:\\", {OpenKind::machine, 0}).status, AccessStatus::ok) << i;
  }
  const OpenResult refused = access_.OpenRoot("C:\\", {OpenKind::machine, 0});
  ExpectOutcome(refused.status, refused.code, Failed(ErrorCode::budget), "open 4001");
  EXPECT_TRUE(access_.Exhausted());
  const ReadOutcome read = home->ReadFile("notes.txt");  // no folder to open, still refused
  ExpectOutcome(read.status, read.code, Failed(ErrorCode::budget), "read");
  const ListOutcome list = home->List("", "");
  ExpectOutcome(list.status, list.code, Failed(ErrorCode::budget), "list");
  // A List refused by the budget is also marked truncated.
  EXPECT_TRUE(list.truncated);
  // Probe accepts a null error pointer even after the budget is exhausted.
  EXPECT_FALSE(home->Probe(".claude", nullptr).valid);
}

TEST_F(aitools_WinFileAccess, TheDeadlineAndAStopRequestEndTheScan) {
  auto home = Open("C:\\Users\\alice", OpenKind::home, kAlice);
  // Moving the clock to the scan limit refuses both new opens and reads through handles that are
  // already open.
  now_ = ScanBudget::kScanNanos;
  EXPECT_EQ(access_.OpenRoot("C:\\Users", {OpenKind::machine, 0}).code, ErrorCode::budget);
  EXPECT_EQ(home->ReadFile(".claude\\settings.json").code, ErrorCode::budget);

  // A second budget whose clock never moves, so only the stop request can end it.
  ScanBudget stopping([] { return int64_t{0}; }, [this] { return stop_; });
  WinFileAccess access(stopping, Owners(), 10000);
  auto dir = access.OpenRoot("C:\\Users\\alice", {OpenKind::home, kAlice});
  ASSERT_EQ(dir.status, AccessStatus::ok);
  stop_ = true;
  // The handle was opened before the stop request, and later work through it is still refused.
  EXPECT_EQ(dir.dir->List(".claude", "").code, ErrorCode::budget);
}

TEST_F(aitools_WinFileAccess, ReadsAreChargedAndBoundedByTheBudget) {
  auto home = Open("C:\\Users\\alice", OpenKind::home, kAlice);
  const uint64_t before = budget_.ReadBytesLeft();
  ASSERT_EQ(home->ReadFile(".claude\\exact.txt").status, AccessStatus::ok);
  // Each successful read is charged its full size against the byte budget.
  EXPECT_EQ(before - budget_.ReadBytesLeft(), kMaxReadBytes);
  // 31 more MiB fit; the 33rd read would need more than is left.
  for (int i = 0; i < 31; ++i) ASSERT_EQ(home->ReadFile(".claude\\exact.txt").status, AccessStatus::ok) << i;
  const ReadOutcome refused = home->ReadFile(".claude\\exact.txt");
  ExpectOutcome(refused.status, refused.code, Failed(ErrorCode::budget), "read past the byte budget");
  // Running out of read bytes exhausts the whole WinFileAccess, not only this read.
  EXPECT_TRUE(access_.Exhausted());
}

TEST_F(aitools_WinFileAccess, MissingNtEntryPointsFailSafely) {
  // The entry points are looked up once per process, so each case runs in a fresh child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        win32::InjectFailure("GetProcAddress NtCreateFile", ERROR_PROC_NOT_FOUND, -1);
        const OpenResult result = access_.OpenRoot("C:\\Users", {OpenKind::machine, 0});
        std::exit(result.status == AccessStatus::failed && result.code == ErrorCode::unreadable ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        win32::InjectFailure("GetProcAddress NtQueryVolumeInformationFile", ERROR_PROC_NOT_FOUND, -1);
        const OpenResult result = access_.OpenRoot("C:\\Users", {OpenKind::machine, 0});
        std::exit(result.status == AccessStatus::failed && result.code == ErrorCode::remote_fs ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A drive root does not count as absolute here. SamePath and PathKey ignore letter case and treat
// '/' as '\\'. Taking exactly kDocumentBytes succeeds, and the next byte fails and exhausts the
// access.
TEST_F(aitools_WinFileAccess, PathHelpers) {
  EXPECT_TRUE(access_.IsAbsolute("C:\\Users"));
  EXPECT_FALSE(access_.IsAbsolute("C:\\"));
  EXPECT_TRUE(access_.SamePath("C:/Users/Bob", "c:\\users\\bob"));
  EXPECT_EQ(access_.PathKey("C:\\Users\\Bob"), "c:\\users\\bob");
  EXPECT_TRUE(access_.TakeBytes(ScanBudget::kDocumentBytes));
  EXPECT_FALSE(access_.TakeBytes(1));
  EXPECT_TRUE(access_.Exhausted());
}

}  // namespace
}  // namespace keelstone::aitools
