// test-label: win32
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "compat/win32/machine_facts.h"
#include "compat/win32/machine_prefix.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using keelstone::test::ProcessResult;
using keelstone::test::RunProcess;

// Path of the tool under test, formed by pasting the OSTRIK_BINARY_DIR macro in front of the
// relative path at compile time.
constexpr char kTool[] = OSTRIK_BINARY_DIR "/compat/win32/ostrik-win-machine";

// Each test gets two fresh temporary directories: work_ holds the manifest and any source trees,
// and prefix_ is the machine prefix the tool builds into and the reg subcommand edits.
class WinMachineTool : public ::testing::Test {
 protected:
  // Clears the machine root that a test may point at its prefix, so later tests in the same
  // process do not keep reading this test's files.
  void TearDown() override { keelstone::win32::SetMachineRootForTesting(""); }

  // Writes the manifest to work_/manifest.json and runs "build <manifest> <prefix>". The tree
  // source "tree" is created under work_, next to the manifest.
  ProcessResult Build(const std::string& manifest) {
    keelstone::test::WriteFile(work_ / "manifest.json", manifest);
    return RunProcess({kTool, "build", work_ / "manifest.json", prefix_.Path().string()});
  }
  // Puts the tool path and "reg" in front of the caller's arguments, and names the prefix through
  // the OSTRIK_WIN_ROOT environment variable instead of an argument.
  ProcessResult Reg(std::vector<std::string> args) {
    args.insert(args.begin(), {kTool, "reg"});
    return RunProcess(args, {{"OSTRIK_WIN_ROOT", prefix_.Path().string()}});
  }

  keelstone::test::TempDir work_;
  keelstone::test::TempDir prefix_;
};

TEST_F(WinMachineTool, BuildsAPrefixFromAManifest) {
  // The test checks owner uids such as 41001, and only root can give files those owners.
  if (geteuid() != 0) GTEST_SKIP() << "giving files owners needs root";
  fs::create_directories(work_.Path() / "tree/sub");
  keelstone::test::WriteFile(work_ / "tree/sub/a.json", "{}");
  // One manifest covers every section, so the single build below is checked through stat, the
  // in-process fact lookups, the registry API and the reg subcommand.
  const ProcessResult built = Build(R"({
    "drives": {"E": {"type": 2, "fs": "exFAT"}},
    "accounts": [{"name": "alice", "sid": "S-1-5-21-1-2-3-1001", "uid": 41001}],
    "admin_group": {"name": "Administradores", "members": ["S-1-5-21-1-2-3-500"]},
    "environment": {"SystemDrive": "C:"},
    "registry": [{"key": "HKLM\\SOFTWARE\\Vendor\\Tool", "values": [
      {"name": "Path", "type": "REG_EXPAND_SZ", "data": "%SystemDrive%\\Tool"},
      {"name": "Servers", "type": "REG_MULTI_SZ", "data": ["a", "b"]},
      {"name": "Level", "type": "REG_DWORD", "data": 3}]}],
    "directories": [{"path": "C:\\Users\\alice", "owner": "alice"}],
    "files": [{"path": "C:\\Users\\alice\\big.txt", "size": 1000, "owner": "alice"},
              {"path": "C:\\Users\\alice\\a.txt", "text": "hi"}],
    "trees": [{"from": "tree", "to": "C:\\Users\\alice\\proj", "owner": "alice"}],
    "hard_links": [{"path": "C:\\Users\\alice\\b.txt", "target": "C:\\Users\\alice\\a.txt"}],
    "symlinks": [{"path": "C:\\Users\\alice\\j", "target": "C:\\Users\\alice\\proj", "junction": true}],
    "path_facts": [{"path": "C:\\Users\\alice\\a.txt", "attributes": 4096}]
  })");
  ASSERT_EQ(built.status, 0) << built.err;
  // Points this process's fact and registry lookups at the prefix the tool just wrote.
  keelstone::win32::SetMachineRootForTesting(prefix_.Path().string());
  // Drive C: is stored as the lower-case directory "c" under the prefix.
  const fs::path home = prefix_.Path() / "c/Users/alice";
  struct stat st;
  ASSERT_EQ(stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 41001u);
  ASSERT_EQ(stat((home / "big.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1000);
  ASSERT_EQ(stat((home / "a.txt").c_str(), &st), 0);
  // a.txt names no owner, so it is expected to belong to uid 0.
  EXPECT_EQ(st.st_uid, 0u);
  // Two links, because b.txt in "hard_links" is a hard link to a.txt.
  EXPECT_EQ(st.st_nlink, 2u);
  ASSERT_EQ(stat((home / "proj/sub/a.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 41001u);
  EXPECT_TRUE(fs::is_symlink(home / "j"));
  EXPECT_EQ(keelstone::win32::FactsOfDrive(L'E').file_system, L"exFAT");
  // The "junction": true entry is expected to carry the mount-point reparse tag.
  EXPECT_EQ(keelstone::win32::FactsOfPath(L"C:\\Users\\alice\\j")->reparse_tag, 0xA0000003u);
  // The path is looked up without regard to case, and the manifest's attributes value 4096 is
  // 0x1000.
  EXPECT_EQ(keelstone::win32::FactsOfPath(L"c:\\users\\ALICE\\a.txt")->attributes, 0x1000u);
  EXPECT_EQ(keelstone::win32::AccountOfUid(41001)->sid, "S-1-5-21-1-2-3-1001");
  EXPECT_EQ(keelstone::win32::MachineAdminGroup().name, L"Administradores");
  EXPECT_EQ(*keelstone::win32::MachineEnvironmentValue(L"systemdrive"), L"C:");

  HKEY key = nullptr;
  // Opening only the parent and enumerating its first subkey shows that the build created the
  // intermediate key Vendor as well as Tool.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor", 0, KEY_READ, &key), ERROR_SUCCESS);
  WCHAR name[32];
  DWORD length = 32;
  ASSERT_EQ(RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(name, length), L"Tool");
  RegCloseKey(key);
  // reg query prints REG_MULTI_SZ data with its strings joined by a literal \0.
  const ProcessResult query = Reg({"query", "HKLM\\SOFTWARE\\Vendor\\Tool", "/v", "Servers"});
  EXPECT_EQ(query.status, 0);
  EXPECT_NE(query.out.find("Servers    REG_MULTI_SZ    a\\0b"), std::string::npos) << query.out;

  // Building again replaces the facts rather than adding to them.
  ASSERT_EQ(Build(R"({"drives": {"E": {"type": 2, "fs": "FAT"}}})").status, 0);
  EXPECT_EQ(keelstone::win32::FactsOfDrive(L'E').file_system, L"FAT");
  // The second manifest lists no accounts, so the rebuild leaves none.
  EXPECT_FALSE(keelstone::win32::AccountOfUid(41001).has_value());
}

// The cases are: text that is not JSON, an owner with no account, a relative path, an unknown
// hive, and an account with uid 0 and SID S-1-5-18. Each must make the build exit 1 with a message
// on stderr.
TEST_F(WinMachineTool, RefusesBadManifests) {
  const char* bad[] = {
      "not json",
      R"({"files": [{"path": "C:\\x", "text": "a", "owner": "nobody"}]})",
      R"({"files": [{"path": "relative\\x", "text": "a"}]})",
      R"({"registry": [{"key": "HKXX\\a", "values": []}]})",
      R"({"accounts": [{"name": "root", "sid": "S-1-5-18", "uid": 0}]})",
  };
  for (const char* manifest : bad) {
    const ProcessResult result = Build(manifest);
    EXPECT_EQ(result.status, 1) << manifest;
    EXPECT_FALSE(result.err.empty()) << manifest;
  }
}

TEST_F(WinMachineTool, RegAddQueryDeleteLikeRegExe) {
  EXPECT_EQ(Reg({"add", "HKLM\\SOFTWARE\\Policies\\Tool", "/v", "Url", "/t", "REG_SZ", "/d", "https://x", "/f"}).status,
            0);
  // The full hive name is accepted as well as HKLM, and /s sets the separator that splits "a;b;c"
  // into three strings.
  EXPECT_EQ(Reg({"add", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Tool", "/v", "List", "/t", "REG_MULTI_SZ", "/d",
                 "a;b;c", "/s", ";"})
                .status,
            0);
  EXPECT_EQ(Reg({"add", "HKLM\\SOFTWARE\\Policies\\Tool\\Sub"}).status, 0);
  // Key and value names are matched without regard to case.
  ProcessResult query = Reg({"query", "hklm\\software\\policies\\tool", "/v", "url"});
  EXPECT_EQ(query.status, 0);
  EXPECT_NE(query.out.find("REG_SZ    https://x"), std::string::npos) << query.out;
  query = Reg({"query", "HKLM\\SOFTWARE\\Policies\\Tool", "/v", "List"});
  EXPECT_NE(query.out.find("a\\0b\\0c"), std::string::npos) << query.out;
  query = Reg({"query", "HKLM\\SOFTWARE\\Policies\\Tool"});
  EXPECT_NE(query.out.find("HKLM\\SOFTWARE\\Policies\\Tool\\Sub"), std::string::npos) << query.out;
  // Without /f this add exits 1, even though the key exists and the value N is new.
  EXPECT_EQ(Reg({"add", "HKLM\\SOFTWARE\\Policies\\Tool", "/v", "N", "/t", "REG_DWORD", "/d", "1"}).status, 1);

  EXPECT_EQ(Reg({"delete", "HKLM\\SOFTWARE\\Policies\\Tool", "/v", "Url", "/f"}).status, 0);
  EXPECT_EQ(Reg({"query", "HKLM\\SOFTWARE\\Policies\\Tool", "/v", "Url"}).status, 1);
  EXPECT_EQ(Reg({"delete", "HKLM\\SOFTWARE\\Policies\\Tool", "/f"}).status, 0);  // with its subkey
  EXPECT_EQ(Reg({"query", "HKLM\\SOFTWARE\\Policies\\Tool"}).status, 1);
  // Deleting a key that no longer exists exits 1.
  EXPECT_EQ(Reg({"delete", "HKLM\\SOFTWARE\\Policies\\Tool", "/f"}).status, 1);
}

}  // namespace
