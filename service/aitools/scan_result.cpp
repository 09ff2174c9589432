/*
 * Names the report's enumerations, checks the texts an entry carries, and keeps a ScanResult
 * bounded while a scan adds to it and ordered once it ends. The Add operations refuse repeats and
 * stop at kCollectLimit. Normalize then runs in a fixed order: it merges servers by scope and
 * name, clears secrets from sources and names, and adds a finding per secret-bearing server. It
 * then removes invalid entries and sorts findings and errors to one per scope and check or code,
 * before cutting each list to its report limit.
 */
#include "service/aitools/scan_result.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "service/aitools/literal_secret.h"

namespace keelstone::aitools {

namespace {

// Each table is indexed by its enumeration's numeric value, so its order must follow the
// enumeration's declaration.
constexpr const char* kToolNames[] = {"claude_code", "codex", "cursor"};
constexpr const char* kOriginNames[] = {"managed", "user", "local", "project", "profile"};
constexpr const char* kSeverityNames[] = {"medium", "high"};
constexpr const char* kErrorCodeNames[] = {"unreadable", "not_owned",   "symlink",       "too_large",
                                           "remote_fs",  "parse_error", "invalid_entry", "budget"};
constexpr const char* kTransportNames[] = {"stdio", "http", "sse", "ws", "unknown"};
constexpr const char* kSourceKindNames[] = {"npm", "pypi", "container", "binary", "url", "unknown"};

template <typename Enum, size_t N>
const char* NameOf(Enum value, const char* const (&names)[N], const char* fallback) {
  const auto index = static_cast<int32_t>(value);
  return index >= 0 && static_cast<size_t>(index) < N ? names[index] : fallback;
}

struct CheckTool {
  const char* check;
  Tool tool;
};

// A check listed here belongs to one tool. Any name not listed, kLiteralSecretCheck among them,
// passes CheckMatchesTool for every tool.
constexpr CheckTool kChecks[] = {
    {"claude_bypass_permissions", Tool::claude_code},
    {"claude_bypass_accepted", Tool::claude_code},
    {"claude_allow_any_shell", Tool::claude_code},
    {"claude_allow_interpreter", Tool::claude_code},
    {"claude_all_project_mcp", Tool::claude_code},
    {"codex_no_approval_full_access", Tool::codex},
    {"codex_full_access", Tool::codex},
    {"codex_mcp_auto_approve", Tool::codex},
    {"cursor_sandbox_off", Tool::cursor},
    {"cursor_mcp_allow_all", Tool::cursor},
    {"cursor_network_open", Tool::cursor},
    {"cursor_cli_unrestricted", Tool::cursor},
};

constexpr char kLiteralSecretCheck[] = "mcp_literal_secret";

bool HoldsLiteralSecret(const std::string& text) {
  return ContainsKnownSecretToken(text) || UrlHasLiteralSecret(text);
}

bool NeedsProject(Origin origin) {
  return origin == Origin::local || origin == Origin::project || origin == Origin::profile;
}

// Any tool other than claude_code and codex, an out-of-range value included, gets Cursor's
// version.
const std::string& VersionOf(const ToolVersions& versions, Tool tool) {
  if (tool == Tool::claude_code) return versions.claude_code;
  if (tool == Tool::codex) return versions.codex;
  return versions.cursor;
}

// Renames the secret-bearing server names of one group of servers with the same scope.
void RenameSecretServerNames(std::vector<McpServer>::iterator begin, std::vector<McpServer>::iterator end) {
  std::set<std::string> clean;
  for (auto it = begin; it != end; ++it) {
    if (!HoldsLiteralSecret(it->name)) clean.insert(it->name);
  }
  uint64_t counter = 0;
  for (auto it = begin; it != end; ++it) {
    if (!HoldsLiteralSecret(it->name)) continue;
    std::string name;
    do {
      name = "[redacted-" + std::to_string(++counter) + "]";
    } while (clean.count(name) != 0);
    it->name = std::move(name);
    it->literal_secret = true;
  }
}

template <typename Entry, typename Same>
void KeepFirstOfRuns(std::vector<Entry>& entries, Same same) {
  std::vector<Entry> kept;
  kept.reserve(entries.size());
  for (Entry& entry : entries) {
    if (!kept.empty() && same(kept.back(), entry)) continue;
    kept.push_back(std::move(entry));
  }
  entries = std::move(kept);
}

template <typename Entry>
void CapAt(std::vector<Entry>& entries, size_t limit, bool& complete) {
  if (entries.size() <= limit) return;
  entries.resize(limit);
  complete = false;
}

bool SameFinding(const Finding& a, const Finding& b) {
  return a.severity == b.severity && a.origin == b.origin && a.tool == b.tool && a.check == b.check &&
         a.project == b.project && a.user == b.user;
}

bool SameError(const ScanError& a, const ScanError& b) {
  return a.code == b.code && a.tool == b.tool && a.origin == b.origin && a.project == b.project &&
         a.user == b.user;
}

}  // namespace

const char* ToolName(Tool tool) { return NameOf(tool, kToolNames, "claude_code"); }
const char* OriginName(Origin origin) { return NameOf(origin, kOriginNames, "user"); }
const char* SeverityName(Severity severity) { return NameOf(severity, kSeverityNames, "medium"); }
const char* ErrorCodeName(ErrorCode code) { return NameOf(code, kErrorCodeNames, "unreadable"); }
const char* TransportName(Transport transport) { return NameOf(transport, kTransportNames, "unknown"); }
const char* SourceKindName(SourceKind kind) { return NameOf(kind, kSourceKindNames, "unknown"); }

bool IsPrintableUtf8(std::string_view text, size_t max_bytes) {
  // The limit counts bytes, not characters, and is checked before decoding.
  if (text.size() > max_bytes) return false;
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    uint32_t cp = 0;
    size_t length = 0;
    uint32_t least = 0;
    if (lead < 0x80) {
      cp = lead;
      length = 1;
    } else if ((lead & 0xE0) == 0xC0) {
      cp = lead & 0x1F;
      length = 2;
      least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      cp = lead & 0x0F;
      length = 3;
      least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      cp = lead & 0x07;
      length = 4;
      least = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    // For example C0 80 decodes to 0 using two bytes, so it is refused.
    if (length > 1 && cp < least) return false;  // overlong
    // These ranges also refuse values above 0x10FFFF, which some 4-byte sequences can encode.
    const bool printable = (cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xD7FF) ||
                           (cp >= 0xE000 && cp <= 0x10FFFF);
    if (!printable) return false;
    i += length;
  }
  return true;
}

bool EntryScope::IsValid() const {
  // A project is required for local, project and profile origins and forbidden for the others.
  // Managed entries must also have no user; other origins accept an empty user.
  if (NeedsProject(origin) != !project.empty()) return false;
  if (origin == Origin::managed && !user.empty()) return false;
  return IsPrintableUtf8(user, kMaxUserBytes) && IsPrintableUtf8(project, kMaxProjectBytes);
}

int CompareEntryScope(const EntryScope& a, const EntryScope& b) {
  // Tools and origins compare by report name, not number, so origins sort local, managed, profile,
  // project, user.
  if (const int c = std::strcmp(ToolName(a.tool), ToolName(b.tool)); c != 0) return c;
  if (const int c = a.user.compare(b.user); c != 0) return c;
  if (const int c = std::strcmp(OriginName(a.origin), OriginName(b.origin)); c != 0) return c;
  return a.project.compare(b.project);
}

bool SameEntryScope(const EntryScope& a, const EntryScope& b) { return CompareEntryScope(a, b) == 0; }

bool CheckMatchesTool(std::string_view check, Tool tool) {
  for (const CheckTool& entry : kChecks) {
    if (check == entry.check) return entry.tool == tool;
  }
  return true;
}

// A repeat must match on every field, severity included, so medium and high findings of one check
// are both kept here and SortFindings reduces them later. A repeat is answered true even when the
// list is full.
bool ScanResult::AddFinding(Finding&& finding) {
  for (const Finding& held : findings) {
    if (SameFinding(held, finding)) return true;
  }
  if (findings.size() < kCollectLimit) {
    findings.push_back(std::move(finding));
    return true;
  }
  complete = false;
  return false;
}

bool ScanResult::AddError(ScanError&& error) {
  for (const ScanError& held : errors) {
    if (SameError(held, error)) return true;
  }
  if (errors.size() < kCollectLimit) {
    errors.push_back(std::move(error));
    return true;
  }
  complete = false;
  return false;
}

// Servers are not checked for repeats; MergeServers combines them during Normalize.
bool ScanResult::AddServer(McpServer&& server) {
  if (servers.size() < kCollectLimit) {
    servers.push_back(std::move(server));
    return true;
  }
  complete = false;
  return false;
}

void ScanResult::Normalize(const ToolVersions& versions) {
  // Merging first sorts servers by scope, so RedactServerSecrets finds each scope as one group.
  // The second merge re-sorts after names were renamed.
  MergeServers();
  RedactServerSecrets();
  // These findings bypass AddFinding's limit and repeat check; SortFindings and the caps below
  // handle both.
  AddLiteralSecretFindings(versions);
  DropInvalidEntries();
  SortFindings();
  MergeServers();
  SortErrors();
  // Caps run after sorting, so the entries kept are the first in report order.
  CapAt(findings, kReportFindingLimit, complete);
  CapAt(servers, kReportServerLimit, complete);
  CapAt(errors, kReportErrorLimit, complete);
}

void ScanResult::MergeServers() {
  std::stable_sort(servers.begin(), servers.end(), [](const McpServer& a, const McpServer& b) {
    const int c = CompareEntryScope(a, b);
    if (c != 0) return c < 0;
    return a.name < b.name;
  });
  std::vector<McpServer> kept;
  kept.reserve(servers.size());
  for (McpServer& server : servers) {
    // Of servers with the same scope and name, the earliest added keeps its transport, source and
    // enabled flag; later ones add only their secret flag.
    if (!kept.empty() && SameEntryScope(kept.back(), server) && kept.back().name == server.name) {
      kept.back().literal_secret = kept.back().literal_secret || server.literal_secret;
      continue;
    }
    kept.push_back(std::move(server));
  }
  servers = std::move(kept);
}

void ScanResult::RedactServerSecrets() {
  for (McpServer& server : servers) {
    if (!HoldsLiteralSecret(server.source)) continue;
    server.source_kind = SourceKind::unknown;
    server.source.clear();
    server.literal_secret = true;
  }
  // Groups are runs of equal scope and rely on the sort by scope. A scope split across two runs
  // would restart the counter and could give two servers the same placeholder.
  auto group = servers.begin();
  while (group != servers.end()) {
    auto end = group + 1;
    while (end != servers.end() && SameEntryScope(*group, *end)) ++end;
    RenameSecretServerNames(group, end);
    group = end;
  }
}

void ScanResult::AddLiteralSecretFindings(const ToolVersions& versions) {
  for (const McpServer& server : servers) {
    if (!server.literal_secret) continue;
    Finding finding;
    // Servers of one scope yield identical findings here; SortFindings keeps one of them.
    static_cast<EntryScope&>(finding) = static_cast<const EntryScope&>(server);
    finding.check = kLiteralSecretCheck;
    finding.severity = Severity::medium;
    finding.tool_version = VersionOf(versions, server.tool);
    findings.push_back(std::move(finding));
  }
}

void ScanResult::DropInvalidEntries() {
  const size_t before = findings.size() + servers.size() + errors.size();
  // An unprintable or overlong version or source is cleared instead of removing its entry, and
  // clearing does not touch `complete`.
  for (Finding& finding : findings) {
    if (!IsPrintableUtf8(finding.tool_version, kMaxToolVersionBytes)) finding.tool_version.clear();
  }
  for (McpServer& server : servers) {
    if (IsPrintableUtf8(server.source, kMaxSourceBytes)) continue;
    server.source_kind = SourceKind::unknown;
    server.source.clear();
  }
  // A finding is also removed when the fixed table assigns its check to another tool.
  std::erase_if(findings, [](const Finding& f) { return !f.IsValid() || !CheckMatchesTool(f.check, f.tool); });
  std::erase_if(servers, [](const McpServer& s) {
    return !s.IsValid() || s.name.empty() || !IsPrintableUtf8(s.name, kMaxServerNameBytes);
  });
  std::erase_if(errors, [](const ScanError& e) { return !e.IsValid(); });
  // Only removals clear `complete`, detected by the total count of the three lists.
  if (findings.size() + servers.size() + errors.size() != before) complete = false;
}

void ScanResult::SortFindings() {
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    const int c = CompareEntryScope(a, b);
    if (c != 0) return c < 0;
    if (a.check != b.check) return a.check < b.check;
    // High sorts before medium, so where one scope and check appears at both severities,
    // KeepFirstOfRuns keeps the high one.
    return a.severity == Severity::high && b.severity != Severity::high;
  });
  KeepFirstOfRuns(findings,
                  [](const Finding& a, const Finding& b) { return SameEntryScope(a, b) && a.check == b.check; });
}

void ScanResult::SortErrors() {
  std::stable_sort(errors.begin(), errors.end(), [](const ScanError& a, const ScanError& b) {
    const int c = CompareEntryScope(a, b);
    if (c != 0) return c < 0;
    return std::strcmp(ErrorCodeName(a.code), ErrorCodeName(b.code)) < 0;
  });
  KeepFirstOfRuns(errors,
                  [](const ScanError& a, const ScanError& b) { return SameEntryScope(a, b) && a.code == b.code; });
}

EntryScope MakeEntryScope(Tool tool, std::string user, Origin origin, std::string project) {
  EntryScope scope;
  scope.tool = tool;
  scope.user = std::move(user);
  scope.origin = origin;
  scope.project = std::move(project);
  return scope;
}

EntryScope MakeManagedEntryScope(Tool tool) { return MakeEntryScope(tool, "", Origin::managed, ""); }

Finding MakeFinding(const EntryScope& scope, std::string check, Severity severity, std::string tool_version) {
  Finding finding;
  static_cast<EntryScope&>(finding) = scope;
  finding.check = std::move(check);
  finding.severity = severity;
  finding.tool_version = std::move(tool_version);
  return finding;
}

ScanError MakeScanError(const EntryScope& scope, ErrorCode code) {
  ScanError error;
  static_cast<EntryScope&>(error) = scope;
  error.code = code;
  return error;
}

bool ScanStopCheck::ShouldStop(ScanResult& result) const {
  // With no callback the scan never stops and `result` is left unchanged.
  if (!callback) return false;
  if (!callback()) return false;
  result.complete = false;
  return true;
}

}  // namespace keelstone::aitools
