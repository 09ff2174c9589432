// test-label: service
// The release manifest's parser, the trusted-URL rule, the driver-package comparison, the version
// in installer file names, the pending-rename test and the minimum-build test, as tables.
#include "service/host/update_check.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "service/host/installer_file_checks.h"
#include "service/host/installer_updater.h"

namespace keelstone::windows {
namespace {

// Points the trusted prefix at a test host for every test. Setting reads this variable only on
// builds that are not for Windows, and setenv is the POSIX call.
class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("OSTRIK_TEST_RELEASE_PREFIX", "https://rel.example/", 1); }
  // Removed after each test so the built-in prefix applies again to the rest of the process.
  void TearDown() override { unsetenv("OSTRIK_TEST_RELEASE_PREFIX"); }
};

TEST_F(UpdateCheckTest, TrustedUrlsBeginWithThePrefixByteForByte) {
  const struct {
    const char* url;
    bool trusted;
  } cases[] = {
      {"https://rel.example/", true},
      {"https://rel.example/a/setup.exe", true},
      {"https://rel.example", false},             // shorter than the prefix
      {"https://REL.example/a", false},           // case matters
      {"HTTPS://rel.example/a", false},
      {"http://rel.example/a", false},
      {"https://rel.example.evil/a", false},      // the closing slash is part of the prefix
      {"https://evil/https://rel.example/", false},
      {"", false},
  };
  // Each failing case prints its URL.
  for (const auto& c : cases) EXPECT_EQ(IsTrustedReleaseUrl(c.url), c.trusted) << c.url;
}

// Checks which manifests parse, and that a failed parse leaves the output as it was.
TEST_F(UpdateCheckTest, ManifestsParseOnlyWithTheRequiredMembersAndAWholeBundleTriple) {
  // head holds the four required members; bundle holds the complete triple with a trusted URL.
  const std::string head =
      R"("msi_url":"https://rel.example/m.msi","msi_sha256":"aa","min_windows_build":"19045","publisher_cn":"P")";
  const std::string bundle =
      R"(,"bundle_url":"https://rel.example/b.exe","bundle_sha256":"bb","driver_msi_version":"1.2.3")";
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"{" + head + "}", true},
      {"{" + head + bundle + "}", true},
      {"{" + head + bundle + R"(,"min_driver_msi_version":"1.0.0","release_notes_url":"https://x/n"})", true},
      // Optional members of another type read as empty.
      {"{" + head + R"(,"release_notes_url":5,"bundle_url":null,"bundle_sha256":[],"driver_msi_version":{}})", true},
      {"{" + head + R"(,"min_driver_msi_version":"not checked here"})", true},
      // A partial bundle triple.
      {"{" + head + R"(,"bundle_url":"https://rel.example/b.exe","driver_msi_version":"1.2.3"})", false},
      {"{" + head + R"(,"bundle_url":"https://rel.example/b.exe","bundle_sha256":"","driver_msi_version":"1.2.3"})",
       false},
      {"{" + head + R"(,"bundle_sha256":"bb"})", false},
      // A bundle outside the prefix, also one differing only in case.
      {"{" + head + R"(,"bundle_url":"https://other/b.exe","bundle_sha256":"bb","driver_msi_version":"1.2.3"})", false},
      {"{" + head + R"(,"bundle_url":"https://Rel.example/b.exe","bundle_sha256":"bb","driver_msi_version":"1"})",
       false},
      // An untrusted msi_url still parses (the evaluation refuses it).
      {R"({"msi_url":"https://other/m.msi","msi_sha256":"aa","min_windows_build":"1","publisher_cn":"P"})", true},
      // Required members missing, empty or mistyped.
      {R"({"msi_sha256":"aa","min_windows_build":"1","publisher_cn":"P"})", false},
      {R"({"msi_url":"https://rel.example/m","msi_sha256":"","min_windows_build":"1","publisher_cn":"P"})", false},
      {R"({"msi_url":"https://rel.example/m","msi_sha256":"aa","min_windows_build":19045,"publisher_cn":"P"})",
       false},
      {R"({"msi_url":"https://rel.example/m","msi_sha256":"aa","min_windows_build":"1"})", false},
      {"[]", false},
      {"\"text\"", false},
      {"not json", false},
      {"{" + head + "} trailing", false},
      {std::string(100000, '[') + std::string(100000, ']'), false},  // deep nesting: no stack exhaustion
  };
  for (const auto& c : cases) {
    ReleaseManifest m;
    // A marker in msi_url shows whether a failed parse wrote anything. Texts are cut to 200
    // characters so the deep-nesting case stays readable.
    m.msi_url = "untouched";
    EXPECT_EQ(ParseReleaseManifest(c.text, m), c.ok) << c.text.substr(0, 200);
    if (!c.ok) EXPECT_EQ(m.msi_url, "untouched") << c.text.substr(0, 200);
  }
  // One full manifest, read back in the struct's member order, shows that every member lands in
  // its own field.
  ReleaseManifest m;
  ASSERT_TRUE(ParseReleaseManifest(
      "{" + head + bundle + R"(,"min_driver_msi_version":"1.0.0","release_notes_url":"https://x/n"})", m));
  const std::vector<std::string> fields = {m.msi_url,        m.msi_sha256,    m.min_windows_build,
                                           m.publisher_cn,   m.release_notes_url, m.bundle_url,
                                           m.bundle_sha256,  m.driver_msi_version, m.min_driver_msi_version};
  const std::vector<std::string> want = {"https://rel.example/m.msi", "aa", "19045", "P", "https://x/n",
                                         "https://rel.example/b.exe", "bb", "1.2.3", "1.0.0"};
  EXPECT_EQ(fields, want);
}

// Up to date means no driver replacement is needed. It is true when nothing is offered or the
// offer is not newer, and false when nothing is known to be installed.
TEST(DriverMsiUpToDate, RestartIsExpectedWhenTheOfferedPackageIsNewerOrNothingIsKnown) {
  const struct {
    const char* installed;
    const char* offered;
    bool up_to_date;
  } cases[] = {
      {"", "", true},          {"1.2.3", "", true},       {"", "1.2.3", false},     {"1.2.3", "1.2.3", true},
      {"1.2.3", "1.2.4", false}, {"1.2.4", "1.2.3", true}, {"1.2.3", "2.0", true},  // not a version: not newer
      {"junk", "1.2.3", true},  // not comparable, so not newer
  };
  // Both texts print with a failing case.
  for (const auto& c : cases) {
    EXPECT_EQ(DriverMsiUpToDate(c.installed, c.offered), c.up_to_date) << c.installed << " / " << c.offered;
  }
}

// Blanks (space and 9 to 13) are cut at the ends only. Letter case folds for ASCII only, as the
// non-ASCII pair shows.
TEST(PublisherNames, CompareWithoutCaseAndEndBlanks) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Ostrik Test Publisher", "ostrik test PUBLISHER", true},
      {"Ostrik Test Publisher", " \t Ostrik Test Publisher\r\n\v\f", true},
      {"Ostrik Test Publisher", "Ostrik  Test Publisher", false},  // inner blanks count
      {"Ostrik Test Publisher", "Ostrik Test Publisher Ltd", false},
      {"\xC3\x89" "diteur", "\xC3\xA9" "diteur", false},  // only ASCII letters fold
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(SameNameIgnoringCaseAndEnds(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(ExtractFileVersion, TakesTheDottedVersionBetweenPrefixAndSuffix) {
  const struct {
    const wchar_t* name;
    const wchar_t* prefix;
    const char* version;
  } cases[] = {
      {L"ostrik-setup-1.2.3.msi", L"ostrik-setup-", "1.2.3"},
      {L"ostrik-setup-1.2.3.exe", L"ostrik-setup-", "1.2.3"},
      {L"OSTRIK-SETUP-1.2.3.EXE", L"ostrik-setup-", "1.2.3"},
      {L"ostrik-setup-1.2.exe", L"ostrik-setup-", ""},
      {L"ostrik-setup-1.2.3.4.exe", L"ostrik-setup-", ""},
      {L"ostrik-setup-1.2.3.zip", L"ostrik-setup-", ""},
      {L"ostrik-setup-.exe", L"ostrik-setup-", ""},
      {L"ostrik-setup-1.2.3.exe.partial", L"ostrik-setup-", ""},
      {L"ostrik-drivers-win-2.0.1.msi", L"ostrik-drivers-win-", "2.0.1"},
      {L"ostrik-drivers-win-2.0.1.msi", L"ostrik-setup-", ""},
      {L"ostrik-setup-+1.2.3.exe", L"ostrik-setup-", ""},
      {L"ostrik-setup-2147483648.0.0.exe", L"ostrik-setup-", ""},
  };
  for (const auto& c : cases) {
    // The wide name is narrowed for the failure message.
    EXPECT_EQ(ExtractFileVersion(c.name, c.prefix), c.version) << std::string(c.name, c.name + wcslen(c.name));
  }
}

// A match is a .sys path under the system drivers folder with one of the product's driver names,
// in any letter case and anywhere in the list. Another driver's .sys, a .dll, or a .sys outside
// that folder does not count.
TEST(HasPendingDriverRename, NeedsOurDriverFolderAndASysFile) {
  const struct {
    std::vector<std::wstring> entries;
    bool pending;
  } cases[] = {
      {{}, false},
      {{L"\\??\\C:\\Windows\\System32\\drivers\\ostrikfs.sys.new", L"!\\??\\C:\\Windows\\System32\\drivers\\ostrikfs.sys"},
       true},
      {{L"\\??\\C:\\WINDOWS\\SYSTEM32\\DRIVERS\\OSTRIKNET.SYS", L""}, true},  // a deletion entry, upper case
      {{L"\\??\\C:\\Windows\\System32\\drivers\\other.sys", L""}, false},     // another product's driver
      {{L"\\??\\C:\\Windows\\System32\\drivers\\ostrikfs.dll", L""}, false},
      {{L"C:\\tmp\\a", L"", L"\\??\\C:\\Windows\\System32\\drivers\\ostrikex.sys", L""}, true},  // empty entries mid-list
      {{L"\\??\\C:\\ostrik\\drivers\\x.sys"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasPendingDriverRename(c.entries), c.pending) << c.entries.size();
}

// The minimum build must be plain decimal digits within 32 bits and no greater than the OS build.
// Leading zeros are allowed; signs, blanks and letters are not.
TEST(WindowsBuildSufficient, NeedsDecimalDigitsWithinThirtyTwoBitsAndAtMostTheOsBuild) {
  const struct {
    const char* min;
    uint32_t os;
    bool ok;
  } cases[] = {
      {"19045", 19045, true},    {"19044", 19045, true},  {"19046", 19045, false},     {"", 19045, false},
      {"19045a", 99999, false},  {"+1", 19045, false},    {" 1", 19045, false},        {"0", 0, true},
      {"4294967295", 4294967295u, true}, {"4294967296", 4294967295u, false},  // no wrap to 0
      {"00000000000000000001", 1, true},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsBuildSufficient(c.min, c.os), c.ok) << c.min << " / " << c.os;
}

// Values outside the enum, such as 7 and -1, read as idle. The last check pins the installer file
// name pattern to the version text.
TEST(UpdaterStateName, EveryStateHasItsWordAndOthersReadIdle) {
  const struct {
    int value;
    const char* word;
  } cases[] = {{0, "idle"},   {1, "downloading"}, {2, "verifying"},           {3, "ready"}, {4, "failed"},
               {5, "failed_install"}, {6, "staged_reboot_pending"}, {7, "idle"}, {-1, "idle"}};
  for (const auto& c : cases) EXPECT_STREQ(UpdaterStateName(static_cast<UpdaterState>(c.value)), c.word) << c.value;
  EXPECT_EQ(InstallerFileName("1.0.48"), L"ostrik-setup-1.0.48.exe");
}

}  // namespace
}  // namespace keelstone::windows
