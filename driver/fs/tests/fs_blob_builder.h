// Writes KSFP blobs field by field for the ostrikfs tests: sections in the service's order
// (header, rules, patterns, pool, prefilter table), every field open to a later poke.
#ifndef OSTRIK_DRIVER_FS_TESTS_FS_BLOB_BUILDER_H
#define OSTRIK_DRIVER_FS_TESTS_FS_BLOB_BUILDER_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/tests/ks_blob_bytes.h"

namespace keelstone::fstest {

// By default an enabled rule with id 1 and verdict 1 that names no patterns.
struct RuleSpec {
  uint32_t id = 1;
  uint32_t creator_first = 0, creator_count = 0, path_first = 0, path_count = 0;
  uint8_t verdict = 1, op_mask = 0, flags = 0, enabled = 1;
  uint32_t reserved = 0;
};

// Version 2 adds a prefilter count and offset to the header and a prefilter table at the end; any
// other version gets neither.
struct BlobSpec {
  uint32_t version = 2;
  uint8_t default_verdict = 0, pending_verdict = 0;
  std::vector<RuleSpec> rules;
  std::vector<std::u16string> patterns;    // each stored with its NUL
  std::vector<std::u16string> prefilters;  // stored without NUL
};

struct Blob : drvtest::BlobBytes {
  uint32_t rules_offset = 0, patterns_offset = 0, pool_offset = 0, pool_bytes = 0, prefilter_offset = 0;
  // Byte offset of row i: rule rows are 28 bytes, pattern and prefilter rows 8.
  size_t Rule(size_t i) const { return rules_offset + 28 * i; }
  size_t Pattern(size_t i) const { return patterns_offset + 8 * i; }
  size_t Prefilter(size_t i) const { return prefilter_offset + 8 * i; }
  // Grows or cuts the blob and keeps total_length equal to it.
  void Resize(size_t n) {
    bytes.resize(n);
    // The length field fills bytes 8 to 11, so a blob under 12 bytes gets none written.
    if (n >= 12) Put32(8, static_cast<uint32_t>(n));
  }
};

// Sections follow one another with no padding: SampleSpec at version 2 puts rules at 56, patterns
// at 56+2*28=112, the pool at 112+3*8=136 and the prefilter table right after the pool.
inline Blob BuildBlob(const BlobSpec& spec) {
  Blob b;
  const uint32_t header = spec.version == 2 ? 56 : 48;
  drvtest::StringPool pool;
  std::vector<uint32_t> pattern_offsets, prefilter_offsets, prefilter_units;
  // Strings go into the pool first, so their offsets are known before any row is written.
  for (const auto& p : spec.patterns) pattern_offsets.push_back(pool.Add(p, true));
  for (const auto& p : spec.prefilters) {
    prefilter_offsets.push_back(pool.Add(p, false));
    prefilter_units.push_back(static_cast<uint32_t>(p.size()));
  }
  b.rules_offset = header;
  b.patterns_offset = b.rules_offset + 28 * static_cast<uint32_t>(spec.rules.size());
  b.pool_offset = b.patterns_offset + 8 * static_cast<uint32_t>(spec.patterns.size());
  b.pool_bytes = pool.size();
  b.prefilter_offset = b.pool_offset + b.pool_bytes;
  // total_length counts the prefilter table only at version 2.
  size_t total = b.prefilter_offset + (spec.version == 2 ? 8 * spec.prefilters.size() : 0);
  b.bytes.assign(total, 0);
  b.Put32(0, 0x4B534650);
  b.Put32(4, spec.version);
  b.Put32(8, static_cast<uint32_t>(total));
  b.Put32(12, static_cast<uint32_t>(spec.rules.size()));
  b.Put32(16, b.rules_offset);
  b.Put32(20, static_cast<uint32_t>(spec.patterns.size()));
  b.Put32(24, b.patterns_offset);
  b.Put32(28, b.pool_offset);
  b.Put32(32, b.pool_bytes);
  b.bytes[36] = spec.default_verdict;
  b.bytes[37] = spec.pending_verdict;
  // Bytes 38 to 47 stay zero; only version 2 fills fields at 48 and 52.
  if (spec.version == 2) {
    b.Put32(48, static_cast<uint32_t>(spec.prefilters.size()));
    b.Put32(52, b.prefilter_offset);
  }
  for (size_t i = 0; i < spec.rules.size(); ++i) {
    const RuleSpec& r = spec.rules[i];
    size_t at = b.Rule(i);
    b.Put32(at, r.id);
    b.Put32(at + 4, r.creator_first);
    b.Put32(at + 8, r.creator_count);
    b.Put32(at + 12, r.path_first);
    b.Put32(at + 16, r.path_count);
    b.bytes[at + 20] = r.verdict;
    b.bytes[at + 21] = r.op_mask;
    b.bytes[at + 22] = r.flags;
    b.bytes[at + 23] = r.enabled;
    b.Put32(at + 24, r.reserved);
  }
  for (size_t i = 0; i < spec.patterns.size(); ++i) {
    b.Put32(b.Pattern(i), pattern_offsets[i]);
    // The stored unit count leaves out the NUL that the pool holds after each pattern.
    b.Put32(b.Pattern(i) + 4, static_cast<uint32_t>(spec.patterns[i].size()));
  }
  std::memcpy(b.bytes.data() + b.pool_offset, pool.bytes().data(), pool.size());
  if (spec.version == 2) drvtest::PutPrefilterRows(b.bytes, b.prefilter_offset, prefilter_offsets, prefilter_units);
  return b;
}

// Two rules over three patterns and one prefilter row: the common valid blob of the tests.
inline BlobSpec SampleSpec(uint32_t version = 2) {
  // Rule 7 takes pattern 0 as its creator and pattern 1 as its path; rule 3 has no creator and
  // pattern 2 as its path.
  BlobSpec spec;
  spec.version = version;
  spec.patterns = {u"**\\TOOLX*.EXE", u"C:\\secret\\**", u"**\\.ssh\\**"};
  RuleSpec cached;
  cached.id = 7;
  cached.creator_first = 0;
  cached.creator_count = 1;
  cached.path_first = 1;
  cached.path_count = 1;
  cached.flags = 1;
  RuleSpec scoped;
  scoped.id = 3;
  scoped.path_first = 2;
  scoped.path_count = 1;
  scoped.flags = 2;
  spec.rules = {cached, scoped};
  spec.prefilters = {u"TOOLX"};
  return spec;
}

}  // namespace keelstone::fstest

#endif
