// The AI-tool report's way to the management server and the service's settings around it: the
// POST to "/api/agent/ai-tools" through the service's HTTPS client, the organisation's
// "ai_tool_scan" switch read from the agent settings, and the scanner's log lines.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "service/host/http_client.h"
#include "service/host/rolling_file_log.h"

namespace keelstone::aitools {

inline constexpr int kAiToolsUploadTimeoutSeconds = 10;

// The HTTP status of the answer, 0 when no answer came (no client, transfer failed, cancelled
// through `cancel_event`, timed out). `response` (may be null) receives the answer's body.
int PostAiToolsReport(windows::IHttpClient* client, const std::string& server_url, const std::string& bearer_token,
                      const std::string& body, HANDLE cancel_event, std::string* response);

// False only when the text is one JSON object whose member `name` is the boolean false.
bool ReadAgentSettingsFlag(const char* agent_settings, const char* name);
bool AiToolScanEnabled(const char* agent_settings);

bool IsAiToolsWarning(std::string_view line);
// The line to stderr and, when there is a disk log, to it with component "ai-tools".
void LogAiToolsLine(windows::RollingFileLog* disk_log, windows::RollingFileLog::Level level, const std::string& line);

}  // namespace keelstone::aitools
