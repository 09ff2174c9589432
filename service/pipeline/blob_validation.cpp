#include "service/pipeline/blob_validation.h"

#include <cstring>

#include "driver/include/ks_abi.h"

namespace keelstone::windows {
namespace {

template <typename T>
T Read(const uint8_t* blob, uint64_t offset) {
  T value;
  std::memcpy(&value, blob + offset, sizeof value);
  return value;
}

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
  if (offset == 0 || (offset & 1) != 0 || offset >= pool_bytes) return PoolString::bad;
  uint32_t stars = 0;
  for (uint64_t i = 0; i < KS_PATTERN_MAX_UNITS_WITH_NUL; ++i) {
    const uint64_t at = offset + 2 * i;
    if (at + 2 > pool_bytes) return PoolString::bad;
    const uint16_t unit = Unit(pool, at);
    if (unit == 0) return PoolString::ok;
    if (unit == '*' && ++stars > KS_PATTERN_MAX_STARS) return PoolString::too_many_stars;
  }
  return PoolString::bad;
}

// The prefilter rules of version-2 blobs; true when they hold.
bool CheckPrefilter(const uint8_t* blob, uint64_t size, uint64_t pool_offset, uint64_t pool_bytes, uint64_t count,
                    uint64_t table_offset) {
  if (count > KS_PREFILTER_MAX_ROWS) return false;
  if (count == 0) return true;
  if (!Inside(table_offset, count, sizeof(PrefilterEntry), size) || table_offset < pool_offset + pool_bytes) {
    return false;
  }
  const uint8_t* pool = blob + pool_offset;
  for (uint64_t i = 0; i < count; ++i) {
    const auto entry = Read<PrefilterEntry>(blob, table_offset + i * sizeof(PrefilterEntry));
    const uint64_t offset = entry.string_offset;
    if (offset == 0 || (offset & 1) != 0 || offset >= pool_bytes) return false;
    if (entry.length < 1 || entry.length > KS_PREFILTER_MAX_UNITS) return false;
    if (offset + 2ull * entry.length > pool_bytes) return false;
    for (uint64_t u = 0; u < entry.length; ++u) {
      const uint16_t unit = Unit(pool, offset + 2 * u);
      if ((unit >> 8) != 0 || (unit >= 'a' && unit <= 'z') || unit >= 0x80) return false;
    }
  }
  return true;
}

}  // namespace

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
    if (entry.prefix_len > (entry.family == KS_NET_FAMILY_V4 ? 32 : 128)) return 5;
    if (entry.port_lo != 0 && entry.port_hi < entry.port_lo) return 5;
    if (entry.reserved != 0) return 6;
  }

  for (uint64_t i = 0; i < header.rule_count; ++i) {
    const auto rule = Read<NetPolicyRule>(blob, header.rules_offset + i * sizeof(NetPolicyRule));
    if (rule.action > 2) return 5;
    if (rule.reserved[0] != 0 || rule.reserved[1] != 0) return 6;
    if (rule.enabled > 1) return 5;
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
