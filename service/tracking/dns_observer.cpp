/*
 * Names connection records after the fact from the DNS answers each process receives. OnDnsEvent
 * runs on the trace thread and writes names into the host map under map_mu_, then releases any
 * held record that the answer now names. AttributeRemoteHost runs on the event path: it names a
 * record at once, holds it until a deadline, or returns it unnamed. A prune thread ticks every 200
 * ms to release overdue records and flush the session. Stop joins both threads before it releases
 * whatever is still held.
 */
#include "service/tracking/dns_observer.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "service/tracking/dns_answer.h"

namespace keelstone::windows {

namespace {

// Converts ttl_ms and hold_ms into the clock's nanoseconds.
constexpr uint64_t kNsPerMs = 1000000;
// PruneLoop wakes at least this often; Stop wakes it early through prune_cv_.
constexpr auto kPruneInterval = std::chrono::milliseconds(200);

// The fallback clock when none is given. It returns 0 when either query fails or the frequency is
// not positive, so every time then reads 0.
uint64_t PerformanceCounterNs() {
  LARGE_INTEGER counter;
  LARGE_INTEGER frequency;
  if (!QueryPerformanceCounter(&counter) || !QueryPerformanceFrequency(&frequency) ||
      frequency.QuadPart <= 0) {
    return 0;
  }
  uint64_t c = static_cast<uint64_t>(counter.QuadPart);
  uint64_t f = static_cast<uint64_t>(frequency.QuadPart);
  // Whole seconds and the remainder are scaled apart so that c * 1e9 is never formed. For example,
  // c = 25 and f = 10 give 2 * 1e9 + 5 * 1e9 / 10 = 2,500,000,000.
  return c / f * 1000000000ULL + c % f * 1000000000ULL / f;
}

// Narrows each UTF-16 unit to one char. OnDnsEvent calls IsValidQueryName before this.
std::string AsciiName(const std::wstring& name) {
  // The name was checked to be ASCII, so its UTF-8 form is the same units.
  std::string out;
  out.reserve(name.size());
  for (wchar_t c : name) out.push_back(static_cast<char>(c));
  return out;
}

}  // namespace

DnsObserver::DnsObserver(DnsObserverConfig config, ReleaseCallback release, Clock clock,
                         std::unique_ptr<IDnsEtwSession> session)
    : config_(config),
      release_(std::move(release)),
      clock_(clock ? std::move(clock) : Clock(&PerformanceCounterNs)),
      session_(std::move(session)),
      thread_starter_([](std::function<void()> body) { return std::thread(std::move(body)); }),
      map_(config.max_keys, config.names_per_key, config.ttl_ms * kNsPerMs) {
  // push_back in AttributeRemoteHost only runs while the size is below max_held, so with this
  // reserve held_ never reallocates.
  held_.reserve(config_.max_held);
}

// Stop joins the trace thread, which runs session_->Run(), before the session is destroyed.
DnsObserver::~DnsObserver() {
  Stop();
  session_.reset();
}

void DnsObserver::SetThreadStarter(ThreadStarter starter) {
  std::lock_guard<std::mutex> lock(lifecycle_mu_);
  thread_starter_ = std::move(starter);
}

// A repeated Start returns the current health. After a Stop, the flags are reset so that an
// earlier trace end, parking state or stop request does not carry over.
bool DnsObserver::Start() {
  std::lock_guard<std::mutex> lock(lifecycle_mu_);
  if (started_) return healthy_;
  if (!session_) return false;
  stopping_ = false;
  trace_ended_ = false;
  first_answer_seen_ = false;
  {
    std::lock_guard<std::mutex> prune_lock(prune_mu_);
    prune_stop_ = false;
  }
  // If the session rejects the callback, no thread is started and healthy_ stays false.
  if (!session_->Start([this](const DnsQueryEvent& event) { OnDnsEvent(event); })) return false;
  healthy_ = true;
  // A thread that cannot start leaves the observer unhealthy rather than failing the service's
  // wiring: what started is stopped again and every record is submitted at once.
  try {
    trace_thread_ = thread_starter_([this] {
      session_->Run();
      // Set whenever Run returns, whether Stop caused it or not. PruneTick tells the two apart by
      // stopping_.
      trace_ended_ = true;
    });
    prune_thread_ = thread_starter_([this] { PruneLoop(); });
  } catch (const std::system_error&) {
    healthy_ = false;
    stopping_ = true;
    session_->Stop();
    if (trace_thread_.joinable()) trace_thread_.join();
    return false;
  }
  started_ = true;
  return true;
}

void DnsObserver::Stop() {
  std::lock_guard<std::mutex> lock(lifecycle_mu_);
  // The trace thread is joined before the held records are taken, so no OnDnsEvent can release a
  // record after that point. TakeAllHeld also clears parking_, so later AttributeRemoteHost calls
  // hand records back instead of holding them.
  stopping_ = true;
  healthy_ = false;
  if (session_) session_->Stop();
  if (trace_thread_.joinable()) trace_thread_.join();
  {
    std::lock_guard<std::mutex> prune_lock(prune_mu_);
    prune_stop_ = true;
  }
  prune_cv_.notify_all();
  if (prune_thread_.joinable()) prune_thread_.join();
  std::vector<EventRecord> released = TakeAllHeld();
  Release(released);
  started_ = false;
}

DnsObserverStatus DnsObserver::GetStatus() const {
  DnsObserverStatus s;
  s.healthy = healthy_;
  s.answers_accepted = answers_accepted_;
  s.lookup_contention = lookup_contention_;
  s.held = held_count_;
  s.named_immediately = named_immediately_;
  s.released_named = released_named_;
  s.released_unnamed = released_unnamed_;
  s.emitted_unnamed_hold_full = emitted_unnamed_hold_full_;
  s.records_rejected = records_rejected_;
  s.unknown_version = unknown_version_;
  // The fields are read one by one, so the counts may come from slightly different moments.
  s.events_lost = session_ ? session_->EventsLost() : 0;
  s.addresses_dropped = addresses_dropped_;
  return s;
}

void DnsObserver::OnDnsEvent(const DnsQueryEvent& event) {
  if (event.version != 0) {
    ++unknown_version_;
    return;
  }
  if (event.status != 0 || !IsValidQueryName(event.name)) {
    ++records_rejected_;
    return;
  }
  std::vector<IpKey> addresses = ParseQueryResults(event.results);
  std::string name = AsciiName(event.name);
  if (addresses.empty() || name.empty()) {
    ++records_rejected_;
    return;
  }
  // Only the first kMaxAnswerAddresses addresses are kept; the rest are counted as dropped.
  if (addresses.size() > kMaxAnswerAddresses) {
    addresses_dropped_ += addresses.size() - kMaxAnswerAddresses;
    addresses.resize(kMaxAnswerAddresses);
  }
  // Holding starts with the first accepted answer. Before that, AttributeRemoteHost returns every
  // unnamed record at once.
  if (!first_answer_seen_.exchange(true)) parking_ = true;

  std::vector<EventRecord> named;
  {
    std::lock_guard<std::mutex> lock(map_mu_);
    uint64_t now = clock_();
    ++answers_accepted_;
    map_.ExpireOldest(now);
    for (const IpKey& ip : addresses) map_.InsertOrRefresh({event.pid, ip}, name, event.time, now);
    // i only advances past records that are kept, because erase shifts the next record into slot
    // i. A held record is named only if its pid matches, its address is in this answer, and
    // NameFor finds an eligible name at its record_time.
    for (size_t i = 0; i < held_.size();) {
      HeldRecord& h = held_[i];
      bool answered = h.pid == event.pid &&
                      std::find(addresses.begin(), addresses.end(), h.ip) != addresses.end();
      std::string host = answered ? map_.NameFor({h.pid, h.ip}, h.record_time, now) : "";
      if (host.empty()) {
        ++i;
        continue;
      }
      h.record.remote_host = std::move(host);
      named.push_back(std::move(h.record));
      held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
      ++released_named_;
    }
  }
  // The callbacks run after map_mu_ is released, so a callback that reaches AttributeRemoteHost is
  // not blocked by this thread's own lock.
  Release(named);
}

int DnsObserver::AttributeRemoteHost(EventRecord& record, uint32_t pid, const IpKey& ip,
                                     uint64_t record_time) {
  // This never waits for the trace thread. Under contention the caller gets 0 and submits the
  // record unnamed.
  std::unique_lock<std::mutex> lock(map_mu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    ++lookup_contention_;
    return 0;
  }
  uint64_t now = clock_();
  std::string host = map_.NameFor({pid, ip}, record_time, now);
  if (!host.empty()) {
    record.remote_host = std::move(host);
    ++named_immediately_;
    return 0;
  }
  // Without parking (no answer yet, or after TakeAllHeld), the record goes out unnamed.
  if (!parking_) return 0;
  if (held_.size() >= config_.max_held) {
    ++emitted_unnamed_hold_full_;
    return 0;
  }
  // The record is copied. With hold_ms = 800 and now = 5,000,000,000, the deadline is
  // 5,800,000,000.
  held_.push_back(HeldRecord{record, pid, ip, record_time, now + config_.hold_ms * kNsPerMs});
  ++held_count_;
  return 1;
}

void DnsObserver::PruneLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(prune_mu_);
      // The predicate makes a stop request end the wait at once and absorbs spurious wakeups.
      prune_cv_.wait_for(lock, kPruneInterval, [this] { return prune_stop_; });
      if (prune_stop_) return;
    }
    PruneTick();
  }
}

void DnsObserver::PruneTick() {
  std::vector<EventRecord> released;
  // The exchange lets only one tick release everything after the trace ends on its own. A Stop has
  // already set stopping_ and takes the records itself.
  if (trace_ended_ && !stopping_ && healthy_.exchange(false)) {
    // The trace stopped by itself: no more answers will come, so nothing waits for one.
    released = TakeAllHeld();
  }
  {
    std::lock_guard<std::mutex> lock(map_mu_);
    uint64_t now = clock_();
    // Releases every record whose deadline has passed, as unnamed.
    for (size_t i = 0; i < held_.size();) {
      if (now < held_[i].deadline_ns) {
        ++i;
        continue;
      }
      released.push_back(std::move(held_[i].record));
      held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
      ++released_unnamed_;
    }
  }
  Release(released);
  // held_ is checked again under the lock, because OnDnsEvent or AttributeRemoteHost may have
  // changed it since.
  bool still_held;
  {
    std::lock_guard<std::mutex> lock(map_mu_);
    still_held = !held_.empty();
  }
  // Pending answers sit in the trace's buffers until the next flush; asking now lets them
  // arrive before the deadlines.
  if (still_held && healthy_ && session_) session_->Flush();
}

std::vector<EventRecord> DnsObserver::TakeAllHeld() {
  std::vector<EventRecord> out;
  std::lock_guard<std::mutex> lock(map_mu_);
  // parking_ is cleared under map_mu_, so no AttributeRemoteHost call can hold a record after this
  // empties held_.
  parking_ = false;
  out.reserve(held_.size());
  for (HeldRecord& h : held_) out.push_back(std::move(h.record));
  released_unnamed_ += held_.size();
  held_.clear();
  return out;
}

// Each record is moved into the callback, which leaves moved-from elements in the vector.
void DnsObserver::Release(std::vector<EventRecord>& records) {
  if (!release_) return;
  for (EventRecord& record : records) release_(std::move(record));
}

}  // namespace keelstone::windows
