#pragma once

// The process-execution driver's rule blob ("KSEP", version 2) from the process rules and the
// prefilter table, and the pattern steps both the exec and the file compiler use: the drivers'
// form of a pattern and its zero-folder twins. In the drivers' glob language an interior "\**\"
// needs at least one folder, so a rule written with it gets twin patterns without that segment;
// when the twins do not fit, the blob goes out without them and the result says so.

#include <string>
#include <string_view>
#include <vector>

#include "core/local_policy_schema.h"
#include "service/pipeline/net_policy_compiler.h"
#include "service/pipeline/prefilter_table.h"

namespace keelstone::windows {

// The form the compilers store: cut at the first NUL, drive and UNC paths in their "\??\" form,
// a bare name (other than "**") behind "**\" when that still fits the drivers' limits.
std::string DriverPatternForm(std::string_view text);

// `pattern` with one or both of its interior all-star segments removed (one candidate: one twin;
// two: the first removed, the second removed, both removed); none for three or more candidates
// or a pattern over the drivers' limits.
std::vector<std::string> ZeroFolderTwins(std::string_view pattern);

// The image patterns of one process rule's app glob: its driver form, a ".exe" form for a bare
// name without an extension, then (with `twins`) the twins of the driver form.
std::vector<std::string> ExecRulePatterns(std::string_view app, bool twins);

// One blob. `prefilter` null: the driver lacks agent trees and gets no blob.
CompiledPolicyBlob CompileExecPolicyBlob(const std::vector<applist::ProcessRule>& rules, bool wsl_rule,
                                         const PrefilterTable* prefilter, bool observe_floor, bool twins);

// The twin pass around CompileExecPolicyBlob.
CompiledPolicyBlob CompileExecPolicy(const std::vector<applist::ProcessRule>& rules, bool wsl_rule,
                                     const PrefilterTable* prefilter, bool observe_floor);

namespace detail {

// The twin pass shared by the exec and file compilers: `compile(twins)` builds one blob,
// `wants_twins` says whether any enabled rule has a twin at all.
template <typename Compile>
CompiledPolicyBlob CompileWithTwinPass(Compile compile, bool wants_twins) {
  CompiledPolicyBlob first = compile(false);
  if (first.error) {
    first.rule_index.clear();
    return first;
  }
  if (!wants_twins) return first;
  CompiledPolicyBlob second = compile(true);
  if (!second.error) return second;
  first.twins_omitted = true;
  if (!second.capacity_failure) first.twin_error = *second.error;
  return first;
}

}  // namespace detail

}  // namespace keelstone::windows
