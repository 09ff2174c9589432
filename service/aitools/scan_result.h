// What one AI-tool scan found: risky settings, configured MCP servers and configuration files the
// scan could not evaluate, each with where it was found. Parsers add through the collection
// operations, which bound the lists while the scan runs; Normalize gives the result its final,
// credential-free, ordered form before it is reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace keelstone::aitools {

enum class Tool : int32_t { claude_code = 0, codex = 1, cursor = 2 };
enum class Origin : int32_t { managed = 0, user = 1, local = 2, project = 3, profile = 4 };
enum class Severity : int32_t { medium = 0, high = 1 };
enum class ErrorCode : int32_t {
  unreadable = 0,
  not_owned = 1,
  symlink = 2,
  too_large = 3,
  remote_fs = 4,
  parse_error = 5,
  invalid_entry = 6,
  budget = 7,
};
enum class Transport : int32_t { stdio = 0, http = 1, sse = 2, ws = 3, unknown = 4 };
enum class SourceKind : int32_t { npm = 0, pypi = 1, container = 2, binary = 3, url = 4, unknown = 5 };

// The report's names; a number outside an enumeration gets that enumeration's fallback name.
const char* ToolName(Tool tool);
const char* OriginName(Origin origin);
const char* SeverityName(Severity severity);
const char* ErrorCodeName(ErrorCode code);
const char* TransportName(Transport transport);
const char* SourceKindName(SourceKind kind);

// At most `max_bytes` bytes of well-formed UTF-8 without control characters, DEL, C1 controls or
// surrogates. The empty text is printable.
bool IsPrintableUtf8(std::string_view text, size_t max_bytes);

inline constexpr size_t kMaxUserBytes = 64;
inline constexpr size_t kMaxProjectBytes = 1024;
inline constexpr size_t kMaxToolVersionBytes = 32;
inline constexpr size_t kMaxServerNameBytes = 128;
inline constexpr size_t kMaxSourceBytes = 256;

// Where an entry was found.
struct EntryScope {
  Tool tool = Tool::claude_code;
  std::string user;  // the account's name; empty for machine-wide entries
  Origin origin = Origin::user;
  std::string project;  // project key or Codex profile; set exactly for local, project, profile

  bool IsValid() const;
};

// Orders by tool name, user, origin name and project (names compared as texts, users and
// projects as unsigned bytes).
int CompareEntryScope(const EntryScope& a, const EntryScope& b);
bool SameEntryScope(const EntryScope& a, const EntryScope& b);

struct Finding : EntryScope {
  std::string check;
  Severity severity = Severity::medium;
  std::string tool_version;
};

struct McpServer : EntryScope {
  std::string name;
  Transport transport = Transport::unknown;
  SourceKind source_kind = SourceKind::unknown;
  std::string source;
  bool enabled = false;
  bool literal_secret = false;
};

struct ScanError : EntryScope {
  ErrorCode code = ErrorCode::unreadable;
};

// Installed versions of the three tools.
struct ToolVersions {
  std::string claude_code;
  std::string codex;
  std::string cursor;
};

// A check of the fixed table belongs to one tool; any other name matches every tool.
bool CheckMatchesTool(std::string_view check, Tool tool);

inline constexpr size_t kCollectLimit = 2000;
inline constexpr size_t kReportFindingLimit = 500;
inline constexpr size_t kReportServerLimit = 500;
inline constexpr size_t kReportErrorLimit = 200;

struct ScanResult {
  std::vector<Finding> findings;
  std::vector<McpServer> servers;
  std::vector<ScanError> errors;
  bool managed_claude_code = false;
  bool managed_codex = false;
  bool managed_cursor = false;
  bool complete = true;  // cleared whenever anything was skipped, dropped or cut

  // False when the list is full (the entry is then dropped and `complete` cleared). A repeat of
  // a finding or error already held is dropped and answered true.
  bool AddFinding(Finding&& finding);
  bool AddError(ScanError&& error);
  bool AddServer(McpServer&& server);

  // The end-of-scan clean-up: merge, redact, validate, order and cap.
  void Normalize(const ToolVersions& versions);

  // The steps of Normalize, in its order.
  void MergeServers();
  void RedactServerSecrets();
  void AddLiteralSecretFindings(const ToolVersions& versions);
  void DropInvalidEntries();
  void SortFindings();
  void SortErrors();
};

EntryScope MakeEntryScope(Tool tool, std::string user, Origin origin, std::string project);
EntryScope MakeManagedEntryScope(Tool tool);
Finding MakeFinding(const EntryScope& scope, std::string check, Severity severity, std::string tool_version);
ScanError MakeScanError(const EntryScope& scope, ErrorCode code);

// Asked between expensive steps of a scan.
struct ScanStopCheck {
  std::function<bool()> callback;  // none: never stop

  // True when the scan must stop; `result` is then marked incomplete.
  bool ShouldStop(ScanResult& result) const;
};

}  // namespace keelstone::aitools
