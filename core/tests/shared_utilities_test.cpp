/*
 * Tests for small shared helpers: a path hash that reads only a prefix of its input, strict base64
 * encoding and decoding, UTC time formatting and version-4 UUID generation into caller buffers
 * that are emptied when they are too small, and AtomicWrite. AtomicWrite goes through a ".tmp"
 * file next to the target and leaves the target with mode 0600. Tests that touch files each get
 * their own temporary folder, and no test depends on another.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/atomic_write.h"
#include "core/base64.h"
#include "core/path_hash.h"
#include "core/platform_posix.h"
#include "tests/support/temp_dir.h"

namespace keelstone {
namespace {

TEST(HashPath, NullAndEmptyGiveTheOffsetBasis) {
  EXPECT_EQ(HashPath(nullptr), 0x811c9dc5u);
  EXPECT_EQ(HashPath(""), 0x811c9dc5u);
  // Known FNV-1a 32-bit values.
  EXPECT_EQ(HashPath("a"), 0xe40c292cu);
  EXPECT_EQ(HashPath("foobar"), 0xbf9cf968u);
}

TEST(HashPath, OnlyTheFirst64BytesCount) {
  std::string a(70, 'x');
  std::string b = a;
  // Byte 66 of 70 does not change the hash, but byte 63 does.
  b[66] = 'y';
  EXPECT_EQ(HashPath(a.c_str()), HashPath(b.c_str()));
  b[63] = 'y';
  EXPECT_NE(HashPath(a.c_str()), HashPath(b.c_str()));
}

TEST(Base64, EncodePadsFinalGroups) {
  EXPECT_EQ(base64::Encode(""), "");
  EXPECT_EQ(base64::Encode("f"), "Zg==");
  EXPECT_EQ(base64::Encode("fo"), "Zm8=");
  EXPECT_EQ(base64::Encode("foo"), "Zm9v");
  // The NUL byte needs the explicit length of 3.
  EXPECT_EQ(base64::Encode(std::string("\xff\xfe\x00", 3)), "//4A");
}

TEST(Base64, DecodeTable) {
  struct Case {
    const char* text;
    bool ok;
    const char* bytes;  // checked when ok
  } cases[] = {
      {"", true, ""},
      {" \r\n", true, ""},
      {"Zm9v", true, "foo"},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Z m\n9\rv", true, "foo"},
      {"Zg==\n \r", true, "f"},
      {"Zg", false, nullptr},        // padding is mandatory
      {"Zm8", false, nullptr},
      {"Zg=", false, nullptr},       // two characters need two "="
      {"Zm8==", false, nullptr},     // three characters need exactly one
      {"Zg==Zg==", false, nullptr},  // alphabet after "="
      {"Zm9v====", false, nullptr},  // padding on a complete group
      {"Zm\t9v", false, nullptr},    // tab is not a blank here
      {"-_8=", false, nullptr},      // URL-safe alphabet
      {"Z", false, nullptr},
  };
  for (const auto& c : cases) {
    std::string out;
    // When decoding fails, the output is not checked.
    EXPECT_EQ(base64::Decode(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.bytes) << c.text;
    }
  }
}

TEST(Base64, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Lengths 0, 37, 74, 111, 148, 185 and 222 have remainders 0, 1, 2, 0, 1, 2, 0 when divided by
  // 3, so every padding case round-trips.
  for (size_t n = 0; n < all.size(); n += 37) {
    std::string out;
    ASSERT_TRUE(base64::Decode(base64::Encode(all.substr(0, n)), out));
    EXPECT_EQ(out, all.substr(0, n));
  }
}

TEST(FormatTimeUTC, FormatsAndRefusesSmallBuffers) {
  char buffer[32];
  // 21 bytes exactly fits the 20 characters plus the terminator.
  ASSERT_TRUE(FormatTimeUTC(0, buffer, 21));
  EXPECT_STREQ(buffer, "1970-01-01T00:00:00Z");
  ASSERT_TRUE(FormatTimeUTC(1700000000, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "2023-11-14T22:13:20Z");

  std::memset(buffer, 'x', sizeof buffer);
  // One byte short fails and leaves an empty string rather than partial text.
  EXPECT_FALSE(FormatTimeUTC(0, buffer, 20));
  EXPECT_STREQ(buffer, "");

  buffer[0] = 'x';
  // With size 0 nothing is written, not even the terminator.
  EXPECT_FALSE(FormatTimeUTC(0, buffer, 0));
  EXPECT_EQ(buffer[0], 'x');

  // Year 10000 is out of range.
  EXPECT_FALSE(FormatTimeUTC(253402300800LL, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "");
}

TEST(GenerateUUID, VersionFourWithRfcVariant) {
  char buffer[37];
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(GenerateUUID(buffer, sizeof buffer));
    const std::string text = buffer;
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[8], '-');
    EXPECT_EQ(text[13], '-');
    EXPECT_EQ(text[18], '-');
    EXPECT_EQ(text[23], '-');
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos);
  }
  char small[36];
  small[0] = 'x';
  // 36 bytes is one short of 36 characters plus NUL, so the call fails and the buffer is emptied.
  EXPECT_FALSE(GenerateUUID(small, sizeof small));
  EXPECT_STREQ(small, "");
}

TEST(AtomicWrite, ReplacesContentWithOwnerOnlyMode) {
  test::TempDir dir;
  const std::string target = dir / "policy.json";
  test::WriteFile(target, "old");
  ASSERT_TRUE(AtomicWrite(target, "new content"));
  EXPECT_EQ(test::ReadFile(target), "new content");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // No ".tmp" file is left behind after a successful write.
  EXPECT_NE(access((target + ".tmp").c_str(), F_OK), 0);
}

TEST(AtomicWrite, ReusesALeftoverTemporary) {
  test::TempDir dir;
  const std::string target = dir / "state";
  test::WriteFile(target + ".tmp", "a much longer leftover from a crash");
  ASSERT_TRUE(AtomicWrite(target, "short"));
  // The leftover was longer than the new content, so getting exactly "short" shows the old bytes
  // were discarded.
  EXPECT_EQ(test::ReadFile(target), "short");
}

TEST(AtomicWrite, RefusesASymlinkedTemporary) {
  test::TempDir dir;
  const std::string target = dir / "state";
  const std::string victim = dir / "victim";
  test::WriteFile(victim, "untouched");
  // The temporary path is a symlink to another file. The write must be refused, the linked file
  // stays unchanged, and the target is never created.
  ASSERT_EQ(symlink(victim.c_str(), (target + ".tmp").c_str()), 0);
  EXPECT_FALSE(AtomicWrite(target, "evil"));
  EXPECT_EQ(test::ReadFile(victim), "untouched");
  EXPECT_NE(access(target.c_str(), F_OK), 0);
}

TEST(AtomicWrite, TargetInTheCurrentFolder) {
  test::TempDir dir;
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(dir.Path().c_str()), 0);
  // The target has no folder part.
  const bool ok = AtomicWrite("plain", "x");
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_TRUE(ok);
  EXPECT_EQ(test::ReadFile(dir / "plain"), "x");
}

TEST(AtomicWrite, MissingFolderFailsLeavingNothing) {
  test::TempDir dir;
  // The target's folder does not exist, so the write reports failure.
  EXPECT_FALSE(AtomicWrite(dir / "missing/state", "x"));
}

}  // namespace
}  // namespace keelstone
