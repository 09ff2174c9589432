#pragma once

// The background measurement of executables the drivers have no (or only stale) facts for: one
// measurement at most every 500 ms, bounded queues, undetermined results retried after 30 s,
// 300 s and 1,800 s, and every outcome handed to the result function.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "driver/include/ks_abi.h"
#include "service/tracking/image_facts_cache.h"
#include "service/tracking/image_measurement.h"

namespace keelstone::windows {

struct ImageFactsJob {
  std::u16string path;
  ImageFactsKey key{};
  int32_t priority = 0;  // 1 priority queue, 0 normal queue
  int32_t attempts = 0;  // measurements made without a determined result
  int64_t retry_at = 0;  // steady ns, while waiting in the history
};

inline constexpr int32_t kFactsMeasured = 0;
inline constexpr int32_t kFactsShed = 1;
inline constexpr int32_t kFactsIdentityMismatch = 2;

class ImageFactsWorker {
 public:
  using MeasureFn = std::function<MeasuredImageFacts(const ImageFactsJob&)>;
  using ResultFn =
      std::function<void(const std::u16string& path, const ImageFactsKey& key, const MeasuredImageFacts&, int32_t reason)>;
  using ClockFn = std::function<int64_t()>;  // steady nanoseconds
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;

  static constexpr size_t kNormalLimit = 32;
  static constexpr size_t kPriorityLimit = 8;
  static constexpr size_t kHistoryLimit = 256;
  static constexpr int64_t kSpacingNs = 500'000'000;
  static constexpr int32_t kMaxAttempts = 3;

  // Neither function may throw. Nothing runs until Start.
  ImageFactsWorker(MeasureFn measure, ResultFn result);
  // A test seam: the clock behind pacing and retries (the default is the steady clock).
  ImageFactsWorker(MeasureFn measure, ResultFn result, ClockFn clock);
  ~ImageFactsWorker();
  ImageFactsWorker(const ImageFactsWorker&) = delete;
  ImageFactsWorker& operator=(const ImageFactsWorker&) = delete;

  // How the thread is started (the service's thread seam by default); before Start.
  void SetThreadStarter(ThreadStarter starter);
  // Starts the thread once; a thread that cannot be created is logged and the worker stays
  // stopped (a later Start may try again).
  void Start();
  void Stop();
  bool Running() const { return running_.load(); }

  void Enqueue(const std::u16string& path, const ImageFactsKey& key);
  void EnqueuePriority(const std::u16string& path, const ImageFactsKey& key);

  // One step of the thread: measures the next due job when 500 ms have passed since the last
  // measurement began. True when a job was handled.
  bool RunOne();

  static int64_t RetryDelayNs(int32_t attempts_made);

 private:
  void EnqueueInto(std::deque<ImageFactsJob>& queue, size_t limit, int32_t priority, const std::u16string& path,
                   const ImageFactsKey& key);
  void AddToHistoryLocked(ImageFactsJob job);
  bool TakeDueHistoryLocked(int32_t priority, int64_t now, ImageFactsJob* job);
  void ThreadMain();

  MeasureFn measure_;
  ResultFn result_;
  ClockFn clock_;
  ThreadStarter starter_;

  std::mutex mutex_;
  std::deque<ImageFactsJob> normal_;
  std::deque<ImageFactsJob> priority_;
  std::list<ImageFactsJob> history_;  // oldest first
  std::unordered_set<ImageFactsKey, ImageFactsKeyHash, ImageFactsKeyEqual> known_;
  int64_t last_run_ = 0;

  std::atomic<bool> running_{false};
  std::mutex thread_mutex_;
  std::thread thread_;
};

// Facts as the drivers take them: status, layout 1, subject and thumbprint cut to what the
// record holds (a cut is logged, naming the path).
// The cut is by bytes: a multi-byte character at the edge is cut too, as the drivers store it.
ImageFacts PackImageFacts(const MeasuredImageFacts& facts, const std::u16string& path);

// Facts a driver holds, read back: a trust byte above 3 reads as 3 (undetermined); subject and
// thumbprint only for trust 0, each up to its first NUL within its field (320 and 41 bytes).
MeasuredImageFacts ImageFactsFromDriver(const ImageFacts& facts);

}  // namespace keelstone::windows
