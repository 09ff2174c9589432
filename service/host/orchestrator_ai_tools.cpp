// The orchestrator's side of the AI-tool scan (start, the scheduler's callbacks, stop) and the
// uninstall notice verb.
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "service/aitools/ai_tools_upload.h"
#include "service/aitools/win_scan.h"
#include "service/host/enroll_client_win.h"
#include "service/host/http_client.h"
#include "service/host/orchestrator.h"
#include "service/host/orchestrator_uninstall_notice.h"

namespace keelstone::windows {

namespace {
constexpr int64_t kAiToolScanIntervalMs = 3'600'000;
}  // namespace

// Returns without starting anything unless the edition is Fleet, offline mode is off, a server URL
// and an instance id are set and the sync loop exists. Past that gate it creates the stop event,
// wires the scheduler's callbacks to this orchestrator's state and starts the scheduler thread.
void Orchestrator::StartAiToolScan() {
  if (config_.edition != Edition::Fleet || config_.offline_mode || config_.server_url.empty() ||
      instance_id_.empty() || !sync_loop_) {
    return;
  }
  // Manual-reset and initially unsignalled, so once StopAiToolScan sets it, it stays set and every
  // later wait on it returns at once.
  ai_scan_stop_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ai_scan_stop_event_ == nullptr) {
    aitools::LogAiToolsLine(disk_log_.get(), RollingFileLog::kError,
                            "ai-tools: could not create the scan's stop event; no AI tool reports from this process");
    return;
  }
  aitools::ScanSchedulerOptions options;
  options.instance_id = instance_id_;
  // The path is captured by copy, and the token file is checked on each call, so enrolment can
  // change while the scheduler runs.
  options.is_enrolled = [path = agent_token_path_] { return !TokenFileMissingOrEmpty(path); };
  // Read atomically on each call, so turning the scan on or off takes effect at the scheduler's
  // next check.
  options.scan_enabled = [this] { return ai_tool_scan_enabled_.load(); };
  options.scan = &aitools::DefaultAiToolScan;
  // Every upload makes its own quick-exit client, so no client is shared with the sync thread;
  // the token and the URL are set during start and not changed afterwards.
  options.upload = [this](const std::string& body, const aitools::StopQuery&, std::string* response) {
    std::unique_ptr<IHttpClient> client =
        LibcurlHttpClient::CreateQuickExit(HttpPinConfig{config_.pinned_spki_sha256_b64, config_.allow_empty_pin});
    // With no client there is nothing to post; 0 goes back to the scheduler as this upload's
    // result.
    if (!client) return 0;
    // The stop event is passed along so that StopAiToolScan can cut a post short.
    return aitools::PostAiToolsReport(client.get(), config_.server_url, agent_token_, body, ai_scan_stop_event_,
                                      response);
  };
  options.log = [this](const std::string& line) {
    // Lines that IsAiToolsWarning recognises go to the log at warning level; all others go at info
    // level.
    aitools::LogAiToolsLine(disk_log_.get(),
                            aitools::IsAiToolsWarning(line) ? RollingFileLog::kWarn : RollingFileLog::kInfo, line);
  };
  options.interval_ms = kAiToolScanIntervalMs;
  if (!ai_scheduler_.Start(std::move(options))) {
    aitools::LogAiToolsLine(disk_log_.get(), RollingFileLog::kError,
                            "ai-tools: could not start the scan thread; no AI tool reports from this process");
  }
}

// Each step checks the handle first, so this also runs after a StartAiToolScan that returned
// before creating the event.
void Orchestrator::StopAiToolScan() {
  // The event first: an upload in flight aborts, so the join below does not wait out its time-out.
  if (ai_scan_stop_event_ != nullptr) SetEvent(ai_scan_stop_event_);
  ai_scheduler_.Stop();
  if (ai_scan_stop_event_ != nullptr) {
    // The handle is closed only after Stop, so no upload in the scheduler can still be waiting on
    // it.
    CloseHandle(ai_scan_stop_event_);
    ai_scan_stop_event_ = nullptr;
  }
}

// Asks UninstallNoticeSkipReason whether a notice applies. On a skip it replies with that
// decision's code and status 0. Otherwise it posts the notice with its own quick-exit client,
// prints the outcome to stderr and replies with the post's code and HTTP status.
std::string Orchestrator::HandleUninstalling() {
  UninstallNoticeInputs inputs;
  inputs.fleet = config_.edition == Edition::Fleet;
  inputs.offline_mode = config_.offline_mode;
  inputs.enrolled = enrolled_;
  inputs.instance_id = instance_id_;
  const UninstallNoticeDecision decision = UninstallNoticeSkipReason(inputs);
  if (decision.skip) return UninstallNoticeReply(decision.code, 0);

  long status = 0;
  // Stays 5, with status 0, when no client could be created.
  int code = 5;
  std::unique_ptr<IHttpClient> client =
      LibcurlHttpClient::CreateQuickExit(HttpPinConfig{config_.pinned_spki_sha256_b64, config_.allow_empty_pin});
  if (client) code = PostUninstallNotice(client.get(), config_.server_url, agent_token_, instance_id_, &status);
  if (code == 0) {
    std::fprintf(stderr, "uninstall notice: recorded by the server\n");
  } else {
    std::fprintf(stderr, "uninstall notice: not recorded (http=%ld)\n", status);
  }
  return UninstallNoticeReply(code, status);
}

}  // namespace keelstone::windows
