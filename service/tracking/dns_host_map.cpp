/*
 * Maps a (process id, IP address) key to the host names that DNS answered with, for naming
 * connections. Entries live in map_, and recency_ orders the keys with the most recently refreshed
 * at the front. Each entry holds an iterator into recency_, so a refresh or removal touches the
 * list in constant time. Entries expire ttl_ns_ after their last refresh. The oldest are evicted
 * when max_keys_ is reached, and each key keeps at most names_per_key_ names.
 */
#include "service/tracking/dns_host_map.h"

namespace keelstone::windows {

size_t HostMapKeyHash::operator()(const HostMapKey& key) const {
  uint64_t h = 0x14650fb0739d0383ULL;
  auto mix = [&h](uint8_t byte) {
    h ^= byte;
    h *= 0x100000001b3ULL;
  };
  mix(key.ip.family);
  // Only the bytes the family uses are hashed: 4 for family 4 and 16 otherwise.
  size_t length = key.ip.family == 4 ? 4 : 16;
  for (size_t i = 0; i < length; ++i) mix(key.ip.bytes[i]);
  return static_cast<size_t>(h ^ (static_cast<uint64_t>(key.pid) * 0x9E3779B97F4A7C15ULL));
}

DnsHostMap::DnsHostMap(size_t max_keys, size_t names_per_key, uint64_t ttl_ns)
    : max_keys_(max_keys), names_per_key_(names_per_key), ttl_ns_(ttl_ns) {
  map_.max_load_factor(1.0f);
  map_.rehash(8);
}

bool DnsHostMap::Expired(const Value& value, uint64_t now_ns) const {
  // A clock that reads earlier than refreshed_ns counts as not expired, so the unsigned
  // subtraction cannot wrap.
  return now_ns >= value.refreshed_ns && now_ns - value.refreshed_ns >= ttl_ns_;
}

void DnsHostMap::Remove(std::unordered_map<HostMapKey, Value, HostMapKeyHash>::iterator it) {
  recency_.erase(it->second.recency);
  map_.erase(it);
}

// The walk runs from the least recently refreshed key and stops at the first live one. Keys nearer
// the front were refreshed later, so they are not expired either.
void DnsHostMap::ExpireOldest(uint64_t now_ns) {
  while (!recency_.empty()) {
    auto it = map_.find(recency_.back());
    if (!Expired(it->second, now_ns)) break;
    Remove(it);
  }
}

void DnsHostMap::InsertOrRefresh(const HostMapKey& key, const std::string& name,
                                 uint64_t event_time, uint64_t now_ns) {
  auto it = map_.find(key);
  // An expired key is removed and rebuilt as new, so its old names are not carried over.
  if (it != map_.end() && Expired(it->second, now_ns)) {
    Remove(it);
    it = map_.end();
  }
  if (it == map_.end()) {
    while (!recency_.empty() && map_.size() >= max_keys_) Remove(map_.find(recency_.back()));
    if (max_keys_ == 0) return;
    recency_.push_front(key);
    it = map_.emplace(key, Value{}).first;
    it->second.recency = recency_.begin();
  } else {
    // A refreshed key moves to the front of recency_. The iterator stored in its Value stays
    // valid.
    recency_.splice(recency_.begin(), recency_, it->second.recency);
  }
  Value& value = it->second;
  value.refreshed_ns = now_ns;
  for (NameEntry& entry : value.names) {
    if (entry.name == name) {
      // A repeated name widens its seen window without adding a new entry.
      if (event_time < entry.first_seen) entry.first_seen = event_time;
      if (event_time > entry.last_seen) entry.last_seen = event_time;
      return;
    }
  }
  // With names_per_key_ of 0 the key is still kept and refreshed, but it holds no names.
  if (names_per_key_ == 0) return;
  // The name with the oldest last_seen is evicted. On a tie the first one in the list goes.
  while (value.names.size() >= names_per_key_) {
    size_t oldest = 0;
    for (size_t i = 1; i < value.names.size(); ++i) {
      if (value.names[i].last_seen < value.names[oldest].last_seen) oldest = i;
    }
    value.names.erase(value.names.begin() + static_cast<std::ptrdiff_t>(oldest));
  }
  value.names.push_back(NameEntry{name, event_time, event_time});
}

std::string DnsHostMap::NameFor(const HostMapKey& key, uint64_t record_time,
                                uint64_t now_ns) const {
  auto it = map_.find(key);
  if (it == map_.end() || Expired(it->second, now_ns)) return std::string();
  const NameEntry* best = nullptr;
  uint64_t best_score = 0;
  size_t eligible = 0;
  for (const NameEntry& entry : it->second.names) {
    // Names first seen after the connection's record time are skipped.
    if (entry.first_seen > record_time) continue;
    ++eligible;
    // A name still being answered after the connection counts from when it was first seen;
    // one whose answers all came before counts from its latest answer.
    uint64_t score = record_time < entry.last_seen ? entry.first_seen : entry.last_seen;
    // Example: A seen 100 to 300 and B seen 200 to 250, with record time 280. A scores 100 and B
    // scores 250, so the result is "B (+1)". On a tie the earlier entry wins.
    if (best == nullptr || score > best_score) {
      best = &entry;
      best_score = score;
    }
  }
  if (best == nullptr) return std::string();
  std::string out = best->name;
  if (eligible > 1) out += " (+" + std::to_string(eligible - 1) + ")";
  return out;
}

}  // namespace keelstone::windows
