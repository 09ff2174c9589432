/*
 * Applies the forced settings of the solo edition through optional pointers into the caller's
 * records. A null pointer skips its field.
 */
#include "core/edition_defaults.h"

namespace keelstone {

bool ApplyEditionDefaults(const EditionConfigView& view, std::string& error) {
  // A null edition is treated like fleet and changes nothing.
  if (view.edition == nullptr || *view.edition != Edition::Solo) return true;
  if (view.offline_mode_explicit != nullptr && view.offline_mode_explicit->has_value() &&
      !view.offline_mode_explicit->value()) {
    error = "edition=solo requires offline_mode=true; explicit offline_mode=0 is a configuration error.";
    return false;
  }
  if (view.offline_mode != nullptr) *view.offline_mode = true;
  if (view.local_policy_audit_upload != nullptr) *view.local_policy_audit_upload = false;
  const bool mode_chosen = view.working_mode_set != nullptr && *view.working_mode_set;
  if (!mode_chosen && view.working_mode != nullptr) *view.working_mode = 1;
  return true;
}

}  // namespace keelstone
