#include "core/initapplist_merger.h"

#include <map>
#include <optional>
#include <string>

namespace keelstone::applist {

namespace {

// Rows that share one name, in their list's order, with the names in order of first appearance.
struct Groups {
  std::vector<std::string> order;
  std::map<std::string, std::vector<const AppListEntry*>> rows;
};

Groups GroupByName(const std::vector<AppListEntry>& list) {
  Groups g;
  for (const AppListEntry& row : list) {
    auto [it, inserted] = g.rows.try_emplace(row.name);
    if (inserted) g.order.push_back(row.name);
    it->second.push_back(&row);
  }
  return g;
}

// A complete block of the group wins over an incomplete one, an incomplete one over none.
template <typename Block>
std::optional<Block> PickBlock(const std::vector<const AppListEntry*>& group,
                               std::optional<Block> AppListEntry::*field) {
  for (const AppListEntry* row : group) {
    if ((row->*field) && (row->*field)->Complete()) return row->*field;
  }
  for (const AppListEntry* row : group) {
    if (row->*field) return row->*field;
  }
  return std::nullopt;
}

AppListEntry Collapse(const std::vector<const AppListEntry*>& group) {
  AppListEntry merged = *group.front();
  for (const AppListEntry* row : group) {
    if (row->block) merged.block = true;
    if (row->linux) merged.linux = LinuxBlock{};
  }
  merged.macos = PickBlock(group, &AppListEntry::macos);
  merged.windows = PickBlock(group, &AppListEntry::windows);
  return merged;
}

// The delta row standing in for built-in rows keeps its own complete blocks and otherwise
// inherits the built-in ones, so a local row naming a known agent still matches by signature.
AppListEntry CompleteFromBase(AppListEntry delta, const AppListEntry& base) {
  if (!(delta.macos && delta.macos->Complete()) && base.macos) delta.macos = base.macos;
  if (!(delta.windows && delta.windows->Complete()) && base.windows) delta.windows = base.windows;
  if (!delta.linux) delta.linux = base.linux;
  return delta;
}

}  // namespace

std::vector<AppListEntry> MergeBundledWithDelta(const std::vector<AppListEntry>& bundled,
                                                const std::vector<AppListEntry>& delta) {
  const Groups delta_groups = GroupByName(delta);
  std::map<std::string, AppListEntry> merged_delta;
  for (const auto& [name, group] : delta_groups.rows) merged_delta.emplace(name, Collapse(group));
  std::map<std::string, bool> consumed;

  const Groups bundled_groups = GroupByName(bundled);

  std::vector<AppListEntry> result;
  result.reserve(bundled.size() + delta_groups.order.size());
  for (const AppListEntry& row : bundled) {
    const auto found = merged_delta.find(row.name);
    if (found == merged_delta.end()) {
      result.push_back(row);
      continue;
    }
    const AppListEntry& over = found->second;
    if (!over.enabled) continue;           // removed
    if (consumed[row.name]) continue;      // already replaced at an earlier row of this name
    const AppListEntry base = Collapse(bundled_groups.rows.at(row.name));
    result.push_back(CompleteFromBase(over, base));
    consumed[row.name] = true;
  }

  for (const std::string& name : delta_groups.order) {
    const AppListEntry& over = merged_delta.at(name);
    if (over.enabled && !consumed[name]) result.push_back(over);
  }
  return result;
}

}  // namespace keelstone::applist
