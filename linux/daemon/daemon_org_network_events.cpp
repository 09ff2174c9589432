// Records kept when the organisation's network policy cannot be taken, and the network catch-up
// hook of the policy application.
#include <ctime>
#include <string>

#include "linux/daemon/daemon_log.h"
#include "linux/daemon/sentrion_daemon.h"

void SentrionDaemon::EmitOrgNetworkPolicyRejected(const std::string& code, const std::string& detail) {
  log_printf("org network_acl rejected: code=%s detail=%s\n", code.c_str(), detail.c_str());
  keelstone::EventRecord record;
  record.event_type = "network_policy_rejected";
  record.source = "org_network_policy_rejected";
  record.action = code;
  record.working_mode = 0;
  char stamp[32] = {0};
  const time_t now = time(nullptr);
  struct tm utc {};
  if (gmtime_r(&now, &utc) != nullptr) strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  record.timestamp = stamp;
  record.uploaded = UploadStateForSource(record.source);
  (void)store_.InsertEvent(record);
}

// No network event reader runs in this daemon, so nothing is ever pending here.
void SentrionDaemon::MaybeEmitNetfilterCatchUpRow() {}
