#include "service/host/policy_sync_win.h"

#include <cstdio>
#include <utility>

#include "core/event_json.h"
#include "core/sync_timing.h"
#include "service/host/http_client.h"
#include "service/recording/event_json_windows.h"

namespace keelstone::windows {
namespace {

// Rule ids the server can match to its own rules come from org rules; a vendor's or the user's
// local rule id means nothing there and could tell the server about local policy.
bool FromOrgRule(const std::string& source) { return source.rfind("org_", 0) == 0; }

}  // namespace

PolicySyncWin::PolicySyncWin(IHttpClient* http, std::string server_url, std::string agent_token)
    : http_(http), server_url_(std::move(server_url)), agent_token_(std::move(agent_token)) {}

int PolicySyncWin::SyncPolicy(const SyncPolicyRequest& request, SyncPolicyResponse* response) {
  if (http_ == nullptr) return -1;
  HttpPostOptions options;
  options.timeout_seconds = static_cast<int>(SyncHttpTimeoutSeconds(request.wait_seconds));
  options.cancel_event = cancel_event_;
  std::string reply;
  const int rc = http_->PostWithOptions(server_url_ + "/api/agent/sync-policy", request.ToJSON(),
                                        agent_token_, &reply, options);
  if (rc != 0) return rc;
  SyncPolicyResponse parsed;
  // The parser checks the nesting depth before it builds anything and never recurses.
  if (!parsed.ParseFromJSON(reply.c_str())) {
    std::fprintf(stderr, "policy_sync_win: sync-policy response JSON parse failed\n");
    return -3;
  }
  if (response != nullptr) *response = std::move(parsed);
  return 0;
}

int PolicySyncWin::ReportEvents(const std::string& device_uid,
                                const std::vector<EventRecord>& events, bool audit_upload) {
  (void)audit_upload;  // the batch writer has no audit form yet; the events go as recorded
  if (http_ == nullptr) return -1;
  std::vector<EventRecord> copies = events;
  for (EventRecord& copy : copies) {
    if (copy.rule_id != 0 && !FromOrgRule(copy.source)) copy.matched_rule_id.clear();
  }
  const std::string body = SerializeEventBatch(device_uid.c_str(), copies.data(),
                                               static_cast<int>(copies.size()),
                                               WindowsEventJsonOptions());
  std::string reply;
  return http_->Post(server_url_ + "/api/agent/report-events", body, agent_token_, &reply);
}

}  // namespace keelstone::windows
