// The daemon's uploads, once per pass of the run loop after the sync: like events condensed into
// rollups, pending rollups and events reported in batches, and the raw pulls the server asks for
// replayed row by row.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "linux/daemon/daemon_log.h"
#include "linux/daemon/sentrion_daemon.h"

// The server refuses one record of the batch for good: too large (413), or malformed with the
// offending record's position named in the reply (400 with "index").
bool SentrionDaemon::RefusesARecord(int http_status, const std::string& reply) {
  return http_status == 413 || (http_status == 400 && reply.find("\"index\"") != std::string::npos);
}

// A record the server refuses inside a batch of several would hold up every upload behind it:
// the server answers the whole batch, so the agent cannot tell which one it was. Each such answer
// halves the next batch, down to one, so the refused record ends up alone and falls under the
// single-record rule; a success, or the refused record's terminal marking, restores the
// configured size.
int32_t SentrionDaemon::UploadBatchLimit(int32_t configured, int32_t& shrunk) const {
  if (configured < 1) configured = 1;
  return shrunk > 0 ? std::min(shrunk, configured) : configured;
}

void SentrionDaemon::NoteUploadOutcome(bool success, bool refused_record, int32_t carried, int32_t& shrunk) {
  if (success) {
    shrunk = 0;
  } else if (refused_record && carried > 1) {
    shrunk = std::max(1, carried / 2);
  }
}

int SentrionDaemon::DoReport() {
  if (config_.offline_mode) return 0;
  const int64_t now = static_cast<int64_t>(time(nullptr));
  (void)DoAggregateRollups(now);

  ReportRollupBatch();

  int32_t batch = 100;
  bool rollup_enabled = false;
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    batch = settings_.event_batch_size;
    rollup_enabled = settings_.event_rollup_enabled;
  }
  const int32_t limit = UploadBatchLimit(batch, event_batch_shrunk_);
  std::vector<keelstone::EventRecord> events;
  const int read = rollup_enabled ? store_.GetPendingEventsWithRollupHold(limit, now, events)
                                  : store_.GetPendingEvents(limit, events);
  if (read != 0 || events.empty()) {
    DoReplayDrain();
    return read;
  }

  int carried = 0;
  int http = 0;
  std::string reply;
  int rc = policy_sync_.ReportEvents(device_uid_.c_str(), events, &carried, &http, &reply);
  if (rc == 0) {
    std::vector<int64_t> ids;
    for (int i = 0; i < carried && i < static_cast<int>(events.size()); ++i) ids.push_back(events[i].id);
    (void)store_.MarkEventsUploaded(ids);
    NoteUploadOutcome(true, false, carried, event_batch_shrunk_);
    DoReplayDrain();
    return 0;
  }
  const bool refused = RefusesARecord(http, reply);
  if (carried == 1 && refused) {
    const long long id = static_cast<long long>(events[0].id);
    if (store_.MarkEventTerminal(events[0].id) == 0) {
      log_printf("Event %lld rejected terminally (http %d), marking uploaded=4\n", id, http);
    } else {
      log_printf("Event %lld rejected terminally (http %d) but MarkEventTerminal failed; row stays pending\n", id,
                 http);
    }
    rc = 0;
    NoteUploadOutcome(true, false, carried, event_batch_shrunk_);
  } else {
    log_printf("Event report failed (rc=%d, http_status=%d), will retry\n", rc, http);
    NoteUploadOutcome(false, refused, carried, event_batch_shrunk_);
  }
  DoReplayDrain();
  return rc;
}

void SentrionDaemon::DoReplayDrain() {
  std::vector<keelstone::SentrionConfig::RawPullRecord> pulls;
  if (store_.GetRawPulls(pulls) != 0) return;
  const auto active =
      std::find_if(pulls.begin(), pulls.end(), [](const auto& pull) { return pull.status == "active"; });
  if (active == pulls.end()) return;
  const keelstone::SentrionConfig::RawPullRecord pull = *active;

  int32_t batch = 100;
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    batch = settings_.event_batch_size;
  }
  std::vector<keelstone::EventRecord> events;
  if (store_.GetReplayEvents(batch, events) != 0) return;
  if (events.empty()) {
    (void)store_.SetRawPullStatus(pull.request_uid, "done");
    log_printf("raw_pull complete: %s rows=%lld\n", pull.request_uid.c_str(), static_cast<long long>(pull.rows_sent));
    return;
  }

  int carried = 0;
  if (policy_sync_.ReportEvents(device_uid_.c_str(), events, &carried, nullptr, nullptr) != 0 || carried <= 0) {
    return;
  }
  std::vector<int64_t> ids;
  for (int i = 0; i < carried && i < static_cast<int>(events.size()); ++i) ids.push_back(events[i].id);
  (void)store_.MarkEventsUploaded(ids);
  (void)store_.AddRawPullRowsSent(pull.request_uid, carried);
  const long long total = static_cast<long long>(pull.rows_sent) + carried;
  if (carried == static_cast<int>(events.size())) {
    std::vector<keelstone::EventRecord> more;
    if (store_.GetReplayEvents(1, more) == 0 && more.empty()) {
      (void)store_.SetRawPullStatus(pull.request_uid, "done");
      log_printf("raw_pull complete: %s rows=%lld\n", pull.request_uid.c_str(), total);
    }
  }
}

void SentrionDaemon::ReconcileRawPullState(int64_t now, RawPullSyncView view, const std::string& request_uid) {
  std::vector<keelstone::SentrionConfig::RawPullRecord> pulls;
  if (store_.GetRawPulls(pulls) != 0) return;
  bool any_active = false;
  for (const auto& pull : pulls) {
    if (pull.status != "active") continue;
    const char* line = nullptr;
    if (now >= pull.expires_at) {
      line = "raw_pull expired locally: %s\n";
    } else if (view == kRawPullNone) {
      line = "raw_pull withdrawn by server: %s\n";
    } else if (view == kRawPullNamed && pull.request_uid != request_uid) {
      line = "raw_pull superseded: %s\n";
    }
    if (line == nullptr) {
      any_active = true;
      continue;
    }
    (void)store_.SetRawPullStatus(pull.request_uid, "expired");
    log_printf(line, pull.request_uid.c_str());
  }
  if (!any_active) {
    int64_t reverted = 0;
    if (store_.RevertReplayRows(reverted) == 0 && reverted > 0) {
      log_printf("raw_pull revert: %lld rows returned to spool\n", static_cast<long long>(reverted));
    }
  }
  int64_t purged = 0;
  if (store_.PurgeStaleRawPulls(now, purged) == 0 && purged > 0) {
    log_printf("raw_pull purged stale: %lld rows\n", static_cast<long long>(purged));
  }
}
