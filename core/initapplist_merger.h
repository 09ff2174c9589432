#pragma once

#include <vector>

#include "core/initapplist.h"

namespace keelstone::applist {

// Lays `delta` over `bundled` and returns the effective catalogue. Per name (compared byte for
// byte) the delta rows are collapsed into one; a disabled one removes the built-in rows of that
// name, an enabled one stands in the place of the first of them and inherits the built-in
// identity blocks it lacks, and enabled rows with new names follow, in delta order. Neither
// input is changed.
std::vector<AppListEntry> MergeBundledWithDelta(const std::vector<AppListEntry>& bundled,
                                                const std::vector<AppListEntry>& delta);

}  // namespace keelstone::applist
