// Random KSEP blobs through the driver's validator, which must give the service's code for every
// blob; every blob it accepts goes through the snapshot build and the rule evaluation over a few
// image paths and random paths cut from the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "driver/exec/exec_policy.h"
#include "service/pipeline/blob_validation.h"

namespace {

void Evaluate(const KsExecPolicySnapshot* s, const std::u16string& creator, const std::u16string& image) {
  ULONG all[KS_EXEC_MAX_RULES_KEPT];
  ULONG n = s->rule_count < KS_EXEC_MAX_RULES_KEPT ? s->rule_count : KS_EXEC_MAX_RULES_KEPT;
  for (ULONG i = 0; i < n; ++i) all[i] = i;
  for (int inTree = 0; inTree < 2; ++inTree) {
    KsExecEvalResult r;
    KsExecEvaluateRules(s, s, all, n, reinterpret_cast<PCWSTR>(creator.c_str()), static_cast<ULONG>(creator.size()),
                        reinterpret_cast<PCWSTR>(image.c_str()), static_cast<ULONG>(image.size()), inTree != 0, &r);
    if (r.count > KS_EXEC_MAX_RULES_KEPT || r.verdict > 2) __builtin_trap();
    for (ULONG i = 0; i < r.count; ++i) {
      if (r.indexes[i] >= s->rule_count) __builtin_trap();
      if (i > 0 && s->rules[r.indexes[i - 1]].rule_id > s->rules[r.indexes[i]].rule_id) __builtin_trap();
    }
    ULONG indexes[KS_EXEC_MAX_RULES_KEPT];
    ULONG b = KsExecBackfillRules(s, reinterpret_cast<PCWSTR>(image.c_str()), static_cast<ULONG>(image.size()),
                                  inTree != 0, s, all, n, indexes);
    if (b > KS_EXEC_MAX_RULES_KEPT) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > KS_POLICY_BLOB_MAX_BYTES + 1) return 0;
  ULONG length = static_cast<ULONG>(size);
  ULONG code = KsExecValidatePolicyBlob(data, length);
  if (code != static_cast<ULONG>(keelstone::windows::ValidateExecPolicyBlob(data, size))) __builtin_trap();
  if (code != 0) return 0;
  KsExecPolicySnapshot* s = KsExecBuildPolicySnapshot(data, length);
  if (!s) return 0;
  static const std::u16string images[] = {u"\\??\\C:\\Tools\\agent.exe", u"\\??\\C:\\Windows\\bash.exe", u"", u"x"};
  for (const auto& creator : images) {
    for (const auto& image : images) Evaluate(s, creator, image);
  }
  // Paths from the tail of the input, so the fuzzer can steer them at the patterns.
  size_t units = (size / 2 < 300 ? size / 2 : 300);
  std::u16string tail(units, u'\0');
  for (size_t i = 0; i < units; ++i) tail[i] = static_cast<char16_t>(data[size - 2 * units + 2 * i] | (data[size - 2 * units + 2 * i + 1] << 8));
  Evaluate(s, tail, tail);
  KsExecPolicySnapshotRelease(s);
  return 0;
}
