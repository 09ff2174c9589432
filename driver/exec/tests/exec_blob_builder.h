// Writes KSEP blobs field by field for the ostrikex tests: sections in the service's order
// (header, rules, pattern index, pool, prefilter table), every field open to a later poke.
#ifndef OSTRIK_DRIVER_EXEC_TESTS_EXEC_BLOB_BUILDER_H
#define OSTRIK_DRIVER_EXEC_TESTS_EXEC_BLOB_BUILDER_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/tests/ks_blob_bytes.h"

namespace keelstone::extest {

// Bit values written into each rule's flags byte at offset 9.
constexpr uint8_t kInherit = 0x02;
constexpr uint8_t kTreeScoped = 0x04;

// Defaults give an enabled rule with id 1 and action 1.
struct RuleSpec {
  uint32_t id = 1;
  uint32_t enabled = 1;
  uint8_t action = 1;
  uint8_t flags = 0;
  std::vector<std::u16string> parents;  // each becomes a pattern of its own
  std::vector<std::u16string> children;
};

// Version 2 adds the prefilter count and offset (header bytes 48..55). Any other version gets a
// 48-byte header and no prefilter table.
struct BlobSpec {
  uint32_t version = 2;
  uint8_t default_action = 0, untracked_action = 0;
  std::vector<RuleSpec> rules;
  std::vector<std::u16string> prefilters;  // stored without NUL
};

// The section offsets are kept so tests can poke single fields. Rule rows are 36 bytes, pattern
// index rows 4, prefilter rows 8.
struct Blob : drvtest::BlobBytes {
  uint32_t rules_offset = 0, patterns_offset = 0, pool_offset = 0, pool_bytes = 0, prefilter_offset = 0;
  size_t Rule(size_t i) const { return rules_offset + 36 * i; }
  size_t Pattern(size_t i) const { return patterns_offset + 4 * i; }
  size_t Prefilter(size_t i) const { return prefilter_offset + 8 * i; }
};

inline Blob BuildBlob(const BlobSpec& spec) {
  Blob b;
  const uint32_t header = spec.version == 2 ? 56 : 48;
  drvtest::StringPool pool;
  std::vector<uint32_t> pattern_offsets, prefilter_offsets, prefilter_units;
  struct Ranges {
    uint32_t parent_first, parent_count, child_first, child_count;
  };
  std::vector<Ranges> ranges;
  for (const RuleSpec& r : spec.rules) {
    // Each rule's parents, then its children, are appended contiguously to one pattern index. For
    // rules A{2 parents, 1 child} and B{0 parents, 1 child}, A gets parents 0..1 and child 2, and
    // B gets parent_first 3, count 0, child_first 3.
    Ranges x{static_cast<uint32_t>(pattern_offsets.size()), static_cast<uint32_t>(r.parents.size()), 0, 0};
    for (const auto& p : r.parents) pattern_offsets.push_back(pool.Add(p, true));
    x.child_first = static_cast<uint32_t>(pattern_offsets.size());
    x.child_count = static_cast<uint32_t>(r.children.size());
    for (const auto& p : r.children) pattern_offsets.push_back(pool.Add(p, true));
    ranges.push_back(x);
  }
  for (const auto& p : spec.prefilters) {
    // Prefilters go into the pool with the flag false, matching the note that they are stored
    // without NUL; patterns pass true.
    prefilter_offsets.push_back(pool.Add(p, false));
    prefilter_units.push_back(static_cast<uint32_t>(p.size()));
  }
  // Sections follow back to back. For version 2 with one rule and two patterns, rules start at 56,
  // patterns at 92 and the pool at 100.
  b.rules_offset = header;
  b.patterns_offset = b.rules_offset + 36 * static_cast<uint32_t>(spec.rules.size());
  b.pool_offset = b.patterns_offset + 4 * static_cast<uint32_t>(pattern_offsets.size());
  b.pool_bytes = pool.size();
  b.prefilter_offset = b.pool_offset + b.pool_bytes;
  size_t total = b.prefilter_offset + (spec.version == 2 ? 8 * spec.prefilters.size() : 0);
  // Zero fill leaves the unwritten header bytes (8..15, 42..47) and the rule bytes 10..11 and
  // 28..35 at 0.
  b.bytes.assign(total, 0);
  b.Put32(0, 0x4B534550);
  b.Put32(4, spec.version);
  b.Put32(16, static_cast<uint32_t>(spec.rules.size()));
  b.Put32(20, b.rules_offset);
  b.Put32(24, static_cast<uint32_t>(pattern_offsets.size()));
  b.Put32(28, b.patterns_offset);
  b.Put32(32, b.pool_bytes);
  b.Put32(36, b.pool_offset);
  b.bytes[40] = spec.default_action;
  b.bytes[41] = spec.untracked_action;
  if (spec.version == 2) {
    b.Put32(48, static_cast<uint32_t>(spec.prefilters.size()));
    b.Put32(52, b.prefilter_offset);
  }
  for (size_t i = 0; i < spec.rules.size(); ++i) {
    const RuleSpec& r = spec.rules[i];
    size_t at = b.Rule(i);
    b.Put32(at, r.id);
    b.Put32(at + 4, r.enabled);
    b.bytes[at + 8] = r.action;
    b.bytes[at + 9] = r.flags;
    b.Put32(at + 12, ranges[i].parent_first);
    b.Put32(at + 16, ranges[i].parent_count);
    b.Put32(at + 20, ranges[i].child_first);
    b.Put32(at + 24, ranges[i].child_count);
  }
  for (size_t i = 0; i < pattern_offsets.size(); ++i) b.Put32(b.Pattern(i), pattern_offsets[i]);
  std::memcpy(b.bytes.data() + b.pool_offset, pool.bytes().data(), pool.size());
  if (spec.version == 2) drvtest::PutPrefilterRows(b.bytes, b.prefilter_offset, prefilter_offsets, prefilter_units);
  return b;
}

}  // namespace keelstone::extest

#endif
