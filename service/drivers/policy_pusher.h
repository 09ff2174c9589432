#pragma once

// One merged policy into the three drivers: per driver, what the installed driver understands
// (agent trees, the loopback byte), its blob compiler, SET_POLICY through the driver client, and
// the outcome in a report. Order: network, process execution, files. Compile errors and push
// failures are recorded, never thrown; one driver's failure does not stop the others.

#include <cstdint>
#include <string>
#include <vector>

#include "core/initapplist.h"
#include "core/local_policy_schema.h"
#include "service/drivers/driver_client.h"
#include "service/pipeline/net_policy_compiler.h"
#include "service/pipeline/prefilter_table.h"
#include "service/pipeline/rule_host_resolver.h"

namespace keelstone::windows {

struct DriverPushReport {
  bool compiled = false;
  std::string compile_error;
  uint64_t blob_bytes = 0;
  bool zero_folder_twins_omitted = false;
  std::string zero_folder_twins_error;
  bool push_attempted = false;
  uint32_t last_push_status = 0;
  std::string last_push_at;  // "YYYY-MM-DDTHH:MM:SSZ"
  bool prefilter_v2 = false;
};

struct PolicyPushResult {
  DriverPushReport exec;
  DriverPushReport fs;
  DriverPushReport net;
  std::vector<RuleIndexEntry> net_rules;
  std::vector<RuleIndexEntry> exec_rules;
  std::vector<RuleIndexEntry> fs_rules;
  bool org_network_dropped = false;
  std::string org_network_drop_reason;

  // Every driver compiled, was pushed and answered 0.
  bool AllOk() const;
};

class PolicyPusher {
 public:
  // A null client aborts the process.
  explicit PolicyPusher(DriverClient* client);

  PolicyPushResult Push(const applist::LocalPolicy& policy, const std::vector<applist::AppListEntry>& catalogue,
                        const HostAddressMap& resolved, bool wsl_rule,
                        const std::vector<applist::NetworkRule>& merged_network_rules, uint8_t network_default_action,
                        const std::vector<applist::NetworkRule>* local_only_network_rules,
                        const PrefilterTable* prefilter);

 private:
  DriverClient* client_;
};

// The report as the reload-vendor-defaults reply shows it: {"exec":{...},"fs":{...},
// "netfilter":{...},"all_ok":B}, each driver with last_push_status, last_push_at, compile_error,
// blob_bytes and prefilter_v2.
std::string PushResultJson(const PolicyPushResult& result);

}  // namespace keelstone::windows
