// Feeds arbitrary bytes to the local policy reader and, for every document it accepts, to the
// validators and the writer. Besides crashes and sanitizer findings it checks that a written
// document reads back and writes out to the very same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/initapplist.h"
#include "core/local_policy_store.h"
#include "core/local_policy_validation.h"

using keelstone::applist::LocalPolicy;
using keelstone::applist::LocalPolicyStore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  LocalPolicy policy;
  std::string error;
  if (!LocalPolicyStore::Deserialize(text, policy, error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  (void)keelstone::applist::ValidateLocalPolicy(policy);
  (void)keelstone::applist::ValidateLocalPolicyForSave(policy);
  static const auto bundled = keelstone::applist::GetBundledInitAppList();
  (void)keelstone::applist::ValidateAgentsAgainstBundled(policy, bundled);

  const std::string written = LocalPolicyStore::Serialize(policy);
  LocalPolicy reread;
  if (!LocalPolicyStore::Deserialize(written, reread, error)) std::abort();
  if (LocalPolicyStore::Serialize(reread) != written) std::abort();
  return 0;
}
