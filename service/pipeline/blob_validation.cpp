/*
 * Checks exec, filesystem and network policy blobs for structural validity. Each validator copies
 * the header, zero-filling whatever the blob does not cover, then checks magic, version 1 or 2,
 * counts against limits and where the tables lie. It then reads every rule and pattern entry with
 * memcpy and checks value ranges, reserved bytes and index ranges. Pattern strings in the shared
 * UTF-16 pool go through CheckPoolString, and version-2 blobs must also pass CheckPrefilter. Each
 * returns 0 for a valid blob, and the nonzero codes differ per validator: a bad magic gives 3 for
 * exec but 1 for filesystem and network.
 */
#include "service/pipeline/blob_validation.h"

#include <cstring>

#include "driver/include/ks_abi.h"

namespace keelstone::windows {
namespace {

// memcpy allows unaligned offsets; the caller must already have shown that offset plus sizeof(T)
// lies inside the blob.
template <typename T>
T Read(const uint8_t* blob, uint64_t offset) {
  T value;
  std::memcpy(&value, blob + offset, sizeof value);
  return value;
}

// Builds a little-endian UTF-16 unit from two bytes regardless of host order or alignment; for
// example, bytes 0x2A 0x00 give '*'.
uint16_t Unit(const uint8_t* pool, uint64_t byte_offset) {
  return static_cast<uint16_t>(pool[byte_offset] | (pool[byte_offset + 1] << 8));
}

// A table of `count` rows of `row` bytes at `offset` lies inside `size`; an empty table always does.
bool Inside(uint64_t offset, uint64_t count, uint64_t row, uint64_t size) {
  return count == 0 || offset + count * row <= size;
}

enum class PoolString { ok, bad, too_many_stars };

// The pool-string rules: offset non-zero, even, inside the pool, NUL-terminated within the pool
// and within 260 units; a fifth '*' met while scanning fails on its own.
PoolString CheckPoolString(const uint8_t* pool, uint64_t pool_bytes, uint64_t offset) {
  // Example: with offset 6 and a 10-byte pool, units 6 and 8 are read; if neither is 0, the next
  // position is 10, 10 + 2 > 10, and the string is bad.
  if (offset == 0 || (offset & 1) != 0 || offset >= pool_bytes) return PoolString::bad;
  uint32_t stars = 0;
  for (uint64_t i = 0; i < KS_PATTERN_MAX_UNITS_WITH_NUL; ++i) {
    const uint64_t at = offset + 2 * i;
    if (at + 2 > pool_bytes) return PoolString::bad;
    const uint16_t unit = Unit(pool, at);
    if (unit == 0) return PoolString::ok;
    // Stars are counted as the scan goes, so a fifth star returns too_many_stars even when the
    // string would later fail for lacking a NUL.
    if (unit == '*' && ++stars > KS_PATTERN_MAX_STARS) return PoolString::too_many_stars;
  }
  // Reached when no NUL appears within the unit limit.
  return PoolString::bad;
}

// The prefilter rules of version-2 blobs; true when they hold.
bool CheckPrefilter(const uint8_t* blob, uint64_t size, uint64_t pool_offset, uint64_t pool_bytes, uint64_t count,
                    uint64_t table_offset) {
  // The row limit is checked first, so count * sizeof(PrefilterEntry) below stays small.
  if (count > KS_PREFILTER_MAX_ROWS) return false;
  // The prefilter table must fit inside the blob and start no earlier than the end of the string
  // pool.
  if (table_offset + count * sizeof(PrefilterEntry) > size || table_offset < pool_offset + pool_bytes) return false;
  const uint8_t* pool = blob + pool_offset;
  for (uint64_t i = 0; i < count; ++i) {
    const auto entry = Read<PrefilterEntry>(blob, table_offset + i * sizeof(PrefilterEntry));
    const uint64_t offset = entry.string_offset;
    if (offset == 0 || (offset & 1) != 0 || offset >= pool_bytes) return false;
    if (entry.length < 1 || entry.length > KS_PREFILTER_MAX_UNITS) return false;
    // length is in UTF-16 units, so the entry spans 2 * length bytes; unlike pool patterns, it
    // needs no NUL.
    if (offset + 2ull * entry.length > pool_bytes) return false;
    for (uint64_t u = 0; u < entry.length; ++u) {
      const uint16_t unit = Unit(pool, offset + 2 * u);
      // Every unit must be ASCII below 0x80 and must not be a lowercase letter: 'A' passes, 'a'
      // and 0x00E9 fail.
      if ((unit >> 8) != 0 || (unit >= 'a' && unit <= 'z') || unit >= 0x80) return false;
    }
  }
  return true;
}

}  // namespace

int ValidateExecPolicyBlob(const uint8_t* blob, size_t size_in) {
  const uint64_t size = size_in;
  // The size checks come before the null check, so a null blob with size 0 returns 1, not 3.
  if (size < KS_EXEC_POLICY_HEADER_V1_BYTES) return 1;
  if (size > KS_POLICY_BLOB_MAX_BYTES) return 2;
  if (blob == nullptr) return 3;
  ExecPolicyBlobHeader header;
  std::memset(&header, 0, sizeof header);
  // Copies at most size bytes; a version-1 blob shorter than the struct leaves the version-2
  // fields zero.
  std::memcpy(&header, blob, size < sizeof header ? static_cast<size_t>(size) : sizeof header);
  if (header.magic != KS_EXEC_POLICY_MAGIC) return 3;
  if (header.version != KS_POLICY_VERSION_1 && header.version != KS_POLICY_VERSION_2) return 3;
  const bool v2 = header.version == KS_POLICY_VERSION_2;
  // A version-2 header must be fully present before its prefilter fields are trusted.
  if (v2 && size < KS_EXEC_POLICY_HEADER_V2_BYTES) return 1;
  if (header.default_action > 2 || header.untracked_action > 2) return 6;
  // Deny is never the verdict for processes outside every agent tree.
  if (header.untracked_action == 1) return 10;
  for (const uint8_t byte : header.reserved1) {
    if (byte != 0) return 7;
  }
  // The counts are capped here, so the 64-bit products below cannot overflow.
  if (header.rule_count > KS_EXEC_POLICY_MAX_RULES || header.pattern_count > KS_EXEC_POLICY_MAX_PATTERNS) return 4;
  const uint64_t header_bytes = v2 ? KS_EXEC_POLICY_HEADER_V2_BYTES : KS_EXEC_POLICY_HEADER_V1_BYTES;
  // The 32-bit offsets are widened before adding, so a large offset cannot wrap past size.
  const uint64_t rules_end = static_cast<uint64_t>(header.rules_offset) + header.rule_count * sizeof(ExecPolicyRule);
  const uint64_t index_end =
      static_cast<uint64_t>(header.patterns_offset) + header.pattern_count * sizeof(ExecPatternEntry);
  const uint64_t pool_end = static_cast<uint64_t>(header.string_pool_offset) + header.string_pool_bytes;
  // The tables must lie in order: header, rules, pattern index, pool. For example, two rules at
  // header_bytes end at header_bytes + 2 * sizeof(ExecPolicyRule), and patterns_offset must be at
  // least that.
  if (rules_end > size || index_end > size || pool_end > size || header.rules_offset < header_bytes ||
      header.patterns_offset < rules_end || header.string_pool_offset < index_end) {
    return 5;
  }
  for (uint64_t i = 0; i < header.rule_count; ++i) {
    const auto rule = Read<ExecPolicyRule>(blob, header.rules_offset + i * sizeof(ExecPolicyRule));
    if (rule.action > 2 || rule.enabled > 1 || rule.rule_id == 0) return 6;
    bool reserved = (rule.flags & KS_EXEC_RULE_RESERVED_BIT0) != 0 || rule.reserved0[0] != 0 || rule.reserved0[1] != 0;
    for (const uint8_t byte : rule.reserved1) reserved = reserved || byte != 0;
    if (reserved) return 7;
    // first + count is summed in 64 bits, so a first index near the 32-bit limit cannot wrap back
    // into range.
    if (static_cast<uint64_t>(rule.parent_first) + rule.parent_count > header.pattern_count ||
        static_cast<uint64_t>(rule.child_first) + rule.child_count > header.pattern_count) {
      return 5;
    }
  }
  // The pool pointer is in bounds because pool_end <= size was checked above.
  const uint8_t* pool = blob + header.string_pool_offset;
  for (uint64_t i = 0; i < header.pattern_count; ++i) {
    const auto entry = Read<ExecPatternEntry>(blob, header.patterns_offset + i * sizeof(ExecPatternEntry));
    switch (CheckPoolString(pool, header.string_pool_bytes, entry.string_offset)) {
      case PoolString::bad:
        return 5;
      case PoolString::too_many_stars:
        return 8;
      case PoolString::ok:
        break;
    }
  }
  // Checked last, so a blob with several faults reports the earlier code.
  if (v2 && !CheckPrefilter(blob, size, header.string_pool_offset, header.string_pool_bytes, header.prefilter_count,
                            header.prefilter_offset)) {
    return 9;
  }
  return 0;
}

// The codes here differ from the exec validator's: a size outside the range gives 3, a null blob
// or bad magic gives 1, and an unknown version gives 2.
int ValidateFsPolicyBlob(const uint8_t* blob, size_t size_in) {
  const uint64_t size = size_in;
  if (size < KS_FS_POLICY_HEADER_V1_BYTES || size > KS_POLICY_BLOB_MAX_BYTES) return 3;
  if (blob == nullptr) return 1;
  FsPolicyBlobHeader header;
  std::memset(&header, 0, sizeof header);
  std::memcpy(&header, blob, size < sizeof header ? static_cast<size_t>(size) : sizeof header);
  if (header.magic != KS_FS_POLICY_MAGIC) return 1;
  if (header.version != KS_POLICY_VERSION_1 && header.version != KS_POLICY_VERSION_2) return 2;
  const bool v2 = header.version == KS_POLICY_VERSION_2;
  // total_length in the header must equal the passed size exactly.
  if (header.total_length != size || (v2 && size < KS_FS_POLICY_HEADER_V2_BYTES)) return 3;
  if (header.default_verdict > 2 || header.pending_verdict > 2) return 6;
  for (const uint8_t byte : header.reserved) {
    if (byte != 0) return 9;
  }
  if (header.rule_count > KS_FS_POLICY_MAX_RULES || header.pattern_count > KS_FS_POLICY_MAX_PATTERNS) return 3;
  const uint64_t rules_end = static_cast<uint64_t>(header.rules_offset) + header.rule_count * sizeof(FsPolicyRule);
  const uint64_t patterns_end =
      static_cast<uint64_t>(header.patterns_offset) + header.pattern_count * sizeof(FsPatternEntry);
  const uint64_t pool_end = static_cast<uint64_t>(header.string_pool_offset) + header.string_pool_bytes;
  // Overrunning the blob returns 4, while tables out of order return 5.
  if (rules_end > size || patterns_end > size || pool_end > size) return 4;
  const uint64_t header_bytes = v2 ? KS_FS_POLICY_HEADER_V2_BYTES : KS_FS_POLICY_HEADER_V1_BYTES;
  if (header.rules_offset < header_bytes || header.patterns_offset < rules_end ||
      header.string_pool_offset < patterns_end) {
    return 5;
  }
  for (uint64_t i = 0; i < header.rule_count; ++i) {
    const auto rule = Read<FsPolicyRule>(blob, header.rules_offset + i * sizeof(FsPolicyRule));
    if (rule.verdict > 2) return 6;
    if (rule.enabled > 1) return 7;
    // op_mask may use only the bits in KS_FS_OP_MASK_VALID.
    if ((rule.op_mask & ~KS_FS_OP_MASK_VALID) != 0) return 8;
    if (rule.reserved != 0) return 9;
    if (rule.rule_id == 0) return 10;
    if (static_cast<uint64_t>(rule.creator_first) + rule.creator_count > header.pattern_count ||
        static_cast<uint64_t>(rule.path_first) + rule.path_count > header.pattern_count) {
      return 4;
    }
  }
  const uint8_t* pool = blob + header.string_pool_offset;
  for (uint64_t i = 0; i < header.pattern_count; ++i) {
    const auto entry = Read<FsPatternEntry>(blob, header.patterns_offset + i * sizeof(FsPatternEntry));
    const uint64_t offset = entry.string_offset;
    // Offset faults found here give 4; CheckPoolString's own failures map to 11. offset + 2 > pool
    // bytes rejects an offset that leaves no room for a single unit.
    if (offset == 0 || (offset & 1) != 0 || offset >= header.string_pool_bytes || offset + 2 > header.string_pool_bytes) {
      return 4;
    }
    switch (CheckPoolString(pool, header.string_pool_bytes, offset)) {
      case PoolString::bad:
        return 11;
      case PoolString::too_many_stars:
        return 13;
      case PoolString::ok:
        break;
    }
  }
  if (v2 && !CheckPrefilter(blob, size, header.string_pool_offset, header.string_pool_bytes, header.prefilter_count,
                            header.prefilter_offset)) {
    return 14;
  }
  return 0;
}

// Codes: 1 for a null blob, short size, bad magic or version and counts over limits; 2 for layout;
// 3 for bad pattern strings; 4 for rule indices; 5 for value ranges; 6 for reserved bits; 7 for
// stars; and 8 for the prefilter. Apart from rules_offset, table order is not checked here; each
// table only has to lie inside the blob.
int ValidateNetPolicyBlob(const uint8_t* blob, size_t size_in) {
  const uint64_t size = size_in;
  if (blob == nullptr || size < KS_NET_POLICY_HEADER_V1_BYTES) return 1;
  NetPolicyBlobHeader header;
  std::memset(&header, 0, sizeof header);
  std::memcpy(&header, blob, size < sizeof header ? static_cast<size_t>(size) : sizeof header);
  if (header.magic != KS_NET_POLICY_MAGIC) return 1;
  if (header.version != KS_POLICY_VERSION_1 && header.version != KS_POLICY_VERSION_2) return 1;
  const bool v2 = header.version == KS_POLICY_VERSION_2;
  if (v2 && size < KS_NET_POLICY_HEADER_V2_BYTES) return 1;
  if (header.rule_count > KS_NET_POLICY_MAX_RULES || header.app_pattern_count > KS_NET_POLICY_MAX_APP_PATTERNS ||
      header.cidr_count > KS_NET_POLICY_MAX_CIDRS) {
    return 1;
  }

  const uint64_t header_bytes = v2 ? KS_NET_POLICY_HEADER_V2_BYTES : KS_NET_POLICY_HEADER_V1_BYTES;
  if (header.rules_offset < header_bytes) return 2;
  // The pool is checked as string_pool_bytes rows of one byte each.
  if (!Inside(header.rules_offset, header.rule_count, sizeof(NetPolicyRule), size) ||
      !Inside(header.app_patterns_offset, header.app_pattern_count, sizeof(NetAppPattern), size) ||
      !Inside(header.cidr_offset, header.cidr_count, sizeof(NetCidrEntry), size) ||
      !Inside(header.string_pool_offset, header.string_pool_bytes, 1, size)) {
    return 2;
  }

  if (header.default_action > 2 || header.stale_generation_action > 2 || header.loopback_unmatched_action > 2) return 5;
  for (const uint8_t byte : header.reserved1) {
    if (byte != 0) return 6;
  }

  const uint8_t* pool = blob + header.string_pool_offset;
  // Patterns are checked first, then CIDRs, then rules, so the first failing table decides the
  // code.
  for (uint64_t i = 0; i < header.app_pattern_count; ++i) {
    const auto entry = Read<NetAppPattern>(blob, header.app_patterns_offset + i * sizeof(NetAppPattern));
    switch (CheckPoolString(pool, header.string_pool_bytes, entry.string_offset)) {
      case PoolString::bad:
        return 3;
      case PoolString::too_many_stars:
        return 7;
      case PoolString::ok:
        break;
    }
    for (const uint8_t byte : entry.reserved) {
      if (byte != 0) return 6;
    }
  }

  for (uint64_t i = 0; i < header.cidr_count; ++i) {
    const auto entry = Read<NetCidrEntry>(blob, header.cidr_offset + i * sizeof(NetCidrEntry));
    if (entry.family != KS_NET_FAMILY_V4 && entry.family != KS_NET_FAMILY_V6) return 5;
    if (entry.protocol != KS_NET_PROTOCOL_ANY && entry.protocol != KS_NET_PROTOCOL_TCP &&
        entry.protocol != KS_NET_PROTOCOL_UDP) {
      return 5;
    }
    // The prefix length is bounded by the family: at most 32 for v4 and 128 for v6.
    if (entry.prefix_len > (entry.family == KS_NET_FAMILY_V4 ? 32 : 128)) return 5;
    // A zero port_lo skips the order check; otherwise port_hi must be at least port_lo, so 80..79
    // fails.
    if (entry.port_lo != 0 && entry.port_hi < entry.port_lo) return 5;
    if (entry.reserved != 0) return 6;
  }

  for (uint64_t i = 0; i < header.rule_count; ++i) {
    const auto rule = Read<NetPolicyRule>(blob, header.rules_offset + i * sizeof(NetPolicyRule));
    if (rule.action > 2) return 5;
    if (rule.reserved[0] != 0 || rule.reserved[1] != 0) return 6;
    if (rule.enabled > 1) return 5;
    // flags may use only the bits in KS_NET_RULE_FLAGS_VALID.
    if ((rule.flags & ~KS_NET_RULE_FLAGS_VALID) != 0) return 6;
    // 64-bit sums: a first index near 2^32 must not wrap back inside the table.
    if (static_cast<uint64_t>(rule.app_first) + rule.app_count > header.app_pattern_count ||
        static_cast<uint64_t>(rule.cidr_first) + rule.cidr_count > header.cidr_count) {
      return 4;
    }
  }

  if (v2 && !CheckPrefilter(blob, size, header.string_pool_offset, header.string_pool_bytes, header.prefilter_count,
                            header.prefilter_offset)) {
    return 8;
  }
  return 0;
}

}  // namespace keelstone::windows
