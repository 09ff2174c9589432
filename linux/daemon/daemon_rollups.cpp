// Rollups: alike routine events of one closed minute condensed into one counted row, and the
// pending rollup rows reported to the management server.
#include <string>
#include <vector>

#include "core/rollup_aggregator.h"
#include "linux/daemon/daemon_log.h"
#include "linux/daemon/sentrion_daemon.h"

// Always returns 0, whether rollups are disabled, nothing is eligible or a flush fails; failures
// show only in the log. The enabled flag and minimum count are copied under settings_mutex_, so
// the store reads and flushes run without holding that lock.
int SentrionDaemon::DoAggregateRollups(int64_t now) {
  int32_t min_count = 10;
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    if (!settings_.event_rollup_enabled) return 0;
    min_count = settings_.event_rollup_min_count;
  }
  std::vector<keelstone::EventRecord> eligible;
  // At most 10000 eligible events are read per pass. A store error is handled like an empty
  // result, so the pass ends quietly.
  if (store_.GetRollupEligibleEvents(now, 10000, eligible) != 0 || eligible.empty()) return 0;
  for (const keelstone::RollupPlan& plan : keelstone::ComputeRollupPlans(eligible, now, min_count, false)) {
    const int rc = store_.FlushRollupPlan(plan);
    // A failed flush is logged, and the remaining plans are still flushed.
    if (rc != 0) {
      log_printf("rollup: flush failed rc=%d window=%s bucket=%s\n", rc, plan.window_start.c_str(),
                 plan.path_bucket.c_str());
    }
  }
  return 0;
}

// On success only the first `carried` rows are marked uploaded. If exactly one row was carried and
// the server refused it, that row is marked terminal instead of retried. Any other failure leaves
// every fetched row pending.
void SentrionDaemon::ReportRollupBatch() {
  std::vector<keelstone::RollupRecord> rollups;
  if (store_.GetPendingRollups(UploadBatchLimit(200, rollup_batch_shrunk_), rollups) == 0 && !rollups.empty()) {
    int carried = 0;
    int http = 0;
    std::string reply;
    const int rc = policy_sync_.ReportRollups(device_uid_.c_str(), rollups, &carried, &http, &reply);
    const bool refused = rc != 0 && RefusesARecord(http, reply);
    if (rc == 0) {
      std::vector<int64_t> ids;
      // Clamped to the fetched size: if carried is 250 against 200 fetched rows, only 200 ids are
      // marked.
      for (int i = 0; i < carried && i < static_cast<int>(rollups.size()); ++i) ids.push_back(rollups[i].id);
      (void)store_.MarkRollupsUploaded(ids);
    } else if (carried == 1 && refused) {
      log_printf("Rollup %s rejected terminally (http %d); reverting covered rows to raw\n",
                 rollups[0].rollup_uid.c_str(), http);
      if (store_.MarkRollupTerminal(rollups[0].rollup_uid) != 0) {
        log_printf("MarkRollupTerminal failed; rollup stays pending and retries\n");
      }
    } else {
      log_printf("Rollup report failed (rc=%d, http=%d), will retry\n", rc, http);
    }
    // A single refused row counts as a settled outcome here, alongside a plain success.
    NoteUploadOutcome(rc == 0 || (carried == 1 && refused), refused, carried, rollup_batch_shrunk_);
  }
}
