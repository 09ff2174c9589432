/*
 * Checks a Windows local policy at two levels and rewrites app and path patterns into the kernel
 * drivers' form so they can be measured against the drivers' limits. ValidateLocalPolicyWin
 * refuses empty ids, empty app or path globs, empty destination lists or values, and inverted port
 * ranges. ValidateLocalPolicyForSaveWin runs that check first, then passes each app and path
 * pattern through CheckPattern and each destination through the NUL, wildcard-host, port and
 * literal checks. DescribeDriverPatternProblems cuts the text at the first NUL, normalizes it with
 * NormalizeDriverPattern, then counts the stars and UTF-16 units of the result. Both validators
 * stop at the first problem and leave its text in `error`.
 */
#include "service/pipeline/policy_validation_win.h"

#include <variant>

#include "core/destination_literal.h"

namespace keelstone::windows {
namespace {

using applist::Destination;
using applist::FileRule;
using applist::LocalPolicy;
using applist::NetworkRule;
using applist::ProcessRule;

// These notes are quoted inside problem texts so the user learns why a pattern is longer than it
// was written.
constexpr char kBareNameNote[] = "**\\ is added in front of a name without a folder unless the name itself starts with **";
constexpr char kDriveNote[] = "\\??\\ is added in front of a drive path";
constexpr char kUncNote[] = "\\\\server\\share is read as \\??\\UNC\\server\\share";
constexpr char kNulProblem[] = "text contains a NUL byte (the drivers stop reading a pattern at it)";

// These helpers test ASCII ranges directly, so the result does not depend on the locale.
bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool StartsWithUncMarker(std::string_view rest) {
  return rest.size() >= 4 && AsciiUpper(rest[0]) == 'U' && AsciiUpper(rest[1]) == 'N' && AsciiUpper(rest[2]) == 'C' &&
         rest[3] == '\\';
}

// For example ("file_rules", 3) gives "file_rules[3]", which is where every problem text for that
// rule begins.
std::string ListPrefix(const char* list, size_t index) { return std::string(list) + "[" + std::to_string(index) + "]"; }

bool HasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// One pattern of the save-time check; `what` is "app " or "path ".
bool CheckPattern(const std::string& where, const std::string& pattern, const char* what, std::string& error) {
  // The NUL test comes first because DescribeDriverPatternProblems cuts the text at the first NUL,
  // so without this test only the part before the NUL would be judged.
  if (HasNul(pattern)) {
    error = where + ": " + kNulProblem;
    return false;
  }
  const std::string problem = DescribeDriverPatternProblems(pattern);
  if (!problem.empty()) {
    error = where + ": " + what + problem;
    return false;
  }
  return true;
}

}  // namespace

// Text with no NUL is returned whole, and a leading NUL gives an empty string.
std::string TruncateAtNul(std::string_view text) {
  const size_t nul = text.find('\0');
  return std::string(nul == std::string_view::npos ? text : text.substr(0, nul));
}

size_t CountStars(std::string_view text) {
  size_t stars = 0;
  // No special case is needed for "**", because each of its two stars is counted, which matches
  // the drivers' rule that "**" counts as two.
  for (const char c : text) stars += c == '*' ? 1 : 0;
  return stars;
}

size_t Utf16Length(std::string_view text) {
  size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Each byte outside 0x80..0xBF starts a character and adds one unit. A four-byte lead
    // (0xF0..0xF7) adds a second unit for the surrogate pair. For example, "é" (C3 A9) gives 1 and
    // a four-byte character gives 2.
    if (byte < 0x80 || byte > 0xBF) ++units;
    if (byte >= 0xF0 && byte <= 0xF7) ++units;
  }
  return units;
}

bool IsBareFileName(std::string_view text) {
  // An empty text is not a bare name. Any backslash, slash or colon makes the text a path.
  return !text.empty() && text.find_first_of("\\/:") == std::string_view::npos;
}

bool IsDriveRootedPath(std::string_view text) {
  return text.size() >= 3 && IsAsciiLetter(text[0]) && text[1] == ':' && text[2] == '\\';
}

// True when only '?' and '*' come before the first "**". For example, "?**x" and "***a" are true,
// while "a**" is false.
bool HasLeadingDoubleStar(std::string_view text) {
  if (text.size() < 2) return false;
  const size_t first = text.find("**");
  if (first == std::string_view::npos) return false;
  for (size_t i = 0; i < first; ++i) {
    if (text[i] != '?' && text[i] != '*') return false;
  }
  return true;
}

bool FitsDriverPatternLimits(std::string_view text) {
  // The star count may equal kDriverPatternMaxStars, but the unit count must stay strictly below
  // kDriverPatternUnitLimit, which leaves room for the NUL.
  return CountStars(text) <= kDriverPatternMaxStars && Utf16Length(text) < kDriverPatternUnitLimit;
}

std::string NormalizeDriverPath(std::string_view text) {
  if (text.size() > 3 && text.substr(0, 4) == "\\\\?\\") {
    const std::string_view rest = text.substr(4);
    if (IsDriveRootedPath(rest) || StartsWithUncMarker(rest)) return "\\??\\" + std::string(rest);
    return std::string(text);
  }
  if (text.size() >= 3 && text[0] == '\\' && text[1] == '\\' && text[2] != '?' && text[2] != '.') {
    return "\\??\\UNC\\" + std::string(text.substr(2));
  }
  if (IsDriveRootedPath(text)) return "\\??\\" + std::string(text);
  return std::string(text);
}

std::string NormalizeDriverPattern(std::string_view text) {
  // The lone "**" is a bare name by IsBareFileName, but it is already match-anything, so it goes
  // to NormalizeDriverPath and comes back unchanged.
  if (!IsBareFileName(text) || text == "**") return NormalizeDriverPath(text);
  // A bare name matches the program wherever it lives; a name that already starts with a "**"
  // run keeps it only while the longer form still fits the drivers.
  std::string prefixed = "**\\" + std::string(text);
  if (!HasLeadingDoubleStar(text)) return prefixed;
  // For example, "**x.exe" becomes "**\**x.exe" with 4 stars and is kept. "***x" would become
  // "**\***x" with 5 stars, so it is returned unprefixed.
  if (FitsDriverPatternLimits(prefixed)) return prefixed;
  return std::string(text);
}

std::string DescribeDriverPatternProblems(std::string_view pattern) {
  const std::string t = TruncateAtNul(pattern);
  const std::string n = NormalizeDriverPattern(t);
  const char* note = nullptr;
  bool added_wildcards = false;
  // The n != t test keeps the note off a bare name that came back unprefixed, so its added count
  // stays correct.
  if (IsBareFileName(t) && n != t) {
    note = kBareNameNote;
    added_wildcards = true;
  } else if (IsDriveRootedPath(t)) {
    note = kDriveNote;
  } else if (t.size() >= 3 && t[0] == '\\' && t[1] == '\\' && t[2] != '?') {
    if (t[2] != '.') note = kUncNote;
  }
  // An empty result comes from empty input or from a NUL in the first position. Neither is judged
  // here.
  if (n.empty()) return std::string();
  if (CountStars(n) > kDriverPatternMaxStars) {
    // The bare-name prefix adds two stars, so the message halves the limit to the two the user can
    // still write.
    if (added_wildcards) return std::string("has more than 2 wildcards (") + kBareNameNote + "; ** counts as two)";
    return "has more than 4 wildcards (** counts as two)";
  }
  const size_t units = Utf16Length(n);
  if (units >= kDriverPatternUnitLimit) {
    const size_t limit = kDriverPatternUnitLimit - 1;
    if (note != nullptr) {
      // The added count is what normalization put in front. A drive path adds 4, "**\" adds 3 and
      // a UNC rewrite adds 6. So a 257-unit "C:\..." text reaches 261 units and reads "longer than
      // 255 ... the limit is 259".
      const size_t added = units - Utf16Length(t);
      return "is longer than " + std::to_string(limit - added) + " UTF-16 units (" + note + "; the limit is " +
             std::to_string(limit) + ")";
    }
    return "is longer than " + std::to_string(limit) + " UTF-16 units";
  }
  return std::string();
}

bool ValidateLocalPolicyWin(const LocalPolicy& policy, std::string& error) {
  error.clear();
  // Any negative version is refused before any rule is looked at.
  if (policy.version < 0) {
    error = "version must be >= 0";
    return false;
  }
  for (size_t n = 0; n < policy.process_rules.size(); ++n) {
    // A rule slot is a variant, so only the slots holding this rule type are checked. Other
    // alternatives are skipped without error.
    const auto* rule = std::get_if<ProcessRule>(&policy.process_rules[n]);
    if (rule == nullptr) continue;
    const std::string where = ListPrefix("process_rules", n);
    if (rule->id.empty()) {
      error = where + ".id is empty";
      return false;
    }
    if (rule->app.empty()) {
      // The id is already known to be non-empty here, so it names the rule in the message.
      error = where + " '" + rule->id + "': app glob is empty";
      return false;
    }
  }
  for (size_t n = 0; n < policy.file_rules.size(); ++n) {
    const auto* rule = std::get_if<FileRule>(&policy.file_rules[n]);
    if (rule == nullptr) continue;
    const std::string where = ListPrefix("file_rules", n);
    if (rule->id.empty()) {
      error = where + ".id is empty";
      return false;
    }
    if (rule->path.empty()) {
      error = where + " '" + rule->id + "': path glob is empty";
      return false;
    }
  }
  for (size_t n = 0; n < policy.network_rules.size(); ++n) {
    const auto* rule = std::get_if<NetworkRule>(&policy.network_rules[n]);
    if (rule == nullptr) continue;
    const std::string where = ListPrefix("network_rules", n);
    if (rule->id.empty()) {
      error = where + ".id is empty";
      return false;
    }
    if (rule->destinations.empty()) {
      error = where + " '" + rule->id + "': destinations must be non-empty";
      return false;
    }
    for (size_t m = 0; m < rule->destinations.size(); ++m) {
      const Destination& destination = rule->destinations[m];
      const std::string at = where + " '" + rule->id + "'.destinations[" + std::to_string(m) + "]";
      if (destination.value.empty()) {
        error = at + ": value is empty";
        return false;
      }
      // Equal bounds pass, so a single port such as 443-443 is allowed.
      if (destination.port_lo > destination.port_hi) {
        error = at + ": port range inverted (lo > hi)";
        return false;
      }
    }
  }
  return true;
}

bool ValidateLocalPolicyForSaveWin(const LocalPolicy& policy, std::string& error) {
  // Running the load-time check first guarantees that ids, globs and destination values are
  // non-empty before the driver checks use them.
  if (!ValidateLocalPolicyWin(policy, error)) return false;
  for (size_t n = 0; n < policy.process_rules.size(); ++n) {
    const auto* rule = std::get_if<ProcessRule>(&policy.process_rules[n]);
    if (rule == nullptr) continue;
    // The `what` text is placed before the problem, giving for example "... 'id': app is longer
    // than 259 UTF-16 units".
    if (!CheckPattern(ListPrefix("process_rules", n) + " '" + rule->id + "'", rule->app, "app ", error)) return false;
  }
  for (size_t n = 0; n < policy.file_rules.size(); ++n) {
    const auto* rule = std::get_if<FileRule>(&policy.file_rules[n]);
    if (rule == nullptr) continue;
    if (!CheckPattern(ListPrefix("file_rules", n) + " '" + rule->id + "'", rule->path, "path ", error)) return false;
  }
  for (size_t n = 0; n < policy.network_rules.size(); ++n) {
    const auto* rule = std::get_if<NetworkRule>(&policy.network_rules[n]);
    if (rule == nullptr) continue;
    for (size_t m = 0; m < rule->destinations.size(); ++m) {
      const Destination& destination = rule->destinations[m];
      const std::string at =
          ListPrefix("network_rules", n) + " '" + rule->id + "'.destinations[" + std::to_string(m) + "]";
      if (HasNul(destination.value)) {
        error = at + ": " + kNulProblem;
        return false;
      }
      // Only host destinations are refused for '*'. Other kinds are left to
      // ValidateDestinationText.
      if (destination.kind == Destination::Kind::host && destination.value.find('*') != std::string::npos) {
        error = at + ": hostname contains wildcard '*' (not supported)";
        return false;
      }
      // Exactly one zero is refused. For example, 0/80 fails, while 0/0 (any port) and 80/81 pass
      // here.
      if ((destination.port_lo == 0) != (destination.port_hi == 0)) {
        error = at + ": port range mixes 0 (any) with a real port; use 0/0 for any port or 1-65535 for a real range";
        return false;
      }
      // Parse errors go into a separate string so that `error` receives them only with the
      // destination's location in front.
      std::string parse_error;
      if (!applist::ValidateDestinationText(destination, parse_error)) {
        error = at + ": " + parse_error;
        return false;
      }
    }
  }
  error.clear();
  return true;
}

}  // namespace keelstone::windows
