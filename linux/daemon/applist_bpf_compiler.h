#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/local_policy_schema.h"
#include "linux/bpf/keelstone_abi.h"

namespace keelstone::applist {

// What the AppList maps hold for one policy, and what of the policy they cannot hold.
struct CompiledApplist {
  std::vector<applist_rule_row> exec_rows;  // one per distinct hash, ascending by hash
  std::vector<applist_rule_row> file_rows;  // one per distinct hash, ascending by hash
  std::vector<uint32_t> root_hashes;        // enabled agents, in list order
  std::vector<uint32_t> block_hashes;       // blocked agents, in list order
  uint8_t default_action = 2;               // 0 deny, 1 allow, 2 anything else
  std::vector<std::string> rejected_patterns;  // process rules first, then file rules
  std::vector<std::string> rejected_process_ids;
  std::vector<std::string> rejected_file_ids;
};

// The rule id as the kernel reports it: the id read as a base-10 number, or -1 when it is not one.
int32_t ApplistRuleId(const std::string& id);

CompiledApplist CompileApplist(const LocalPolicy& policy);

}  // namespace keelstone::applist
