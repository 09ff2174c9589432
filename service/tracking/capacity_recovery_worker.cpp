/*
 * Runs recovery episodes for capacity refusals on one background thread. Trigger opens an episode
 * under mutex_. The thread polls RunOnce every kPollNs, and RunOnce calls SweepOnce when the
 * episode is due. SweepOnce replays each driver's refusal latch as scope marks and then runs the
 * optional backfill sweep, adding everything into one CapacitySweepResult. RunOnce uses that
 * result to end the episode as completed, schedule the next pass with backoff, or give up after
 * kGiveUpNs. Per-driver replay totals are kept in atomics that survive across episodes and can be
 * read at any time through LatchReplay and LatchReplayJson.
 */
#include "service/tracking/capacity_recovery_worker.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "service/host/service_thread.h"

namespace keelstone::windows {

namespace {

// Drivers are visited in this fixed order on every pass.
constexpr DriverId kDriverOrder[] = {DriverId::exec, DriverId::fs, DriverId::net};
// LatchReplayJson uses kReplayKeys[i] as the JSON key for the driver whose index is i.
constexpr const char* kReplayKeys[] = {"exec", "fs", "netfilter"};

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Decimal(uint64_t value) { return std::to_string(value); }

}  // namespace

CapacityRecoveryWorker::CapacityRecoveryWorker(Callbacks callbacks)
    : CapacityRecoveryWorker(std::move(callbacks), SteadyNowNs) {}

// An empty clock falls back to the steady clock, so clock_ can always be called.
CapacityRecoveryWorker::CapacityRecoveryWorker(Callbacks callbacks, ClockFn clock)
    : callbacks_(std::move(callbacks)), clock_(clock ? std::move(clock) : ClockFn(SteadyNowNs)),
      starter_(StartServiceThread) {}

CapacityRecoveryWorker::~CapacityRecoveryWorker() { Stop(); }

void CapacityRecoveryWorker::SetThreadStarter(ThreadStarter starter) { starter_ = std::move(starter); }

// thread_mutex_ keeps Start and Stop from running at the same time. The compare-exchange lets only
// the first of several Start calls create a thread while running_ is set.
void CapacityRecoveryWorker::Start() {
  std::lock_guard<std::mutex> lock(thread_mutex_);
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return;
  try {
    // running_ is set before the thread exists, so ThreadMain's loop sees true from its first
    // check.
    thread_ = starter_([this] { ThreadMain(); });
  } catch (const std::system_error& error) {
    // The service runs on without recovery rather than ending over a missing helper thread.
    running_.store(false);
    std::fprintf(stderr,
                 "orchestrator: applist capacity recovery worker could not start its thread (%s); "
                 "capacity refusals stay unrecovered until the next start\n",
                 error.what());
  }
}

// running_ is cleared before any other step, so a worker inside a pass leaves its loop when the
// pass returns.
bool CapacityRecoveryWorker::Stop() {
  running_.store(false);
  // worker_id_ is set by ThreadMain, so this check only holds when Stop is called from inside a
  // callback on the worker thread. Joining there would deadlock.
  if (std::this_thread::get_id() == worker_id_.load()) {
    std::fprintf(stderr,
                 "orchestrator: applist capacity recovery Stop called from its own thread refused "
                 "(resource deadlock would occur); the thread ends after this pass\n");
    return false;
  }
  std::lock_guard<std::mutex> lock(thread_mutex_);
  if (thread_.joinable()) thread_.join();
  // A joined thread's id may be handed to another thread.
  worker_id_.store(std::thread::id());
  return true;
}

// Every call bumps refusal_sequence_, even during an active episode. A pass that read an older
// sequence then cannot count as complete, so the episode keeps running. Later triggers do not
// reset episode_start_, so they never push back the 30-minute limit.
void CapacityRecoveryWorker::Trigger() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++refusal_sequence_;
  if (active_) return;
  const int64_t now = clock_();
  episode_start_ = now;
  // next_due_ is set to now so the first pass runs on the thread's next poll, within kPollNs.
  next_due_ = now;
  active_ = true;
  passes_ = 0;
  // Keys marked dead in an earlier episode are replayed again in the new one.
  dead_keys_.clear();
}

bool CapacityRecoveryWorker::IsActive() {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_;
}

void CapacityRecoveryWorker::ThreadMain() {
  worker_id_.store(std::this_thread::get_id());
  while (running_.load()) {
    // After a pass the loop goes round again without sleeping. RunOnce then returns false because
    // next_due_ has moved forward or the episode has ended, and only then does the thread sleep.
    if (RunOnce()) continue;
    // sleep_until resumes an early wake-up until the time has come.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::nanoseconds(kPollNs));
  }
}

// The argument is the count of passes so far, including the one just run. After pass 1 the wait is
// 5 s, after pass 2 it is 15 s, and from pass 3 on it is 60 s.
int64_t CapacityRecoveryWorker::BackoffNs(int32_t passes) {
  if (passes <= 1) return 5'000'000'000LL;
  if (passes == 2) return 15'000'000'000LL;
  return 60'000'000'000LL;
}

bool CapacityRecoveryWorker::RunOnce() {
  uint64_t sequence = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // mutex_ is released before SweepOnce runs, so Trigger never waits on driver calls.
    if (!active_ || clock_() < next_due_) return false;
    sequence = refusal_sequence_;
  }

  const CapacitySweepResult pass = SweepOnce();
  // A pass is complete only if at least one driver had a generation and the pass found no live
  // latch entries, refusals, allocation failures or errors. A pass with no usable driver never
  // completes and ends only by giving up.
  const bool complete = pass.drivers_usable != 0 && pass.latch_entries == 0 && pass.refused == 0 &&
                        pass.alloc_failed == 0 && pass.latch_errors == 0 && pass.send_errors == 0;

  const char* outcome = nullptr;
  int32_t passes = 0;
  std::string gave_up_line;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    passes = ++passes_;
    const int64_t now = clock_();
    // Example: a pass reads sequence 4. A Trigger during the sweep raises it to 5, so even a clean
    // pass reschedules instead of completing.
    if (complete && sequence == refusal_sequence_) {
      active_ = false;
      dead_keys_.clear();
      outcome = "completed";
    } else if (now - episode_start_ < kGiveUpNs) {
      next_due_ = now + BackoffNs(passes);
    } else {
      gave_up_.fetch_add(1);
      active_ = false;
      dead_keys_.clear();
      outcome = "GAVE UP";
      // The JSON line is built under the lock, and the log output and emit_line call run after the
      // lock is released.
      gave_up_line = "{\"evt\":\"applist_capacity_recovery_gave_up\",\"passes\":" + Decimal(static_cast<uint64_t>(passes)) +
                     ",\"minutes\":30,\"latch_entries\":" + Decimal(pass.latch_entries) +
                     ",\"refused_capacity\":" + Decimal(pass.refused) + ",\"alloc_failed\":" + Decimal(pass.alloc_failed) +
                     ",\"applied\":" + Decimal(pass.applied) + ",\"drivers_usable\":" + Decimal(pass.drivers_usable) + "}";
    }
  }

  // A pass that is only rescheduled writes nothing to the log.
  if (outcome != nullptr) {
    std::fprintf(stderr,
                 "orchestrator: applist capacity recovery %s after %d pass(es) \xE2\x80\x94 latch=%u marks=%u applied=%u "
                 "already=%u refused=%u alloc_failed=%u rejected_token=%u rejected_generation=%u dead_dropped=%u "
                 "latch_errors=%u send_errors=%u drivers_usable=%u\n",
                 outcome, passes, pass.latch_entries, pass.marks, pass.applied, pass.already, pass.refused,
                 pass.alloc_failed, pass.rejected_token, pass.rejected_generation, pass.dead_dropped, pass.latch_errors,
                 pass.send_errors, pass.drivers_usable);
    if (!gave_up_line.empty()) {
      std::fprintf(stderr,
                   "orchestrator: applist capacity recovery gave up after %lld minutes of continuous refusal \xE2\x80\x94 "
                   "refused processes stay UNSCOPED until capacity frees and a new refusal, policy reload, or daemon "
                   "restart re-runs recovery\n",
                   30LL);
      if (callbacks_.emit_line) callbacks_.emit_line(gave_up_line);
    }
  }
  return true;
}

CapacitySweepResult CapacityRecoveryWorker::SweepOnce() {
  CapacitySweepResult result;
  // Without the three required callbacks, one send error is reported. The pass can then never
  // complete, and the episode ends by giving up.
  if (!callbacks_.read_generations || !callbacks_.read_latch || !callbacks_.send_marks) {
    result.send_errors = 1;
    return result;
  }
  const PolicyGenerationSet generations = callbacks_.read_generations();

  std::vector<RefusalLatchRow> rows;
  std::vector<ScopeMark> marks;
  std::vector<ProcessKey> keys;
  for (const DriverId driver : kDriverOrder) {
    const std::optional<uint64_t>& generation = generations[driver];
    // A driver with no policy generation is skipped and does not count toward drivers_usable.
    if (!generation) continue;
    ++result.drivers_usable;
    rows.clear();
    // If the latch read fails, this driver is counted as an error and the remaining drivers still
    // run.
    if (callbacks_.read_latch(driver, &rows) != 0) {
      ++result.latch_errors;
      continue;
    }
    marks.clear();
    keys.clear();
    {
      // dead_keys_ is read under mutex_ because Trigger and RunOnce clear it on other threads.
      std::lock_guard<std::mutex> lock(mutex_);
      for (const RefusalLatchRow& row : rows) {
        if (row.valid == 0) continue;
        const ProcessKey key{row.pid, row.create_time};
        // Keys dropped as dead are left out of latch_entries, so they stop blocking completion.
        if (dead_keys_.count(key)) continue;
        ++result.latch_entries;
        // Each mark carries this driver's current generation.
        marks.push_back(ScopeMark{row.pid, row.create_time, row.root_pid, row.root_create_time, *generation});
        keys.push_back(key);
      }
    }
    if (marks.empty()) continue;

    ScopeMarkCounters counters{};
    const uint32_t status = callbacks_.send_marks(driver, marks, &counters);
    const uint32_t sent = static_cast<uint32_t>(marks.size());
    result.marks += sent;
    result.applied += counters.applied;
    result.already += counters.already;
    result.refused += counters.refused;
    result.alloc_failed += counters.alloc_failed;
    result.rejected_token += counters.rejected_token;
    result.rejected_generation += counters.rejected_generation;
    ReplayAtomics& replay = replay_[static_cast<size_t>(driver)];
    replay.attempted.fetch_add(sent);
    replay.applied.fetch_add(counters.applied);
    // The sum is widened to 64 bits before adding, so two large 32-bit counters cannot wrap.
    replay.refused.fetch_add(static_cast<uint64_t>(counters.refused) + counters.alloc_failed);
    replay.already_member.fetch_add(counters.already);
    replay.rejected_generation.fetch_add(counters.rejected_generation);
    if (status != 0) {
      ++result.send_errors;
    } else if (counters.rejected_token == sent) {
      // Every latched process of this driver is gone or was replaced: stop replaying them.
      std::lock_guard<std::mutex> lock(mutex_);
      dead_keys_.insert(keys.begin(), keys.end());
      ++result.dead_dropped;
    }
  }

  if (callbacks_.run_sweep) {
    // The sweep gets the same generation set as the latch replay. Each nonzero entry in
    // send_status counts as one send error.
    const BackfillResult sweep = callbacks_.run_sweep(generations);
    result.marks += sweep.marks_sent;
    result.applied += sweep.applied;
    result.already += sweep.already_member;
    result.refused += sweep.refused_capacity;
    result.alloc_failed += sweep.alloc_failed;
    result.rejected_token += sweep.rejected_token;
    result.rejected_generation += sweep.rejected_generation;
    for (const uint32_t status : sweep.send_status) result.send_errors += status != 0 ? 1 : 0;
  }
  return result;
}

CapacityRecoveryWorker::LatchReplayCounters CapacityRecoveryWorker::LatchReplay(DriverId driver) const {
  const size_t index = static_cast<size_t>(driver);
  // An out-of-range driver returns all zeros.
  if (index >= kDriverCount) return {};
  const ReplayAtomics& replay = replay_[index];
  return {replay.attempted.load(), replay.applied.load(), replay.refused.load(), replay.already_member.load(),
          replay.rejected_generation.load()};
}

// Each value is loaded on its own, so the counters of one driver are not one atomic snapshot.
std::string CapacityRecoveryWorker::LatchReplayJson() const {
  std::string json = "{";
  for (size_t i = 0; i < kDriverCount; ++i) {
    const LatchReplayCounters c = LatchReplay(static_cast<DriverId>(i));
    if (i != 0) json += ",";
    json += "\"" + std::string(kReplayKeys[i]) + "\":{\"attempted\":" + Decimal(c.attempted) +
            ",\"applied\":" + Decimal(c.applied) + ",\"refused\":" + Decimal(c.refused) +
            ",\"already_member\":" + Decimal(c.already_member) +
            ",\"rejected_generation\":" + Decimal(c.rejected_generation) + "}";
  }
  return json + "}";
}

}  // namespace keelstone::windows
