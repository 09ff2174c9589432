#pragma once

// The DNS observer's bounded map from (process id, address) to the host names that process
// resolved to that address, with a recency list for eviction and expiry. Not locked: the observer
// holds its map mutex around every call.

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/tracking/ip_key.h"

namespace keelstone::windows {

struct HostMapKey {
  uint32_t pid = 0;
  IpKey ip;
  bool operator==(const HostMapKey& other) const = default;
};

struct HostMapKeyHash {
  size_t operator()(const HostMapKey& key) const;
};

class DnsHostMap {
 public:
  DnsHostMap(size_t max_keys, size_t names_per_key, uint64_t ttl_ns);

  // Removes expired keys from the old end of the recency list, up to the first live one.
  void ExpireOldest(uint64_t now_ns);
  // Records that `name` resolved to the key's address at DNS event time `event_time`.
  void InsertOrRefresh(const HostMapKey& key, const std::string& name, uint64_t event_time,
                       uint64_t now_ns);
  // The name for a connection at `record_time` (100-ns system time): the best eligible name,
  // with " (+N)" when N other names were eligible too. Empty when none.
  std::string NameFor(const HostMapKey& key, uint64_t record_time, uint64_t now_ns) const;

  size_t size() const { return map_.size(); }
  bool Contains(const HostMapKey& key) const { return map_.count(key) != 0; }

 private:
  struct NameEntry {
    std::string name;
    uint64_t first_seen = 0;
    uint64_t last_seen = 0;
  };
  struct Value {
    uint64_t refreshed_ns = 0;
    std::list<HostMapKey>::iterator recency;
    std::vector<NameEntry> names;
  };
  bool Expired(const Value& value, uint64_t now_ns) const;
  void Remove(std::unordered_map<HostMapKey, Value, HostMapKeyHash>::iterator it);

  const size_t max_keys_;
  const size_t names_per_key_;
  const uint64_t ttl_ns_;
  std::unordered_map<HostMapKey, Value, HostMapKeyHash> map_;
  std::list<HostMapKey> recency_;  // most recently inserted or refreshed first
};

}  // namespace keelstone::windows
