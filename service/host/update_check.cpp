/*
 * Reads the solo edition's release manifest and holds the rules the updater applies to it: which
 * URLs count as trusted, when a driver package is up to date, and how publisher names compare.
 * Build settings (release prefix, publisher name, upgrade codes) come from macros the build may
 * replace. Builds not for Windows also let test environment variables replace them, read afresh on
 * every call. ParseReleaseManifest checks the bundle URL with the same prefix rule as
 * IsTrustedReleaseUrl. The name comparison uses the local trim and ASCII-lowercase helpers.
 */
#include "service/host/update_check.h"

#include <cstdlib>

#include "core/announcements.h"
#include "core/json_read.h"
#include "service/host/dotted_version.h"

#ifndef OSTRIK_TRUSTED_RELEASE_PREFIX
#define OSTRIK_TRUSTED_RELEASE_PREFIX "https://" OSTRIK_UPDATE_DOMAIN "/"
#endif
#ifndef OSTRIK_EXPECTED_PUBLISHER_CN
#define OSTRIK_EXPECTED_PUBLISHER_CN "Brantlow Software Ltd"
#endif
#ifndef OSTRIK_APP_UPGRADE_CODE
#define OSTRIK_APP_UPGRADE_CODE "{2C7A9E14-5B83-4F06-9D1A-E4B07C36F2A8}"
#endif
#ifndef OSTRIK_DRIVER_UPGRADE_CODE
#define OSTRIK_DRIVER_UPGRADE_CODE "{6E0B3F52-9A41-4C7D-B1E8-2F35D0A8C914}"
#endif

namespace keelstone::windows {
namespace {

// On Windows the test variable is never read, hence [[maybe_unused]]. Elsewhere a set variable
// wins even when it is empty, which makes an empty prefix trust nothing.
std::string Setting(const char* built_in, [[maybe_unused]] const char* test_variable) {
#ifndef _WIN32
  if (const char* value = std::getenv(test_variable)) return value;
#endif
  return built_in;
}

// ASCII space, tab, line feed, vertical tab, form feed and carriage return.
bool IsBlank(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// Cuts blanks from both ends only. For example, "  a b\t" becomes "a b", and an all-blank text
// becomes empty.
std::string Trimmed(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// ASCII only: bytes outside A to Z, including those of UTF-8 sequences, stay as they are.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A member that is present and a string; empty otherwise.
std::string OptionalString(const rapidjson::Value& object, const char* name) {
  const auto it = object.FindMember(name);
  if (it == object.MemberEnd() || !it->value.IsString()) return std::string();
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

// Missing, non-string and empty members all fail; out is written only on success.
bool RequiredString(const rapidjson::Value& object, const char* name, std::string* out) {
  const auto it = object.FindMember(name);
  if (it == object.MemberEnd() || !it->value.IsString() || it->value.GetStringLength() == 0) return false;
  *out = std::string(it->value.GetString(), it->value.GetStringLength());
  return true;
}

}  // namespace

std::string TrustedReleasePrefix() { return Setting(OSTRIK_TRUSTED_RELEASE_PREFIX, "OSTRIK_TEST_RELEASE_PREFIX"); }
std::string ExpectedPublisherCn() { return Setting(OSTRIK_EXPECTED_PUBLISHER_CN, "OSTRIK_TEST_PUBLISHER_CN"); }
std::string DriverUpgradeCode() { return Setting(OSTRIK_DRIVER_UPGRADE_CODE, "OSTRIK_TEST_DRIVER_UPGRADE_CODE"); }
std::string AppUpgradeCode() { return Setting(OSTRIK_APP_UPGRADE_CODE, "OSTRIK_TEST_APP_UPGRADE_CODE"); }

bool IsTrustedReleaseUrl(const std::string& url) {
  const std::string prefix = TrustedReleasePrefix();
  // An empty prefix trusts nothing rather than everything. A URL exactly equal to the prefix is
  // trusted.
  return !prefix.empty() && url.size() >= prefix.size() && url.compare(0, prefix.size(), prefix) == 0;
}

bool ParseReleaseManifest(const std::string& text, ReleaseManifest& out) {
  rapidjson::Document doc;
  // Strict and iterative: a deeply nested text cannot exhaust the stack.
  if (!ParseJsonStrict(doc, text.data(), text.size()) || !doc.IsObject()) return false;
  // Filled in a local copy, so out is replaced only when every check passes.
  ReleaseManifest m;
  if (!RequiredString(doc, "msi_url", &m.msi_url) || !RequiredString(doc, "msi_sha256", &m.msi_sha256) ||
      !RequiredString(doc, "min_windows_build", &m.min_windows_build) ||
      !RequiredString(doc, "publisher_cn", &m.publisher_cn)) {
    return false;
  }
  m.release_notes_url = OptionalString(doc, "release_notes_url");
  m.bundle_url = OptionalString(doc, "bundle_url");
  m.bundle_sha256 = OptionalString(doc, "bundle_sha256");
  m.driver_msi_version = OptionalString(doc, "driver_msi_version");
  m.min_driver_msi_version = OptionalString(doc, "min_driver_msi_version");
  // Counts how many of the three bundle members are set. For example, bundle_url and
  // driver_msi_version without a hash give 2 and are rejected; only 0 or 3 pass.
  const int set = !m.bundle_url.empty() + !m.bundle_sha256.empty() + !m.driver_msi_version.empty();
  if (set != 0 && set != 3) return false;
  // Only the bundle URL is checked here; an untrusted msi_url still parses.
  if (set == 3 && !IsTrustedReleaseUrl(m.bundle_url)) return false;
  out = std::move(m);
  return true;
}

// An empty offer needs no replacement. An empty installed version is unknown, so it needs one.
// Otherwise a replacement is needed only when IsVersionNewer finds the offer newer: 1.2.3 against
// 1.2.4 is not up to date, while equal or older is.
bool DriverMsiUpToDate(const std::string& installed, const std::string& offered) {
  if (offered.empty()) return true;
  if (installed.empty()) return false;
  return !IsVersionNewer(offered, installed);
}

bool SameNameIgnoringCaseAndEnds(const std::string& a, const std::string& b) {
  const std::string x = Trimmed(a);
  const std::string y = Trimmed(b);
  // Lengths can be compared after trimming because lowering ASCII letters never changes length.
  // For example, " Ab " and "aB" are both 2 long and then match byte by byte.
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (Lower(x[i]) != Lower(y[i])) return false;
  }
  return true;
}

}  // namespace keelstone::windows
