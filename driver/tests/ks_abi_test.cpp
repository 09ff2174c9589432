// test-label: driver
// The shared ABI header compiled as C++20 beside its C11 build: both see the same sizes, and the
// packed layouts put their unaligned 64-bit fields where the service reads them.
#include "ks_abi.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

extern "C" {
// These are defined in the C11 build; extern "C" lets the C++ test link to their unmangled names.
size_t KsAbiCSizeOf(int which);
void KsAbiCFillFsStats(FsStatsReply* reply);
void KsAbiCFillExecRecord(ExecEventRecord* record);
}

namespace {

// Assembles a little-endian value from single bytes, starting at offset+7, so unaligned offsets
// need no typed load. For example, the bytes 08 07 06 05 04 03 02 01 give 0x0102030405060708.
uint64_t ReadU64(const uint8_t* bytes, size_t offset) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[offset + static_cast<size_t>(i)];
  return value;
}

// The order must match the cases of KsAbiCSizeOf, 0 to 7.
TEST(KsAbi, CAndCppAgreeOnSizes) {
  const size_t cpp_sizes[] = {sizeof(FsStatsReply),        sizeof(ExecEventRecord),
                              sizeof(FsEventRecord),       sizeof(NetEventRecord),
                              sizeof(PushImageFactsRequest), sizeof(FsPolicyBlobHeader),
                              sizeof(NetPolicyBlobHeader), sizeof(ExecPolicyBlobHeader)};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(KsAbiCSizeOf(i), cpp_sizes[i]) << "layout " << i;
}

TEST(KsAbi, FsStatsGenerationSitsUnalignedAt68) {
  FsStatsReply reply;
  KsAbiCFillFsStats(&reply);
  uint8_t bytes[sizeof reply];
  std::memcpy(bytes, &reply, sizeof reply);
  EXPECT_EQ(ReadU64(bytes, 68), 0x0102030405060708ull);
  EXPECT_EQ(bytes[64], 2);
  EXPECT_EQ(bytes[60], 1);
  // name_info_failures[7] occupies bytes 44 to 47 in little-endian order, so 0x44 comes first and
  // 0x11 last.
  EXPECT_EQ(bytes[44], 0x44);
  EXPECT_EQ(bytes[47], 0x11);
}

TEST(KsAbi, ExecRecordTailFollowsTheVersionOneRecord) {
  ExecEventRecord record;
  KsAbiCFillExecRecord(&record);
  uint8_t bytes[sizeof record];
  std::memcpy(bytes, &record, sizeof record);
  EXPECT_EQ(bytes[24], 7);
  EXPECT_EQ(bytes[29], KS_EXEC_EVENT_META);
  // image[259] is a 16-bit unit at 36 + 2 * 259 = 554, with the low byte 0x45 first.
  EXPECT_EQ(bytes[36 + 518], 0x45);
  EXPECT_EQ(bytes[36 + 519], 0x23);
  EXPECT_EQ(ReadU64(bytes, 1580), 0x1112131415161718ull);
  EXPECT_EQ(ReadU64(bytes, 1596), 0x2122232425262728ull);
  EXPECT_EQ(ReadU64(bytes, 1604), 0x3132333435363738ull);
  EXPECT_EQ(bytes[1647], 1);
}

}  // namespace
