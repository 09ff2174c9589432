// test-label: service
#include "service/pipeline/blob_validation.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver/include/ks_abi.h"
#include "service/pipeline/net_policy_compiler.h"

namespace keelstone::windows {
namespace {

using applist::Destination;
using applist::NetworkRule;

// A good blob: two rules, one app pattern, two CIDR entries, one prefilter row.
std::vector<uint8_t> GoodNetBlob() {
  NetworkRule rule;
  rule.id = "r";
  Destination a;
  a.kind = Destination::Kind::cidr;
  a.value = "10.0.0.0/8";
  Destination b;
  b.kind = Destination::Kind::ip;
  b.value = "::1";
  b.port_lo = 80;
  b.port_hi = 81;
  rule.destinations = {a, b};
  NetworkRule second = rule;
  second.id = "s";
  PrefilterTable table;
  table.valid = true;
  table.groups.push_back(PrefilterGroup{u"CODEX", {"codex"}});
  // The table supplies the single prefilter row, CODEX, that the prefilter cases edit.
  const auto compiled = CompileNetPolicyBlob({rule, second}, {}, 1, true, &table, true);
  // EXPECT is used rather than ASSERT because gtest's ASSERT macros can only be used in functions
  // returning void.
  EXPECT_FALSE(compiled.error.has_value());
  return compiled.blob;
}

NetPolicyBlobHeader Header(const std::vector<uint8_t>& blob) {
  NetPolicyBlobHeader header;
  // Copying out with memcpy reads the header without relying on the alignment of the vector's
  // bytes.
  std::memcpy(&header, blob.data(), sizeof header);
  return header;
}

template <typename T>
void Put(std::vector<uint8_t>& blob, size_t offset, T value) {
  // The value's bytes are written in host order, which is the order the validator reads them back
  // with memcpy.
  std::memcpy(blob.data() + offset, &value, sizeof value);
}

#define HEADER_FIELD(field) offsetof(NetPolicyBlobHeader, field)

// Each case edits a fresh copy of the good blob in one way and expects exactly one result code.
// This shows which check fires first for that fault.
TEST(NetBlobValidation, OneCasePerCodeInTableOrder) {
  const std::vector<uint8_t> good = GoodNetBlob();
  ASSERT_EQ(ValidateNetPolicyBlob(good.data(), good.size()), 0);
  const NetPolicyBlobHeader h = Header(good);
  const size_t rule0 = h.rules_offset;
  const size_t app0 = h.app_patterns_offset;
  const size_t cidr0 = h.cidr_offset;
  const size_t pool = h.string_pool_offset;
  const size_t prefilter0 = h.prefilter_offset;
  uint32_t app_string = 0;
  // The first u32 of the first app-pattern entry is its string's byte offset inside the pool.
  // Several cases below edit that string.
  std::memcpy(&app_string, good.data() + app0, 4);
  using Mutation = std::function<void(std::vector<uint8_t>&)>;
  struct Case {
    const char* name;
    Mutation mutate;
    int code;
  } cases[] = {
      {"magic", [](auto& b) { b[0] = 'X'; }, 1},
      {"version 3", [](auto& b) { Put<uint32_t>(b, HEADER_FIELD(version), 3); }, 1},
      {"rule count 101", [](auto& b) { Put<uint32_t>(b, HEADER_FIELD(rule_count), 101); }, 1},
      {"app count 401", [](auto& b) { Put<uint32_t>(b, HEADER_FIELD(app_pattern_count), 401); }, 1},
      {"cidr count 1601", [](auto& b) { Put<uint32_t>(b, HEADER_FIELD(cidr_count), 1601); }, 1},
      {"rule offset inside the header", [](auto& b) { Put<uint32_t>(b, HEADER_FIELD(rules_offset), 60); }, 2},
      {"rules past the end", [](auto& b) { Put<uint32_t>(b, HEADER_FIELD(rules_offset), 0xFFFFFFF0u); }, 2},
      {"pool past the end", [](auto& b) { Put<uint32_t>(b, HEADER_FIELD(string_pool_bytes), 0xFFFFFFFFu); }, 2},
      {"cidrs past the end", [&](auto& b) { Put<uint32_t>(b, HEADER_FIELD(cidr_offset), static_cast<uint32_t>(b.size() - 24)); }, 2},
      {"default action 3", [](auto& b) { b[HEADER_FIELD(default_action)] = 3; }, 5},
      {"loopback action 3", [](auto& b) { b[HEADER_FIELD(loopback_unmatched_action)] = 3; }, 5},
      {"reserved header byte", [](auto& b) { b[HEADER_FIELD(reserved1) + 4] = 1; }, 6},
      {"app string offset 0", [&](auto& b) { Put<uint32_t>(b, app0, 0); }, 3},
      {"app string offset odd", [&](auto& b) { Put<uint32_t>(b, app0, 3); }, 3},
      {"app string outside the pool", [&](auto& b) { Put<uint32_t>(b, app0, h.string_pool_bytes); }, 3},
      {"unterminated app string", [&](auto& b) {
         // A pool that ends right after "**", before its NUL.
         Put<uint32_t>(b, HEADER_FIELD(string_pool_bytes), app_string + 4);
       }, 3},
      {"fifth star", [&](auto& b) {
         const size_t at = pool + app_string;  // "**" then NUL
         // Writing '*' over the NUL unit and the two units after it turns "**" into five stars,
         // one more than the limit, which gives code 7.
         Put<uint16_t>(b, at + 4, '*'), Put<uint16_t>(b, at + 6, '*'), Put<uint16_t>(b, at + 8, '*');
       }, 7},
      {"app reserved u32", [&](auto& b) { b[app0 + 4] = 1; }, 6},
      {"app last reserved byte", [&](auto& b) { b[app0 + 39] = 1; }, 6},
      {"cidr family 5", [&](auto& b) { b[cidr0] = 5; }, 5},
      {"cidr protocol 7", [&](auto& b) { b[cidr0 + 2] = 7; }, 5},
      {"cidr v4 prefix 33", [&](auto& b) { b[cidr0 + 1] = 33; }, 5},
      {"cidr v6 prefix 129", [&](auto& b) { b[cidr0 + 24 + 1] = 129; }, 5},
      {"cidr ports inverted", [&](auto& b) { Put<uint16_t>(b, cidr0 + 24 + 6, 79); }, 5},
      {"cidr reserved", [&](auto& b) { b[cidr0 + 3] = 1; }, 6},
      {"rule action 3", [&](auto& b) { b[rule0 + 8] = 3; }, 5},
      {"rule reserved", [&](auto& b) { b[rule0 + 11] = 1; }, 6},
      {"rule enabled 2", [&](auto& b) { Put<uint32_t>(b, rule0 + 4, 2); }, 5},
      {"rule flag 8", [&](auto& b) { b[rule0 + 9] |= 8; }, 6},
      {"app range beyond", [&](auto& b) { Put<uint32_t>(b, rule0 + 12, 1); }, 4},
      {"cidr range beyond", [&](auto& b) { Put<uint32_t>(b, rule0 + 28 + 20, 3); }, 4},
      // In 32 bits 0xFFFFFFF0 + 0x20 wraps to 0x10 and would pass.
      {"range wrap", [&](auto& b) { Put<uint32_t>(b, rule0 + 20, 0xFFFFFFF0u), Put<uint32_t>(b, rule0 + 24, 0x20); }, 4},
      {"17 prefilter rows", [](auto& b) { Put<uint32_t>(b, HEADER_FIELD(prefilter_count), 17); }, 8},
      {"prefilter inside the pool", [&](auto& b) { Put<uint32_t>(b, HEADER_FIELD(prefilter_offset), static_cast<uint32_t>(pool)); }, 8},
      {"prefilter past the end", [&](auto& b) { Put<uint32_t>(b, HEADER_FIELD(prefilter_count), 2); }, 8},
      {"prefilter length 0", [&](auto& b) { Put<uint32_t>(b, prefilter0 + 4, 0); }, 8},
      {"prefilter length 65", [&](auto& b) { Put<uint32_t>(b, prefilter0 + 4, 65); }, 8},
      {"prefilter offset odd", [&](auto& b) { Put<uint32_t>(b, prefilter0, 1); }, 8},
      {"prefilter lower case", [&](auto& b) {
         uint32_t offset;
         std::memcpy(&offset, b.data() + prefilter0, 4);
         // Lowering the first unit of "CODEX" leaves a row that is no longer upper case.
         b[pool + offset] = 'c';
       }, 8},
      {"prefilter high byte", [&](auto& b) {
         uint32_t offset;
         std::memcpy(&offset, b.data() + prefilter0, 4);
         // A non-zero high byte turns the first unit into a non-ASCII character.
         b[pool + offset + 1] = 1;
       }, 8},
      {"rule number 0 passes", [&](auto& b) { Put<uint32_t>(b, rule0, 0); }, 0},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> blob = good;
    c.mutate(blob);
    // Streaming the case name makes a failing case identify itself in the test output.
    EXPECT_EQ(ValidateNetPolicyBlob(blob.data(), blob.size()), c.code) << c.name;
  }
}

TEST(NetBlobValidation, SizesAndVersions) {
  // A bare version-1 header with zero counts and rules_offset at its own end is a complete, valid
  // 56-byte blob.
  std::vector<uint8_t> v1(56, 0);
  Put<uint32_t>(v1, 0, KS_NET_POLICY_MAGIC);
  Put<uint32_t>(v1, 4, 1);
  Put<uint32_t>(v1, HEADER_FIELD(rules_offset), 56);
  EXPECT_EQ(ValidateNetPolicyBlob(v1.data(), v1.size()), 0);
  // The blob is one byte short of the version-1 header. A null pointer and a zero size are refused
  // with the same code.
  EXPECT_EQ(ValidateNetPolicyBlob(v1.data(), 55), 1);
  EXPECT_EQ(ValidateNetPolicyBlob(nullptr, 56), 1);
  EXPECT_EQ(ValidateNetPolicyBlob(v1.data(), 0), 1);
  Put<uint32_t>(v1, 4, 2);
  EXPECT_EQ(ValidateNetPolicyBlob(v1.data(), v1.size()), 1);  // version 2 needs 64 bytes
  // A pattern of 259 characters passes; 260 has no room for its NUL.
  for (const size_t length : {259u, 260u}) {
    // The blob holds a 64-byte header, one 28-byte rule and one 40-byte app-pattern entry, so the
    // patterns start at 92 and the pool follows them.
    std::vector<uint8_t> blob(64 + 28 + 40, 0);
    Put<uint32_t>(blob, 0, KS_NET_POLICY_MAGIC);
    Put<uint32_t>(blob, 4, 2);
    Put<uint32_t>(blob, HEADER_FIELD(rule_count), 1);
    Put<uint32_t>(blob, HEADER_FIELD(rules_offset), 64);
    Put<uint32_t>(blob, HEADER_FIELD(app_pattern_count), 1);
    Put<uint32_t>(blob, HEADER_FIELD(app_patterns_offset), 92);
    // This sets rule number 1 and enabled 1, and writes 1 at +16 while the word at +12 stays 0, so
    // the rule takes the single pattern at index 0.
    Put<uint32_t>(blob, 64, 1), Put<uint32_t>(blob, 64 + 4, 1), Put<uint32_t>(blob, 64 + 16, 1);
    // The string starts at 2 because pool offset 0 is refused, as the net case "app string offset
    // 0" shows.
    Put<uint32_t>(blob, 92, 2);
    const size_t pool = blob.size();
    // The pool holds a leading NUL unit, `length` units of 'a' and the terminating NUL unit.
    blob.resize(pool + 2 + 2 * length + 2, 0);
    for (size_t i = 0; i < length; ++i) blob[pool + 2 + 2 * i] = 'a';
    Put<uint32_t>(blob, HEADER_FIELD(string_pool_offset), static_cast<uint32_t>(pool));
    Put<uint32_t>(blob, HEADER_FIELD(string_pool_bytes), static_cast<uint32_t>(blob.size() - pool));
    // The prefilter section starts exactly at the end of the blob with a count of 0, so it
    // occupies no bytes.
    Put<uint32_t>(blob, HEADER_FIELD(prefilter_offset), static_cast<uint32_t>(blob.size()));
    // A 259-unit pattern plus its NUL fits in 260 units. A 260-unit pattern overruns that, so it
    // is refused with the app-string code.
    EXPECT_EQ(ValidateNetPolicyBlob(blob.data(), blob.size()), length == 259 ? 0 : 3) << length;
  }
}

}  // namespace
}  // namespace keelstone::windows

namespace keelstone::windows {
namespace {

// Pool of the hand-built exec and file blobs: NUL, "**\A*.EXE" at 2, "CODEX" prefilter after it.
std::vector<uint8_t> Pool(size_t* pattern, size_t* prefilter) {
  // The leading NUL unit keeps offset 0 free of real strings. The pattern lands at byte 2 as 9
  // units plus a NUL, which puts "CODEX" at byte 22.
  std::vector<uint8_t> pool(2, 0);
  auto add = [&](const char* text) {
    const size_t at = pool.size();
    // Each ASCII byte becomes a UTF-16LE unit: the character byte followed by a zero byte.
    for (const char* p = text; *p; ++p) pool.push_back(static_cast<uint8_t>(*p)), pool.push_back(0);
    pool.push_back(0), pool.push_back(0);
    return at;
  };
  *pattern = add("**\\A*.EXE");
  *prefilter = add("CODEX");
  return pool;
}

// Exec: header 56, one rule at 56 (36 bytes), two index entries at 92, pool at 100, prefilter after.
std::vector<uint8_t> GoodExecBlob() {
  size_t pattern = 0;
  size_t prefilter = 0;
  const std::vector<uint8_t> pool = Pool(&pattern, &prefilter);
  std::vector<uint8_t> blob(100, 0);
  blob.insert(blob.end(), pool.begin(), pool.end());
  const size_t prefilter_offset = blob.size();
  // The 8 bytes added here hold the one prefilter row: the row's pool offset, then its length in
  // units.
  blob.resize(blob.size() + 8, 0);
  Put<uint32_t>(blob, 0, KS_EXEC_POLICY_MAGIC);
  Put<uint32_t>(blob, 4, 2);
  Put<uint32_t>(blob, offsetof(ExecPolicyBlobHeader, rule_count), 1);
  Put<uint32_t>(blob, offsetof(ExecPolicyBlobHeader, rules_offset), 56);
  Put<uint32_t>(blob, offsetof(ExecPolicyBlobHeader, pattern_count), 2);
  Put<uint32_t>(blob, offsetof(ExecPolicyBlobHeader, patterns_offset), 92);
  Put<uint32_t>(blob, offsetof(ExecPolicyBlobHeader, string_pool_bytes), static_cast<uint32_t>(pool.size()));
  Put<uint32_t>(blob, offsetof(ExecPolicyBlobHeader, string_pool_offset), 100);
  blob[offsetof(ExecPolicyBlobHeader, default_action)] = 1;
  blob[offsetof(ExecPolicyBlobHeader, untracked_action)] = 2;
  Put<uint32_t>(blob, offsetof(ExecPolicyBlobHeader, prefilter_count), 1);
  Put<uint32_t>(blob, offsetof(ExecPolicyBlobHeader, prefilter_offset), static_cast<uint32_t>(prefilter_offset));
  Put<uint32_t>(blob, 56, 7);                      // rule number
  Put<uint32_t>(blob, 56 + 4, 1);                  // enabled
  blob[56 + 8] = 1;                                // deny
  blob[56 + 9] = KS_EXEC_RULE_TREE_SCOPED;
  // Start and count pairs: the rule's parents are index entry 0 and its images are index entry 1,
  // and both entries point at the same pattern.
  Put<uint32_t>(blob, 56 + 12, 0), Put<uint32_t>(blob, 56 + 16, 1);  // parents 0+1
  Put<uint32_t>(blob, 56 + 20, 1), Put<uint32_t>(blob, 56 + 24, 1);  // images 1+1
  Put<uint32_t>(blob, 92, static_cast<uint32_t>(pattern));
  Put<uint32_t>(blob, 96, static_cast<uint32_t>(pattern));
  Put<uint32_t>(blob, prefilter_offset, static_cast<uint32_t>(prefilter));
  // A length of 5 is the unit count of "CODEX", not a byte count.
  Put<uint32_t>(blob, prefilter_offset + 4, 5);
  return blob;
}

TEST(ExecBlobValidation, OneCasePerCodeInTableOrder) {
  const std::vector<uint8_t> good = GoodExecBlob();
  ASSERT_EQ(ValidateExecPolicyBlob(good.data(), good.size()), 0);
  ExecPolicyBlobHeader h;
  std::memcpy(&h, good.data(), sizeof h);
  const size_t pool = h.string_pool_offset;
  using Mutation = std::function<void(std::vector<uint8_t>&)>;
  struct Case {
    const char* name;
    Mutation mutate;
    int code;
  } cases[] = {
      {"magic", [](auto& b) { b[1] = 0; }, 3},
      {"version 0", [](auto& b) { Put<uint32_t>(b, 4, 0); }, 3},
      {"default action 3", [](auto& b) { b[offsetof(ExecPolicyBlobHeader, default_action)] = 3; }, 6},
      {"untracked action 3", [](auto& b) { b[offsetof(ExecPolicyBlobHeader, untracked_action)] = 3; }, 6},
      {"untracked deny", [](auto& b) { b[offsetof(ExecPolicyBlobHeader, untracked_action)] = 1; }, 10},
      {"reserved header byte", [](auto& b) { b[offsetof(ExecPolicyBlobHeader, reserved1) + 5] = 1; }, 7},
      {"rule count 201", [](auto& b) { Put<uint32_t>(b, offsetof(ExecPolicyBlobHeader, rule_count), 201); }, 4},
      {"pattern count 801", [](auto& b) { Put<uint32_t>(b, offsetof(ExecPolicyBlobHeader, pattern_count), 801); }, 4},
      {"rules inside the header", [](auto& b) { Put<uint32_t>(b, offsetof(ExecPolicyBlobHeader, rules_offset), 48); }, 5},
      {"index before the rules end", [](auto& b) { Put<uint32_t>(b, offsetof(ExecPolicyBlobHeader, patterns_offset), 88); }, 5},
      {"pool past the end", [](auto& b) { Put<uint32_t>(b, offsetof(ExecPolicyBlobHeader, string_pool_bytes), 0xFFFFFFFFu); }, 5},
      {"rule action 3", [](auto& b) { b[56 + 8] = 3; }, 6},
      {"rule enabled 2", [](auto& b) { Put<uint32_t>(b, 56 + 4, 2); }, 6},
      {"rule number 0", [](auto& b) { Put<uint32_t>(b, 56, 0); }, 6},
      {"flag bit 1", [](auto& b) { b[56 + 9] |= 1; }, 7},
      {"reserved u32 at 28", [](auto& b) { b[56 + 28] = 1; }, 7},
      {"reserved byte 11", [](auto& b) { b[56 + 11] = 1; }, 7},
      {"reserved byte 35", [](auto& b) { b[56 + 35] = 1; }, 7},
      {"image range beyond", [](auto& b) { Put<uint32_t>(b, 56 + 24, 2); }, 5},
      {"range wrap", [](auto& b) { Put<uint32_t>(b, 56 + 12, 0xFFFFFFF0u), Put<uint32_t>(b, 56 + 16, 0x20); }, 5},
      {"pattern offset odd", [](auto& b) { Put<uint32_t>(b, 92, 3); }, 5},
      {"fifth star", [&](auto& b) { Put<uint16_t>(b, pool + 2 + 2 * 2, '*'), Put<uint16_t>(b, pool + 2 + 2 * 3, '*'); }, 8},
      {"prefilter lower case", [&](auto& b) {
         b[pool + 2 + 2 * 10] = 'c';  // first unit of "CODEX"
       }, 9},
      {"prefilter before the pool end", [&](auto& b) { Put<uint32_t>(b, offsetof(ExecPolicyBlobHeader, prefilter_offset), static_cast<uint32_t>(pool)); }, 9},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> blob = good;
    c.mutate(blob);
    EXPECT_EQ(ValidateExecPolicyBlob(blob.data(), blob.size()), c.code) << c.name;
  }
  EXPECT_EQ(ValidateExecPolicyBlob(good.data(), 47), 1);
  // The blob is 50 bytes, which passes the 47-byte check but is too short for a version-2 header.
  EXPECT_EQ(ValidateExecPolicyBlob(good.data(), 50), 1);  // version 2 needs 56
  // Only the claimed size is judged here. It exceeds KS_POLICY_BLOB_MAX_BYTES by one and is
  // refused with code 2.
  EXPECT_EQ(ValidateExecPolicyBlob(good.data(), KS_POLICY_BLOB_MAX_BYTES + 1), 2);
  // A null pointer gets code 3 from this validator, the same code as bad magic.
  EXPECT_EQ(ValidateExecPolicyBlob(nullptr, 100), 3);
}

// File: header 56, one rule at 56 (28 bytes), two pattern entries at 84, pool at 100, prefilter after.
std::vector<uint8_t> GoodFsBlob() {
  size_t pattern = 0;
  size_t prefilter = 0;
  const std::vector<uint8_t> pool = Pool(&pattern, &prefilter);
  std::vector<uint8_t> blob(100, 0);
  blob.insert(blob.end(), pool.begin(), pool.end());
  const size_t prefilter_offset = blob.size();
  blob.resize(blob.size() + 8, 0);
  Put<uint32_t>(blob, 0, KS_FS_POLICY_MAGIC);
  Put<uint32_t>(blob, 4, 2);
  // The file header records the blob's total length, and the "blob size one off" case shows it
  // must match the size passed in.
  Put<uint32_t>(blob, offsetof(FsPolicyBlobHeader, total_length), static_cast<uint32_t>(blob.size()));
  Put<uint32_t>(blob, offsetof(FsPolicyBlobHeader, rule_count), 1);
  Put<uint32_t>(blob, offsetof(FsPolicyBlobHeader, rules_offset), 56);
  Put<uint32_t>(blob, offsetof(FsPolicyBlobHeader, pattern_count), 2);
  Put<uint32_t>(blob, offsetof(FsPolicyBlobHeader, patterns_offset), 84);
  Put<uint32_t>(blob, offsetof(FsPolicyBlobHeader, string_pool_offset), 100);
  Put<uint32_t>(blob, offsetof(FsPolicyBlobHeader, string_pool_bytes), static_cast<uint32_t>(pool.size()));
  blob[offsetof(FsPolicyBlobHeader, default_verdict)] = 2;
  blob[offsetof(FsPolicyBlobHeader, pending_verdict)] = 2;
  Put<uint32_t>(blob, offsetof(FsPolicyBlobHeader, prefilter_count), 1);
  Put<uint32_t>(blob, offsetof(FsPolicyBlobHeader, prefilter_offset), static_cast<uint32_t>(prefilter_offset));
  Put<uint32_t>(blob, 56, 3);                                       // rule number
  // The rule has creators at index 0 and paths at index 1, each a single entry.
  Put<uint32_t>(blob, 56 + 4, 0), Put<uint32_t>(blob, 56 + 8, 1);   // creators 0+1
  Put<uint32_t>(blob, 56 + 12, 1), Put<uint32_t>(blob, 56 + 16, 1);  // paths 1+1
  blob[56 + 20] = 1;                                                // deny
  blob[56 + 21] = KS_FS_OP_READ;
  blob[56 + 22] = KS_FS_RULE_TREE_SCOPED;
  blob[56 + 23] = 1;
  // Each file pattern entry is 8 bytes, holding a pool offset followed by a length of 9 units for
  // "**\A*.EXE".
  Put<uint32_t>(blob, 84, static_cast<uint32_t>(pattern)), Put<uint32_t>(blob, 88, 9);
  Put<uint32_t>(blob, 92, static_cast<uint32_t>(pattern)), Put<uint32_t>(blob, 96, 9);
  Put<uint32_t>(blob, prefilter_offset, static_cast<uint32_t>(prefilter));
  Put<uint32_t>(blob, prefilter_offset + 4, 5);
  return blob;
}

TEST(FsBlobValidation, OneCasePerCodeInTableOrder) {
  const std::vector<uint8_t> good = GoodFsBlob();
  ASSERT_EQ(ValidateFsPolicyBlob(good.data(), good.size()), 0);
  FsPolicyBlobHeader h;
  std::memcpy(&h, good.data(), sizeof h);
  const size_t pool = h.string_pool_offset;
  using Mutation = std::function<void(std::vector<uint8_t>&)>;
  struct Case {
    const char* name;
    Mutation mutate;
    int code;
  } cases[] = {
      {"magic", [](auto& b) { b[0] = 0; }, 1},
      {"version 3", [](auto& b) { Put<uint32_t>(b, 4, 3); }, 2},
      {"blob size one off", [](auto& b) { Put<uint32_t>(b, offsetof(FsPolicyBlobHeader, total_length), static_cast<uint32_t>(b.size() - 1)); }, 3},
      {"default verdict 3", [](auto& b) { b[offsetof(FsPolicyBlobHeader, default_verdict)] = 3; }, 6},
      {"reserved header byte", [](auto& b) { b[offsetof(FsPolicyBlobHeader, reserved) + 9] = 1; }, 9},
      {"rule count 201", [](auto& b) { Put<uint32_t>(b, offsetof(FsPolicyBlobHeader, rule_count), 201); }, 3},
      {"pool past the end", [](auto& b) { Put<uint32_t>(b, offsetof(FsPolicyBlobHeader, string_pool_bytes), 0xFFFFFFFFu); }, 4},
      {"rules inside the header", [](auto& b) { Put<uint32_t>(b, offsetof(FsPolicyBlobHeader, rules_offset), 50); }, 5},
      {"patterns before the rules end", [](auto& b) { Put<uint32_t>(b, offsetof(FsPolicyBlobHeader, patterns_offset), 80); }, 5},
      {"rule verdict 3", [](auto& b) { b[56 + 20] = 3; }, 6},
      {"rule enabled 2", [](auto& b) { b[56 + 23] = 2; }, 7},
      {"access bit 16", [](auto& b) { b[56 + 21] |= 0x10; }, 8},
      {"rule reserved", [](auto& b) { b[56 + 27] = 1; }, 9},
      {"rule number 0", [](auto& b) { Put<uint32_t>(b, 56, 0); }, 10},
      {"path range beyond", [](auto& b) { Put<uint32_t>(b, 56 + 12, 2); }, 4},
      {"range wrap", [](auto& b) { Put<uint32_t>(b, 56 + 12, 0xFFFFFFF0u), Put<uint32_t>(b, 56 + 16, 0x20); }, 4},
      {"pattern offset 0", [](auto& b) { Put<uint32_t>(b, 84, 0); }, 4},
      {"unterminated pattern", [&](auto& b) { Put<uint32_t>(b, offsetof(FsPolicyBlobHeader, string_pool_bytes), 2 + 2 * 9); }, 11},
      {"fifth star", [&](auto& b) { Put<uint16_t>(b, pool + 2 + 2 * 2, '*'), Put<uint16_t>(b, pool + 2 + 2 * 3, '*'); }, 13},
      {"prefilter length 65", [&](auto& b) { Put<uint32_t>(b, h.prefilter_offset + 4, 65); }, 14},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> blob = good;
    c.mutate(blob);
    EXPECT_EQ(ValidateFsPolicyBlob(blob.data(), blob.size()), c.code) << c.name;
  }
  // For the file validator a 47-byte blob gives 3, while a null pointer gives 1.
  EXPECT_EQ(ValidateFsPolicyBlob(good.data(), 47), 3);
  EXPECT_EQ(ValidateFsPolicyBlob(nullptr, 100), 1);
}

}  // namespace
}  // namespace keelstone::windows
