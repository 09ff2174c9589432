/*
 * Builds the bundled agent catalogue and matches executables against an InitAppList. When
 * OSTRIK_SERVICE_BUILD is defined, the catalogue holds Windows Authenticode rows; otherwise it
 * holds macOS signing rows. Match tries the exact signing identity first, then falls back to the
 * case-folded file name without ".exe". SerializeBundledInitAppListJson writes the bundled rows of
 * whichever build is compiled as compact JSON.
 */
#include "core/initapplist.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace keelstone::applist {

namespace {

#ifndef OSTRIK_SERVICE_BUILD
// Each row keeps the defaults enabled=true, block=false and the vendor source; only the name,
// display name and signing pair are set.
AppListEntry BuiltInRow(const char* name, const char* display_name, const char* team_id,
                        const char* signing_id) {
  AppListEntry row;
  row.name = name;
  row.display_name = display_name;
  row.macos = MacosBlock{team_id, signing_id};
  return row;
}
#endif

// The file-name component: everything after the last "/" (a backslash is an ordinary byte).
std::string FileName(const std::string& path) {
  // Example: "/opt/tool/Run.EXE" gives "Run.EXE"; a path with no slash is returned whole.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Any value other than org or local, vendor included, is written as "vendor".
const char* SourceText(AppListSource source) {
  switch (source) {
    case AppListSource::org:
      return "org";
    case AppListSource::local:
      return "local";
    default:
      return "vendor";
  }
}

}  // namespace

// block stays false, source stays vendor and display_name is left unset.
AppListEntry MakeWindowsAgentEntry(const std::string& name, const std::string& subject,
                                   const std::string& thumbprint, const std::string& product_name) {
  AppListEntry row;
  row.name = name;
  row.enabled = true;
  row.windows = WindowsBlock{subject, thumbprint, product_name};
  return row;
}

#ifdef OSTRIK_SERVICE_BUILD

namespace {

// Signer subjects as the service renders a certificate's subject (most specific part first).
constexpr char kSubjectAnthropic[] =
    "CN=\"Anthropic, PBC\", O=\"Anthropic, PBC\", L=San Francisco, S=California, C=US, "
    "SERIALNUMBER=4860621, OID.2.5.4.15=Private Organization, OID.1.3.6.1.4.1.311.60.2.1.2=Delaware, "
    "OID.1.3.6.1.4.1.311.60.2.1.3=US";
constexpr char kSubjectAnysphere[] =
    "CN=\"Anysphere, Inc.\", O=\"Anysphere, Inc.\", L=San Francisco, S=California, C=US";
constexpr char kSubjectOpenAi[] =
    "CN=\"OpenAI OpCo, LLC\", O=\"OpenAI OpCo, LLC\", L=San Francisco, S=California, C=US";
constexpr char kSubjectGitHub[] = "CN=\"GitHub, Inc.\", O=\"GitHub, Inc.\", L=San Francisco, S=California, C=US";

}  // namespace

// Two rows are built directly rather than through MakeWindowsAgentEntry, and they keep the default
// enabled=true. The antigravity row's Windows block is empty, so its Complete() is false.
std::vector<AppListEntry> GetBundledInitAppList() {
  std::vector<AppListEntry> rows;
  AppListEntry claude;
  claude.name = "claude";
  claude.windows = WindowsBlock{kSubjectAnthropic, "", "Claude"};
  rows.push_back(claude);

  AppListEntry claude_code = MakeWindowsAgentEntry("claude-code", kSubjectAnthropic, "", "Claude Code");
  claude_code.prefilter_strings = {"claude"};
  rows.push_back(claude_code);

  rows.push_back(MakeWindowsAgentEntry("cursor", kSubjectAnysphere, "", ""));
  rows.push_back(MakeWindowsAgentEntry("codex", kSubjectOpenAi, "", ""));

  AppListEntry antigravity;
  antigravity.name = "antigravity";
  antigravity.display_name = "Antigravity";
  antigravity.windows = WindowsBlock{};
  rows.push_back(antigravity);

  AppListEntry copilot = MakeWindowsAgentEntry("copilot", kSubjectGitHub, "", "");
  copilot.display_name = "GitHub Copilot";
  copilot.prefilter_strings = {"\\copilot.exe", "\\copilot-runtime.exe"};
  rows.push_back(copilot);
  return rows;
}

#else

std::vector<AppListEntry> GetBundledInitAppList() {
  return {
      BuiltInRow("claude", "Claude", "Q6L2SF6YDW", "com.anthropic.claudefordesktop"),
      BuiltInRow("claude-code", "Claude Code", "Q6L2SF6YDW", "com.anthropic.claude-code"),
      BuiltInRow("codex", "Codex CLI", "2DC432GLL2", "codex"),
      BuiltInRow("cursor", "Cursor", "VDXQ22DGB9", "com.todesktop.230313mzl4w4u92"),
      BuiltInRow("antigravity", "Antigravity", "EQHXZ8M8AV", "com.google.antigravity"),
      BuiltInRow("copilot", "GitHub Copilot CLI", "VEKTX9H2N7", "copilot"),
      BuiltInRow("copilot-runtime", "GitHub Copilot (VS Code)", "UBF8T346G9", "copilot-runtime"),
  };
}

#endif

// A fixed ASCII fold that does not depend on locale; bytes at or above 0x80 pass through
// unchanged.
std::string InitAppList::ToLower(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string InitAppList::StripDotExe(const std::string& text) {
  // Example: "App.EXE" becomes "App"; ".exe" alone (4 bytes) becomes empty; "exe" (3 bytes) stays
  // as it is.
  if (text.size() <= 3) return text;
  const size_t cut = text.size() - 4;
  if (ToLower(text.substr(cut)) == ".exe") return text.substr(0, cut);
  return text;
}

InitAppList::MatchResult InitAppList::Match(const std::string& path, const std::string& team_id,
                                            const std::string& signing_id) const {
  // The signer path runs only when both identity parts are given; a half-known identity goes
  // straight to file-name matching.
  if (!team_id.empty() && !signing_id.empty()) {
    // A blocked row wins over an earlier unblocked row with the same identity, so a block
    // cannot be shadowed by a row listed before it.
    const AppListEntry* first = nullptr;
    for (const AppListEntry& row : entries) {
      // Disabled rows, and rows without a complete macOS identity, cannot match by signer.
      if (!row.enabled || !row.macos || !row.macos->Complete()) continue;
      if (row.macos->team_id != team_id || row.macos->signing_id != signing_id) continue;
      if (row.block) return {MatchKind::signer, row.name, true};
      if (first == nullptr) first = &row;
    }
    // Among unblocked rows with the same identity, the first in entries order gives the canonical
    // name.
    if (first != nullptr) return {MatchKind::signer, first->name, false};
  }

  // Example: "/x/Tool.EXE" gives the key "tool", which matches a row named "TOOL"; the result
  // carries the row's own spelling.
  const std::string key = ToLower(StripDotExe(FileName(path)));
  for (const AppListEntry& row : entries) {
    // Only enabled rows with a macOS block take part, so Windows-only rows never match by name.
    // Here the first matching row wins, even when a later row with the same name blocks.
    if (!row.enabled || !row.macos) continue;
    if (ToLower(row.name) == key) return {MatchKind::name, row.name, row.block};
  }
  // No match returns kind none, with an empty name and block false.
  return {};
}

std::string SerializeBundledInitAppListJson(uint64_t daemon_epoch_ns) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  // Passes the length explicitly, so a string with embedded NUL bytes is written whole.
  auto str = [&w](const std::string& s) {
    w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  };
  w.StartObject();
  w.Key("schema_version");
  w.Int(1);
  w.Key("daemon_epoch_ns");
  w.Uint64(daemon_epoch_ns);
  w.Key("entries");
  w.StartArray();
  for (const AppListEntry& row : GetBundledInitAppList()) {
    w.StartObject();
    w.Key("name");
    str(row.name);
    w.Key("display_name");
    // A row without a display_name falls back to its name.
    str(row.display_name ? *row.display_name : row.name);
    w.Key("source");
    w.String(SourceText(row.source));
    w.Key("block");
    w.Bool(row.block);
    w.Key("enabled");
    w.Bool(row.enabled);
    w.Key("platform_relevant");
    // Reports only whether a Linux block is present; none of the bundled rows in either build sets
    // one, so every row writes false.
    w.Bool(row.linux.has_value());
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace keelstone::applist
