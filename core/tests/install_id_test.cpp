/*
 * Checks the install id helpers: IsValidInstallId's format rules, GenerateRandomUuidV4's output,
 * and GetOrCreateInstallId. That last one returns a valid id already stored in a file, or writes a
 * new one there. The file cases use a temporary directory and check the stored bytes, the
 * permission bits, and the empty result when the file cannot be written.
 */
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "core/install_id.h"
#include "tests/support/temp_dir.h"

namespace keelstone {
namespace {

TEST(InstallId, ValidityRules) {
  // Lowercase hex UUID with version digit 4 at index 14 and the variant digit at index 19.
  const std::string good = "0123abcd-ef01-4234-8567-89abcdef0123";
  EXPECT_TRUE(IsValidInstallId(good));
  for (char variant : std::string("89ab")) {
    std::string v = good;
    // Index 19 is the variant digit; each of 8, 9, a and b is accepted.
    v[19] = variant;
    EXPECT_TRUE(IsValidInstallId(v)) << v;
  }
  struct Case {
    const char* why;
    std::string text;
  } bad[] = {
      {"trailing newline", good + "\n"},
      {"upper-case hex", "0123ABCD-ef01-4234-8567-89abcdef0123"},
      {"version 5", "0123abcd-ef01-5234-8567-89abcdef0123"},
      {"variant c", "0123abcd-ef01-4234-c567-89abcdef0123"},
      {"dash moved", "0123abcde-f01-4234-8567-89abcdef0123"},
      {"non-hex letter", "0123abcg-ef01-4234-8567-89abcdef0123"},
      {"short", good.substr(0, 35)},
      {"empty", ""},
  };
  for (const Case& c : bad) EXPECT_FALSE(IsValidInstallId(c.text)) << c.why;
}

TEST(InstallId, GeneratedIdsAreValidAndDistinct) {
  std::string a, b;
  ASSERT_TRUE(GenerateRandomUuidV4(a));
  ASSERT_TRUE(GenerateRandomUuidV4(b));
  EXPECT_TRUE(IsValidInstallId(a)) << a;
  EXPECT_NE(a, b);
}

TEST(InstallId, CreatesOnceThenReadsBack) {
  test::TempDir dir;
  const std::string path = dir / "install_id";
  const std::string id = GetOrCreateInstallId(path);
  ASSERT_TRUE(IsValidInstallId(id));
  EXPECT_EQ(test::ReadFile(path), id);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The file is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second call returns the stored id instead of generating another.
  EXPECT_EQ(GetOrCreateInstallId(path), id);
}

TEST(InstallId, InvalidContentIsReplacedWithoutLineEnd) {
  test::TempDir dir;
  const std::string path = dir / "install_id";
  const std::string old_id = "0123abcd-ef01-4234-8567-89abcdef0123";
  // The trailing newline makes the stored text invalid, so it is replaced, and the new id is
  // written with no newline.
  test::WriteFile(path, old_id + "\n");
  const std::string id = GetOrCreateInstallId(path);
  ASSERT_TRUE(IsValidInstallId(id));
  EXPECT_NE(id, old_id);
  EXPECT_EQ(test::ReadFile(path), id);
}

TEST(InstallId, UnwritablePlaceGivesEmpty) {
  // The parent directory does not exist, so creation fails and the result is empty.
  EXPECT_EQ(GetOrCreateInstallId("/nonexistent-folder-for-test/install_id"), "");
}

}  // namespace
}  // namespace keelstone
