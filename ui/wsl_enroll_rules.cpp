// The pure rules of the agent install: paths, sha256sum's output, wsl.conf's boot command, the LSM
// list, the .wslconfig rebuild and the outcome's JSON form.
#include <windows.h>

#include <cstdio>

#include "ui/json/json.h"
#include "ui/wsl/text.h"
#include "ui/wsl_enroll.h"

namespace keelstone::ui::wsl_enroll {
namespace {

std::string_view Trim(std::string_view s) { return wsl::text::TrimWhitespace(s); }

// substr clamps to the text's size, so a text shorter than the prefix compares unequal instead of
// throwing.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Both letter cases are accepted here, and parse_sha256sum lower-cases the digest afterwards.
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Pieces of `text` split at "\n", each without one trailing "\r"; an empty text or one ending in
// a line break gives a last empty piece.
std::vector<std::string_view> Pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    std::string_view piece = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Only one "\r" is removed, so "a\r\r\nb" gives "a\r" and "b".
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    pieces.push_back(piece);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return pieces;
}

bool IsHeader(std::string_view trimmed) {
  return !trimmed.empty() && trimmed.front() == '[' && trimmed.back() == ']';
}
// The exact length rule means spaces inside the brackets fail: "[Boot]" matches "boot", but "[
// boot ]" does not.
bool IsNamedHeader(std::string_view trimmed, std::string_view name) {
  return trimmed.size() == name.size() + 2 && IsHeader(trimmed) &&
         wsl::text::EqualsIgnoreAsciiCase(trimmed.substr(1, name.size()), name);
}
// Only whole-line comments count; a "#" after a value stays part of that value.
bool IsComment(std::string_view trimmed) {
  return !trimmed.empty() && (trimmed.front() == '#' || trimmed.front() == ';');
}
// The key of a "key = value" line, trimmed (the whole line when it has no "=").
std::string_view KeyOf(std::string_view trimmed) { return Trim(trimmed.substr(0, trimmed.find('='))); }

// The line (index among Pieces) and value of the [boot] command.
struct BootLine {
  // Counts lines split at "\n" only, which is the same way rewrite_boot_command walks the text, so
  // the two line counts agree.
  size_t index = 0;
  std::string value;
};
// in_boot is reset at every header, so a later [boot] section is searched too. Lines before the
// first header are never read. A "command=" with an empty value is passed over, so a later
// non-empty one is used.
std::optional<BootLine> FindBootCommand(std::string_view conf) {
  const std::vector<std::string_view> pieces = Pieces(conf);
  bool in_boot = false;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view line = Trim(pieces[i]);
    if (IsHeader(line)) {
      in_boot = IsNamedHeader(line, "boot");
      continue;
    }
    if (!in_boot || line.empty() || IsComment(line)) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!wsl::text::EqualsIgnoreAsciiCase(Trim(line.substr(0, eq)), "command")) continue;
    const std::string_view value = Trim(line.substr(eq + 1));
    if (value.empty()) continue;
    return BootLine{i, std::string(value)};
  }
  return std::nullopt;
}

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Pieces are not trimmed. "a,,b," gives ["a","b"], and an empty text gives no pieces.
std::vector<std::string> SplitNonEmpty(std::string_view text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

// install_wsl_agent tests the reply's start against {"kind":"Installed", so kind has to stay the
// first field written.
std::string WslInstallOutcome::ToJson() const {
  json::RecordWriter w;
  switch (kind) {
    case Kind::kInstalled:
      return w.Field("kind", "Installed").Field("needs_restart", needs_restart).Finish();
    case Kind::kKernelUnsupported:
      return w.Field("kind", "KernelUnsupported").Field("message", message).Finish();
    case Kind::kIntegrityFailed:
      return w.Field("kind", "IntegrityFailed").Finish();
    case Kind::kPartialInstall:
      return w.Field("kind", "PartialInstall").Field("message", message).Finish();
    case Kind::kError:
      // kError and any kind value outside the enum share the Error form below.
      break;
  }
  return w.Field("kind", "Error").Field("message", message).Finish();
}

std::string QuotedDebug(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buffer[16];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

bool is_safe_staging_path(std::string_view raw) {
  const std::string_view path = Trim(raw);
  if (path.empty()) return false;
  for (char c : path) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '/' || c == '_';
    if (!ok) return false;
  }
  // Every component after the leading "/" names a folder: an empty or "." one would let a path
  // such as "/tmp//" stand for the root folder itself, which the clean-up then removes as root.
  if (path.front() != '/') return false;
  // Starting after the leading "/" makes a trailing slash end in an empty part, so "/tmp/x/" is
  // refused while "/tmp/a..b" is accepted.
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  if (path.size() < 5) return false;
  // Each prefix includes its closing slash and needs at least one more character: "/tmp/x" (six
  // characters) passes, but "/tmpx/y" does not.
  if ((StartsWith(path, "/tmp/") || StartsWith(path, "/run/")) && path.size() > 5) return true;
  if (path.size() < 9) return false;
  return StartsWith(path, "/var/tmp/") && path.size() > 9;
}

std::vector<std::string> program_files_roots() {
  std::vector<std::string> roots;
  for (const wchar_t* name : {L"ProgramFiles", L"ProgramW6432", L"ProgramFiles(x86)"}) {
    // With no buffer, the call returns the size including the terminator; filled, it returns the
    // characters written without it. If n is at least needed, the value changed between the two
    // calls and is skipped.
    const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
    if (needed == 0) continue;
    std::wstring value(needed, L'\0');
    const DWORD n = GetEnvironmentVariableW(name, value.data(), needed);
    if (n == 0 || n >= needed) continue;
    value.resize(n);
    if (!wsl::text::IsValidWide(value)) continue;
    std::string root = wsl::text::Narrow(value);
    if (root.empty()) continue;
    // The closing backslash makes the prefix end at a folder boundary, so "C:\Program Files\" does
    // not admit "C:\Program FilesX\a.deb". Equal values from different variables are not merged.
    if (root.back() != '\\') root += '\\';
    roots.push_back(std::move(root));
  }
  return roots;
}

bool is_below_program_files(std::string_view package_path, const std::vector<std::string>& roots) {
  // A prefix test alone would admit "C:\Program Files\..\Users\...": dotted components go first.
  size_t start = 0;
  // Both slash kinds split components: "C:\Program Files\..\Users\a.deb" is refused, while "a..b"
  // as a component passes.
  while (start <= package_path.size()) {
    size_t end = package_path.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = package_path.size();
    const std::string_view part = package_path.substr(start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  // Only ASCII letters are folded; other characters must match exactly, and a path written with
  // "/" never matches a root that ends in "\".
  const std::string lowered = wsl::text::AsciiLower(package_path);
  for (const std::string& root : roots) {
    if (StartsWith(lowered, wsl::text::AsciiLower(root))) return true;
  }
  return false;
}

std::optional<std::string> parse_sha256sum(std::string_view output) {
  // Invalid UTF-8 is replaced rather than rejected, so the scan goes on. Upper-case digits are
  // accepted and returned lower-cased.
  const std::string text = wsl::text::Utf8Lossy(output);
  for (std::string_view word : wsl::text::Words(text)) {
    if (word.size() != 64) continue;
    bool hex = true;
    for (char c : word) hex = hex && IsHex(c);
    if (hex) return wsl::text::AsciiLower(word);
  }
  return std::nullopt;
}

std::optional<std::string> parse_boot_command(std::string_view wsl_conf) {
  std::optional<BootLine> line = FindBootCommand(wsl_conf);
  if (!line) return std::nullopt;
  // The value is the trimmed text after the first "=", so "command = a=b" gives "a=b".
  return std::move(line->value);
}

std::optional<std::string> rewrite_boot_command(std::string_view conf) {
  std::optional<BootLine> found = FindBootCommand(conf);
  if (!found) return std::nullopt;
  // The command as sh -c sees it inside single quotes: each quote closes, is escaped, reopens.
  std::string quoted;
  // For example, echo 'hi' becomes sh -c 'echo '\''hi'\''; ostrikd --config
  // /etc/ostrik/ostrik.conf'.
  for (char c : found->value) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  const std::string replacement = "command=sh -c '" + quoted + "; " + std::string(kDaemonCommand) + "'";
  // Only the chosen line changes; the others, their breaks included, are copied as they are.
  std::string out;
  size_t start = 0;
  for (size_t index = 0;; ++index) {
    const size_t nl = conf.find('\n', start);
    const std::string_view line = conf.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (index == found->index) {
      // The replacement starts at the line's first column, so the old line's indentation and key
      // spelling are not kept.
      out += replacement;
      // A line that ended in "\r\n" keeps its "\r", because the "\n" is added back after the
      // loop's break test.
      if (!line.empty() && line.back() == '\r') out += '\r';
    } else {
      out += line;
    }
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

LsmList parse_lsm_list(std::string_view output) {
  LsmList list;
  const std::string text = wsl::text::Utf8Lossy(output);
  // Each piece is trimmed, so the file's closing newline disappears: "lockdown,yama\n" gives
  // lockdown and yama.
  for (const std::string& piece : SplitNonEmpty(text, ',')) {
    const std::string_view name = Trim(piece);
    if (!name.empty()) list.names.emplace_back(name);
  }
  if (list.names.empty()) {
    list.error = "active LSM list is empty";
    return list;
  }
  for (const std::string& name : list.names) {
    for (char c : name) {
      // Only lower-case letters, digits and "_" are allowed: "yama,Bpf" clears the names and gives
      // the error: invalid LSM token: "Bpf". The list therefore holds either names or an error,
      // never both.
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
        list.error = "invalid LSM token: " + QuotedDebug(name);
        list.names.clear();
        return list;
      }
    }
  }
  return list;
}

std::string rebuild_wslconfig(std::string_view old_with_mark, const std::vector<std::string>& active) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  const bool marked = StartsWith(old_with_mark, kMark);
  const std::string_view old_text = marked ? old_with_mark.substr(kMark.size()) : old_with_mark;
  // One "\r\n" anywhere makes every line of the result end in "\r\n"; Pieces has already removed
  // each line's own "\r".
  const std::string_view br = old_text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";

  // The current command line: the first kernelCommandLine of [wsl2].
  std::string current;
  {
    bool in_wsl2 = false;
    // in_wsl2 is reset at each header. The loop stops at the first kernelCommandLine key under any
    // [wsl2] header; if that key has no "=", current stays empty.
    for (std::string_view piece : Pieces(old_text)) {
      const std::string_view line = Trim(piece);
      if (IsHeader(line)) {
        in_wsl2 = IsNamedHeader(line, "wsl2");
        continue;
      }
      if (!in_wsl2 || IsComment(line)) continue;
      if (!wsl::text::EqualsIgnoreAsciiCase(KeyOf(line), "kernelCommandLine")) continue;
      const size_t eq = line.find('=');
      if (eq != std::string_view::npos) current = std::string(Trim(line.substr(eq + 1)));
      break;
    }
  }

  // bpf into the last lsm= word, or a new lsm= word of the active list.
  std::vector<std::string_view> words = wsl::text::Words(current);
  std::optional<size_t> list_word;
  for (size_t i = 0; i < words.size(); ++i) {
    // The last lsm= word wins, and the others are dropped below: "quiet lsm=a lsm=landlock,yama"
    // becomes "quiet lsm=landlock,yama,bpf".
    if (StartsWith(words[i], "lsm=")) list_word = i;
  }
  std::string command_line;
  if (list_word) {
    std::vector<std::string> list = SplitNonEmpty(words[*list_word].substr(4), ',');
    // A bare "lsm=" is rebuilt from the active list.
    if (list.empty()) list = active;
    bool has_bpf = false;
    for (const auto& name : list) has_bpf = has_bpf || name == "bpf";
    if (!has_bpf) list.push_back("bpf");
    std::vector<std::string> kept;
    for (size_t i = 0; i < words.size(); ++i) {
      if (i == *list_word) {
        kept.push_back("lsm=" + Join(list, ","));
      } else if (!StartsWith(words[i], "lsm=")) {
        kept.emplace_back(words[i]);
      }
    }
    command_line = Join(kept, " ");
  } else {
    std::string list = Join(active, ",");
    bool has_bpf = false;
    for (const auto& name : active) has_bpf = has_bpf || name == "bpf";
    if (!has_bpf) list += ",bpf";
    // With no lsm= word, the active list is appended: an empty current line and active
    // [landlock,yama] give "lsm=landlock,yama,bpf".
    command_line = current + (current.empty() ? "" : " ") + "lsm=" + list;
  }
  const std::string new_line = "kernelCommandLine=" + command_line;

  // The new line lands in the first [wsl2]: in place of its first kernelCommandLine, else at the
  // end of that section; a text without [wsl2] gets one at its end.
  std::vector<std::string> out;
  // found records whether any [wsl2] header exists. written stops a later kernelCommandLine, in
  // this or any later [wsl2] section, from being replaced as well.
  bool in_wsl2 = false, written = false, found = false;
  for (std::string_view piece : Pieces(old_text)) {
    const std::string_view trimmed = Trim(piece);
    if (IsHeader(trimmed)) {
      // A first [wsl2] section without the key gets the new line just before the next header,
      // after any blank lines or comments that close the section.
      if (in_wsl2 && !written) {
        out.push_back(new_line);
        written = true;
      }
      in_wsl2 = IsNamedHeader(trimmed, "wsl2");
      if (in_wsl2) found = true;
      out.emplace_back(piece);
      continue;
    }
    if (in_wsl2 && !written && !IsComment(trimmed) &&
        wsl::text::EqualsIgnoreAsciiCase(KeyOf(trimmed), "kernelCommandLine")) {
      out.push_back(new_line);
      written = true;
      continue;
    }
    out.emplace_back(piece);
  }
  // Covers a [wsl2] section that runs to the end of the text: "[wsl2]\n" gives pieces "[wsl2]" and
  // "", so the new line follows an empty line.
  if (in_wsl2 && !written) out.push_back(new_line);
  std::string text = Join(out, br);
  // An empty text gives one empty piece, so the result is "\n[wsl2]\nkernelCommandLine=..."
  // followed by a closing line break.
  if (!found) text += std::string(br) + "[wsl2]" + std::string(br) + new_line + std::string(br);
  return marked ? std::string(kMark) + text : text;
}

}  // namespace keelstone::ui::wsl_enroll
