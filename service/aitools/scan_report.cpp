/*
 * Writes a scan result as one compact JSON body, hashes the same members without the header, and
 * measures or shortens a result to fit a byte cap. The three entry writers feed
 * WriteReportMembers, which SerializeAiToolsReport wraps with the header and
 * AiToolsReportFingerprint wraps bare. Measuring and trimming serialize each entry once on its own
 * and add up lengths instead of re-serializing the body. That works because the compact writer
 * puts nothing between array entries but one comma.
 */
#include "service/aitools/scan_report.h"

#include <vector>

#include "service/host/program_data.h"

namespace keelstone::aitools {

namespace {

void WriteString(ReportWriter& writer, const std::string& text) {
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

void WriteKey(ReportWriter& writer, const char* key) { writer.Key(key); }

template <typename Entry, typename Write>
size_t EntryLength(const Entry& entry, Write write) {
  rapidjson::StringBuffer buffer;
  ReportWriter writer(buffer);
  write(writer, entry);
  return buffer.GetSize();
}

template <typename Entry, typename Write>
std::vector<size_t> EntryLengths(const std::vector<Entry>& entries, Write write) {
  std::vector<size_t> lengths;
  lengths.reserve(entries.size());
  for (const Entry& entry : entries) lengths.push_back(EntryLength(entry, write));
  return lengths;
}

// Sum of the objects and the commas between them.
size_t ListLength(const std::vector<size_t>& lengths) {
  size_t total = 0;
  for (const size_t length : lengths) total += length;
  return lengths.empty() ? 0 : total + lengths.size() - 1;
}

// Serializing with empty lists counts the header, the fixed members and all three arrays' brackets
// once. Writing `complete` as false matches the trimmed body, which is one byte longer than a
// complete one ("false" against "true").
size_t BaseLength(const ScanResult& result, const ReportHeader& header) {
  ScanResult empty;
  empty.managed_claude_code = result.managed_claude_code;
  empty.managed_codex = result.managed_codex;
  empty.managed_cursor = result.managed_cursor;
  empty.complete = false;
  return SerializeAiToolsReport(empty, header, false).size();
}

// Drops the last entry of `entries` and its length (with its comma when one is left before it).
template <typename Entry>
void DropLast(std::vector<Entry>& entries, std::vector<size_t>& lengths, size_t& total) {
  // `lengths` must be non-empty and parallel to `entries`; a sole remaining entry has no comma to
  // subtract.
  total -= lengths.back() + (lengths.size() > 1 ? 1 : 0);
  lengths.pop_back();
  entries.pop_back();
}

}  // namespace

// Writes bare key/value pairs into an object the caller has already opened; each entry writer
// opens and closes its own object around them.
void WriteEntryScope(ReportWriter& writer, const EntryScope& scope) {
  WriteKey(writer, "tool");
  writer.String(ToolName(scope.tool));
  WriteKey(writer, "user");
  WriteString(writer, scope.user);
  WriteKey(writer, "origin");
  writer.String(OriginName(scope.origin));
  WriteKey(writer, "project");
  WriteString(writer, scope.project);
}

void WriteFinding(ReportWriter& writer, const Finding& finding) {
  writer.StartObject();
  WriteEntryScope(writer, finding);
  WriteKey(writer, "check");
  WriteString(writer, finding.check);
  WriteKey(writer, "severity");
  writer.String(SeverityName(finding.severity));
  WriteKey(writer, "tool_version");
  WriteString(writer, finding.tool_version);
  writer.EndObject();
}

void WriteScanError(ReportWriter& writer, const ScanError& error) {
  writer.StartObject();
  WriteEntryScope(writer, error);
  WriteKey(writer, "code");
  writer.String(ErrorCodeName(error.code));
  writer.EndObject();
}

void WriteMcpServer(ReportWriter& writer, const McpServer& server) {
  writer.StartObject();
  WriteEntryScope(writer, server);
  WriteKey(writer, "name");
  WriteString(writer, server.name);
  WriteKey(writer, "transport");
  writer.String(TransportName(server.transport));
  WriteKey(writer, "source_kind");
  writer.String(SourceKindName(server.source_kind));
  WriteKey(writer, "source");
  WriteString(writer, server.source);
  WriteKey(writer, "enabled");
  writer.Bool(server.enabled);
  WriteKey(writer, "literal_secret");
  writer.Bool(server.literal_secret);
  writer.EndObject();
}

void WriteReportMembers(ReportWriter& writer, const ScanResult& result, bool disabled) {
  // A default-constructed result, so a disabled report carries `complete` true, no managed flags
  // and empty lists.
  static const ScanResult kEmpty;
  const ScanResult& shown = disabled ? kEmpty : result;
  WriteKey(writer, "rules_version");
  writer.Int(1);
  WriteKey(writer, "complete");
  writer.Bool(shown.complete);
  WriteKey(writer, "disabled");
  writer.Bool(disabled);
  WriteKey(writer, "managed");
  writer.StartObject();
  WriteKey(writer, "claude_code");
  writer.Bool(shown.managed_claude_code);
  WriteKey(writer, "codex");
  writer.Bool(shown.managed_codex);
  WriteKey(writer, "cursor");
  writer.Bool(shown.managed_cursor);
  writer.EndObject();
  WriteKey(writer, "errors");
  writer.StartArray();
  for (const ScanError& error : shown.errors) WriteScanError(writer, error);
  writer.EndArray();
  WriteKey(writer, "findings");
  writer.StartArray();
  for (const Finding& finding : shown.findings) WriteFinding(writer, finding);
  writer.EndArray();
  WriteKey(writer, "servers");
  writer.StartArray();
  for (const McpServer& server : shown.servers) WriteMcpServer(writer, server);
  writer.EndArray();
}

std::string SerializeAiToolsReport(const ScanResult& result, const ReportHeader& header, bool disabled) {
  rapidjson::StringBuffer buffer;
  ReportWriter writer(buffer);
  writer.StartObject();
  WriteKey(writer, "instance_id");
  WriteString(writer, header.instance_id);
  WriteKey(writer, "scan_seq");
  writer.Int64(header.scan_seq);
  WriteReportMembers(writer, result, disabled);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Leaving out instance_id and scan_seq keeps the hash equal between scans with the same content,
// while any change to a flag or entry changes it.
std::string AiToolsReportFingerprint(const ScanResult& result, bool disabled) {
  rapidjson::StringBuffer buffer;
  ReportWriter writer(buffer);
  writer.StartObject();
  WriteReportMembers(writer, result, disabled);
  writer.EndObject();
  return windows::Sha256Hex(std::string(buffer.GetString(), buffer.GetSize()));
}

size_t MeasureAiToolsReport(const ScanResult& result, const ReportHeader& header) {
  return BaseLength(result, header) + ListLength(EntryLengths(result.errors, WriteScanError)) +
         ListLength(EntryLengths(result.findings, WriteFinding)) +
         ListLength(EntryLengths(result.servers, WriteMcpServer));
}

// Errors are dropped first, all of them if needed. After that each step drops from the longer of
// findings and servers, servers on a tie: with 3 of each, the first drop takes a server and the
// next a finding. If the base alone exceeds `cap`, all three lists empty and the body stays over.
void TrimAiToolsReport(ScanResult& result, const ReportHeader& header, bool disabled, size_t cap) {
  if (disabled) return;
  std::vector<size_t> errors = EntryLengths(result.errors, WriteScanError);
  std::vector<size_t> findings = EntryLengths(result.findings, WriteFinding);
  std::vector<size_t> servers = EntryLengths(result.servers, WriteMcpServer);
  size_t total = BaseLength(result, header) + ListLength(errors) + ListLength(findings) + ListLength(servers);
  if (total <= cap) return;
  // Cleared before dropping, so the total, which was measured with "false", matches the body that
  // will be written.
  result.complete = false;
  while (total > cap && !errors.empty()) DropLast(result.errors, errors, total);
  while (total > cap && (!findings.empty() || !servers.empty())) {
    if (findings.size() > servers.size()) {
      DropLast(result.findings, findings, total);
    } else {
      DropLast(result.servers, servers, total);
    }
  }
}

}  // namespace keelstone::aitools
