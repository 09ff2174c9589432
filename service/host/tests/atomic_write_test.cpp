// test-label: service
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <string>

#include "compat/win32/fault_injection.h"
#include "compat/win32/machine_prefix.h"
#include "service/host/atomic_write.h"
#include "service/host/program_data.h"
#include "tests/support/temp_dir.h"

namespace {

using keelstone::windows::AtomicWrite;
using keelstone::windows::Sha256Hex;

// Each test works in a fresh temporary folder that the machine root points at, so Path names a
// file under C:\data as the code sees it and Native names the same file as a host path.
class AtomicWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keelstone::win32::SetMachineRootForTesting(dir_.Path().string());
    ASSERT_TRUE(keelstone::win32::MakeDirectories(Native("")));
  }
  // Injected failures are cleared and the root is reset even after a failed assertion, so no
  // failing call or prefix carries into the next test.
  void TearDown() override {
    keelstone::win32::ClearInjectedFailures();
    keelstone::win32::SetMachineRootForTesting("");
  }
  std::string Native(const std::string& name) { return dir_.Path().string() + "/c/data/" + name; }
  static std::string Path(const std::string& name) { return "C:\\data\\" + name; }
  // lstat rather than stat, so a symlink or a dangling link at the name still counts as existing.
  bool Exists(const std::string& name) {
    struct stat st;
    return lstat(Native(name).c_str(), &st) == 0;
  }

  keelstone::test::TempDir dir_;
};

TEST_F(AtomicWriteTest, CreatesAndReplacesWithoutLeavingTheTemporary) {
  struct Case {
    const char* content;
  } cases[] = {{"first"}, {"second, longer content"}, {""}, {"x"}};
  // All cases overwrite the same target: the first write creates it, and the empty case shows a
  // zero-length write still succeeds. After every write the .tmp sibling must be gone.
  for (const auto& c : cases) {
    ASSERT_TRUE(AtomicWrite(Path("policy.json"), c.content));
    EXPECT_EQ(keelstone::test::ReadFile(Native("policy.json")), c.content);
    EXPECT_FALSE(Exists("policy.json.tmp"));
  }
  // An empty path is refused rather than resolved to some folder.
  EXPECT_FALSE(AtomicWrite("", "x"));
}

TEST_F(AtomicWriteTest, LeftoverTemporaryIsDeletedFirstAndNeverReused) {
  // The stale temporary is longer than the new content, so if the writer reused it without
  // truncating, its trailing bytes would show up in the target.
  keelstone::test::WriteFile(Native("state.json.tmp"), "stale leftover that is longer");
  ASSERT_TRUE(AtomicWrite(Path("state.json"), "new"));
  EXPECT_EQ(keelstone::test::ReadFile(Native("state.json")), "new");
  EXPECT_FALSE(Exists("state.json.tmp"));

  // A leftover that cannot be deleted makes the write fail instead of writing into it.
  keelstone::test::WriteFile(Native("state.json.tmp"), "stuck");
  // With DeleteFileW failing, the stuck temporary cannot be cleared. The write must then fail and
  // leave both the previous target and the stuck file unchanged.
  keelstone::win32::InjectFailure("DeleteFileW", ERROR_ACCESS_DENIED);
  EXPECT_FALSE(AtomicWrite(Path("state.json"), "newer"));
  EXPECT_EQ(keelstone::test::ReadFile(Native("state.json")), "new");
  EXPECT_EQ(keelstone::test::ReadFile(Native("state.json.tmp")), "stuck");
}

TEST_F(AtomicWriteTest, SymlinkedTemporaryIsRemovedNotWrittenThrough) {
  keelstone::test::WriteFile(dir_.Path().string() + "/outside.txt", "precious");
  // The temporary's name is a symlink to a file outside the data folder. The write must replace
  // the link, not follow it, so outside.txt keeps its content.
  ASSERT_EQ(symlink((dir_.Path().string() + "/outside.txt").c_str(), Native("t.json.tmp").c_str()), 0);
  ASSERT_TRUE(AtomicWrite(Path("t.json"), "content"));
  EXPECT_EQ(keelstone::test::ReadFile(dir_.Path().string() + "/outside.txt"), "precious");
  EXPECT_EQ(keelstone::test::ReadFile(Native("t.json")), "content");
}

TEST_F(AtomicWriteTest, FailuresRemoveTheTemporaryAndKeepTheTarget) {
  keelstone::test::WriteFile(Native("keep.json"), "old");
  // The listed calls are failed one at a time and the failure is cleared after each, so exactly
  // one is active. Every time, the write reports failure, the old target keeps "old" and no
  // temporary is left.
  for (const char* function : {"CreateFileW", "GetFileInformationByHandle", "ReplaceFileW"}) {
    keelstone::win32::InjectFailure(function, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(AtomicWrite(Path("keep.json"), "new")) << function;
    EXPECT_EQ(keelstone::test::ReadFile(Native("keep.json")), "old") << function;
    EXPECT_FALSE(Exists("keep.json.tmp")) << function;
    keelstone::win32::ClearInjectedFailures();
  }
  // For a target that did not exist yet, a failing final move leaves neither the target nor the
  // temporary behind.
  keelstone::win32::InjectFailure("MoveFileExW", ERROR_ACCESS_DENIED);
  EXPECT_FALSE(AtomicWrite(Path("fresh.json"), "new"));
  EXPECT_FALSE(Exists("fresh.json"));
  EXPECT_FALSE(Exists("fresh.json.tmp"));
}

TEST(Sha256HexTest, MatchesTheStandardVectors) {
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // Known digests for inputs of zero bytes, three bytes, 56 bytes and one million bytes.
  for (const auto& c : cases) EXPECT_EQ(Sha256Hex(c.input), c.digest);
  // When the hash provider cannot be opened, Sha256Hex returns an empty string rather than a
  // partial digest.
  keelstone::win32::InjectFailure("BCryptOpenAlgorithmProvider", 0xC0000001);
  EXPECT_EQ(Sha256Hex("abc"), "");
  keelstone::win32::ClearInjectedFailures();
}

TEST(DataFilePathTest, JoinsWithOneSeparator) {
  using keelstone::windows::DataFilePath;
  // An empty folder yields the name alone. A folder ending in a backslash or slash gets no second
  // separator, and one without a trailing separator gets a backslash.
  EXPECT_EQ(DataFilePath(L"", L"a"), L"a");
  EXPECT_EQ(DataFilePath(L"C:\\x", L"a"), L"C:\\x\\a");
  EXPECT_EQ(DataFilePath(L"C:\\x\\", L"a"), L"C:\\x\\a");
  EXPECT_EQ(DataFilePath(L"C:/x/", L"a"), L"C:/x/a");
}

}  // namespace
