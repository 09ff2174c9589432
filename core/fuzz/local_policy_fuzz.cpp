// Feeds arbitrary bytes to the local policy reader and, for every document it accepts, to the
// validators (the Windows service's too) and the writer. Besides crashes and sanitizer findings it checks that a written
// document reads back and writes out to the very same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/initapplist.h"
#include "core/local_policy_json.h"
#include "core/local_policy_store.h"
#include "core/local_policy_validation.h"
#include "service/pipeline/policy_validation_win.h"

using keelstone::applist::LocalPolicy;
using keelstone::applist::LocalPolicyStore;
using keelstone::applist::PolicyBuild;

namespace {

// The Windows service's rules for the same text: a written document must read back identically.
void CheckServiceBuild(const std::string& text) {
  LocalPolicy policy;
  std::string error;
  if (!keelstone::applist::DeserializeLocalPolicy(text, policy, error, PolicyBuild::Service)) {
    if (error.empty()) std::abort();
    return;
  }
  (void)keelstone::applist::ValidateLocalPolicyForSave(policy);
  // The service's own checks: a failure always names its reason, success leaves no text.
  const bool load_ok = keelstone::windows::ValidateLocalPolicyWin(policy, error);
  if (load_ok != error.empty()) std::abort();
  const bool save_ok = keelstone::windows::ValidateLocalPolicyForSaveWin(policy, error);
  if (save_ok != error.empty() || (save_ok && !load_ok)) std::abort();
  const std::string written = keelstone::applist::SerializeLocalPolicy(policy, PolicyBuild::Service);
  LocalPolicy reread;
  if (!keelstone::applist::DeserializeLocalPolicy(written, reread, error, PolicyBuild::Service)) std::abort();
  if (keelstone::applist::SerializeLocalPolicy(reread, PolicyBuild::Service) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckServiceBuild(text);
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
