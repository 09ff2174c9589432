/*
 * Measures image signing facts on one background thread, at most one measurement per kSpacingNs.
 * Enqueue and EnqueuePriority add jobs to bounded queues, and known_ drops a key already waiting
 * in a queue or in the retry history. RunOne picks a job, measures it outside the lock, discards
 * verdicts for a file that no longer matches the key, and schedules undetermined results for
 * retry. Results, including jobs shed from a full queue, go to the result callback outside the
 * mutex. PackImageFacts and ImageFactsFromDriver convert between measured facts and the driver's
 * fixed layout.
 */
#include "service/tracking/image_facts_worker.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "service/host/service_thread.h"
#include "service/tracking/utf16_text.h"

namespace keelstone::windows {

namespace {

constexpr auto kIdleSleep = std::chrono::milliseconds(20);

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

MeasuredImageFacts Undetermined() { return MeasuredImageFacts{}; }

// A determined result counts only for the very file the driver saw.
bool IdentityMatches(const MeasuredImageFacts& facts, const ImageFactsKey& key) {
  static const uint8_t kZeroId[16] = {};
  if (!facts.identity_valid) return false;
  if (std::memcmp(facts.file_id, kZeroId, sizeof kZeroId) == 0) return false;
  if (std::memcmp(key.identity.file_id, kZeroId, sizeof kZeroId) == 0) return false;
  return facts.file_size == key.identity.file_size && facts.last_write_time == key.identity.last_write_time &&
         facts.volume_serial_number == key.identity.volume_serial_number &&
         std::memcmp(facts.file_id, key.identity.file_id, sizeof facts.file_id) == 0;
}

}  // namespace

ImageFactsWorker::ImageFactsWorker(MeasureFn measure, ResultFn result)
    : ImageFactsWorker(std::move(measure), std::move(result), SteadyNowNs) {}

ImageFactsWorker::ImageFactsWorker(MeasureFn measure, ResultFn result, ClockFn clock)
    : measure_(std::move(measure)),
      result_(std::move(result)),
      clock_(std::move(clock)),
      starter_(StartServiceThread) {
  // Backdating last_run_ by one spacing lets the first RunOne measure at once.
  last_run_ = clock_() - kSpacingNs;
}

ImageFactsWorker::~ImageFactsWorker() { Stop(); }

void ImageFactsWorker::SetThreadStarter(ThreadStarter starter) { starter_ = std::move(starter); }

// The wait before the next attempt: 30 s after the first attempt, 300 s after the second, and 1800
// s after any later one.
int64_t ImageFactsWorker::RetryDelayNs(int32_t attempts_made) {
  switch (attempts_made) {
    case 0:
      return 30'000'000'000LL;
    case 1:
      return 300'000'000'000LL;
    default:
      return 1'800'000'000'000LL;
  }
}

void ImageFactsWorker::Start() {
  std::lock_guard<std::mutex> lock(thread_mutex_);
  bool expected = false;
  // A second Start while running is ignored. If the thread fails to start, running_ is reset and
  // the worker stays idle.
  if (!running_.compare_exchange_strong(expected, true)) return;
  try {
    thread_ = starter_([this] { ThreadMain(); });
  } catch (const std::system_error& error) {
    running_.store(false);
    std::fprintf(stderr, "image_facts_worker: cannot start the worker thread (%s); images stay unmeasured\n",
                 error.what());
  }
}

void ImageFactsWorker::Stop() {
  std::lock_guard<std::mutex> lock(thread_mutex_);
  // Clearing running_ ends ThreadMain's loop after the current RunOne, so the join waits for at
  // most one measurement.
  running_.store(false);
  if (thread_.joinable()) thread_.join();
}

void ImageFactsWorker::ThreadMain() {
  while (running_.load()) {
    // Sleeps only when nothing was due or spacing blocked the run.
    if (!RunOne()) std::this_thread::sleep_for(kIdleSleep);
  }
}

void ImageFactsWorker::Enqueue(const std::u16string& path, const ImageFactsKey& key) {
  EnqueueInto(normal_, kNormalLimit, 0, path, key);
}

void ImageFactsWorker::EnqueuePriority(const std::u16string& path, const ImageFactsKey& key) {
  EnqueueInto(priority_, kPriorityLimit, 1, path, key);
}

void ImageFactsWorker::AddToHistoryLocked(ImageFactsJob job) {
  // When the history is full, the oldest entry is dropped and its key leaves known_, so that image
  // can be enqueued afresh.
  if (history_.size() >= kHistoryLimit) {
    known_.erase(history_.front().key);
    history_.pop_front();
  }
  history_.push_back(std::move(job));
}

void ImageFactsWorker::EnqueueInto(std::deque<ImageFactsJob>& queue, size_t limit, int32_t priority,
                                   const std::u16string& path, const ImageFactsKey& key) {
  bool shed = false;
  ImageFactsJob shed_job;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A key already queued or waiting for a retry is not queued twice.
    if (known_.count(key)) return;
    if (queue.size() >= limit) {
      // The oldest waiting job makes room; it is reported now and measured again later.
      shed_job = std::move(queue.front());
      queue.pop_front();
      // The shed job's key stays in known_ while its retry sits in history, due in 30 s.
      ImageFactsJob retry = shed_job;
      retry.attempts = 1;
      retry.retry_at = clock_() + RetryDelayNs(0);
      AddToHistoryLocked(std::move(retry));
      shed = true;
    }
    ImageFactsJob job;
    job.path = path;
    job.key = key;
    job.priority = priority;
    queue.push_back(std::move(job));
    known_.insert(key);
  }
  // The shed job is reported with undetermined facts after the lock is released.
  if (shed) result_(shed_job.path, shed_job.key, Undetermined(), kFactsShed);
}

bool ImageFactsWorker::TakeDueHistoryLocked(int32_t priority, int64_t now, ImageFactsJob* job) {
  auto best = history_.end();
  for (auto it = history_.begin(); it != history_.end(); ++it) {
    // Picks the due entry with the earliest retry_at. Entries that are not yet due are skipped.
    if (it->priority != priority || it->retry_at > now) continue;
    if (best == history_.end() || it->retry_at < best->retry_at) best = it;
  }
  if (best == history_.end()) return false;
  *job = std::move(*best);
  history_.erase(best);
  return true;
}

bool ImageFactsWorker::RunOne() {
  ImageFactsJob job;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = clock_();
    // Returns false without touching the queues when the spacing has not elapsed.
    if (now - last_run_ < kSpacingNs) return false;
    // The order is priority queue, then due priority retries, then normal queue, then due normal
    // retries.
    if (!priority_.empty()) {
      job = std::move(priority_.front());
      priority_.pop_front();
    } else if (TakeDueHistoryLocked(1, now, &job)) {
    } else if (!normal_.empty()) {
      job = std::move(normal_.front());
      normal_.pop_front();
    } else if (!TakeDueHistoryLocked(0, now, &job)) {
      return false;
    }
    last_run_ = now;
  }
  // The measurement runs without the mutex, so enqueuing is not blocked while it works.
  MeasuredImageFacts result = measure_(job);
  int32_t reason = kFactsMeasured;
  // A status at or below kTrustInvalid is kept only when the measured file identity matches the
  // key. Otherwise it becomes undetermined, with the signer fields cleared.
  if (result.trust_status <= kTrustInvalid && !IdentityMatches(result, job.key)) {
    result.trust_status = kTrustUndetermined;
    result.signer_subject.clear();
    result.signer_thumbprint.clear();
    result.trust_code = 0;
    reason = kFactsIdentityMismatch;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Undetermined results are retried until kMaxAttempts. Otherwise the key leaves known_, so
    // later enqueues of it are accepted again.
    if (result.trust_status == kTrustUndetermined && job.attempts < kMaxAttempts) {
      ImageFactsJob retry = job;
      retry.retry_at = clock_() + RetryDelayNs(job.attempts);
      retry.attempts = job.attempts + 1;
      AddToHistoryLocked(std::move(retry));
    } else {
      known_.erase(job.key);
    }
  }
  result_(job.path, job.key, result, reason);
  return true;
}

ImageFacts PackImageFacts(const MeasuredImageFacts& facts, const std::u16string& path) {
  ImageFacts packed;
  // Zeroing first leaves every byte after the copied text as zero.
  std::memset(&packed, 0, sizeof packed);
  packed.trust = facts.trust_status;
  packed.layout_version = KS_IMAGE_FACTS_LAYOUT_VERSION;
  // Text longer than the driver field's limit is cut, and the cut is logged.
  const std::string subject = facts.signer_subject.substr(0, KS_IMAGE_FACTS_SUBJECT_MAX_TEXT);
  if (subject.size() < facts.signer_subject.size()) {
    std::fprintf(stderr,
                 "orchestrator: TRUNCATED Authenticode subject to %zu bytes (was %zu) for %ls -- attribution will "
                 "degrade to unknown_publisher for this image\n",
                 subject.size(), facts.signer_subject.size(), Utf16ToWide(path).c_str());
  }
  std::memcpy(packed.signer_subject, subject.data(), subject.size());
  std::string thumbprint = facts.signer_thumbprint.substr(0, KS_IMAGE_FACTS_THUMBPRINT_MAX_TEXT);
  if (thumbprint.size() < facts.signer_thumbprint.size()) {
    std::fprintf(stderr, "orchestrator: TRUNCATED signer thumbprint to %zu bytes (was %zu) for %ls\n",
                 thumbprint.size(), facts.signer_thumbprint.size(), Utf16ToWide(path).c_str());
  }
  std::memcpy(packed.signer_thumbprint, thumbprint.data(), thumbprint.size());
  return packed;
}

MeasuredImageFacts ImageFactsFromDriver(const ImageFacts& facts) {
  MeasuredImageFacts out;
  // Trust values of 4 or more from the driver are read as undetermined.
  out.trust_status = facts.trust < 4 ? facts.trust : kTrustUndetermined;
  // Signer text is taken only for signed images; every other status returns empty strings.
  if (out.trust_status != kTrustSigned) return out;
  const auto text_in = [](const char* field, size_t limit) {
    // The text ends at the first zero byte within the limit, or at the limit when there is none.
    const void* nul = std::memchr(field, 0, limit);
    const size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - field) : limit;
    return std::string(field, length);
  };
  out.signer_subject = text_in(facts.signer_subject, sizeof facts.signer_subject);
  out.signer_thumbprint = text_in(facts.signer_thumbprint, KS_IMAGE_FACTS_THUMBPRINT_MAX_TEXT + 1);
  return out;
}

}  // namespace keelstone::windows
