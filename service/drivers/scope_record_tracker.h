#pragma once

// Remembers the processes the drivers recently admitted into agent trees (or refused to track), so
// that each admission of a root and each refusal becomes one stored event however many drivers
// report it and however often. Shared by the event pump's slot threads.

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/event_record.h"
#include "service/tracking/agent_root_index.h"

namespace keelstone::windows {

struct ScopeDecision {
  std::optional<EventRecord> event;
  bool facts_none = false;
  bool facts_pending = false;
  bool facts_present = false;
  bool not_admitted = false;
  uint8_t outcome = 0;  // 0 nothing new, 1 root admitted, 2 member admitted, 3 refused
};

// FNV-1a of the pid's eight little-endian bytes XOR twice that of the create time's, mod 2^64.
uint64_t ProcessKeyHash(const ProcessKey& key);

struct ProcessKeyHasher {
  size_t operator()(const ProcessKey& key) const { return static_cast<size_t>(ProcessKeyHash(key)); }
};

// The "agent_scoped" or "tracking_capacity_reached" event of a meta record.
EventRecord MakeScopeEventRecord(const AgentScopeRecord& record, bool admitted);

class ScopeRecordTracker {
 public:
  static constexpr size_t kMaxEntries = 1024;

  ScopeRecordTracker();
  ScopeDecision Track(const AgentScopeRecord& record);
  // Drops the least recently used entries while more than kMaxEntries are held.
  void Trim();

  size_t Size() const;
  // The driver bits of a remembered process; empty when it is not remembered.
  std::optional<uint8_t> DriversOf(const ProcessKey& key) const;

 private:
  struct Entry {
    ProcessKey key;
    bool admitted = false;
    uint8_t drivers = 0;
    bool root_event_emitted = false;
  };
  void TrimLocked();

  mutable std::mutex mutex_;
  std::list<Entry> recency_;  // most recent first
  std::unordered_map<ProcessKey, std::list<Entry>::iterator, ProcessKeyHasher> index_;
};

}  // namespace keelstone::windows
