/*
 * Supplies the system clock and resolver behind the IClock and IDnsResolver interfaces, plus the
 * HostnameResolver that keeps each watched host's address set. SetHosts edits the watched set.
 * Each ResolveNow call works in three steps: it picks the due hosts under the mutex, runs their
 * lookups without the lock, then takes the lock again to record the answers, set each next refresh
 * and collect changes and failures. Callbacks are copied while the lock is held and invoked only
 * after it is released, so a callback can call back into the resolver without deadlocking on the
 * mutex.
 */
#include "core/hostname_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace keelstone {

int64_t SystemClock::Now() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A function-local static, so the one shared instance is built on first use and lives for the rest
// of the program; HostnameResolver falls back to it when given a null clock.
IClock* SystemClock::Default() {
  static SystemClock clock;
  return &clock;
}

std::vector<DnsAnswer> SystemDnsResolver::Resolve(const std::string& host) {
  std::vector<DnsAnswer> answers;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // AF_UNSPEC asks for both IPv4 and IPv6 answers; fixing the socket type to stream returns each
  // address once, rather than once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  // The system resolver reads the name up to its first NUL byte and would answer for a shorter,
  // different name; no host name holds one.
  if (host.find('\0') != std::string::npos) return answers;
  addrinfo* list = nullptr;
  // A lookup error is treated the same as a name with no addresses: the caller gets an empty list.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return answers;
  for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    // 46 bytes holds the longest IPv6 text form plus its terminating NUL.
    char text[46];
    const void* address = nullptr;
    if (entry->ai_family == AF_INET) {
      address = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
    } else if (entry->ai_family == AF_INET6) {
      address = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (inet_ntop(entry->ai_family, address, text, sizeof text) == nullptr) continue;
    // This resolver reports no TTL, so ttl_seconds is 0 and HostnameResolver falls back to its
    // default refresh interval for these answers.
    answers.push_back(DnsAnswer{host, text, entry->ai_family, 0});
  }
  freeaddrinfo(list);
  return answers;
}

}  // namespace keelstone

namespace keelstone::applist {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int32_t kDefaultRefreshSeconds = 60;
// Failures are reported to the callback from the third consecutive miss on, and again on every
// miss after that.
constexpr int32_t kReportFromFailure = 3;

}  // namespace

// A null clock selects the shared SystemClock; dns is stored as given and is called on every
// ResolveNow, so it must outlive the resolver.
HostnameResolver::HostnameResolver(IDnsResolver* dns, IClock* clock)
    : dns_(dns), clock_(clock != nullptr ? clock : SystemClock::Default()) {}

void HostnameResolver::OnIpSetChange(ChangeCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_change_ = std::move(callback);
}

void HostnameResolver::OnHostnameResolutionFailed(FailureCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_failure_ = std::move(callback);
}

// Drops the state of hosts no longer listed and adds default state for new ones; try_emplace
// leaves existing entries alone, so a host present in both keeps its addresses, failure count and
// refresh time.
void HostnameResolver::SetHosts(const std::set<std::string>& hosts) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = hosts_.begin(); it != hosts_.end();) {
    it = hosts.count(it->first) ? std::next(it) : hosts_.erase(it);
  }
  for (const auto& host : hosts) hosts_.try_emplace(host);
}

// Example: 30 becomes 60, 300 stays 300, 3600 becomes 600.
int32_t HostnameResolver::ClampTtl(int32_t seconds) { return std::min(std::max(seconds, 60), 600); }

// Failures 1 to 3 wait 60 s, the fourth waits 120 s, and the fifth and later wait 240 s.
int32_t HostnameResolver::FailureBackoffSeconds(int32_t failures) {
  if (failures <= 3) return 60;
  if (failures == 4) return 120;
  return 240;
}

std::map<std::string, std::vector<Ip>> HostnameResolver::ResolveNow() {
  ChangeCallback on_change;
  FailureCallback on_failure;
  std::vector<std::string> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t t1 = clock_->Now();
    on_change = on_change_;
    on_failure = on_failure_;
    for (const auto& [host, state] : hosts_) {
      // A host that has never resolved and never failed is due at once, whatever next_refresh
      // holds; every other host waits until the clock reaches next_refresh.
      const bool fresh = !state.resolved && state.consecutive_failures == 0;
      if (fresh || t1 >= state.next_refresh) due.push_back(host);
    }
  }

  // Lookups block for as long as the system resolver takes, so they run without the lock.
  std::vector<std::vector<DnsAnswer>> answers;
  answers.reserve(due.size());
  for (const auto& host : due) answers.push_back(dns_->Resolve(host));

  std::vector<std::pair<std::string, int32_t>> failures;
  std::vector<std::pair<std::string, std::vector<Ip>>> changes;
  std::map<std::string, std::vector<Ip>> result;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t t2 = clock_->Now();
    for (size_t i = 0; i < due.size(); ++i) {
      auto it = hosts_.find(due[i]);
      if (it == hosts_.end()) continue;  // removed while its lookup ran
      HostState& state = it->second;
      const auto& list = answers[i];
      if (list.empty()) {
        // Example: a third consecutive empty answer sets f to 3, schedules the retry 60 s after t2
        // and queues a failure report.
        const int32_t f = ++state.consecutive_failures;
        state.next_refresh = t2 + FailureBackoffSeconds(f) * kNanosPerSecond;
        if (f >= kReportFromFailure) failures.emplace_back(due[i], f);
        continue;
      }
      // A success resets the count, so the next failure starts the back-off over at 60 s.
      state.consecutive_failures = 0;
      std::vector<Ip> ips;
      std::set<std::string> keys;
      // Zero means no TTL has been seen yet. The first answer's TTL is taken even when it is 0,
      // and later answers replace it only with a smaller positive value. Example: TTLs 300, 0, 120
      // end at 120.
      int32_t smallest_ttl = 0;
      for (const auto& answer : list) {
        ips.push_back(Ip{answer.address, answer.family, {}});
        keys.insert(std::to_string(answer.family) + ":" + answer.address);
        if (smallest_ttl == 0) {
          smallest_ttl = answer.ttl_seconds;
        } else if (answer.ttl_seconds > 0 && answer.ttl_seconds < smallest_ttl) {
          smallest_ttl = answer.ttl_seconds;
        }
      }
      // Change is judged on the family:address set, so a reordered or repeated address is not
      // reported; a first success always counts as a change, because the stored set starts empty.
      const bool changed = keys != state.ip_keys;
      state.ips = std::move(ips);
      state.ip_keys = std::move(keys);
      state.resolved = true;
      // Example: a smallest TTL of 30 refreshes in 60 s, 3600 refreshes in 600 s, and no TTL (0)
      // uses the 60 s default.
      const int32_t refresh = smallest_ttl > 0 ? ClampTtl(smallest_ttl) : kDefaultRefreshSeconds;
      state.next_refresh = t2 + refresh * kNanosPerSecond;
      if (changed) changes.emplace_back(due[i], state.ips);
    }
    // The returned map covers every watched host: those not due this pass, and those never
    // resolved, which come back with an empty list.
    for (const auto& [host, state] : hosts_) result.emplace(host, state.ips);
  }

  // Failures are delivered before changes, each in sorted host order, because due was filled by
  // walking the map.
  if (on_failure) {
    for (const auto& [host, count] : failures) on_failure(host, count);
  }
  if (on_change) {
    for (const auto& [host, ips] : changes) on_change(host, ips);
  }
  return result;
}

}  // namespace keelstone::applist
