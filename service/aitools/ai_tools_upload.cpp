/*
 * Sends the finished AI-tool report to the management server with a fixed timeout and a cancel
 * event. Reads the organisation's on/off switch for the scan from the synced agent settings,
 * treating anything unclear as on. Writes scanner lines to stderr and the rolling disk log.
 */
#include "service/aitools/ai_tools_upload.h"

#include <rapidjson/document.h>

#include <cstdio>
#include <cstring>

namespace keelstone::aitools {

int PostAiToolsReport(windows::IHttpClient* client, const std::string& server_url, const std::string& bearer_token,
                      const std::string& body, HANDLE cancel_event, std::string* response) {
  if (client == nullptr) return 0;
  // The server URL must not end in a slash, or the path gets a double one.
  const std::string url = server_url + "/api/agent/ai-tools";
  std::string answer;
  int status = 0;
  windows::HttpPostOptions options;
  options.timeout_seconds = kAiToolsUploadTimeoutSeconds;
  options.cancel_event = cancel_event;
  options.status = &status;
  (void)client->PostWithOptions(url, body, bearer_token, &answer, options);
  if (response != nullptr) *response = answer;
  return status;
}

bool ReadAgentSettingsFlag(const char* agent_settings, const char* name) {
  // Missing settings, unparsable text, a non-object or an absent member all leave the scan
  // enabled. Only a JSON false turns it off, so the string "false" or the number 0 do not.
  if (agent_settings == nullptr || agent_settings[0] == '\0') return true;
  rapidjson::Document document;
  // Iterative: deep nesting in a synced text costs heap, never the stack.
  document.Parse<rapidjson::kParseIterativeFlag>(agent_settings, std::strlen(agent_settings));
  if (document.HasParseError() || !document.IsObject()) return true;
  auto member = document.FindMember(name);
  if (member == document.MemberEnd()) return true;
  return !(member->value.IsBool() && !member->value.GetBool());
}

bool AiToolScanEnabled(const char* agent_settings) { return ReadAgentSettingsFlag(agent_settings, "ai_tool_scan"); }

// Plain substring tests, so any line containing either phrase counts as a warning.
bool IsAiToolsWarning(std::string_view line) {
  return line.find("not accepted") != std::string_view::npos || line.find("does not accept") != std::string_view::npos;
}

void LogAiToolsLine(windows::RollingFileLog* disk_log, windows::RollingFileLog::Level level, const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  if (disk_log != nullptr) disk_log->Log(level, "ai-tools", line.c_str());
}

}  // namespace keelstone::aitools
