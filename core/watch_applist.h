#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace keelstone::applist {

// One process incarnation that belongs to a watched agent tree.
struct WatchAppEntry {
  uint32_t pid = 0;
  uint32_t task_cookie = 0;  // 0: incarnation not known yet (wildcard entry)
  std::string process_path;
  std::string ancestor_root;
  std::string canonical_name;
  std::vector<std::string> aux_strings_a;
  std::string aux_text;
  std::vector<std::string> aux_strings_b;
  int32_t aux_value = 0;
  bool violator = false;
  bool is_root = false;
  uint64_t added_wall_ns = 0;
  uint32_t root_pid = 0;
  uint32_t root_task_cookie = 0;

  bool operator==(const WatchAppEntry&) const = default;
};

// (pid << 32) | task_cookie; the wildcard key of a pid has cookie 0.
constexpr uint64_t WatchEntryKey(uint32_t pid, uint32_t task_cookie) {
  return (static_cast<uint64_t>(pid) << 32) | task_cookie;
}

using WatchAppMap = std::unordered_map<uint64_t, WatchAppEntry>;

// One published state; never changes once published.
struct WatchAppListSnapshot {
  WatchAppMap entries;
};

class SubscriptionHandle;

// The processes of watched agent trees, published as immutable snapshots. Changes are serialised
// and counted by the epoch; subscribers are called after every committed change, on the thread
// that made it. Readers never wait for a change in progress.
class WatchAppList {
 public:
  struct SubscriberRegistry;
  using Callback = std::function<void(uint64_t epoch)>;

  WatchAppList();
  ~WatchAppList();
  WatchAppList(const WatchAppList&) = delete;
  WatchAppList& operator=(const WatchAppList&) = delete;
  WatchAppList(WatchAppList&&) = delete;
  WatchAppList& operator=(WatchAppList&&) = delete;

  std::shared_ptr<const WatchAppListSnapshot> GetSnapshot() const;
  uint64_t epoch() const { return epoch_counter_.load(std::memory_order_acquire); }

  // The callback must not throw and must not unsubscribe a subscription of this list.
  SubscriptionHandle Subscribe(Callback callback);

  void Add(const WatchAppEntry& entry);
  bool AddIfAbsent(const WatchAppEntry& entry);
  // The program image of e.pid changed in place: incarnations other than the wildcard and
  // `keep_cookie` are dropped, then e is stored.
  void AddForInPlaceExec(const WatchAppEntry& entry, uint32_t keep_cookie);
  // Completes the wildcard entry of pid into (pid, task_cookie) when the caller still sees the
  // same executable; a different executable means the pid was reused and the wildcard goes.
  std::optional<WatchAppEntry> PromoteWildcard(uint32_t pid, uint32_t task_cookie, const std::string& process_path);
  void MarkViolator(uint32_t pid, uint32_t task_cookie);
  void Remove(uint32_t pid, uint32_t task_cookie);
  void RemoveOnExit(uint32_t pid, uint32_t task_cookie);
  size_t SweepDeadPids(const std::unordered_set<uint32_t>& live_pids);
  void Replace(WatchAppMap entries);

  void NotifySubscribers(uint64_t epoch);

 private:
  void StoreSnapshot(std::shared_ptr<const WatchAppListSnapshot> snapshot);
  // Publishes `entries` and steps the epoch; the caller holds write_mutex_. Returns the new epoch.
  uint64_t PublishLocked(WatchAppMap entries);

  std::shared_ptr<const WatchAppListSnapshot> snapshot_;
  // Guards only the copy and the swap of snapshot_, never held for longer.
  mutable std::mutex snapshot_mutex_;
  std::mutex write_mutex_;
  std::atomic<uint64_t> epoch_counter_{0};
  std::shared_ptr<SubscriberRegistry> registry_;
};

// Move-only owner of one subscription; destroying it unsubscribes.
class SubscriptionHandle {
 public:
  SubscriptionHandle() = default;
  SubscriptionHandle(std::weak_ptr<WatchAppList::SubscriberRegistry> registry, uint64_t id);
  SubscriptionHandle(SubscriptionHandle&& other) noexcept;
  SubscriptionHandle& operator=(SubscriptionHandle&& other);
  SubscriptionHandle(const SubscriptionHandle&) = delete;
  SubscriptionHandle& operator=(const SubscriptionHandle&) = delete;
  ~SubscriptionHandle();

  // When this returns, the callback is not running and is never called again. Waits for
  // notification passes in progress, so a callback must not call it for its own list.
  void Unsubscribe();

  uint64_t id() const { return id_; }

 private:
  std::weak_ptr<WatchAppList::SubscriberRegistry> registry_;
  uint64_t id_ = 0;
};

// {"schema_version":1,"entries":[...]} in compact form, members in map order.
std::string SerializeWatchAppListJson(const WatchAppList& list);

}  // namespace keelstone::applist
