// Feeds the same bytes to the strict JSON layer, the catalogue reader and the state-file reader.
// Besides crashes and sanitizer findings it checks that a refused text leaves the caller's
// output untouched, that every refusal has a message, and that an accepted state writes out to a
// text that reads back and writes out to the very same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/rulelib/canonical_rule_json.h"
#include "service/rulelib/rule_catalog.h"
#include "service/rulelib/rule_library_state.h"
#include "service/rulelib/strict_json.h"

using namespace keelstone::rule_library;

namespace {

// Small hooks of the fuzzer's own: groups for a client 1.x are kept, rules naming "reject" are
// refused, everything else is taken as it comes.
PlatformHooks FuzzHooks() {
  PlatformHooks hooks;
  hooks.meets_min_client_version = [](const std::string& version) { return version[0] <= '1'; };
  hooks.normalize_rule = [](RuleList, const std::string& text, RuleEntry& entry,
                            std::string& error) {
    if (text.find("reject") != std::string::npos) {
      error = "refused";
      return false;
    }
    entry.text = text;
    entry.canonical = CanonicalRuleJson(text);
    return true;
  };
  return hooks;
}

void CheckCatalog(const std::string& text) {
  RuleCatalog out;
  out.published_at = "sentinel";
  out.groups.resize(1);
  out.groups[0].key = "sentinel";
  std::string error;
  if (ParseRuleCatalog(text, FuzzHooks(), out, error)) return;
  if (error.empty() || out.published_at != "sentinel" || out.groups.size() != 1 ||
      out.groups[0].key != "sentinel" || !out.groups[0].rules.empty()) {
    std::abort();
  }
}

void CheckState(const std::string& text) {
  RuleLibraryState state;
  state.fetched_at = "sentinel";
  std::string error;
  if (!ParseRuleLibraryState(text, state, error)) {
    if (error.empty() || state.fetched_at != "sentinel" || state.mode != RuleLibraryMode::add_on ||
        !state.processed.empty() || !state.recent_results.empty() || !state.unseen_added.empty()) {
      std::abort();
    }
    return;
  }
  if (state.recent_results.size() > kMaxRecentResults) std::abort();
  const std::string written = SerializeRuleLibraryState(state);
  RuleLibraryState again;
  if (!ParseRuleLibraryState(written, again, error)) std::abort();
  if (SerializeRuleLibraryState(again) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  if (!ParseStrictJson(text, error) && error.empty()) std::abort();
  CheckCatalog(text);
  CheckState(text);
  return 0;
}
