/*
 * Matches a path against prefilter groups by case-folded substring and collects the names of every
 * group that hits, without duplicates. The other functions are small steps for the
 * block-unsupported notice: a watermark that only rises, a comma list of the enabled rows that ask
 * for a block, and a filter that passes text on only when it is new and not empty.
 */
#include "service/tracking/agent_pattern_table.h"

#include <algorithm>

namespace keelstone::windows {

bool PrefilterTable::Matches(std::u16string_view path, std::vector<std::string>* names) const {
  // Only a-z fold: the patterns are ASCII upper case, and a wider fold here would admit paths
  // that the drivers' own comparison does not.
  std::u16string upper(path);
  for (char16_t& unit : upper) {
    if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - u'a' + u'A');
  }
  bool matched = false;
  for (const PrefilterGroup& group : groups) {
    // A group with empty text hits every path. Otherwise its upper-case text must occur somewhere
    // in the folded path; for example, group text "BIN" hits "c:\bin\tool".
    const bool hit =
        group.text.empty() || (group.text.size() <= upper.size() && upper.find(group.text) != std::u16string::npos);
    if (!hit) continue;
    matched = true;
    if (names == nullptr) continue;
    for (const std::string& name : group.names) {
      // Names keep first-seen order across groups, and a name shared by two hit groups is added
      // only once.
      if (std::find(names->begin(), names->end(), name) == names->end()) names->push_back(name);
    }
  }
  return matched;
}

bool AdvanceWatermark(uint64_t& mark, uint64_t value) {
  if (value <= mark) return false;
  mark = value;
  return true;
}

std::string JoinBlockRequestedNames(const std::vector<applist::AppListEntry>& agents) {
  std::string joined;
  for (const applist::AppListEntry& entry : agents) {
    if (!entry.enabled || !entry.block) continue;
    if (!joined.empty()) joined += ',';
    joined += entry.name;
  }
  return joined;
}

std::string ChangedValue(const std::string& new_text, const std::string& last_text) {
  if (new_text.empty() || new_text == last_text) return {};
  return new_text;
}

}  // namespace keelstone::windows
