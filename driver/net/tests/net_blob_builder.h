// Builds KSNP blobs for the tests, laid out as the service lays them out: header, rules,
// application patterns, destinations, string pool, prefilter table.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/include/ks_abi.h"
#include "driver/tests/ks_blob_bytes.h"

namespace nettest {

// One destination entry as the builder writes it: family, prefix length and protocol in its first
// three bytes, the port range lo..hi at bytes 4 and 6, and all 16 address bytes from byte 8; a v4
// address uses the first four and leaves the rest zero.
struct Cidr {
  uint8_t family = 4;
  uint8_t prefix = 0;
  uint8_t protocol = 0;
  uint16_t lo = 0;
  uint16_t hi = 0;
  std::array<uint8_t, 16> address{};
};

inline Cidr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t prefix, uint8_t protocol = 0, uint16_t lo = 0,
               uint16_t hi = 0) {
  Cidr cidr;
  cidr.family = 4;
  cidr.prefix = prefix;
  cidr.protocol = protocol;
  cidr.lo = lo;
  cidr.hi = hi;
  cidr.address = {a, b, c, d};
  return cidr;
}

inline Cidr V6(std::array<uint8_t, 16> address, uint8_t prefix, uint8_t protocol = 0) {
  Cidr cidr;
  cidr.family = 6;
  cidr.prefix = prefix;
  cidr.protocol = protocol;
  cidr.address = address;
  return cidr;
}

// Defaults give an enabled deny rule with id 1; its apps and cidrs go into the shared pattern and
// destination tables after those of earlier rules, and the rule record keeps only a start index
// and count for each.
struct Rule {
  uint32_t id = 1;
  uint8_t action = KS_VERDICT_DENY;
  uint8_t flags = 0;
  uint32_t enabled = 1;
  std::vector<std::u16string> apps;
  std::vector<Cidr> cidrs;
};

// Version 2 adds the prefilter count and offset to the header and 8-byte prefilter rows after the
// pool; with version 1 the rows are dropped, though the prefilter strings still take room in the
// pool.
struct Spec {
  uint32_t version = 2;
  uint8_t default_action = 0;
  uint8_t stale_action = 0;
  uint8_t loopback_action = 0;
  std::vector<Rule> rules;
  std::vector<std::string> prefilter;
};

struct Offsets {
  uint32_t rules = 0, apps = 0, cidrs = 0, pool = 0, pool_bytes = 0, prefilter = 0;
};

using keelstone::drvtest::Put16;
using keelstone::drvtest::Put32;

inline std::vector<uint8_t> Build(const Spec& spec, Offsets* where = nullptr) {
  size_t apps = 0, cidrs = 0;
  for (const auto& r : spec.rules) {
    apps += r.apps.size();
    cidrs += r.cidrs.size();
  }
  // Offset 0 is never a string: a pool that holds any starts with a zero unit.
  std::u16string pool;
  // With no patterns and no prefilter the pool stays empty, pool_bytes is 0 and the pool offset
  // equals the blob end.
  if (apps != 0 || !spec.prefilter.empty()) pool.push_back(u'\0');
  std::vector<uint32_t> app_offsets;
  for (const auto& r : spec.rules) {
    for (const auto& a : r.apps) {
      // Pattern offsets are bytes into the pool, two per UTF-16 unit: the first pattern follows
      // the leading zero unit at offset 2, and each pattern ends with its own NUL.
      app_offsets.push_back(static_cast<uint32_t>(pool.size() * 2));
      pool += a;
      pool.push_back(u'\0');
    }
  }
  std::vector<uint32_t> row_offsets, row_units;
  for (const auto& p : spec.prefilter) {
    // Prefilter rows carry no NUL; their length in units is kept beside the offset, and each char
    // becomes one UTF-16 unit.
    row_offsets.push_back(static_cast<uint32_t>(pool.size() * 2));
    row_units.push_back(static_cast<uint32_t>(p.size()));
    for (char c : p) pool.push_back(static_cast<char16_t>(c));
  }
  Offsets o;
  uint32_t header = spec.version == 2 ? KS_NET_POLICY_HEADER_V2_BYTES : KS_NET_POLICY_HEADER_V1_BYTES;
  o.rules = header;
  o.apps = o.rules + 28u * static_cast<uint32_t>(spec.rules.size());
  o.cidrs = o.apps + 40u * static_cast<uint32_t>(apps);
  // Worked layout for Sample() in the policy test (v2, with the 64-byte header that test asserts):
  // rules at 64, two 28-byte rules put patterns at 120, two 40-byte patterns put destinations at
  // 200, and three 24-byte destinations put the pool at 272; the pool holds 36 units (72 bytes),
  // so the prefilter table starts at 344 and two 8-byte rows end the blob at 360.
  o.pool = o.cidrs + 24u * static_cast<uint32_t>(cidrs);
  o.pool_bytes = static_cast<uint32_t>(pool.size() * 2);
  o.prefilter = o.pool + o.pool_bytes;
  size_t total = o.prefilter + (spec.version == 2 ? 8 * row_offsets.size() : 0);
  // The buffer starts all zero, so every reserved byte the code below does not write stays zero,
  // which the validator checks with code 6.
  std::vector<uint8_t> b(total, 0);
  Put32(b, 0, KS_NET_POLICY_MAGIC);
  Put32(b, 4, spec.version);
  // After magic and version, the header holds count-then-offset pairs for rules, patterns and
  // destinations, then pool bytes and pool offset; bytes 8 to 15 are left zero.
  Put32(b, 16, static_cast<uint32_t>(spec.rules.size()));
  Put32(b, 20, o.rules);
  Put32(b, 24, static_cast<uint32_t>(apps));
  Put32(b, 28, o.apps);
  Put32(b, 32, static_cast<uint32_t>(cidrs));
  Put32(b, 36, o.cidrs);
  Put32(b, 40, o.pool_bytes);
  Put32(b, 44, o.pool);
  // The three actions sit at bytes 48, 49 and 50; a 3 in the default or loopback byte is refused
  // with code 5.
  b[48] = spec.default_action;
  b[49] = spec.stale_action;
  b[50] = spec.loopback_action;
  if (spec.version == 2) {
    // Only the v2 header has room for these two fields; in a v1 blob the rules begin at byte 56.
    Put32(b, 56, static_cast<uint32_t>(row_offsets.size()));
    Put32(b, 60, o.prefilter);
  }
  uint32_t app = 0, cidr = 0;
  for (size_t i = 0; i < spec.rules.size(); ++i) {
    const Rule& r = spec.rules[i];
    // Rule record of 28 bytes: id, enabled as a full u32 at +4, action at +8, flags at +9, then
    // start index and count into the pattern table at +12 and +16 and into the destination table
    // at +20 and +24. The indexes run on across rules, so the second rule of Sample() starts its
    // destinations at index 2.
    size_t at = o.rules + 28 * i;
    Put32(b, at, r.id);
    Put32(b, at + 4, r.enabled);
    b[at + 8] = r.action;
    b[at + 9] = r.flags;
    Put32(b, at + 12, app);
    Put32(b, at + 16, static_cast<uint32_t>(r.apps.size()));
    Put32(b, at + 20, cidr);
    Put32(b, at + 24, static_cast<uint32_t>(r.cidrs.size()));
    // Each 40-byte pattern entry gets only its pool offset in its first four bytes; app_offsets is
    // indexed by the running pattern index.
    for (size_t k = 0; k < r.apps.size(); ++k, ++app) Put32(b, o.apps + 40 * app, app_offsets[app]);
    for (const Cidr& c : r.cidrs) {
      size_t e = o.cidrs + 24 * cidr++;
      b[e] = c.family;
      b[e + 1] = c.prefix;
      b[e + 2] = c.protocol;
      Put16(b, e + 4, c.lo);
      Put16(b, e + 6, c.hi);
      std::memcpy(b.data() + e + 8, c.address.data(), 16);
    }
  }
  // The pool is copied as the in-memory char16_t units.
  std::memcpy(b.data() + o.pool, pool.data(), o.pool_bytes);
  if (spec.version == 2) keelstone::drvtest::PutPrefilterRows(b, o.prefilter, row_offsets, row_units);
  if (where) *where = o;
  return b;
}

}  // namespace nettest
