#pragma once

// Capacity recovery: a driver whose agent tree is full refuses new processes and keeps them in its
// refusal latch, unscoped. Every refusal the service learns of starts (or prolongs) a recovery
// episode, during which one worker thread replays the latched processes to the drivers as scope
// marks and runs a full backfill sweep, at once and then after 5 s, 15 s and every 60 s, until a
// pass finds nothing left to do or the episode has lasted 30 minutes (then it gives up and says so
// in the rolling log).

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "driver/include/ks_abi.h"
#include "service/drivers/device_io.h"
#include "service/tracking/agent_root_index.h"
#include "service/tracking/applist_backfill.h"

namespace keelstone::windows {

// The counters of one recovery pass.
struct CapacitySweepResult {
  uint32_t drivers_usable = 0;
  uint32_t latch_entries = 0;
  uint32_t marks = 0;
  uint32_t applied = 0;
  uint32_t already = 0;
  uint32_t refused = 0;
  uint32_t alloc_failed = 0;
  uint32_t rejected_token = 0;
  uint32_t rejected_generation = 0;
  uint32_t dead_dropped = 0;
  uint32_t latch_errors = 0;
  uint32_t send_errors = 0;

  bool operator==(const CapacitySweepResult&) const = default;
};

class CapacityRecoveryWorker {
 public:
  struct Callbacks {
    // The driver's refusal latch as it returns it; 0 on success.
    std::function<int(DriverId, std::vector<RefusalLatchRow>*)> read_latch;
    // Applies marks in the driver; 0 on success.
    std::function<uint32_t(DriverId, const std::vector<ScopeMark>&, ScopeMarkCounters*)> send_marks;
    std::function<PolicyGenerationSet()> read_generations;
    // A full backfill sweep over the current pattern table.
    std::function<BackfillResult(const PolicyGenerationSet&)> run_sweep;
    // One line for the rolling service log.
    std::function<void(const std::string&)> emit_line;
  };
  using ClockFn = std::function<int64_t()>;  // steady nanoseconds
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;

  struct LatchReplayCounters {
    uint64_t attempted = 0;  // marks sent
    uint64_t applied = 0;
    uint64_t refused = 0;  // refused and alloc_failed
    uint64_t already_member = 0;
    uint64_t rejected_generation = 0;

    bool operator==(const LatchReplayCounters&) const = default;
  };

  static constexpr int64_t kGiveUpNs = 1'800'000'000'000LL;  // 30 minutes
  static constexpr int64_t kPollNs = 100'000'000LL;

  // Nothing runs until Start. The callbacks must not throw.
  explicit CapacityRecoveryWorker(Callbacks callbacks);
  // A test seam: the clock behind the episode's timing (the default is the steady clock).
  CapacityRecoveryWorker(Callbacks callbacks, ClockFn clock);
  // Stops and joins the thread; must not run on the worker thread itself.
  ~CapacityRecoveryWorker();
  CapacityRecoveryWorker(const CapacityRecoveryWorker&) = delete;
  CapacityRecoveryWorker& operator=(const CapacityRecoveryWorker&) = delete;

  // How the thread is started (the service's thread seam by default); before Start.
  void SetThreadStarter(ThreadStarter starter);
  // Starts the thread once. A thread that cannot be created is logged and the worker stays idle;
  // a later Start may try again.
  void Start();
  // Ends the thread after its current pass or poll and joins it. From the worker thread itself
  // (a callback) it only asks the thread to end and returns false: a thread cannot join itself.
  bool Stop();
  // A capacity refusal: starts an episode when none is active. The thread notices within 100 ms.
  void Trigger();
  bool IsActive();

  // One step of the thread: runs a pass when an episode is due; whether a pass ran.
  bool RunOnce();
  // One recovery pass: the latch replay, then the backfill sweep.
  CapacitySweepResult SweepOnce();

  uint64_t GaveUpCount() const { return gave_up_.load(); }
  LatchReplayCounters LatchReplay(DriverId driver) const;
  // {"exec":{...},"fs":{...},"netfilter":{...}}, each {"attempted","applied","refused",
  // "already_member","rejected_generation"}.
  std::string LatchReplayJson() const;

 private:
  struct ReplayAtomics {
    std::atomic<uint64_t> attempted{0};
    std::atomic<uint64_t> applied{0};
    std::atomic<uint64_t> refused{0};
    std::atomic<uint64_t> already_member{0};
    std::atomic<uint64_t> rejected_generation{0};
  };

  void ThreadMain();
  static int64_t BackoffNs(int32_t passes);

  Callbacks callbacks_;
  ClockFn clock_;
  ThreadStarter starter_;

  std::mutex mutex_;
  bool active_ = false;
  int64_t episode_start_ = 0;
  int64_t next_due_ = 0;
  int32_t passes_ = 0;
  uint64_t refusal_sequence_ = 0;
  std::unordered_set<ProcessKey, RootIndexKeyHash> dead_keys_;

  std::mutex thread_mutex_;  // Start and Stop
  std::atomic<bool> running_{false};
  std::atomic<std::thread::id> worker_id_{};
  std::thread thread_;

  std::atomic<uint64_t> gave_up_{0};
  std::array<ReplayAtomics, kDriverCount> replay_{};
};

}  // namespace keelstone::windows
