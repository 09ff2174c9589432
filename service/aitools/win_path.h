// Windows path text as the scanner sees it: absolute drive and UNC paths parsed into components
// that are safe to open one at a time, their comparison and keys, and the UTF-8/UTF-16 conversions
// the Windows calls need. `IsCanonicalPosixAbsPath` is the absolute-path test used where no file
// access is at hand.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keelstone::aitools {

enum class WinPathKind : int { invalid = 0, drive = 1, unc = 2 };

struct WinPath {
  WinPathKind kind = WinPathKind::invalid;
  char drive = 0;  // upper case, for drive paths
  std::vector<std::string> components;  // for unc the first two are the server and the share
};

inline constexpr size_t kMaxWinPathBytes = 1024;
inline constexpr size_t kMaxWinPathComponents = 64;

WinPath ParseWinPath(std::string_view path);
bool IsValidComponent(std::string_view component);

// A UNC path, or a drive path with at least one component.
bool IsWinAbsolute(std::string_view path);
bool SameWinPath(std::string_view a, std::string_view b);
std::string WinPathKey(std::string_view path);
// The path lies strictly below the home folder (ASCII case ignored).
bool IsBelowWinPath(std::string_view path, std::string_view home);

bool IsCanonicalPosixAbsPath(std::string_view path);

std::optional<std::string> Utf16ToUtf8(std::wstring_view text);
std::optional<std::wstring> Utf8ToUtf16(std::string_view text);

// A-Z to a-z only; the rest of the text is left as it is.
std::string AsciiLower(std::string_view text);

}  // namespace keelstone::aitools
