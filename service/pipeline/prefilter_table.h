#pragma once

// The prefilter table: the short list of upper-case image-name strings that a driver with agent
// trees compares a new process's image against before admitting it as an agent root, each with
// the names of the agent entries that gave it. The blob compilers write the strings; the names
// attribute an admission to its entries. The same table is the service's agent pattern table.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/initapplist.h"

namespace keelstone::windows {

inline constexpr size_t kPrefilterMaxStrings = 16;
inline constexpr size_t kPrefilterMaxBytes = 64;

struct PrefilterGroup {
  std::u16string text;             // upper-case, ASCII only
  std::vector<std::string> names;  // entry names in first-seen order, no duplicates

  bool operator==(const PrefilterGroup&) const = default;
};

struct PrefilterTable {
  std::vector<PrefilterGroup> groups;
  bool valid = false;

  // Whether any group's text occurs anywhere in the path with a-z folded to upper case (an empty
  // text matches every path). The names of every matching group are appended to `names`, each
  // once, in first-seen order. Defined with the service's agent tracking.
  bool Matches(std::u16string_view path, std::vector<std::string>* names = nullptr) const;

  bool operator==(const PrefilterTable&) const = default;
};

using AgentPatternTable = PrefilterTable;

// From every enabled entry: its prefilter_strings, or its name when it has none. On failure the
// table is not valid and `error` holds a text beginning "prefilter_strings: ".
PrefilterTable BuildPrefilterTable(const std::vector<applist::AppListEntry>& entries, std::string& error);

}  // namespace keelstone::windows
