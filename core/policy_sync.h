#pragma once

// The Linux daemon's HTTPS client for the management server's agent API: the sync-policy
// exchange and the event and rollup reports, each one JSON POST with the agent token as bearer
// credential. Every exchange returns one of these results:
//    0  the server answered HTTP 200 (for a sync: and the reply parsed)
//   -1  no handle (before Init, after a failed Init or Close) or the transfer failed
//   -2  the server answered HTTP 401: the agent token is refused
//   -3  any other status; for a sync also a 200 whose reply does not parse
//   -4  the abort predicate ended the transfer

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/event_record.h"
#include "core/rollup_aggregator.h"
#include "core/sync_protocol.h"

namespace keelstone {

class PolicySync {
 public:
  PolicySync() = default;
  ~PolicySync();
  PolicySync(const PolicySync&) = delete;
  PolicySync& operator=(const PolicySync&) = delete;

  // Verify the server with this CA bundle in place of the system's; empty keeps the system's.
  // Peer and host name are verified either way. Takes effect at Init.
  void SetCaFile(const std::string& path) { ca_file_ = path; }

  // Creates both transfer handles. 0, or -1 when an argument is null or a handle cannot be made.
  // Called once, before the object is shared between threads.
  int Init(const char* server_url, const char* agent_token);
  // Releases both handles; later calls return -1.
  void Close();

  // Posts the request and parses the reply into `response` (touched only on success). A request
  // with wait_seconds above 0 runs on the long-poll handle outside the lock, so a forced sync on
  // the primary handle is never held up by it; `should_abort` may end it early (-4).
  int SyncPolicy(const SyncPolicyRequest& request, SyncPolicyResponse& response,
                 const std::function<bool()>& should_abort);

  // Posts as many events (or rollups), counted from the front, as fit 1,572,864 bytes. Each
  // out-parameter may be null: `included` receives that count whatever the result,
  // `http_status` the server's status (0 without an answer), `reply` the raw reply body.
  int ReportEvents(const char* device_uid, const std::vector<EventRecord>& events, int* included,
                   int* http_status, std::string* reply);
  int ReportRollups(const char* device_uid, const std::vector<RollupRecord>& rollups,
                    int* included, int* http_status, std::string* reply);

 private:
  using Serializer = std::function<std::string(int* written)>;
  int Report(const char* path, const Serializer& serialize, int* included, int* http_status,
             std::string* reply);
  void ReleaseHandles();

  void* primary_handle_ = nullptr;    // CURL*, guarded by mutex_
  void* long_poll_handle_ = nullptr;  // CURL*, used by long polls without the lock
  std::mutex mutex_;
  std::string server_url_;
  std::string agent_token_;
  std::string ca_file_;
};

}  // namespace keelstone
