/*
 * Deduplicates driver scope records per process (pid and create time) with a mutex-guarded
 * most-recent-first list and a hash index of list iterators. Track classifies the record, then
 * either inserts a new entry, making an event for a root admission or a refusal, or moves the
 * existing entry to the front. For an existing entry, it makes an event only when the admission
 * state flips or the first root record arrives after member-only records. Entries beyond
 * kMaxEntries are evicted from the tail, so a forgotten process can produce its event again.
 */
#include "service/drivers/scope_record_tracker.h"

#include "service/drivers/driver_event_decoding.h"

namespace keelstone::windows {

namespace {

const char* DriverWord(uint8_t driver) {
  switch (driver) {
    case 0: return "exec";
    case 1: return "fs";
    case 2: return "net";
    default: return "unknown";
  }
}

const char* ReasonWord(uint8_t reason) {
  switch (reason) {
    case 0: return "none";
    case 1: return "root";
    case 2: return "node";
    case 3: return "alloc";
    default: return "unknown";
  }
}

}  // namespace

// Doubling shifts the create-time hash left one bit modulo 2^64, so equal pid and create-time
// values do not XOR to zero.
uint64_t ProcessKeyHash(const ProcessKey& key) {
  return Fnv1a64Of(key.pid) ^ (2 * Fnv1a64Of(key.create_time));
}

EventRecord MakeScopeEventRecord(const AgentScopeRecord& record, bool admitted) {
  EventRecord event;
  // Going through uint32_t keeps the pid's low 32 bits before reading them as signed.
  event.pid = static_cast<int32_t>(static_cast<uint32_t>(record.pid));
  std::string image = Utf16ToUtf8Units(record.image_path.data(), record.image_path.size());
  if (admitted) {
    event.event_type = "agent_scoped";
    event.action = "scoped";
    event.parent_path = std::move(image);
    if (record.provisional != 0) event.attribution_source = "provisional";
  } else {
    event.event_type = "tracking_capacity_reached";
    event.action = "refused";
    event.target_path = std::move(image);
    // For example, driver 2 with reason 3 gives "net:alloc".
    event.source = std::string(DriverWord(record.driver)) + ":" + ReasonWord(record.refusal_reason);
  }
  return event;
}

ScopeRecordTracker::ScopeRecordTracker() {
  index_.max_load_factor(1.0f);
  index_.rehash(8);
}

ScopeDecision ScopeRecordTracker::Track(const AgentScopeRecord& record) {
  ScopeDecision decision;
  const bool admitted = IsAdmittedScopeType(record.scope_type);
  if (record.facts == KS_FACTS_NONE) {
    decision.facts_none = true;
  } else if (record.facts == KS_FACTS_PENDING) {
    decision.facts_pending = true;
  } else {
    decision.facts_present = true;
  }
  decision.not_admitted = !admitted;
  // A driver value beyond the byte's bits marks no driver rather than shifting out of range.
  const uint8_t bit = record.driver < 8 ? static_cast<uint8_t>(1u << record.driver) : 0;
  const ProcessKey key{record.pid, record.create_time};

  std::lock_guard<std::mutex> lock(mutex_);
  auto found = index_.find(key);
  if (found == index_.end()) {
    // For a new process, a refusal gives 3, a root gives 1 and any other admission gives 2. A
    // member admission stores no event, and root_event_emitted stays false so a later root record
    // of the process still yields one.
    decision.outcome = !admitted ? 3 : (record.scope_type == KS_SCOPE_ROOT ? 1 : 2);
    if (decision.outcome != 2) decision.event = MakeScopeEventRecord(record, admitted);
    recency_.push_front(Entry{key, admitted, bit, decision.outcome == 1});
    index_[key] = recency_.begin();
    TrimLocked();
    return decision;
  }
  // splice moves the node without invalidating the iterator held in index_.
  recency_.splice(recency_.begin(), recency_, found->second);
  Entry& entry = *found->second;
  // The state is unchanged, so only the driver bit is merged; an event comes only for the first
  // root record of an admitted process.
  if (entry.admitted == admitted) {
    entry.drivers |= bit;
    if (admitted && !entry.root_event_emitted && record.scope_type == KS_SCOPE_ROOT) {
      entry.root_event_emitted = true;
      decision.event = MakeScopeEventRecord(record, true);
    }
    return decision;
  }
  // The admission state flipped, so the driver bits restart from this driver and an event is
  // always made. root_event_emitted is set even for a member admission, so no later root event
  // follows.
  entry.admitted = admitted;
  entry.drivers = bit;
  decision.event = MakeScopeEventRecord(record, admitted);
  if (admitted) {
    decision.outcome = record.scope_type == KS_SCOPE_ROOT ? 1 : 2;
    entry.root_event_emitted = true;
  } else {
    decision.outcome = 3;
  }
  return decision;
}

void ScopeRecordTracker::Trim() {
  std::lock_guard<std::mutex> lock(mutex_);
  TrimLocked();
}

void ScopeRecordTracker::TrimLocked() {
  // The list tail is the least recently tracked process; its index entry is erased before the
  // node, while the key is still readable.
  while (recency_.size() > kMaxEntries) {
    index_.erase(recency_.back().key);
    recency_.pop_back();
  }
}

size_t ScopeRecordTracker::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return recency_.size();
}

std::optional<uint8_t> ScopeRecordTracker::DriversOf(const ProcessKey& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = index_.find(key);
  if (found == index_.end()) return std::nullopt;
  // The bits accumulate across drivers only while the admission state stays the same.
  return found->second->drivers;
}

}  // namespace keelstone::windows
