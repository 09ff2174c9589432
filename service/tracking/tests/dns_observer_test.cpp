// test-label: service tsan
// The DNS observer fed directly (OnDnsEvent, AttributeRemoteHost) with an injected clock: holding
// and naming, expiry and eviction, bounds under floods, lock contention, start failures and a
// trace that ends by itself, and all its threads at once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "service/tracking/dns_answer.h"
#include "service/tracking/dns_observer.h"
#include "service/tracking/tests/attribute_uncontended.h"
#include "service/tracking/tests/fake_dns_session.h"

namespace keelstone::windows {
namespace {

using test::FakeDnsSession;
using test::AttributeUncontended;
using test::FakeSessionState;

constexpr uint64_t kT0 = 133000000000000000ULL;  // a DNS event time (100-ns system time)
constexpr uint64_t kMs = 10000;                  // 1 ms in 100-ns units
// The observer's clock counts nanoseconds, unlike DNS event times, so Advance and the event
// offsets use different units.
constexpr uint64_t kNsPerMs = 1000000;

IpKey V4(uint32_t a) { return IpKey::FromV4(a); }

// Version and status keep their defaults, which the observer accepts; tests change one of them
// only to make an event rejected.
DnsQueryEvent Answer(uint32_t pid, std::wstring name, std::wstring results, uint64_t time) {
  DnsQueryEvent e;
  e.pid = pid;
  e.time = time;
  e.name = std::move(name);
  e.results = std::move(results);
  return e;
}

// Same polling as in the session tests but every 2 ms; it returns false if pred still fails after
// ms milliseconds.
template <typename Pred>
bool WaitFor(Pred pred, int ms = 10000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class ObserverTest : public ::testing::Test {
 protected:
  // Each call replaces observer_ with a fresh one that releases into released_, reads now_ns_ as
  // its clock and gets a FakeDnsSession over session_, so any session_ settings must be made
  // before Make.
  void Make(DnsObserverConfig config = {}) {
    observer_ = std::make_unique<DnsObserver>(
        config,
        [this](EventRecord r) {
          std::lock_guard<std::mutex> lock(mu_);
          released_.push_back(std::move(r));
        },
        [this] { return now_ns_.load(); }, std::make_unique<FakeDnsSession>(&session_));
  }
  // Moves only the observer's clock; DNS event times stay as the test passes them.
  void Advance(uint64_t ms) { now_ns_ += ms * kNsPerMs; }
  std::vector<EventRecord> Released() {
    std::lock_guard<std::mutex> lock(mu_);
    return released_;
  }
  EventRecord Record(const std::string& target) {
    EventRecord r;
    r.event_type = "network_denied";
    r.target_path = target;
    return r;
  }

  // State shared with every FakeDnsSession: tests set start_result, lost and on_run, and read
  // flushes and stops.
  FakeSessionState session_;
  // The clock starts at 1000 ms, so hold deadlines and time-to-live checks never begin at zero.
  std::atomic<uint64_t> now_ns_{1000 * kNsPerMs};
  std::mutex mu_;
  std::vector<EventRecord> released_;
  // Declared last, so it is destroyed first, while the state its callbacks and session use still
  // exists.
  std::unique_ptr<DnsObserver> observer_;
};

TEST_F(ObserverTest, HeldRecordIsNamedOnceWhenItsAnswerArrives) {
  Make();
  ASSERT_TRUE(observer_->Start());
  // An answer has to be seen first, otherwise the observer holds nothing (see
  // NothingIsHeldBeforeTheFirstAnswer).
  observer_->OnDnsEvent(Answer(10, L"first.example", L"1.1.1.1", kT0));
  EventRecord r = Record("2.2.2.2:443");
  ASSERT_EQ(AttributeUncontended(*observer_, r, 10, V4(0x02020202), kT0 + 100 * kMs), 1);
  Advance(300);
  // The answer was stamped before the connection; it is only delivered later.
  observer_->OnDnsEvent(Answer(10, L"api.example.com", L"2.2.2.2", kT0 + 50 * kMs));
  // The release happens inside OnDnsEvent on this thread, so Released is read without waiting.
  auto released = Released();
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].remote_host, "api.example.com");
  EXPECT_EQ(released[0].target_path, "2.2.2.2:443");
  observer_->Stop();
  // Stop does not release an already named record a second time.
  EXPECT_EQ(Released().size(), 1u);
  DnsObserverStatus s = observer_->GetStatus();
  // held counts every record ever held, not the ones still waiting, so it stays at 1 after the
  // release.
  EXPECT_EQ(s.held, 1u);
  EXPECT_EQ(s.released_named, 1u);
  EXPECT_EQ(s.released_unnamed, 0u);
  EXPECT_EQ(s.answers_accepted, 2u);
}

TEST_F(ObserverTest, UnansweredRecordIsReleasedUnnamedAtTheFirstTickAfterItsDeadline) {
  Make();
  ASSERT_TRUE(observer_->Start());
  observer_->OnDnsEvent(Answer(10, L"first.example", L"1.1.1.1", kT0));
  EventRecord r = Record("3.3.3.3:443");
  ASSERT_EQ(AttributeUncontended(*observer_, r, 10, V4(0x03030303), kT0), 1);
  // At 799 ms after holding, the record is still short of its deadline; the one more millisecond
  // below reaches it.
  Advance(799);
  // Two prune ticks ask for a flush while the record is held: it is still held after them.
  int flushes = session_.flushes;
  // Each prune tick asks the session to flush, so the flush counter shows that two ticks ran.
  ASSERT_TRUE(WaitFor([&] { return session_.flushes >= flushes + 2; }));
  EXPECT_TRUE(Released().empty());
  Advance(1);
  ASSERT_TRUE(WaitFor([&] { return Released().size() == 1; }));
  EXPECT_EQ(Released()[0].remote_host, "");
  EXPECT_EQ(observer_->GetStatus().released_unnamed, 1u);
  observer_->Stop();
  EXPECT_EQ(Released().size(), 1u);
}

TEST_F(ObserverTest, NothingIsHeldBeforeTheFirstAnswer) {
  Make();
  ASSERT_TRUE(observer_->Start());
  EventRecord r = Record("4.4.4.4:80");
  // Before any answer, no name could ever arrive, so the record is returned at once (0) and is not
  // counted as a hold-full emission either.
  EXPECT_EQ(AttributeUncontended(*observer_, r, 10, V4(0x04040404), kT0), 0);
  EXPECT_EQ(r.remote_host, "");
  DnsObserverStatus s = observer_->GetStatus();
  EXPECT_EQ(s.held, 0u);
  EXPECT_EQ(s.emitted_unnamed_hold_full, 0u);
}

struct NamingCase {
  const char* what;
  std::vector<std::pair<std::wstring, uint64_t>> answers;  // name, event time offset (ms)
  uint64_t record_ms;
  std::string expected;
};

TEST_F(ObserverTest, NamingByEventTimes) {
  // The suffix "(+n)" counts the other eligible names, e.g. three names before the record give
  // "c.example (+2)".
  const NamingCase cases[] = {
      {"one name before", {{L"a.example", 0}}, 10, "a.example"},
      {"two names before: the newer one", {{L"old.example", 0}, {L"new.example", 5}}, 10,
       "new.example (+1)"},
      {"a name first seen after the connection is not used", {{L"late.example", 20}}, 10, ""},
      {"only the earlier name is eligible", {{L"a.example", 0}, {L"late.example", 20}}, 10,
       "a.example"},
      {"a name still answered later counts from its first answer",
       {{L"steady.example", 0}, {L"mid.example", 5}, {L"steady.example", 30}}, 10,
       "mid.example (+1)"},
      {"a tie goes to the earlier-listed name", {{L"x.example", 5}, {L"y.example", 5}}, 10,
       "x.example (+1)"},
      {"three eligible names", {{L"a.example", 1}, {L"b.example", 2}, {L"c.example", 3}}, 10,
       "c.example (+2)"},
  };
  // Each case gets a new observer that is never started; OnDnsEvent and AttributeRemoteHost work
  // without Start.
  for (const NamingCase& c : cases) {
    Make();
    for (const auto& [name, ms] : c.answers) {
      observer_->OnDnsEvent(Answer(7, name, L"9.9.9.9", kT0 + ms * kMs));
    }
    EventRecord r = Record("9.9.9.9:443");
    // Returns 1 when the record is held because no name fits, 0 when it is named at once.
    int held = observer_->AttributeRemoteHost(r, 7, V4(0x09090909), kT0 + c.record_ms * kMs);
    EXPECT_EQ(r.remote_host, c.expected) << c.what;
    EXPECT_EQ(held, c.expected.empty() ? 1 : 0) << c.what;
    // Another process never sees these names.
    EventRecord other = Record("9.9.9.9:443");
    // The answers were for pid 7; lookups also use the pid, so pid 8 finds no name.
    observer_->AttributeRemoteHost(other, 8, V4(0x09090909), kT0 + c.record_ms * kMs);
    EXPECT_EQ(other.remote_host, "") << c.what;
  }
}

TEST_F(ObserverTest, DnsEventsThatAreRejected) {
  struct Case {
    const char* what;
    DnsQueryEvent event;
    bool accepted;
  };
  DnsQueryEvent version1 = Answer(1, L"a.example", L"1.2.3.4", kT0);
  version1.version = 1;
  DnsQueryEvent failed = Answer(1, L"a.example", L"1.2.3.4", kT0);
  failed.status = 9003;
  DnsQueryEvent unreadable = Answer(1, L"a.example", L"1.2.3.4", kT0);
  unreadable.status = kDnsUnreadableStatus;
  // Names of up to 255 units drawn from letters, digits, '-', '_' and '.' are accepted; each case
  // moves exactly one of the two counters.
  const Case cases[] = {
      {"plain name", Answer(1, L"a-b_c.d9.example", L"1.2.3.4", kT0), true},
      {"255 units", Answer(1, std::wstring(255, L'a'), L"1.2.3.4", kT0), true},
      {"256 units", Answer(1, std::wstring(256, L'a'), L"1.2.3.4", kT0), false},
      {"a space", Answer(1, L"a b.example", L"1.2.3.4", kT0), false},
      {"non-ASCII", Answer(1, L"b\u00fccher.example", L"1.2.3.4", kT0), false},
      {"a NUL inside", Answer(1, std::wstring(L"a\0b", 3), L"1.2.3.4", kT0), false},
      {"empty name", Answer(1, L"", L"1.2.3.4", kT0), false},
      {"no usable address", Answer(1, L"a.example", L"type: 5 cname.example; garbage;;", kT0), false},
      {"empty results", Answer(1, L"a.example", L"", kT0), false},
      {"zone id only", Answer(1, L"a.example", L"fe80::1%12;", kT0), false},
      {"failed query", failed, false},
      {"unreadable properties", unreadable, false},
  };
  for (const Case& c : cases) {
    Make();
    observer_->OnDnsEvent(c.event);
    DnsObserverStatus s = observer_->GetStatus();
    EXPECT_EQ(s.answers_accepted, c.accepted ? 1u : 0u) << c.what;
    EXPECT_EQ(s.records_rejected, c.accepted ? 0u : 1u) << c.what;
  }
  // A version-1 event is counted only as an unknown version, never as rejected.
  Make();
  observer_->OnDnsEvent(version1);
  EXPECT_EQ(observer_->GetStatus().unknown_version, 1u);
  EXPECT_EQ(observer_->GetStatus().records_rejected, 0u);
}

// ParseQueryResults splits on ';', trims spaces and keeps IPv4 and IPv6 literals; a "::ffff:"
// address comes back as its IPv4 key, while type pieces, zone ids and malformed text are skipped.
TEST(DnsAnswerTest, ResultsText) {
  struct Case {
    const char* what;
    std::wstring text;
    std::vector<IpKey> expected;
  };
  const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const Case cases[] = {
      {"IPv4, mapped IPv6 and a type piece, trailing ;",
       L"93.184.216.34;::ffff:10.0.0.1;type:  5 cdn.example;",
       {V4(0x5DB8D822), V4(0x0A000001)}},
      {"spaces trimmed", L"  1.2.3.4  ; 2001:db8::1 ", {V4(0x01020304), IpKey::FromV6(v6)}},
      {"garbage pieces skipped", L"x;1.2.3;300.1.1.1;1.2.3.4;::g", {V4(0x01020304)}},
      {"zone id skipped", L"fe80::1%12;5.6.7.8", {V4(0x05060708)}},
      {"nothing", L";;  ;", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseQueryResults(c.text), c.expected) << c.what;
}

TEST_F(ObserverTest, AnswerKeepsAtMost32Addresses) {
  Make();
  std::wstring results;
  for (int i = 0; i < 40; ++i) results += L"10.0.0." + std::to_wstring(i + 1) + L";";
  observer_->OnDnsEvent(Answer(3, L"many.example", results, kT0));
  EXPECT_EQ(observer_->GetStatus().addresses_dropped, 8u);
  EventRecord kept = Record("");
  observer_->AttributeRemoteHost(kept, 3, V4(0x0A000020), kT0 + 1);  // the 32nd
  EXPECT_EQ(kept.remote_host, "many.example");
  EventRecord dropped = Record("");
  observer_->AttributeRemoteHost(dropped, 3, V4(0x0A000021), kT0 + 1);  // the 33rd
  EXPECT_EQ(dropped.remote_host, "");
}

TEST_F(ObserverTest, TheKeyAfterTheLastEvictsTheLeastRecentlyRefreshed) {
  // With the default configuration, 8,192 pids with one address each fill the key table.
  Make();  // 8,192 keys
  for (uint32_t pid = 1; pid <= 8192; ++pid) {
    observer_->OnDnsEvent(Answer(pid, L"k.example", L"1.1.1.1", kT0));
  }
  // Key 1 is refreshed, so key 2 is now the least recently refreshed.
  observer_->OnDnsEvent(Answer(1, L"k.example", L"1.1.1.1", kT0));
  // The 8,193rd key forces one eviction, and it hits key 2.
  observer_->OnDnsEvent(Answer(8193, L"k.example", L"1.1.1.1", kT0));
  auto named = [&](uint32_t pid) {
    EventRecord r = Record("");
    observer_->AttributeRemoteHost(r, pid, V4(0x01010101), kT0 + 1);
    return r.remote_host == "k.example";
  };
  EXPECT_TRUE(named(1));
  EXPECT_FALSE(named(2));
  EXPECT_TRUE(named(3));
  EXPECT_TRUE(named(8193));
}

TEST_F(ObserverTest, NamesPerKeyKeepTheMostRecentlySeen) {
  DnsObserverConfig config;
  config.names_per_key = 2;
  Make(config);
  observer_->OnDnsEvent(Answer(5, L"a.example", L"1.1.1.1", kT0 + 1 * kMs));
  observer_->OnDnsEvent(Answer(5, L"b.example", L"1.1.1.1", kT0 + 2 * kMs));
  // With room for two names per key, c pushes out a, which was seen least recently.
  observer_->OnDnsEvent(Answer(5, L"c.example", L"1.1.1.1", kT0 + 3 * kMs));  // drops a
  observer_->OnDnsEvent(Answer(5, L"b.example", L"1.1.1.1", kT0 + 4 * kMs));
  EventRecord r = Record("");
  observer_->AttributeRemoteHost(r, 5, V4(0x01010101), kT0 + 10 * kMs);
  // b's repeat answer at 4 ms is later than c's at 3 ms, so b wins and c is the one other name.
  EXPECT_EQ(r.remote_host, "b.example (+1)");
}

TEST_F(ObserverTest, KeyUntouchedForTheTimeToLiveNamesNothing) {
  Make();
  observer_->OnDnsEvent(Answer(6, L"old.example", L"1.1.1.1", kT0));
  // 600,000 ms of the observer's clock passes with no answer for the key, so it has expired
  // although the event times barely move.
  Advance(600000);
  EventRecord r = Record("");
  observer_->AttributeRemoteHost(r, 6, V4(0x01010101), kT0 + 1);
  EXPECT_EQ(r.remote_host, "");
  // Re-inserted: starts over with only the new name.
  observer_->OnDnsEvent(Answer(6, L"new.example", L"1.1.1.1", kT0 + 2));
  EventRecord again = Record("");
  observer_->AttributeRemoteHost(again, 6, V4(0x01010101), kT0 + 3);
  EXPECT_EQ(again.remote_host, "new.example");
}

TEST_F(ObserverTest, FullHoldSubmitsAtOnceAndCounts) {
  DnsObserverConfig config;
  config.max_held = 2;
  Make(config);
  observer_->OnDnsEvent(Answer(1, L"first.example", L"1.1.1.1", kT0));
  for (int i = 0; i < 2; ++i) {
    EventRecord r = Record("");
    // Two held records fill max_held.
    EXPECT_EQ(observer_->AttributeRemoteHost(r, 2, V4(0x02020202), kT0), 1);
  }
  EventRecord third = Record("");
  // With the hold full the record is returned at once (0) and counted as emitted unnamed.
  EXPECT_EQ(observer_->AttributeRemoteHost(third, 2, V4(0x02020202), kT0), 0);
  DnsObserverStatus s = observer_->GetStatus();
  EXPECT_EQ(s.held, 2u);
  EXPECT_EQ(s.emitted_unnamed_hold_full, 1u);
  // Stop releases both, unnamed, in the order they were held.
  observer_->Stop();
  EXPECT_EQ(Released().size(), 2u);
  EXPECT_EQ(observer_->GetStatus().released_unnamed, 2u);
}

TEST_F(ObserverTest, BusyMapLockGivesZeroAndCountsContention) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool inside = false;
  bool open = false;
  std::atomic<bool> block{false};
  // No session is given; the clock blocks while block is set, which makes an answer sit inside the
  // map lock for as long as the test wants.
  observer_ = std::make_unique<DnsObserver>(
      DnsObserverConfig{}, [](EventRecord) {},
      [&]() -> uint64_t {
        // The observer reads its clock under the map lock while applying an answer.
        if (block) {
          std::unique_lock<std::mutex> lock(gate_mu);
          inside = true;
          gate_cv.notify_all();
          gate_cv.wait(lock, [&] { return open; });
        }
        return 1;
      },
      nullptr);
  // The first answer creates the key before blocking starts, so the blocked call below is an
  // update.
  observer_->OnDnsEvent(Answer(1, L"a.example", L"1.1.1.1", kT0));
  block = true;
  // This thread enters OnDnsEvent and waits in the clock while holding the map lock.
  std::thread trace([&] { observer_->OnDnsEvent(Answer(1, L"a.example", L"1.1.1.1", kT0)); });
  {
    std::unique_lock<std::mutex> lock(gate_mu);
    gate_cv.wait(lock, [&] { return inside; });
  }
  EventRecord r = Record("");
  // AttributeRemoteHost does not wait for the busy lock: it returns 0 with no name and counts one
  // contention.
  EXPECT_EQ(observer_->AttributeRemoteHost(r, 1, V4(0x01010101), kT0 + 1), 0);
  EXPECT_EQ(r.remote_host, "");
  {
    std::lock_guard<std::mutex> lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  trace.join();
  block = false;
  EXPECT_EQ(observer_->GetStatus().lookup_contention, 1u);
}

TEST_F(ObserverTest, StartWithoutSessionOrWithAFailingOneIsUnhealthy) {
  // Without a session Start returns false and the observer reports itself unhealthy.
  DnsObserver none(DnsObserverConfig{}, [](EventRecord) {}, nullptr, nullptr);
  EXPECT_FALSE(none.Start());
  EXPECT_FALSE(none.GetStatus().healthy);
  none.Stop();

  // Set before Make, since the session Make creates reads start_result.
  session_.start_result = false;
  Make();
  EXPECT_FALSE(observer_->Start());
  EXPECT_FALSE(observer_->GetStatus().healthy);
}

TEST_F(ObserverTest, ThreadThatCannotStartLeavesTheObserverUnhealthyAndStopped) {
  // failing 0 makes the first thread start throw and failing 1 makes the second throw, so each of
  // the observer's thread starts is covered.
  for (int failing = 0; failing < 2; ++failing) {
    session_.stops = 0;
    Make();
    int calls = 0;
    // Start creates its threads through this hook, which lets the test make one of them throw.
    observer_->SetThreadStarter([&](std::function<void()> body) {
      if (calls++ == failing) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      return std::thread(std::move(body));
    });
    EXPECT_FALSE(observer_->Start()) << failing;
    EXPECT_FALSE(observer_->GetStatus().healthy) << failing;
    // A trace already started when a thread fails to start is stopped again, which the stop
    // counter shows.
    EXPECT_GE(session_.stops, 1) << failing;  // the trace that started is stopped again
    // Without a trace no answer comes, so every record is submitted at once.
    EventRecord r = Record("");
    EXPECT_EQ(observer_->AttributeRemoteHost(r, 2, V4(0x02020202), kT0), 0) << failing;
    observer_->Stop();
    // A later start works.
    observer_->SetThreadStarter([](std::function<void()> body) { return std::thread(std::move(body)); });
    EXPECT_TRUE(observer_->Start()) << failing;
    // A second Start while already running returns true again, reporting the current state.
    EXPECT_TRUE(observer_->Start()) << "a second call reports the current state";
    observer_->Stop();
  }
}

TEST_F(ObserverTest, TraceThatEndsByItselfReleasesTheHold) {
  Make();
  ASSERT_TRUE(observer_->Start());
  observer_->OnDnsEvent(Answer(1, L"a.example", L"1.1.1.1", kT0));
  EventRecord r = Record("5.5.5.5:443");
  ASSERT_EQ(AttributeUncontended(*observer_, r, 1, V4(0x05050505), kT0), 1);
  // The session's Run returns as though the trace had ended; the observer then releases its held
  // record unnamed and reports itself unhealthy.
  FakeDnsSession::EndByItself(&session_);
  ASSERT_TRUE(WaitFor([&] { return Released().size() == 1; }));
  EXPECT_FALSE(observer_->GetStatus().healthy);
  EXPECT_EQ(observer_->GetStatus().released_unnamed, 1u);
  // No more holding until the next Start.
  observer_->OnDnsEvent(Answer(1, L"a.example", L"1.1.1.1", kT0));
  EventRecord later = Record("");
  // After the trace ended nothing is held, even with an answer present, until Start is called
  // again.
  EXPECT_EQ(observer_->AttributeRemoteHost(later, 1, V4(0x06060606), kT0), 0);
  observer_->Stop();
}

TEST_F(ObserverTest, StatusReportsTheSessionsLostEvents) {
  Make();
  session_.lost = 42;
  // events_lost is read from the session's own counter.
  EXPECT_EQ(observer_->GetStatus().events_lost, 42u);
}

// Trace, prune and caller threads together: every held record comes back exactly once.
TEST_F(ObserverTest, TraceAndPruneAndCallerThreadsTogether) {
  DnsObserverConfig config;
  config.max_keys = 64;
  config.max_held = 16;
  config.hold_ms = 5;
  std::atomic<bool> feeding{true};
  session_.on_run = [&](const IDnsEtwSession::Callback& callback) {
    for (uint32_t i = 0; feeding; ++i) {
      callback(Answer(i % 8, L"n" + std::to_wstring(i % 100) + L".example",
                      L"10.0.0." + std::to_wstring(i % 50), kT0 + i));
      // Yielding now and then lets the caller and prune threads get the map lock.
      if (i % 64 == 0) std::this_thread::yield();
    }
  };
  Make(config);
  ASSERT_TRUE(observer_->Start());
  std::atomic<uint64_t> held{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&, t] {
      for (uint32_t i = 0; i < 3000; ++i) {
        EventRecord r = Record("x");
        // The callers use the same 8 pids but 60 addresses, so some records find a name and others
        // are held.
        if (observer_->AttributeRemoteHost(r, (i + t) % 8, V4(0x0A000000 + i % 60), kT0 + i) == 1) {
          ++held;
        }
        // Every 100 records the clock moves 1 ms so prune ticks release expired holds, and
        // GetStatus runs alongside them.
        if (i % 100 == 0) {
          now_ns_ += kNsPerMs;
          observer_->GetStatus();
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  feeding = false;
  // Moving the clock 1 s ahead puts every held record past its deadline before Stop.
  now_ns_ += 1000 * kNsPerMs;
  observer_->Stop();
  DnsObserverStatus s = observer_->GetStatus();
  // Each return of 1 is one held record, and every one is released exactly once, either named or
  // unnamed.
  EXPECT_EQ(s.held, held.load());
  EXPECT_EQ(Released().size(), held.load());
  EXPECT_EQ(s.released_named + s.released_unnamed, held.load());
}

}  // namespace
}  // namespace keelstone::windows
