// test-label: service
#include "service/aitools/win_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keelstone::aitools {
namespace {

// One parse expectation. The drive and components are compared only when the expected kind is not
// invalid, so invalid rows leave them zero and empty.
struct ParseCase {
  std::string path;
  WinPathKind kind;
  char drive;
  std::vector<std::string> components;
};

TEST(aitools_WinPath, ParsesTheFormsItAcceptsAndRefusesTheRest) {
  // Sixty-four "\d" components after the drive, the most the parser accepts; the row with one more
  // component below pins the refusal at 65.
  const std::string deep = "C:" + [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "\\d";
    return s;
  }();
  // Both separators work in drive and plain UNC forms, and a lowercase drive letter comes back
  // uppercase. A bare "C:", an empty or trailing component, relative or driveless rooted paths,
  // the "\\.\" and GLOBALROOT forms, a "\\?\" prefix followed by forward slashes, "//?/" and a UNC
  // path without a share are all refused.
  const ParseCase cases[] = {
      {"C:/Users/bob/.codex", WinPathKind::drive, 'C', {"Users", "bob", ".codex"}},
      {"c:\\Users\\bob\\.codex", WinPathKind::drive, 'C', {"Users", "bob", ".codex"}},
      {"C:\\", WinPathKind::drive, 'C', {}},
      {"C:", WinPathKind::invalid, 0, {}},
      {"C:\\Users\\\\bob", WinPathKind::invalid, 0, {}},
      {"C:\\Users\\bob\\", WinPathKind::invalid, 0, {}},
      {"Users\\bob", WinPathKind::invalid, 0, {}},
      {"\\Users\\bob", WinPathKind::invalid, 0, {}},
      {"\\\\?\\C:\\x", WinPathKind::drive, 'C', {"x"}},
      {"\\\\?\\C:/x", WinPathKind::invalid, 0, {}},
      {"\\\\?\\unc\\srv\\share", WinPathKind::unc, 0, {"srv", "share"}},
      {"\\\\?\\UNC\\srv\\share\\a", WinPathKind::unc, 0, {"srv", "share", "a"}},
      {"\\\\?\\UNC\\srv", WinPathKind::invalid, 0, {}},
      {"\\\\?\\GLOBALROOT\\x", WinPathKind::invalid, 0, {}},
      {"\\\\srv\\share", WinPathKind::unc, 0, {"srv", "share"}},
      {"//srv/share/x", WinPathKind::unc, 0, {"srv", "share", "x"}},
      {"\\\\.\\C:\\x", WinPathKind::invalid, 0, {}},
      {"//?/C:/x", WinPathKind::invalid, 0, {}},
      {"\\\\\\srv\\share", WinPathKind::invalid, 0, {}},
      {"\\\\", WinPathKind::invalid, 0, {}},
      {"C:\\nul.txt", WinPathKind::invalid, 0, {}},
      {"C:\\a\x01", WinPathKind::invalid, 0, {}},
      {"C:\\a\xff", WinPathKind::invalid, 0, {}},
      {deep, WinPathKind::drive, 'C', std::vector<std::string>(64, "d")},
      {deep + "\\d", WinPathKind::invalid, 0, {}},
      {"C:\\" + std::string(1022, 'a'), WinPathKind::invalid, 0, {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.path);
    const WinPath parsed = ParseWinPath(c.path);
    EXPECT_EQ(parsed.kind, c.kind);
    // Invalid results are checked on their kind alone.
    if (c.kind == WinPathKind::invalid) continue;
    EXPECT_EQ(parsed.drive, c.drive);
    EXPECT_EQ(parsed.components, c.components);
  }
  // Byte-limit boundary: "C:\" plus 1021 bytes is 1024 bytes in all and parses, while the 1022 row
  // above, 1025 bytes, is refused.
  EXPECT_EQ(ParseWinPath("C:\\" + std::string(1021, 'a')).kind, WinPathKind::drive);
}

TEST(aitools_WinPath, ComponentRules) {
  // Reserved device names are refused in any case, with an extension or with trailing spaces
  // before it. COM1 is reserved but COM0 and COM10 are not, and AUX1 and "console" pass. Empty,
  // ".", "..", a trailing dot and the characters : < > " | ? * are refused, while leading dots are
  // fine.
  const std::pair<std::string, bool> cases[] = {
      {"bob", true},        {"COM10", true},        {"con.d", false},     {"nul.txt", false},
      {"COM1", false},      {"com0", false},        {"con ", false},      {"con .txt", false},
      {"LPT\xC2\xB9", false}, {"lpt\xC2\xB3.x", false}, {"LPT\xC2\xB4", true}, {"CONIN$", false},
      {"conout$.x", false}, {"console", true},      {"", false},          {".", false},
      {"..", false},        {"...x", true},         {"a.", false},        {"a:b", false},
      {"a<b", false},       {"a>b", false},         {"a\"b", false},      {"a|b", false},
      {"a?b", false},       {"a*b", false},         {".codex", true},     {"AUX1", true},
  };
  for (const auto& [component, valid] : cases) {
    EXPECT_EQ(IsValidComponent(component), valid) << component;
  }
}

TEST(aitools_WinPath, SamePathKeyAbsoluteAndBelow) {
  EXPECT_TRUE(SameWinPath("C:\\Users\\Bob", "c:/users/bob"));
  EXPECT_TRUE(SameWinPath("\\\\?\\C:\\x", "C:/X"));
  EXPECT_TRUE(SameWinPath("C:\\", "c:/"));
  EXPECT_FALSE(SameWinPath("C:\\Users\\bob", "D:\\Users\\bob"));
  EXPECT_FALSE(SameWinPath("C:\\Users\\bob", "C:\\Users"));
  EXPECT_FALSE(SameWinPath("\\\\srv\\share", "C:\\srv\\share"));
  // A path that does not parse never matches anything, not even an identical string.
  EXPECT_FALSE(SameWinPath("relative", "relative"));
  // Only ASCII letters fold: other letters keep their case.
  EXPECT_FALSE(SameWinPath("C:\\\xC3\x84", "C:\\\xC3\xA4"));

  // Keys are lowercased with backslashes; UNC keys keep the doubled leading backslash.
  EXPECT_EQ(WinPathKey("C:/Users/Bob/.Codex"), "c:\\users\\bob\\.codex");
  EXPECT_EQ(WinPathKey("D:\\"), "d:\\");
  EXPECT_EQ(WinPathKey("//Srv/Share/X"), "\\\\srv\\share\\x");
  // Unparsable input comes back unchanged as its own key.
  EXPECT_EQ(WinPathKey("not a path"), "not a path");

  EXPECT_TRUE(IsWinAbsolute("C:\\Users"));
  EXPECT_TRUE(IsWinAbsolute("\\\\srv\\share"));
  // A bare drive root does not count as absolute, so absolute paths always have at least one
  // component.
  EXPECT_FALSE(IsWinAbsolute("C:\\"));
  EXPECT_FALSE(IsWinAbsolute("Users\\bob"));

  // Below means strictly under, compared case-insensitively on whole components: "bobby" is not
  // below "bob", and no path is below itself.
  EXPECT_TRUE(IsBelowWinPath("C:\\Users\\bob\\src", "c:\\users\\BOB"));
  EXPECT_FALSE(IsBelowWinPath("C:\\Users\\bob", "C:\\Users\\bob"));
  EXPECT_FALSE(IsBelowWinPath("D:\\Users\\bob\\src", "C:\\Users\\bob"));
  EXPECT_FALSE(IsBelowWinPath("C:\\Users\\bobby\\src", "C:\\Users\\bob"));
  // A drive root as base is never an ancestor.
  EXPECT_FALSE(IsBelowWinPath("C:\\x", "C:\\"));
}

TEST(aitools_WinPath, CanonicalPosixAbsolutePaths) {
  std::string deep;
  for (int i = 0; i < 64; ++i) deep += "/d";
  // The POSIX rules mirror the Windows ones. The root alone, empty or relative text, empty, "." or
  // ".." components, a trailing slash and an embedded NUL (the explicit length of 9 keeps it) are
  // refused; 64 components and 1024 bytes are the most accepted.
  const std::pair<std::string, bool> cases[] = {
      {"/home/bob", true}, {"/", false},       {"", false},           {"home/bob", false},
      {"/home//bob", false}, {"/home/bob/", false}, {"/home/./bob", false}, {"/home/../bob", false},
      {std::string("/home/b\0b", 9), false}, {deep, true}, {deep + "/d", false},
      {"/" + std::string(1023, 'a'), true}, {"/" + std::string(1024, 'a'), false},
  };
  for (const auto& [path, valid] : cases) {
    EXPECT_EQ(IsCanonicalPosixAbsPath(path), valid) << path;
  }
}

TEST(aitools_WinPath, Utf16Conversions) {
  // Empty input converts to an empty value, not to nullopt.
  EXPECT_EQ(Utf8ToUtf16(""), std::wstring());
  EXPECT_EQ(Utf16ToUtf8(L""), std::string());
  EXPECT_EQ(Utf8ToUtf16("C:\\M\xC3\xBCller"), std::wstring(L"C:\\M\u00fcller"));
  EXPECT_EQ(Utf16ToUtf8(L"C:\\M\u00fcller"), std::string("C:\\M\xC3\xBCller"));
  // Malformed UTF-8 gives nullopt.
  EXPECT_FALSE(Utf8ToUtf16("\xC3(").has_value());
  // An unpaired surrogate is refused when converting from UTF-16.
  const wchar_t lone_surrogate[] = {L'a', static_cast<wchar_t>(0xD800), 0};
  EXPECT_FALSE(Utf16ToUtf8(lone_surrogate).has_value());
}

}  // namespace
}  // namespace keelstone::aitools
