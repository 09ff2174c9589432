#pragma once

// The Windows service's own checks of a local policy and the drivers' form of app and path
// patterns. The load-time check refuses only what makes a document meaningless; the save-time
// check also refuses everything the kernel drivers cannot take as written (NUL bytes, patterns
// over the drivers' limits once in their form, wildcard host names, half-open port ranges and
// malformed address literals). Texts are UTF-8 byte strings.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/local_policy_schema.h"

namespace keelstone::windows {

// The drivers' pattern limits: at most this many '*' ("**" counts as two) and fewer than
// kDriverPatternUnitLimit UTF-16 units.
inline constexpr size_t kDriverPatternMaxStars = 4;
inline constexpr size_t kDriverPatternUnitLimit = 260;

std::string TruncateAtNul(std::string_view text);
size_t CountStars(std::string_view text);
// Bytes that are not continuation bytes, plus one for each lead byte of a four-byte sequence.
size_t Utf16Length(std::string_view text);
bool IsBareFileName(std::string_view text);
bool IsDriveRootedPath(std::string_view text);
bool HasLeadingDoubleStar(std::string_view text);
bool FitsDriverPatternLimits(std::string_view text);

// "C:\x" -> "\??\C:\x", "\\server\share" -> "\??\UNC\server\share", "\\?\C:\x" -> "\??\C:\x".
std::string NormalizeDriverPath(std::string_view text);
// A bare file name gets "**\" in front (see the .cpp); anything else its NormalizeDriverPath form.
std::string NormalizeDriverPattern(std::string_view text);
// Empty when the pattern fits the drivers' limits in their form, else one problem text that
// restates the limit for the text as the user wrote it.
std::string DescribeDriverPatternProblems(std::string_view pattern);

// Load-time check. Clears `error`; false with the first problem.
bool ValidateLocalPolicyWin(const applist::LocalPolicy& policy, std::string& error);
// Save-time check: the load-time check, then the drivers' limits. Clears `error`.
bool ValidateLocalPolicyForSaveWin(const applist::LocalPolicy& policy, std::string& error);

}  // namespace keelstone::windows
