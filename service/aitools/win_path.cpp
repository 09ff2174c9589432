/*
 * Parses drive paths ("X:\...") and UNC paths, with or without the "\\?\" prefix, splitting at
 * either separator. One bad component makes the whole path invalid: an empty or dot name, a
 * reserved character, a trailing dot or space, or a device name. The parsed WinPath feeds the
 * equality, key and below-home helpers, and all of them compare components with ASCII case folding
 * only. IsCanonicalPosixAbsPath is a separate check on slash-separated text, and the UTF
 * conversions pass straight to strict helpers.
 */
#include "service/aitools/win_path.h"

#include "service/host/program_data.h"

#include <windows.h>

#include <algorithm>
#include <climits>

#include "service/aitools/scan_result.h"

namespace keelstone::aitools {

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }
bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsReservedDeviceName(std::string_view component) {
  // The device test uses the text before the first dot with trailing spaces trimmed: "COM1 .log"
  // becomes "COM1", with stem "COM" and tail "1", and is reserved.
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper;
  for (char c : base) upper.push_back(UpperAscii(c));
  for (const char* name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (upper == name) return true;
  }
  // Names shorter than four characters cannot be COMn or LPTn, and the three-letter names were
  // already matched above.
  if (upper.size() < 4) return false;
  const std::string_view stem(upper.data(), 3);
  if (stem != "COM" && stem != "LPT") return false;
  const std::string_view tail = std::string_view(upper).substr(3);
  if (tail.size() == 1 && tail[0] >= '0' && tail[0] <= '9') return true;
  // The superscript digits one, two and three count as digits for device names.
  return tail == "\xC2\xB9" || tail == "\xC2\xB2" || tail == "\xC2\xB3";
}

WinPath SplitRest(WinPathKind kind, char drive, std::string_view rest) {
  WinPath path;
  // A UNC path with nothing after its prefix has no server and stays invalid.
  if (kind == WinPathKind::unc && rest.empty()) return path;
  std::vector<std::string> components;
  if (!rest.empty()) {
    size_t start = 0;
    // Doubled or trailing separators produce empty components, which IsValidComponent rejects:
    // "a\" splits into "a" and "" and fails. A drive root with an empty rest parses with no
    // components.
    while (true) {
      size_t end = start;
      while (end < rest.size() && !IsSeparator(rest[end])) ++end;
      const std::string_view component = rest.substr(start, end - start);
      if (!IsValidComponent(component)) return path;
      components.emplace_back(component);
      if (end == rest.size()) break;
      start = end + 1;
    }
  }
  // A UNC path needs its server and share, so "\\server" alone is invalid, and those two do not
  // count toward kMaxWinPathComponents.
  const size_t extra = kind == WinPathKind::unc ? 2 : 0;
  if (components.size() < extra || components.size() > kMaxWinPathComponents + extra) return path;
  path.kind = kind;
  path.drive = kind == WinPathKind::drive ? UpperAscii(drive) : 0;
  path.components = std::move(components);
  return path;
}

bool SameComponents(const std::vector<std::string>& a, const std::vector<std::string>& b,
                    size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool SameRoot(const WinPath& a, const WinPath& b) {
  return a.kind != WinPathKind::invalid && a.kind == b.kind &&
         (a.kind != WinPathKind::drive || a.drive == b.drive);
}

}  // namespace

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool IsValidComponent(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  if (component.find_first_of(":<>\"|?*") != std::string_view::npos) return false;
  if (component.back() == '.' || component.back() == ' ') return false;
  return !IsReservedDeviceName(component);
}

WinPath ParseWinPath(std::string_view path) {
  if (!IsPrintableUtf8(path, kMaxWinPathBytes)) return {};
  // The prefixed form is tested first, and after "\\?\" only a backslash may follow the drive
  // colon or the "UNC" marker.
  if (path.substr(0, 4) == "\\\\?\\") {
    const std::string_view rest = path.substr(4);
    if (rest.size() >= 4 && AsciiLower(rest.substr(0, 3)) == "unc" && rest[3] == '\\') {
      return SplitRest(WinPathKind::unc, 0, rest.substr(4));
    }
    if (rest.size() >= 3 && IsAsciiLetter(rest[0]) && rest[1] == ':' && rest[2] == '\\') {
      return SplitRest(WinPathKind::drive, rest[0], rest.substr(3));
    }
    return {};
  }
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    // A third separator, or '?' or '.' right after the two leading separators, gives invalid,
    // which keeps out device-namespace paths such as "\\.\x".
    if (path.size() == 2 || IsSeparator(path[2]) || path[2] == '?' || path[2] == '.') return {};
    return SplitRest(WinPathKind::unc, 0, path.substr(2));
  }
  if (path.size() >= 3 && IsAsciiLetter(path[0]) && path[1] == ':' && IsSeparator(path[2])) {
    return SplitRest(WinPathKind::drive, path[0], path.substr(3));
  }
  return {};
}

bool IsWinAbsolute(std::string_view path) {
  const WinPath parsed = ParseWinPath(path);
  // A bare drive root such as "C:\" parses but does not count as absolute here.
  return parsed.kind == WinPathKind::unc ||
         (parsed.kind == WinPathKind::drive && !parsed.components.empty());
}

bool SameWinPath(std::string_view a, std::string_view b) {
  const WinPath pa = ParseWinPath(a);
  const WinPath pb = ParseWinPath(b);
  return SameRoot(pa, pb) && pa.components.size() == pb.components.size() &&
         SameComponents(pa.components, pb.components, pa.components.size());
}

std::string WinPathKey(std::string_view path) {
  const WinPath parsed = ParseWinPath(path);
  // Text that does not parse is returned unchanged as its own key, so it matches only the
  // identical string.
  if (parsed.kind == WinPathKind::invalid) return std::string(path);
  std::string key;
  // "\\?\C:\Data\Docs" and "c:/data/docs" both give "c:\data\docs", and "\\Srv\Sh" gives
  // "\\srv\sh".
  if (parsed.kind == WinPathKind::drive) {
    key.push_back(LowerAscii(parsed.drive));
    key.push_back(':');
  } else {
    key.push_back('\\');
  }
  for (const std::string& component : parsed.components) {
    key.push_back('\\');
    key += AsciiLower(component);
  }
  // A drive root gives "c:\", so it does not share a key with the bare "c:" prefix of its
  // children.
  if (parsed.components.empty()) key.push_back('\\');
  return key;
}

bool IsBelowWinPath(std::string_view path, std::string_view home) {
  const WinPath pp = ParseWinPath(path);
  const WinPath ph = ParseWinPath(home);
  // The home needs at least one component, so nothing is below a bare drive root, and it needs
  // strictly fewer components than the path, so the home is not below itself.
  return SameRoot(pp, ph) && !ph.components.empty() &&
         ph.components.size() < pp.components.size() &&
         SameComponents(ph.components, pp.components, ph.components.size());
}

bool IsCanonicalPosixAbsPath(std::string_view path) {
  // "/a/b" passes, while "/", "/a/", "//a", "/a/./b" and text holding a NUL fail.
  if (path.empty() || path[0] != '/' || path.size() > kMaxWinPathBytes || path == "/") return false;
  size_t count = 0;
  size_t start = 1;
  while (true) {
    // After the last slash find returns npos, and min clamps it to the size so the final component
    // reaches the end.
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, end - start);
    if (component.empty() || component == "." || component == ".." ||
        component.find('\0') != std::string_view::npos || ++count > kMaxWinPathComponents) {
      return false;
    }
    if (end == path.size()) return true;
    start = end + 1;
  }
}

std::optional<std::string> Utf16ToUtf8(std::wstring_view text) { return windows::WideToUtf8Strict(text); }

std::optional<std::wstring> Utf8ToUtf16(std::string_view text) { return windows::Utf8ToWideStrict(text); }

}  // namespace keelstone::aitools
