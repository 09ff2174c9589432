#pragma once

// The solo edition's release manifest (the feed's "solo_update" object), the rule that decides
// which release URLs are trusted, and the build settings the updater compares offers with.

#include <string>

namespace keelstone::windows {

// The service's own release; offered releases are compared with it.
inline constexpr char kServiceVersion[] = "1.0.47";

// The nine texts of one offered release, in the order of the feed's keys.
struct ReleaseManifest {
  std::string msi_url;
  std::string msi_sha256;
  std::string min_windows_build;
  std::string publisher_cn;
  std::string release_notes_url;
  std::string bundle_url;     // the installer that is downloaded
  std::string bundle_sha256;  // its expected SHA-256, hexadecimal
  std::string driver_msi_version;
  std::string min_driver_msi_version;
};

// Build settings. A build on the Win32 stand-in lets OSTRIK_TEST_RELEASE_PREFIX,
// OSTRIK_TEST_PUBLISHER_CN, OSTRIK_TEST_DRIVER_UPGRADE_CODE and OSTRIK_TEST_APP_UPGRADE_CODE replace
// them (loopback tests); the Windows build has no override.
std::string TrustedReleasePrefix();
// Empty: every release is refused.
std::string ExpectedPublisherCn();
std::string DriverUpgradeCode();
// The upgrade code of the application package, which the control tool's update runner asks the
// installer database about after an install.
std::string AppUpgradeCode();

// Reads the text of a "solo_update" object. The first four members are required non-empty
// strings; the other five read as empty when missing or not strings; the bundle triple (url,
// hash, driver version) is all empty or all set, and a set bundle URL must be trusted. False
// leaves `out` untouched.
bool ParseReleaseManifest(const std::string& text, ReleaseManifest& out);

// Begins with TrustedReleasePrefix() byte for byte (letter case matters).
bool IsTrustedReleaseUrl(const std::string& url);

// Whether the installed driver package needs no replacement for `offered`: true when nothing is
// offered, false when nothing is known to be installed, else true unless `offered` is newer.
bool DriverMsiUpToDate(const std::string& installed, const std::string& offered);

// ASCII blanks (space, 9..13) cut from both ends, then compared without regard to ASCII letter
// case; two empty texts are equal.
bool SameNameIgnoringCaseAndEnds(const std::string& a, const std::string& b);

}  // namespace keelstone::windows
