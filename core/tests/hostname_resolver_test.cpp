/*
 * Tests HostnameResolver against a fake DNS and a fake clock, so every lookup and every wait is
 * fully controlled. SetHosts chooses the names, and each ResolveNow looks up only the hosts that
 * are due. The due time comes from the answer's clamped TTL after a success, or from the failure
 * backoff after an empty answer. Two callbacks, gathered by Recorder, report a changed address set
 * and each failure from the third on. The last test runs the real SystemDnsResolver against
 * localhost and against names that cannot resolve.
 */
#include "core/hostname_resolver.h"

#include <sys/socket.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace keelstone::applist {
namespace {

// Clock units per second. FakeClock stores time in these units, so advancing 60 seconds adds 60 *
// kSecond.
constexpr int64_t kSecond = 1000000000;

class FakeClock : public IClock {
 public:
  int64_t Now() const override { return now; }
  void Advance(int64_t seconds) { now += seconds * kSecond; }
  int64_t now = 1000 * kSecond;
};

// Records every host it is asked for, so tests count lookups through asked.size(). A host with no
// entry in answers gets an empty list, which the resolver counts as a failed lookup.
class FakeDns : public IDnsResolver {
 public:
  std::vector<DnsAnswer> Resolve(const std::string& host) override {
    asked.push_back(host);
    // Runs while the resolver is inside a lookup, so a test can change the resolver's hosts
    // mid-pass.
    if (during_lookup) during_lookup(host);
    auto it = answers.find(host);
    return it == answers.end() ? std::vector<DnsAnswer>{} : it->second;
  }
  // Picks the address family by whether the text holds a ':' (IPv6) or not (IPv4). The TTL
  // defaults to 0, which the resolver clamps to 60 seconds.
  void Set(const std::string& host, std::vector<std::string> addresses, int32_t ttl = 0) {
    std::vector<DnsAnswer> list;
    for (auto& a : addresses) {
      list.push_back(DnsAnswer{host, a, a.find(':') == std::string::npos ? AF_INET : AF_INET6, ttl});
    }
    answers[host] = list;
  }
  std::map<std::string, std::vector<DnsAnswer>> answers;
  std::vector<std::string> asked;
  std::function<void(const std::string&)> during_lookup;
};

// Keeps each reported change as the host plus the address texts, in the order the resolver gave
// them, so tests can compare them as plain strings.
struct Recorder {
  std::vector<std::pair<std::string, std::vector<std::string>>> changes;
  std::vector<std::pair<std::string, int32_t>> failures;
  void Attach(HostnameResolver& r) {
    r.OnIpSetChange([this](const std::string& host, const std::vector<Ip>& ips) {
      std::vector<std::string> texts;
      for (const auto& ip : ips) texts.push_back(ip.text);
      changes.emplace_back(host, texts);
    });
    r.OnHostnameResolutionFailed(
        [this](const std::string& host, int32_t n) { failures.emplace_back(host, n); });
  }
};

TEST(HostnameResolver, TtlClampAndBackoffTables) {
  // The TTL is clamped into 60..600 seconds, and zero or negative values become 60.
  const std::pair<int32_t, int32_t> ttl[] = {{0, 60},    {59, 60},   {60, 60}, {300, 300},
                                             {600, 600}, {601, 600}, {-5, 60}};
  for (auto [in, out] : ttl) EXPECT_EQ(HostnameResolver::ClampTtl(in), out) << in;
  // The wait after the nth consecutive failure is 60 s through the third failure, 120 s after the
  // fourth, and 240 s from the fifth on.
  const std::pair<int32_t, int32_t> backoff[] = {{-1, 60}, {0, 60},   {1, 60},   {2, 60},  {3, 60},
                                                 {4, 120}, {5, 240}, {6, 240}, {100, 240}};
  for (auto [in, out] : backoff) EXPECT_EQ(HostnameResolver::FailureBackoffSeconds(in), out) << in;
}

TEST(HostnameResolver, FailureScheduleReportsFromTheThirdFailure) {
  FakeDns dns;
  FakeClock clock;
  HostnameResolver resolver(&dns, &clock);
  Recorder rec;
  rec.Attach(resolver);
  resolver.SetHosts({"down.example"});

  // (seconds to advance before the pass, expected failure count after it, reported?)
  struct Step {
    int64_t advance;
    bool looked_up;
  } steps[] = {
      {0, true},     // first failure, not reported
      {59, false},   // not due yet
      {1, true},     // second
      {60, true},    // third: reported
      {60, true},    // fourth: reported, then a 120 s wait
      {119, false},  //
      {1, true},     // fifth: reported, then 240 s
      {239, false},  //
      {1, true},     // sixth
  };
  // The number of DNS calls expected so far. Steps marked false must leave asked unchanged.
  size_t lookups = 0;
  for (const auto& step : steps) {
    clock.Advance(step.advance);
    resolver.ResolveNow();
    if (step.looked_up) ++lookups;
    ASSERT_EQ(dns.asked.size(), lookups) << "after advancing " << step.advance;
  }
  // The host never resolved, so no address set was ever reported.
  EXPECT_TRUE(rec.changes.empty());
  const std::vector<std::pair<std::string, int32_t>> expected = {
      {"down.example", 3}, {"down.example", 4}, {"down.example", 5}, {"down.example", 6}};
  EXPECT_EQ(rec.failures, expected);
}

TEST(HostnameResolver, ChangeDetectionIgnoresOrderAndDuplicates) {
  FakeDns dns;
  FakeClock clock;
  HostnameResolver resolver(&dns, &clock);
  Recorder rec;
  rec.Attach(resolver);
  resolver.SetHosts({"a.example"});

  dns.Set("a.example", {"192.0.2.1"});
  resolver.ResolveNow();
  ASSERT_EQ(rec.changes.size(), 1u);  // the first success reports even a single address

  dns.Set("a.example", {"192.0.2.1", "2001:db8::1"}, 300);
  // The first answer had TTL 0, clamped to 60, so exactly 60 s makes the host due again.
  clock.Advance(60);
  resolver.ResolveNow();
  ASSERT_EQ(rec.changes.size(), 2u);

  // Same set in another order: no report, but the stored order follows the answer.
  dns.Set("a.example", {"2001:db8::1", "192.0.2.1"}, 300);
  // One second short of the 300 s TTL set by the previous answer.
  clock.Advance(299);
  resolver.ResolveNow();
  EXPECT_EQ(dns.asked.size(), 2u) << "TTL of 300 s holds the host back";
  clock.Advance(1);
  auto result = resolver.ResolveNow();
  EXPECT_EQ(rec.changes.size(), 2u);
  ASSERT_EQ(result["a.example"].size(), 2u);
  EXPECT_EQ(result["a.example"][0].text, "2001:db8::1");
  EXPECT_EQ(result["a.example"][0].family, AF_INET6);

  // An address twice is listed twice but is one key; then once: still no report.
  dns.Set("b.example", {"198.51.100.7", "198.51.100.7"});
  resolver.SetHosts({"a.example", "b.example"});
  // The first success for b.example is a change, even though its one address came back twice.
  result = resolver.ResolveNow();
  EXPECT_EQ(result["b.example"].size(), 2u);
  ASSERT_EQ(rec.changes.size(), 3u);
  dns.Set("b.example", {"198.51.100.7"});
  // b.example's answer had TTL 0, so it is due again after 60 s. Its single address gives the same
  // set as before.
  clock.Advance(60);
  resolver.ResolveNow();
  EXPECT_EQ(rec.changes.size(), 3u);
}

TEST(HostnameResolver, FailuresKeepAddressesAndASuccessResetsTheCount) {
  FakeDns dns;
  FakeClock clock;
  HostnameResolver resolver(&dns, &clock);
  Recorder rec;
  rec.Attach(resolver);
  resolver.SetHosts({"flaky.example"});
  dns.Set("flaky.example", {"192.0.2.9"});
  resolver.ResolveNow();

  dns.answers.clear();
  // Each failure comes 60 s after the last pass: first the clamped TTL of the success, then the 60
  // s backoff for the first three failures. The third failure is the first one reported.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(60);
    auto result = resolver.ResolveNow();
    ASSERT_EQ(result["flaky.example"].size(), 1u) << "last known address stays in force";
  }
  ASSERT_EQ(rec.failures.size(), 1u);

  dns.Set("flaky.example", {"192.0.2.9"});
  clock.Advance(60);
  resolver.ResolveNow();
  dns.answers.clear();
  clock.Advance(60);
  resolver.ResolveNow();
  EXPECT_EQ(rec.failures.size(), 1u) << "count restarted at 1 after the success";
  // The same address after a run of failures is not a change.
  EXPECT_EQ(rec.changes.size(), 1u);
}

TEST(HostnameResolver, HostRemovedDuringItsLookupIsDropped) {
  FakeDns dns;
  FakeClock clock;
  HostnameResolver resolver(&dns, &clock);
  Recorder rec;
  rec.Attach(resolver);
  dns.Set("gone.example", {"192.0.2.1"});
  dns.Set("kept.example", {"192.0.2.2"});
  resolver.SetHosts({"gone.example", "kept.example"});
  // SetHosts is called from inside the resolver's own lookup. The removed host must then be
  // missing from both the result and the change reports.
  dns.during_lookup = [&](const std::string& host) {
    if (host == "gone.example") resolver.SetHosts({"kept.example"});
  };
  auto result = resolver.ResolveNow();
  EXPECT_EQ(result.count("gone.example"), 0u);
  ASSERT_EQ(rec.changes.size(), 1u);
  EXPECT_EQ(rec.changes[0].first, "kept.example");
}

TEST(HostnameResolver, SetHostsKeepsStateAndEmptySetClearsEverything) {
  FakeDns dns;
  FakeClock clock;
  HostnameResolver resolver(&dns, &clock);
  Recorder rec;
  rec.Attach(resolver);
  dns.Set("a.example", {"192.0.2.1"});
  resolver.SetHosts({"a.example"});
  resolver.ResolveNow();
  // Setting the same host again keeps its state, so the next pass finds nothing due and makes no
  // DNS call.
  resolver.SetHosts({"a.example"});
  auto result = resolver.ResolveNow();  // nothing due: answers from the kept state
  EXPECT_EQ(dns.asked.size(), 1u);
  EXPECT_EQ(result["a.example"].size(), 1u);

  resolver.SetHosts({});
  EXPECT_TRUE(resolver.ResolveNow().empty());
  EXPECT_EQ(rec.changes.size(), 1u);
  EXPECT_TRUE(rec.failures.empty());
}

TEST(SystemDnsResolver, ResolvesLocalhostAndFailsForAnInvalidName) {
  // Uses the platform's resolver. Its answers carry no TTL, so every ttl_seconds is 0.
  SystemDnsResolver dns;
  auto answers = dns.Resolve("localhost");
  ASSERT_FALSE(answers.empty());
  for (const auto& a : answers) {
    EXPECT_EQ(a.name, "localhost");
    EXPECT_TRUE(a.family == AF_INET || a.family == AF_INET6);
    EXPECT_EQ(a.ttl_seconds, 0);
  }
  EXPECT_TRUE(dns.Resolve("nonexistent.invalid").empty());
  // A name with a NUL byte is not the shorter name before it.
  EXPECT_TRUE(dns.Resolve(std::string("localhost\0.invalid", 18)).empty());
}

}  // namespace
}  // namespace keelstone::applist
