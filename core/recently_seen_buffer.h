#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace keelstone::applist {

// One observation. The four texts make its identity (text1 without regard to letter case);
// `number` is carried and replaced by every new observation.
struct RecentlySeenEntry {
  std::string text1;
  std::string text2;
  std::string text3;
  std::string text4;
  int32_t number = 0;
  uint64_t last_seen = 0;  // set by the buffer

  bool operator==(const RecentlySeenEntry&) const = default;
};

// A small bounded memory of recent observations. It reads no clock: callers pass their current
// time, in the unit of the maximum age. Entries not observed for longer than the maximum age
// are forgotten; when full, the least recently observed entry makes room.
class RecentlySeenBuffer {
 public:
  RecentlySeenBuffer(uint64_t capacity, uint64_t max_age);

  void Observe(const RecentlySeenEntry& entry, uint64_t now);
  // Live entries at `now`, most recently observed first; removes nothing.
  std::vector<RecentlySeenEntry> Snapshot(uint64_t now) const;
  // Entries held, expired ones not yet removed included.
  size_t size() const;

  static std::string KeyOf(const RecentlySeenEntry& entry);

 private:
  bool ExpiredAt(const RecentlySeenEntry& entry, uint64_t now) const;
  void PruneExpiredLocked(uint64_t now);

  uint64_t capacity_;
  uint64_t max_age_;
  mutable std::mutex mutex_;
  std::vector<RecentlySeenEntry> entries_;  // in order of first insertion
};

}  // namespace keelstone::applist
