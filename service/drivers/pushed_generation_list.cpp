/*
 * Keeps an immutable history of the rule rows pushed to one driver and answers which rule a
 * driver's rule number meant at an event's time. Each With call copies the old list, drops a
 * trailing open generation, appends one generation and returns a new list, so holders of the old
 * pointer see no change. A push opens with WithOpenEntry and then ends with WithEntry on success
 * or Clone on failure. RuleNameAt finds the newest generation in force and then requires every
 * later push already begun to agree.
 */
#include "service/drivers/pushed_generation_list.h"

#include <utility>

namespace keelstone::windows {
namespace {

const RuleIndexEntry* FindRow(const PushGeneration& generation, uint32_t rule_number) {
  for (const auto& row : generation.rows) {
    if (row.rule_number == rule_number) return &row;
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<PushedGenerationList> PushedGenerationList::CopyWithoutOpen(const PushedGenerationListPtr& old) {
  auto list = std::make_shared<PushedGenerationList>();
  if (old) list->generations_ = old->generations_;
  // Only the last generation can be open, because every copy removes it before appending, so one
  // pop_back is enough.
  if (!list->generations_.empty() && list->generations_.back().effective == kOpen) list->generations_.pop_back();
  return list;
}

PushedGenerationListPtr PushedGenerationList::WithOpenEntry(const PushedGenerationListPtr& old, uint64_t started) {
  auto list = CopyWithoutOpen(old);
  list->generations_.push_back(PushGeneration{{}, started, kOpen});
  return list;
}

PushedGenerationListPtr PushedGenerationList::WithEntry(const PushedGenerationListPtr& old,
                                                        std::vector<RuleIndexEntry> rows, uint64_t started,
                                                        uint64_t completed) {
  auto list = CopyWithoutOpen(old);
  // For example, a push completing at FILETIME 100'000'000 is in force from 120'000'000.
  list->generations_.push_back(PushGeneration{std::move(rows), started, completed + kSettleTime});
  while (list->generations_.size() > kKept) list->generations_.erase(list->generations_.begin());
  return list;
}

PushedGenerationListPtr PushedGenerationList::Clone(const PushedGenerationListPtr& old) { return CopyWithoutOpen(old); }

std::optional<RuleIndexEntry> PushedGenerationList::RuleNameAt(const PushedGenerationListPtr& list,
                                                               uint32_t rule_number, uint64_t event_time) {
  if (!list || rule_number == 0) return std::nullopt;
  const auto& generations = list->generations_;
  size_t found = generations.size();
  // Searching newest first, an open generation (effective all ones) is passed over for any smaller
  // event time.
  for (size_t i = generations.size(); i-- > 0;) {
    if (generations[i].effective <= event_time) {
      found = i;
      break;
    }
  }
  if (found == generations.size()) return std::nullopt;
  const RuleIndexEntry* row = FindRow(generations[found], rule_number);
  if (row == nullptr) return std::nullopt;
  // A later push that had begun by the event's time must mean the same rule by the number.
  for (size_t i = found + 1; i < generations.size(); ++i) {
    // A push begun after the event cannot have shaped it. An open push begun before it has no
    // rows, so it makes the answer empty.
    if (generations[i].started > event_time) continue;
    const RuleIndexEntry* later = FindRow(generations[i], rule_number);
    if (later == nullptr || later->rule_id != row->rule_id || later->source != row->source) return std::nullopt;
  }
  return *row;
}

}  // namespace keelstone::windows
