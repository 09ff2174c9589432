/*
 * Builds the prefilter table from the enabled app-list entries. Each enabled entry gives its
 * prefilter_strings, or its own name when it has none. All texts are gathered as pointer pairs
 * first and validated in full before any table is built, so the first bad text stops the build
 * with an invalid table. Valid texts are upper-cased into UTF-16 and merged into groups by exact
 * match of the upper-cased text, keeping each entry name once per group in first-seen order. The
 * distinct-string cap is applied after merging.
 */
#include "service/pipeline/prefilter_table.h"

#include <utility>

namespace keelstone::windows {
namespace {

// Both pointers point into `entries`, so a Pair is valid only for the duration of the call.
struct Pair {
  const std::string* text;
  const std::string* name;
};

// ASCII upper-casing only: the table admits no other bytes.
std::u16string UpperWide(const std::string& text) {
  std::u16string wide;
  wide.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Each byte is widened unchanged apart from folding a-z. This is exact because every byte was
    // checked to be ASCII before this runs.
    wide.push_back(static_cast<char16_t>(byte >= 'a' && byte <= 'z' ? byte - 'a' + 'A' : byte));
  }
  return wide;
}

}  // namespace

PrefilterTable BuildPrefilterTable(const std::vector<applist::AppListEntry>& entries, std::string& error) {
  error.clear();
  PrefilterTable table;
  std::vector<Pair> pairs;
  for (const auto& entry : entries) {
    if (!entry.enabled) continue;
    if (entry.prefilter_strings.empty()) {
      // An entry with no prefilter strings offers its name instead, so an empty name fails the
      // empty-string check and a name over 64 bytes fails the length check.
      pairs.push_back({&entry.name, &entry.name});
    } else {
      for (const auto& text : entry.prefilter_strings) pairs.push_back({&text, &entry.name});
    }
  }
  for (const Pair& pair : pairs) {
    const std::string& text = *pair.text;
    if (text.empty()) {
      error = "prefilter_strings: empty string in entry '" + *pair.name + "'";
      // A failed build returns the table as default-built, so `valid` stays false and `groups`
      // stays empty.
      return table;
    }
    if (text.size() > kPrefilterMaxBytes) {
      error = "prefilter_strings: string in entry '" + *pair.name + "' exceeds max length " +
              std::to_string(kPrefilterMaxBytes);
      return table;
    }
    for (const char c : text) {
      if (static_cast<unsigned char>(c) > 0x7F) {
        error = "prefilter_strings: non-ASCII byte in entry '" + *pair.name + "'";
        return table;
      }
    }
  }
  std::vector<std::u16string> upper;
  upper.reserve(pairs.size());
  for (const Pair& pair : pairs) upper.push_back(UpperWide(*pair.text));
  std::vector<PrefilterGroup> groups;
  for (size_t i = 0; i < pairs.size(); ++i) {
    PrefilterGroup* group = nullptr;
    for (auto& candidate : groups) {
      // Texts are compared after upper-casing, so "codex" and "CODEX" from different entries share
      // one group.
      if (candidate.text == upper[i]) {
        group = &candidate;
        break;
      }
    }
    if (group == nullptr) {
      groups.push_back(PrefilterGroup{upper[i], {}});
      group = &groups.back();
    }
    bool known = false;
    for (const auto& name : group->names) known = known || name == *pairs[i].name;
    // If one entry lists the same text twice, its name is still stored once.
    if (!known) group->names.push_back(*pairs[i].name);
  }
  // The cap counts groups rather than inputs, so 20 strings that fold to 16 distinct texts still
  // pass.
  if (groups.size() > kPrefilterMaxStrings) {
    error = "prefilter_strings: " + std::to_string(groups.size()) + " distinct strings exceed cap " +
            std::to_string(kPrefilterMaxStrings);
    return table;
  }
  table.groups = std::move(groups);
  table.valid = true;
  return table;
}

}  // namespace keelstone::windows
