#pragma once

// The Windows service's sync client: one sync-policy exchange (heartbeat out, organisation policy
// and settings back) and one report-events upload, both as the enrolled agent over the service's
// HTTPS client. Results are the client's (0, -2 for 401, -3 other statuses, -1 no transfer);
// a sync reply that does not parse is -3; no client is -1.

#include <windows.h>

#include <string>
#include <vector>

#include "core/event_record.h"
#include "core/sync_protocol.h"

namespace keelstone::windows {

class IHttpClient;

class PolicySyncWin {
 public:
  // `http` is not owned and must outlive the client (or be detached first).
  PolicySyncWin(IHttpClient* http, std::string server_url, std::string agent_token);
  virtual ~PolicySyncWin() = default;
  PolicySyncWin(const PolicySyncWin&) = delete;
  PolicySyncWin& operator=(const PolicySyncWin&) = delete;

  virtual int SyncPolicy(const SyncPolicyRequest& request, SyncPolicyResponse* response);
  virtual int ReportEvents(const std::string& device_uid, const std::vector<EventRecord>& events,
                           bool audit_upload);

  // Signalled, it aborts a sync-policy transfer in flight (the sync loop's stop event).
  void set_cancel_event(HANDLE event) { cancel_event_ = event; }
  HANDLE cancel_event() const { return cancel_event_; }

 private:
  IHttpClient* http_;
  std::string server_url_;
  std::string agent_token_;
  HANDLE cancel_event_ = nullptr;
};

}  // namespace keelstone::windows
