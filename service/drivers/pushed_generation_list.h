#pragma once

// Which rule number meant which rule in each policy generation pushed to one driver, with the
// times each push began and took effect, so that a driver's rule number in an event names its
// rule only when every push that had begun by the event's time agrees on it. Immutable lists
// shared by pointer: every change makes a new list (the owner swaps its pointer).

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "service/pipeline/net_policy_compiler.h"

namespace keelstone::windows {

struct PushGeneration {
  std::vector<RuleIndexEntry> rows;
  uint64_t started = 0;    // FILETIME at which the push began
  uint64_t effective = 0;  // FILETIME from which it is in force; all ones while the push is open
};

class PushedGenerationList;
using PushedGenerationListPtr = std::shared_ptr<const PushedGenerationList>;

class PushedGenerationList {
 public:
  static constexpr uint64_t kOpen = ~uint64_t{0};
  static constexpr uint64_t kSettleTime = 20'000'000;  // two seconds of FILETIME units
  static constexpr size_t kKept = 8;

  // A push begins: its open generation (no rows) replaces an open one left behind.
  static PushedGenerationListPtr WithOpenEntry(const PushedGenerationListPtr& old, uint64_t started);
  // A push succeeded: its rows, in force two seconds after it completed; the 8 newest are kept.
  static PushedGenerationListPtr WithEntry(const PushedGenerationListPtr& old, std::vector<RuleIndexEntry> rows,
                                           uint64_t started, uint64_t completed);
  // A push failed: the open generation is dropped.
  static PushedGenerationListPtr Clone(const PushedGenerationListPtr& old);
  static std::optional<RuleIndexEntry> RuleNameAt(const PushedGenerationListPtr& list, uint32_t rule_number,
                                                  uint64_t event_time);

  const std::vector<PushGeneration>& generations() const { return generations_; }

 private:
  static std::shared_ptr<PushedGenerationList> CopyWithoutOpen(const PushedGenerationListPtr& old);
  std::vector<PushGeneration> generations_;
};

}  // namespace keelstone::windows
