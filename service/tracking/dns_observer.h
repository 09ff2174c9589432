#pragma once

// Host names for network events: watches the DNS answers each process receives (through the
// DNS client trace) and fills an event's remote_host from the names that process resolved to the
// event's address. A record whose answer has not arrived yet may be held for a moment and
// released later, named or not, through the release callback.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/event_record.h"
#include "service/tracking/dns_etw_session.h"
#include "service/tracking/dns_host_map.h"
#include "service/tracking/ip_key.h"

namespace keelstone::windows {

struct DnsObserverConfig {
  size_t max_keys = 8192;
  size_t names_per_key = 4;
  uint64_t ttl_ms = 600000;
  size_t max_held = 1024;
  uint64_t hold_ms = 800;
};

struct DnsObserverStatus {
  bool healthy = false;
  uint64_t answers_accepted = 0;
  uint64_t lookup_contention = 0;
  uint64_t held = 0;
  uint64_t named_immediately = 0;
  uint64_t released_named = 0;
  uint64_t released_unnamed = 0;
  uint64_t emitted_unnamed_hold_full = 0;
  uint64_t records_rejected = 0;
  uint64_t unknown_version = 0;
  uint64_t events_lost = 0;
  uint64_t addresses_dropped = 0;
};

class DnsObserver {
 public:
  using ReleaseCallback = std::function<void(EventRecord)>;
  // Monotonic nanoseconds.
  using Clock = std::function<uint64_t()>;
  // Starts a thread; throws std::system_error when it cannot (the service's thread seam).
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;

  DnsObserver(DnsObserverConfig config, ReleaseCallback release, Clock clock,
              std::unique_ptr<IDnsEtwSession> session);
  virtual ~DnsObserver();
  DnsObserver(const DnsObserver&) = delete;
  DnsObserver& operator=(const DnsObserver&) = delete;

  // 1: the record is held and will come back through the release callback; 0: the caller
  // submits it now (remote_host filled when a name was known).
  virtual int AttributeRemoteHost(EventRecord& record, uint32_t pid, const IpKey& ip,
                                  uint64_t record_time);

  // Replaces how the trace and prune threads are started (before Start).
  void SetThreadStarter(ThreadStarter starter);

  bool Start();
  void Stop();
  DnsObserverStatus GetStatus() const;
  void OnDnsEvent(const DnsQueryEvent& event);

 private:
  struct HeldRecord {
    EventRecord record;
    uint32_t pid = 0;
    IpKey ip;
    uint64_t record_time = 0;
    uint64_t deadline_ns = 0;
  };

  void PruneLoop();
  void PruneTick();
  // Takes every held record out (disabling parking), counted as released unnamed.
  std::vector<EventRecord> TakeAllHeld();
  void Release(std::vector<EventRecord>& records);

  const DnsObserverConfig config_;
  const ReleaseCallback release_;
  const Clock clock_;
  std::unique_ptr<IDnsEtwSession> session_;
  ThreadStarter thread_starter_;

  mutable std::mutex map_mu_;  // the map, the held array; AttributeRemoteHost only tries it
  DnsHostMap map_;
  std::vector<HeldRecord> held_;

  std::mutex prune_mu_;
  std::condition_variable prune_cv_;
  bool prune_stop_ = false;

  std::mutex lifecycle_mu_;  // Start and Stop
  std::thread trace_thread_;
  std::thread prune_thread_;

  std::atomic<bool> healthy_{false};
  std::atomic<bool> parking_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> trace_ended_{false};
  std::atomic<bool> first_answer_seen_{false};

  std::atomic<uint64_t> answers_accepted_{0};
  std::atomic<uint64_t> lookup_contention_{0};
  std::atomic<uint64_t> held_count_{0};
  std::atomic<uint64_t> named_immediately_{0};
  std::atomic<uint64_t> released_named_{0};
  std::atomic<uint64_t> released_unnamed_{0};
  std::atomic<uint64_t> emitted_unnamed_hold_full_{0};
  std::atomic<uint64_t> records_rejected_{0};
  std::atomic<uint64_t> unknown_version_{0};
  std::atomic<uint64_t> addresses_dropped_{0};
};

}  // namespace keelstone::windows
