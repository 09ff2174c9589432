#pragma once

// The strict reader of the maker's rule catalogue: all or nothing, first failed check wins.

#include <string>

#include "service/rulelib/rule_types.h"

namespace keelstone::rule_library {

// Deepest bracket nesting a catalogue may have.
inline constexpr int kMaxCatalogDepth = 32;

// Reads the catalogue `text`. True and `out` replaced on success; false with one English
// message in `error` and `out` untouched otherwise. Groups whose min_client_version this client
// does not meet are left out. Both hooks must be set (an empty one throws
// std::bad_function_call, a programming error).
bool ParseRuleCatalog(const std::string& text, const PlatformHooks& hooks, RuleCatalog& out,
                      std::string& error);

}  // namespace keelstone::rule_library
