// Random KSFP blobs through the validator, and every blob it accepts through the snapshot build
// and the cached-rule computation over a few image paths.
#include <cstddef>
#include <cstdint>
#include <string>

#include "driver/fs/fs_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > KS_POLICY_BLOB_MAX_BYTES) return 0;
  ULONG length = static_cast<ULONG>(size);
  if (KsFsValidatePolicyBlob(data, length) != 0) return 0;
  FsPolicySnapshot* snapshot = nullptr;
  if (KsFsBuildPolicySnapshot(data, length, &snapshot) != STATUS_SUCCESS) return 0;
  static const std::u16string images[] = {u"\\??\\C:\\Tools\\toolx.exe", u"\\Device\\HarddiskVolume2\\a\\b.exe", u"x"};
  for (const auto& image : images) {
    ULONG indexes[16];
    ULONG n = KsFsComputeCachedRules(snapshot, reinterpret_cast<PCWSTR>(image.c_str()),
                                     static_cast<ULONG>(image.size()), indexes);
    if (n > 16) __builtin_trap();
    for (ULONG i = 0; i < n; ++i) {
      if (indexes[i] >= snapshot->rule_count) __builtin_trap();
    }
  }
  KsFsPolicySnapshotRelease(snapshot);
  return 0;
}
