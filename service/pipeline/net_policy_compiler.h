#pragma once

// The network callout driver's rule blob ("KSNP", version 2) from the merged network rules, the
// resolved host addresses and the prefilter table. A pure function: every refusal is one line of
// text in the result, nothing is logged, and every blob it returns has passed the driver's own
// checks (ValidateNetPolicyBlob).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/local_policy_schema.h"
#include "service/pipeline/prefilter_table.h"
#include "service/pipeline/rule_host_resolver.h"

namespace keelstone::windows {

// One compiled rule, kept with a push so that a driver's rule number names the rule again.
struct RuleIndexEntry {
  uint32_t rule_number = 0;
  std::string rule_id;
  uint8_t source = 0;  // 0 vendor, 1 org, 2 local
  uint8_t deny = 0;

  bool operator==(const RuleIndexEntry&) const = default;
};

// The result of a blob compile (all three compilers).
struct CompiledPolicyBlob {
  std::vector<uint8_t> blob;         // empty when the compile failed
  std::optional<std::string> error;  // present exactly when the compile failed
  std::vector<RuleIndexEntry> rule_index;
  bool capacity_failure = false;  // exec and file compilers only
  bool twins_omitted = false;     // exec and file compilers only
  std::string twin_error;         // exec and file compilers only
};

// Deny 1; allow 2, or 0 when the rule asks for no event.
uint8_t RuleActionByte(applist::RuleAction action, bool no_event);

// Strict UTF-8 to UTF-16 (no overlong forms, surrogates or values above 10FFFF); false on any
// malformed sequence, `out` then holds no meaningful text.
bool Utf8ToUtf16Le(std::string_view text, std::u16string& out);

// `text` with every control byte (below 0x20, and 0x7F) written as \xHH, so that a rule id or
// pattern quoted in a compile error keeps the error on one line.
std::string OneLineText(std::string_view text);

// `prefilter` null: the driver lacks agent trees and gets no blob. `default_action` is written to
// the header as given; `loopback_ok` says the driver reads the loopback byte.
CompiledPolicyBlob CompileNetPolicyBlob(const std::vector<applist::NetworkRule>& rules,
                                        const HostAddressMap& resolved, uint8_t default_action, bool loopback_ok,
                                        const PrefilterTable* prefilter, bool placeholder_when_empty);

}  // namespace keelstone::windows
