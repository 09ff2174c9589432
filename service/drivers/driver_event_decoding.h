#pragma once

// Turns the batches of fixed-size event records that the drivers hand to the event pump into
// EventRecords for the event producer. Meta records go to the scope tracker; exec exit records
// only reach the root index. Driver records are outside input: every length is bounded by its
// field and nothing is read past a record. The decoders keep no state of their own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/event_record.h"
#include "service/drivers/device_io.h"
#include "service/drivers/pushed_generation_list.h"
#include "service/drivers/scope_record_tracker.h"
#include "service/pipeline/net_policy_compiler.h"
#include "service/tracking/agent_root_index.h"

namespace keelstone::windows {

class EnforceProducerWire;
class DnsObserver;

// The organisation attribution of the network blob in force, rebuilt after every network push.
struct NetRuleAttribution {
  std::vector<RuleIndexEntry> rows;
  bool org_default = false;  // a decision that matched no rule is the organisation's default
};
using NetRuleAttributionPtr = std::shared_ptr<const NetRuleAttribution>;

// Called for every version 2 meta record, after the tracker decided on it.
using ScopeHook = std::function<void(const AgentScopeRecord&, const ScopeDecision&)>;

struct DecodeContext {
  EnforceProducerWire* producer = nullptr;
  NetRuleAttributionPtr net_attribution;  // net only
  ScopeRecordTracker* tracker = nullptr;
  const ScopeHook* scope_hook = nullptr;
  AgentRootIndex* root_index = nullptr;
  bool events_v2 = true;
  DnsObserver* dns_observer = nullptr;  // net only
  PushedGenerationListPtr push_history;
};

// The number of event records submitted. Another DriverId gives 0.
int DecodeDriverRecords(DriverId driver, const uint8_t* records, size_t n, const DecodeContext& context);
int DecodeExecRecords(const uint8_t* records, size_t n, const DecodeContext& context);
int DecodeFsRecords(const uint8_t* records, size_t n, const DecodeContext& context);
int DecodeNetRecords(const uint8_t* records, size_t n, const DecodeContext& context);

// "YYYY-MM-DDTHH:MM:SS.mmmZ", or "[ts=N]" before 1970 or when the conversion rejects the value.
std::string FormatEventTimestamp(uint64_t filetime);
std::string FsFailureReasonText(uint8_t reason);
// The rule_id text of a local rule that the push history names for the number at that time.
std::string MatchedRuleNameFor(const PushedGenerationListPtr& history, uint32_t rule_number, uint64_t event_time);
// Fills owner_sid and ancestor_chain from the root index where they are still empty.
void AttachAgentContext(EventRecord& record, AgentRootIndex* root_index, uint64_t event_time);
// A process decision is about a creation: the process itself may never have run (a vetoed
// creation is gone before its record is decoded, and its liveness past the record's first
// millisecond cannot be confirmed), while its creator was alive making the call. What the
// process's own context left empty comes from the creator's (same root, same owner).
void AttachCreatorContext(EventRecord& record, AgentRootIndex* root_index, uint64_t creator_pid, uint64_t event_time);

// UTF-16 (little-endian units) to UTF-8; empty when a unit sequence is not valid UTF-16.
std::string Utf16ToUtf8Units(const char16_t* units, size_t count);
// `length_bytes` cut at `bound_bytes`, an odd final byte dropped; empty below 2 bytes or when the
// conversion fails. `bytes` holds at least `bound_bytes`.
std::string Utf16ToUtf8Bounded(const uint8_t* bytes, size_t length_bytes, size_t bound_bytes);

}  // namespace keelstone::windows
