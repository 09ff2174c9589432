// Random KSNP blobs through the validator, and every blob it accepts through the snapshot build,
// KsNetMatchAppRules over a few image paths and the connection matcher over the lists it gives.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "driver/net/net_driver.h"

namespace {
// The policy pool tag 'KSNp', spelled without a multi-character literal.
constexpr ULONG kPolicyTag = (ULONG('K') << 24) | (ULONG('S') << 16) | (ULONG('N') << 8) | ULONG('p');
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > KS_POLICY_BLOB_MAX_BYTES) return 0;
  ULONG length = static_cast<ULONG>(size);
  if (KsNetValidatePolicyBlob(data, length) != 0) return 0;
  auto* copy = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, size, kPolicyTag));
  if (!copy) return 0;
  std::memcpy(copy, data, size);
  KsNetPolicySnapshot* snapshot = nullptr;
  if (KsNetBuildPolicySnapshot(copy, length, &snapshot) != STATUS_SUCCESS) {
    ExFreePoolWithTag(copy, kPolicyTag);
    return 0;
  }
  static const std::u16string images[] = {u"\\??\\C:\\Tools\\agent.exe", u"\\Device\\HarddiskVolume2\\a\\b.exe", u"x"};
  for (const auto& image : images) {
    for (BOOLEAN in_tree : {FALSE, TRUE}) {
      KsNetRuleList list{};
      KsNetMatchAppRules(snapshot, reinterpret_cast<PCWSTR>(image.c_str()), static_cast<ULONG>(image.size()), in_tree,
                         &list);
      if (list.count > 16 || list.total < list.count) __builtin_trap();
      KsNetPidEntry entry{};
      entry.generation = snapshot->generation;
      entry.resolved = 1;
      entry.rule_count = list.count;
      for (ULONG i = 0; i < list.count; ++i) {
        if (list.rules[i] >= snapshot->rule_count) __builtin_trap();
        entry.rules[i] = list.rules[i];
      }
      UCHAR v6[16] = {0x20, 0x01};
      UCHAR verdict = 0;
      ULONG rule_id = 0;
      UCHAR kind = 0;
      KsNetMatchConnection(snapshot, &entry, 0x0A010203u, v6, 4, 443, 6, FALSE, &verdict, &rule_id, &kind);
      if (verdict > 2) __builtin_trap();
      KsNetMatchConnection(snapshot, &entry, 0, v6, 6, 53, 17, TRUE, &verdict, &rule_id, &kind);
      if (verdict > 2) __builtin_trap();
    }
  }
  KsNetPolicySnapshotDestroy(snapshot);
  return 0;
}
