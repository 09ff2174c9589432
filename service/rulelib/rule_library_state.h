#pragma once

// The rule library's own state (mode, last accepted catalogue, rules already dealt with, recent
// job outcomes, group additions not yet acknowledged) and its file rule_library.json. Nothing
// here locks: callers hold the service mutex.

#include <set>
#include <string>
#include <vector>

#include "service/rulelib/rule_library_ids.h"

namespace keelstone::rule_library {

// How many job outcomes the state keeps, newest last.
inline constexpr size_t kMaxRecentResults = 16;

struct ResultEntry {
  std::string request_id;
  std::string action;
  bool ok = false;
  std::string reason;
  std::string at;
};

struct RuleLibraryState {
  RuleLibraryMode mode = RuleLibraryMode::add_on;
  std::string fetched_at;
  std::string catalog_raw;
  std::set<std::string> processed;  // RuleKey values
  std::vector<ResultEntry> recent_results;
  std::vector<std::string> unseen_added;
};

// The compact file text, every member always written, in the file's fixed order.
std::string SerializeRuleLibraryState(const RuleLibraryState& state);

// Reads a file text. True and `state` replaced as a whole; false with one message and `state`
// untouched. A leading byte-order mark is skipped; recent results beyond 16 are cut to the
// newest 16.
bool ParseRuleLibraryState(const std::string& text, RuleLibraryState& state, std::string& error);

// Appends and keeps the newest 16.
void AppendRecentResult(RuleLibraryState& state, ResultEntry entry);
// Keeps only the newest 16, in their order.
void TrimRecentResults(std::vector<ResultEntry>& results);
// The newest entry with exactly this request id; null for none and for the empty id.
const ResultEntry* FindRecentResult(const RuleLibraryState& state, const std::string& request_id);

}  // namespace keelstone::rule_library
