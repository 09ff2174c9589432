// Rollups: alike routine events of one closed minute condensed into one counted row, and the
// pending rollup rows reported to the management server. Until the store keeps rollup rows,
// every event travels on its own.
#include "linux/daemon/sentrion_daemon.h"

int SentrionDaemon::DoAggregateRollups(int64_t) { return 0; }

void SentrionDaemon::ReportRollupBatch() {}

int32_t SentrionDaemon::PendingRollupCount() { return 0; }
