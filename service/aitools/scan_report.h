// The AI-tool report as the management server reads it: one compact JSON object with a fixed
// member order, the size cap that shortens a result to fit, and the fingerprint that tells the
// scheduler whether the content changed since the last accepted report.
#pragma once

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "service/aitools/scan_result.h"

namespace keelstone::aitools {

struct ReportHeader {
  std::string instance_id;
  int64_t scan_seq = 0;
};

using ReportWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// The body posted to the management server.
std::string SerializeAiToolsReport(const ScanResult& result, const ReportHeader& header, bool disabled);

// The members from "rules_version" to "servers" into an open object. A disabled report writes
// an empty result's flags and lists, whatever `result` holds.
void WriteReportMembers(ReportWriter& writer, const ScanResult& result, bool disabled);
void WriteEntryScope(ReportWriter& writer, const EntryScope& scope);
void WriteFinding(ReportWriter& writer, const Finding& finding);
void WriteScanError(ReportWriter& writer, const ScanError& error);
void WriteMcpServer(ReportWriter& writer, const McpServer& server);

// SHA-256 (lower-case hex) of "{" + members + "}": the body without the header's two members.
std::string AiToolsReportFingerprint(const ScanResult& result, bool disabled);

// The body's length as it is once trimmed (`complete` false), measured entry by entry.
size_t MeasureAiToolsReport(const ScanResult& result, const ReportHeader& header);

// Drops errors, then findings or servers (the longer list first), from the end until the body
// fits `cap` bytes, and then marks the result incomplete. A disabled report is never trimmed.
void TrimAiToolsReport(ScanResult& result, const ReportHeader& header, bool disabled, size_t cap);

inline constexpr size_t kAiToolsReportCap = 458752;

}  // namespace keelstone::aitools
