/*
 * Keeps the watched-process map as copy-on-write snapshots. Most mutators take write_mutex_, copy
 * the current map, edit the copy and hand it to PublishLocked, which swaps the shared pointer
 * under snapshot_mutex_ and steps the epoch. Readers only copy that pointer, so the map they hold
 * never changes under them. After releasing write_mutex_, a mutator that published calls
 * NotifySubscribers with its epoch; one that finds nothing to change returns without publishing or
 * notifying. The registry is shared with SubscriptionHandle through a weak pointer, so handles can
 * outlive the list.
 */
#include "core/watch_applist.h"

#include "core/json_text.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <shared_mutex>
#include <utility>

namespace keelstone::applist {

// Owned by the list through a shared_ptr; handles keep only a weak_ptr, so after the list is gone
// their lock() fails.
struct WatchAppList::SubscriberRegistry {
  struct Slot {
    uint64_t id = 0;
    Callback callback;
  };

  std::mutex mutex;  // guards slots and next_id
  // Held shared by every notification pass and exclusively by Unsubscribe, so that Unsubscribe
  // returns only once no pass can still be calling the removed callback.
  std::shared_mutex dispatch_lock;
  std::vector<Slot> slots;
  // Starts at 1 because id 0 marks a handle that holds no subscription.
  uint64_t next_id = 1;
};

namespace {

uint64_t NowWallNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// The key halves: pid 5 with cookie 7 is key 0x0000000500000007, giving back 5 here and 7 below.
uint32_t PidOfKey(uint64_t key) { return static_cast<uint32_t>(key >> 32); }
uint32_t CookieOfKey(uint64_t key) { return static_cast<uint32_t>(key & 0xFFFFFFFFu); }

// Up to the first NUL; quote and backslash escaped, control bytes as short or \u00XX escapes,
// everything else (including "/" and bytes from 0x80) as it is.
// The watch-list document carries texts up to their first NUL byte.
void AppendCText(std::string& out, const std::string& text) { AppendJsonString(out, text.c_str()); }

}  // namespace

WatchAppList::WatchAppList()
    : snapshot_(std::make_shared<const WatchAppListSnapshot>()),
      registry_(std::make_shared<SubscriberRegistry>()) {}

WatchAppList::~WatchAppList() {
  // Callbacks are destroyed here, while the list still exists; handles that outlive the list
  // find the registry empty or gone.
  std::vector<SubscriberRegistry::Slot> doomed;
  {
    std::lock_guard<std::mutex> lock(registry_->mutex);
    doomed.swap(registry_->slots);
    doomed.clear();
  }
}

std::shared_ptr<const WatchAppListSnapshot> WatchAppList::GetSnapshot() const {
  std::lock_guard<std::mutex> lock(snapshot_mutex_);
  return snapshot_;
}

void WatchAppList::StoreSnapshot(std::shared_ptr<const WatchAppListSnapshot> snapshot) {
  std::shared_ptr<const WatchAppListSnapshot> old;
  {
    std::lock_guard<std::mutex> lock(snapshot_mutex_);
    old = std::move(snapshot_);
    snapshot_ = std::move(snapshot);
  }
  // `old` may be the last reference: it is freed here, outside the lock.
}

uint64_t WatchAppList::PublishLocked(WatchAppMap entries) {
  auto snapshot = std::make_shared<WatchAppListSnapshot>();
  snapshot->entries = std::move(entries);
  StoreSnapshot(std::move(snapshot));
  // fetch_add returns the previous value, so the first publish returns 1, the same value epoch()
  // then reads.
  return epoch_counter_.fetch_add(1, std::memory_order_acq_rel) + 1;
}

SubscriptionHandle WatchAppList::Subscribe(Callback callback) {
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(registry_->mutex);
    id = registry_->next_id++;
    registry_->slots.push_back(SubscriberRegistry::Slot{id, std::move(callback)});
  }
  return SubscriptionHandle(registry_, id);
}

void WatchAppList::NotifySubscribers(uint64_t epoch) {
  // Held shared for the whole pass, copying and calling alike, so an exclusive Unsubscribe waits
  // until every callback of this pass has returned.
  std::shared_lock<std::shared_mutex> pass(registry_->dispatch_lock);
  std::vector<Callback> callbacks;
  {
    std::lock_guard<std::mutex> lock(registry_->mutex);
    callbacks.reserve(registry_->slots.size());
    // The callbacks are copied under the mutex and called after it is released, so a Subscribe
    // during the pass does not disturb the loop; a subscriber added after the copy is not called
    // for this epoch.
    for (const auto& slot : registry_->slots) callbacks.push_back(slot.callback);
  }
  for (const auto& callback : callbacks) callback(epoch);
  callbacks.clear();  // copies go before the pass ends
}

void WatchAppList::Add(const WatchAppEntry& entry) {
  uint64_t epoch = 0;
  {
    std::lock_guard<std::mutex> lock(write_mutex_);
    WatchAppMap entries = GetSnapshot()->entries;
    WatchAppEntry stored = entry;
    stored.added_wall_ns = NowWallNs();
    // Overwrites any entry with the same key; the stored copy gets the current wall-clock time in
    // place of the caller's added_wall_ns.
    entries[WatchEntryKey(entry.pid, entry.task_cookie)] = std::move(stored);
    epoch = PublishLocked(std::move(entries));
  }
  NotifySubscribers(epoch);
}

bool WatchAppList::AddIfAbsent(const WatchAppEntry& entry) {
  uint64_t epoch = 0;
  {
    std::lock_guard<std::mutex> lock(write_mutex_);
    const auto current = GetSnapshot();
    const uint64_t key = WatchEntryKey(entry.pid, entry.task_cookie);
    // An existing entry is left as it is, including its added_wall_ns, and nothing is published.
    if (current->entries.count(key) != 0) return false;
    WatchAppMap entries = current->entries;
    WatchAppEntry stored = entry;
    stored.added_wall_ns = NowWallNs();
    entries.emplace(key, std::move(stored));
    epoch = PublishLocked(std::move(entries));
  }
  NotifySubscribers(epoch);
  return true;
}

void WatchAppList::AddForInPlaceExec(const WatchAppEntry& entry, uint32_t keep_cookie) {
  uint64_t epoch = 0;
  {
    std::lock_guard<std::mutex> lock(write_mutex_);
    const auto current = GetSnapshot();
    WatchAppMap entries;
    entries.reserve(current->entries.size() + 1);
    for (const auto& [key, member] : current->entries) {
      const uint32_t cookie = CookieOfKey(key);
      // Example: pid 42 with keys (42,0), (42,7) and (42,9), keep_cookie 7, keeps (42,0) and
      // (42,7) and drops (42,9); other pids are copied as they are.
      if (PidOfKey(key) == entry.pid && cookie != 0 && cookie != keep_cookie) continue;
      entries.emplace(key, member);
    }
    WatchAppEntry stored = entry;
    stored.added_wall_ns = NowWallNs();
    entries[WatchEntryKey(entry.pid, entry.task_cookie)] = std::move(stored);
    epoch = PublishLocked(std::move(entries));
  }
  NotifySubscribers(epoch);
}

std::optional<WatchAppEntry> WatchAppList::PromoteWildcard(uint32_t pid, uint32_t task_cookie,
                                                           const std::string& process_path) {
  // Cookie 0 would name the wildcard key itself, so there is nothing to promote.
  if (task_cookie == 0) return std::nullopt;
  std::optional<WatchAppEntry> result;
  uint64_t epoch = 0;
  {
    std::lock_guard<std::mutex> lock(write_mutex_);
    const auto current = GetSnapshot();
    const auto exact = current->entries.find(WatchEntryKey(pid, task_cookie));
    // An incarnation already known is returned without publishing or notifying.
    if (exact != current->entries.end()) return exact->second;
    const uint64_t wildcard_key = WatchEntryKey(pid, 0);
    const auto wildcard = current->entries.find(wildcard_key);
    // Without a path the executable cannot be compared, so the wildcard stays and nothing is
    // published.
    if (wildcard == current->entries.end() || process_path.empty()) return std::nullopt;

    WatchAppMap entries = current->entries;
    if (process_path == wildcard->second.process_path) {
      WatchAppEntry promoted = wildcard->second;
      promoted.task_cookie = task_cookie;
      entries.erase(wildcard_key);
      // The promoted copy keeps the wildcard's added_wall_ns; only task_cookie changes.
      entries[WatchEntryKey(pid, task_cookie)] = promoted;
      result = std::move(promoted);
    } else {
      entries.erase(wildcard_key);  // the pid now runs another program
    }
    epoch = PublishLocked(std::move(entries));
  }
  NotifySubscribers(epoch);
  // Empty after the reuse case even though a change was published and subscribers were notified.
  return result;
}

void WatchAppList::MarkViolator(uint32_t pid, uint32_t task_cookie) {
  uint64_t epoch = 0;
  {
    std::lock_guard<std::mutex> lock(write_mutex_);
    const auto current = GetSnapshot();
    const uint64_t key = WatchEntryKey(pid, task_cookie);
    if (current->entries.count(key) == 0) return;
    WatchAppMap entries = current->entries;
    // The key was found above, so operator[] modifies that entry and inserts nothing.
    entries[key].violator = true;
    epoch = PublishLocked(std::move(entries));
  }
  NotifySubscribers(epoch);
}

void WatchAppList::Remove(uint32_t pid, uint32_t task_cookie) {
  uint64_t epoch = 0;
  {
    std::lock_guard<std::mutex> lock(write_mutex_);
    const auto current = GetSnapshot();
    const uint64_t key = WatchEntryKey(pid, task_cookie);
    if (current->entries.count(key) == 0) return;
    WatchAppMap entries = current->entries;
    entries.erase(key);
    epoch = PublishLocked(std::move(entries));
  }
  NotifySubscribers(epoch);
}

void WatchAppList::RemoveOnExit(uint32_t pid, uint32_t task_cookie) {
  uint64_t epoch = 0;
  {
    std::lock_guard<std::mutex> lock(write_mutex_);
    const auto current = GetSnapshot();
    const uint64_t key = WatchEntryKey(pid, task_cookie);
    const uint64_t wildcard_key = WatchEntryKey(pid, 0);
    // Both keys are erased together: an exit ends the known incarnation and any wildcard still
    // waiting for that pid. With cookie 0 both keys are the same key.
    if (current->entries.count(key) == 0 && current->entries.count(wildcard_key) == 0) return;
    WatchAppMap entries = current->entries;
    entries.erase(key);
    entries.erase(wildcard_key);
    epoch = PublishLocked(std::move(entries));
  }
  NotifySubscribers(epoch);
}

// Keeps only entries whose pid is in live_pids, so an empty set removes every entry; returns how
// many were dropped, and 0 means nothing was published.
size_t WatchAppList::SweepDeadPids(const std::unordered_set<uint32_t>& live_pids) {
  size_t removed = 0;
  uint64_t epoch = 0;
  {
    std::lock_guard<std::mutex> lock(write_mutex_);
    const auto current = GetSnapshot();
    WatchAppMap entries;
    entries.reserve(current->entries.size());
    for (const auto& [key, member] : current->entries) {
      if (live_pids.count(PidOfKey(key)) != 0) {
        entries.emplace(key, member);
      } else {
        ++removed;
      }
    }
    if (removed == 0) return 0;
    epoch = PublishLocked(std::move(entries));
  }
  NotifySubscribers(epoch);
  return removed;
}

void WatchAppList::Replace(WatchAppMap entries) {
  // The new snapshot is built before the lock is taken.
  auto snapshot = std::make_shared<WatchAppListSnapshot>();
  snapshot->entries = std::move(entries);
  uint64_t epoch = 0;
  {
    std::lock_guard<std::mutex> lock(write_mutex_);
    StoreSnapshot(std::move(snapshot));
    // The same epoch step as in PublishLocked, taken under write_mutex_ so epochs follow publish
    // order.
    epoch = epoch_counter_.fetch_add(1, std::memory_order_acq_rel) + 1;
  }
  NotifySubscribers(epoch);
}

SubscriptionHandle::SubscriptionHandle(std::weak_ptr<WatchAppList::SubscriberRegistry> registry, uint64_t id)
    : registry_(std::move(registry)), id_(id) {}

SubscriptionHandle::SubscriptionHandle(SubscriptionHandle&& other) noexcept
    : registry_(std::move(other.registry_)), id_(other.id_) {
  // Id 0 makes the moved-from handle's destructor and Unsubscribe do nothing.
  other.registry_.reset();
  other.id_ = 0;
}

SubscriptionHandle& SubscriptionHandle::operator=(SubscriptionHandle&& other) {
  if (this == &other) return *this;
  // The subscription this handle held is released before it takes over the other's.
  if (id_ != 0) Unsubscribe();
  registry_ = std::move(other.registry_);
  id_ = other.id_;
  other.registry_.reset();
  other.id_ = 0;
  return *this;
}

SubscriptionHandle::~SubscriptionHandle() {
  if (id_ != 0) Unsubscribe();
  registry_.reset();
}

void SubscriptionHandle::Unsubscribe() {
  if (id_ == 0) return;
  // When the list is gone there is no slot left to remove; the handle is still cleared below.
  if (auto registry = registry_.lock()) {
    WatchAppList::Callback removed;
    {
      // dispatch_lock is taken before mutex, the same order NotifySubscribers uses, and the
      // exclusive lock waits out every pass in progress.
      std::unique_lock<std::shared_mutex> exclusive(registry->dispatch_lock);
      std::lock_guard<std::mutex> lock(registry->mutex);
      auto& slots = registry->slots;
      for (auto it = slots.begin(); it != slots.end();) {
        if (it->id == id_) {
          removed = std::move(it->callback);
          it = slots.erase(it);
        } else {
          ++it;
        }
      }
    }
    // The callback's captures are destroyed outside the registry's locks.
  }
  // Cleared even when the registry was gone, so a second call returns at once.
  id_ = 0;
  registry_.reset();
}

std::string SerializeWatchAppListJson(const WatchAppList& list) {
  const auto snapshot = list.GetSnapshot();
  // Entries come out in the unordered_map's iteration order, not sorted by pid or key.
  std::string out = "{\"schema_version\":1,\"entries\":[";
  bool first = true;
  for (const auto& [key, entry] : snapshot->entries) {
    if (!first) out.push_back(',');
    first = false;
    // Only the members appended below are written; violator and the aux fields do not appear in
    // the document.
    out += "{\"ancestor_root\":";
    AppendCText(out, entry.ancestor_root);
    out += ",\"canonical_name\":";
    AppendCText(out, entry.canonical_name);
    out += ",\"pid\":" + std::to_string(entry.pid);
    out += ",\"task_cookie\":" + std::to_string(entry.task_cookie);
    out += ",\"process_path\":";
    AppendCText(out, entry.process_path);
    out += ",\"is_root\":";
    out += entry.is_root ? "true" : "false";
    // Written as a bare decimal integer, the full 64-bit nanosecond count.
    out += ",\"added_wall_ns\":" + std::to_string(entry.added_wall_ns);
    out += ",\"root_pid\":" + std::to_string(entry.root_pid);
    out += ",\"root_task_cookie\":" + std::to_string(entry.root_task_cookie);
    out.push_back('}');
  }
  out += "]}";
  return out;
}

}  // namespace keelstone::applist
