#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace keelstone {

// Monotonic time in nanoseconds; only differences mean anything. Unlike the network-filter
// clock, this one schedules nothing and has no thread.
class IClock {
 public:
  virtual ~IClock() = default;
  virtual int64_t Now() const = 0;
};

class SystemClock : public IClock {
 public:
  int64_t Now() const override;
  static IClock* Default();
};

struct DnsAnswer {
  std::string name;
  std::string address;   // numeric text form
  int32_t family = 0;    // AF_INET or AF_INET6
  int32_t ttl_seconds = 0;  // 0 when the resolver reports none
};

class IDnsResolver {
 public:
  virtual ~IDnsResolver() = default;
  // An empty list means the name did not resolve.
  virtual std::vector<DnsAnswer> Resolve(const std::string& host) = 0;
};

class SystemDnsResolver : public IDnsResolver {
 public:
  std::vector<DnsAnswer> Resolve(const std::string& host) override;
};

}  // namespace keelstone

namespace keelstone::applist {

struct Ip {
  std::string text;
  int32_t family = 0;
  // The address in network order (4 or 16 bytes); the Windows service fills this instead of text.
  std::vector<uint8_t> bytes;
};

// Keeps the addresses of the host names that network rules name, re-resolving each when it is
// due (answer TTL clamped to 60..600 s, back-off after failures) and reporting changed address
// sets and repeated failures. Passes run only when the owner calls ResolveNow.
class HostnameResolver {
 public:
  struct HostState {
    std::vector<Ip> ips;
    std::set<std::string> ip_keys;  // "<family>:<address>", the basis of change detection
    int64_t next_refresh = 0;
    int32_t consecutive_failures = 0;
    bool resolved = false;
  };

  using ChangeCallback = std::function<void(const std::string& host, const std::vector<Ip>& ips)>;
  using FailureCallback = std::function<void(const std::string& host, int32_t failures)>;

  HostnameResolver(IDnsResolver* dns, IClock* clock);
  HostnameResolver(const HostnameResolver&) = delete;
  HostnameResolver& operator=(const HostnameResolver&) = delete;

  void OnIpSetChange(ChangeCallback callback);
  void OnHostnameResolutionFailed(FailureCallback callback);
  void SetHosts(const std::set<std::string>& hosts);
  std::map<std::string, std::vector<Ip>> ResolveNow();

  static int32_t ClampTtl(int32_t seconds);
  static int32_t FailureBackoffSeconds(int32_t failures);

 private:
  IDnsResolver* dns_;
  IClock* clock_;
  std::mutex mutex_;
  std::map<std::string, HostState> hosts_;
  ChangeCallback on_change_;
  FailureCallback on_failure_;
};

}  // namespace keelstone::applist
