/*
 * Keeps a bounded, mutex-guarded list of observations, identified by their four texts. Observe
 * first drops expired entries, then refreshes a matching entry in place or appends a new one,
 * evicting the least recently observed entry when the buffer is full. Snapshot filters and sorts a
 * copy and changes nothing.
 */
#include "core/recently_seen_buffer.h"

#include <algorithm>

#include "core/initapplist.h"

namespace keelstone::applist {

RecentlySeenBuffer::RecentlySeenBuffer(uint64_t capacity, uint64_t max_age)
    : capacity_(capacity == 0 ? 1 : capacity), max_age_(max_age) {}

// The texts are joined with the unit separator 0x1f, so ("ab","c") and ("a","bc") give different
// keys. Only text1 is lower-cased, and the join order is text1, text3, text4, text2.
std::string RecentlySeenBuffer::KeyOf(const RecentlySeenEntry& entry) {
  std::string key = InitAppList::ToLower(entry.text1);
  key.push_back('\x1f');
  key += entry.text3;
  key.push_back('\x1f');
  key += entry.text4;
  key.push_back('\x1f');
  key += entry.text2;
  return key;
}

// A time before last_seen (the caller's clock went back) never expires an entry.
bool RecentlySeenBuffer::ExpiredAt(const RecentlySeenEntry& entry, uint64_t now) const {
  // Reaching exactly max_age still counts as live: with max_age 10 and last_seen 100, the entry is
  // live at 110 and expired at 111.
  return now >= entry.last_seen && now - entry.last_seen > max_age_;
}

void RecentlySeenBuffer::PruneExpiredLocked(uint64_t now) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const RecentlySeenEntry& e) { return ExpiredAt(e, now); }),
                 entries_.end());
}

void RecentlySeenBuffer::Observe(const RecentlySeenEntry& entry, uint64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Pruning before the lookup frees slots before any eviction. It also means an expired twin is
  // gone, so the entry comes back as new, at the back.
  PruneExpiredLocked(now);
  const std::string key = KeyOf(entry);
  for (RecentlySeenEntry& held : entries_) {
    if (KeyOf(held) == key) {
      // The texts are replaced too, so the latest letter case of text1 is the one kept.
      held.text1 = entry.text1;
      held.text2 = entry.text2;
      held.text3 = entry.text3;
      held.text4 = entry.text4;
      held.number = entry.number;
      held.last_seen = now;
      return;
    }
  }
  if (entries_.size() >= capacity_) {
    // min_element keeps the first of equal minima: the one nearest the front.
    const auto oldest = std::min_element(
        entries_.begin(), entries_.end(),
        [](const RecentlySeenEntry& a, const RecentlySeenEntry& b) { return a.last_seen < b.last_seen; });
    entries_.erase(oldest);
  }
  RecentlySeenEntry added = entry;
  added.last_seen = now;
  // A refreshed entry keeps its place, so the vector stays in first-insertion order.
  entries_.push_back(std::move(added));
}

std::vector<RecentlySeenEntry> RecentlySeenBuffer::Snapshot(uint64_t now) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<RecentlySeenEntry> live;
  for (const RecentlySeenEntry& held : entries_) {
    if (!ExpiredAt(held, now)) live.push_back(held);
  }
  std::sort(live.begin(), live.end(),
            [](const RecentlySeenEntry& a, const RecentlySeenEntry& b) { return a.last_seen > b.last_seen; });
  return live;
}

size_t RecentlySeenBuffer::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace keelstone::applist
