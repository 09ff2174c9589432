#pragma once

// The file-system minifilter's rule blob ("KSFP", version 2) from the file rules and the prefilter
// table, with the zero-folder twin pass of the exec compiler around it.

#include <string>
#include <string_view>
#include <vector>

#include "core/local_policy_schema.h"
#include "service/pipeline/net_policy_compiler.h"
#include "service/pipeline/prefilter_table.h"

namespace keelstone::windows {

// The path patterns of one file rule: its driver form, then (with `twins`) the twins of that form.
std::vector<std::string> FsRulePatterns(std::string_view path, bool twins);

// One blob. `prefilter` null: the driver lacks agent trees and gets no blob.
CompiledPolicyBlob CompileFsPolicyBlob(const std::vector<applist::FileRule>& rules, const PrefilterTable* prefilter,
                                       bool observe_floor, bool twins);

// The twin pass around CompileFsPolicyBlob.
CompiledPolicyBlob CompileFsPolicy(const std::vector<applist::FileRule>& rules, const PrefilterTable* prefilter,
                                   bool observe_floor);

}  // namespace keelstone::windows
