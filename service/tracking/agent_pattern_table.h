#pragma once

// The agent pattern table as the service matches image paths against it (its matcher is
// `AgentPatternTable::Matches`), and the small steps of the "applist_block_unsupported" notice.

#include <cstdint>
#include <string>
#include <vector>

#include "core/initapplist.h"
#include "service/pipeline/prefilter_table.h"

namespace keelstone::windows {

// Raises `mark` to `value` when that is greater; true when it did.
bool AdvanceWatermark(uint64_t& mark, uint64_t value);
// The names of the enabled rows that ask to be blocked, in table order, joined with ",".
std::string JoinBlockRequestedNames(const std::vector<applist::AppListEntry>& agents);
// `new_text` when it is not empty and differs from `last_text`; otherwise empty.
std::string ChangedValue(const std::string& new_text, const std::string& last_text);

// What the orchestrator last told about agents whose block it cannot enforce.
struct AppListBlockNotice {
  uint64_t last_sequence = 0;
  std::string names;  // last emitted

  void SetNames(const std::string& emitted) { names = emitted; }
};

}  // namespace keelstone::windows
