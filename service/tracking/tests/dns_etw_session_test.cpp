// test-label: service
// DnsEtwSession over the ETW stand-in: restarts, a refused event filter, events of another
// version, unreadable properties, lost events, and a session left behind by a killed process.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compat/win32/event_tracing.h"
#include "compat/win32/fault_injection.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/tests/child_process.h"
#include "service/tracking/dns_etw_session.h"
#include "service/tracking/dns_observer.h"
#include "tests/support/temp_dir.h"

namespace keelstone::windows {
namespace {

using keelstone::win32::TraceEventForTesting;
using keelstone::win32::TraceEventProperty;

// Provider GUID that DnsEvent puts on every test event; the session enables this provider, so
// these events reach it unless its event filter keeps their ID out.
const GUID kDnsClient = {0x1C95126E, 0x7EEA, 0x49A9, {0xA3, 0xFE, 0xA3, 0x78, 0xB0, 0x3D, 0xDB, 0x4D}};
// Helper binary built next to the tests; the killed-process test runs it with "leave-session" so
// that it opens a session under the given name and reports "started" before being killed.
const std::string kWriter =
    std::string(OSTRIK_BINARY_DIR) + "/service/tracking/service_tracking_dns_event_writer";
// Base of every event time stamp; DnsEvent adds the pid, so an event written for pid 42 carries
// kT0 + 42, which DeliversAParsedAnswer reads back as events[0].time.
constexpr uint64_t kT0 = 133000000000000000ULL;

// Polls pred every 5 ms until it holds or ms milliseconds pass and returns whether it held;
// callers that ignore the result go on to assert on whatever did arrive.
template <typename Pred>
bool WaitFor(Pred pred, int ms = 10000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Builds one event of the DNS-client provider for pid; id 3008 and version 0 are the defaults the
// session delivers with all fields read, and the tests pass 3009 or version 1 to reach the filter
// and version paths.
TraceEventForTesting DnsEvent(uint32_t pid, std::vector<TraceEventProperty> props,
                              uint16_t id = 3008, uint8_t version = 0) {
  TraceEventForTesting e;
  e.provider = kDnsClient;
  e.pid = pid;
  // Deriving the time from the pid gives every test event a distinct time that the test can check
  // after delivery.
  e.time_stamp = kT0 + pid;
  e.id = id;
  e.version = version;
  e.properties = std::move(props);
  return e;
}

// A successful answer as three properties: the name, a status of 0 and the results text; the shape
// test removes or resizes these same properties to reach the unreadable cases.
std::vector<TraceEventProperty> Answer(const std::wstring& name, const std::wstring& results) {
  return {keelstone::win32::WideStringProperty(L"QueryName", name),
          keelstone::win32::UInt32Property(L"QueryStatus", 0),
          keelstone::win32::WideStringProperty(L"QueryResults", results)};
}

// Each test gets a fresh temporary machine root, and every session these tests start is stopped
// and its runner joined before the test ends.
class EtwSessionTest : public ::testing::Test {
 protected:
  // Points the compat layer's machine state at this test's temporary directory; the killed-process
  // test gives the child the same path through OSTRIK_WIN_ROOT, so both see the same sessions.
  void SetUp() override { keelstone::win32::SetMachineRootForTesting(dir_.Path().string()); }
  // Resets the process-wide filter switch and machine root so one test's settings do not reach the
  // next; injected failures are cleared by the test that sets them.
  void TearDown() override {
    keelstone::win32::RefuseTraceEventFilters(false);
    keelstone::win32::SetMachineRootForTesting("");
  }

  // Starts `session` with a callback that collects events and runs it on a thread.
  bool StartAndRun(DnsEtwSession& session) {
    // The callback runs on the runner thread while the test reads events_, so every access goes
    // through mu_.
    bool ok = session.Start([this](const DnsQueryEvent& e) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(e);
    });
    // Run blocks until the trace ends, so it needs its own thread; the lambda holds session by
    // reference, so the session must outlive JoinRunners.
    if (ok) runners_.emplace_back([&session] { session.Run(); });
    return ok;
  }
  std::vector<DnsQueryEvent> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // Joins every runner; a runner returns only once its trace has ended, so call this after Stop or
  // a takeover, or it blocks.
  void JoinRunners() {
    for (auto& t : runners_) t.join();
    runners_.clear();
  }
  // Writes events until one arrives (the flush timer hands them over), FLUSHing as the observer
  // does; returns the collected events.
  std::vector<DnsQueryEvent> WriteAndCollect(DnsEtwSession& session,
                                             const std::vector<TraceEventForTesting>& events,
                                             size_t expected) {
    for (const auto& e : events) keelstone::win32::WriteTraceEvent(e);
    // Flush hands the buffered events over now instead of waiting for the flush timer, which keeps
    // each test short.
    session.Flush();
    // The wait's result is ignored: callers assert on the size themselves, so a timeout shows up
    // as a failed count and not as a hang.
    WaitFor([&] { return Events().size() >= expected; });
    return Events();
  }

  keelstone::test::TempDir dir_;
  // Guards events_ between the runner threads that append and the test thread that copies.
  std::mutex mu_;
  std::vector<DnsQueryEvent> events_;
  // One thread per Run call; a test that restarts a session joins and removes the old entry before
  // adding the new one.
  std::vector<std::thread> runners_;
};

TEST_F(EtwSessionTest, DeliversAParsedAnswer) {
  DnsEtwSession session(L"Ostrik-DnsTest");
  ASSERT_TRUE(StartAndRun(session));
  auto events = WriteAndCollect(session, {DnsEvent(42, Answer(L"example.com", L"1.2.3.4;"))}, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].pid, 42u);
  // The event's time stamp is passed through unchanged: kT0 + 42 for pid 42.
  EXPECT_EQ(events[0].time, kT0 + 42);
  EXPECT_EQ(events[0].version, 0);
  EXPECT_EQ(events[0].status, 0u);
  EXPECT_EQ(events[0].name, L"example.com");
  EXPECT_EQ(events[0].results, L"1.2.3.4;");
  session.Stop();
  JoinRunners();
}

TEST_F(EtwSessionTest, StartingTwiceStopsTheFirstSession) {
  DnsEtwSession first(L"Ostrik-DnsTest");
  ASSERT_TRUE(StartAndRun(first));
  // Another object with the same name takes the name over: the first trace ends.
  DnsEtwSession second(L"Ostrik-DnsTest");
  ASSERT_TRUE(StartAndRun(second));
  // Once the second object takes the name, the first trace ends and its Run returns, so this join
  // finishes; erasing it leaves the second session's runner at runners_[0].
  runners_[0].join();
  runners_.erase(runners_.begin());
  // The same object started again, while its runner is inside the trace (an event arrived):
  // that trace ends and a new one begins.
  ASSERT_EQ(WriteAndCollect(second, {DnsEvent(6, Answer(L"a.example", L"1.1.1.1"))}, 1).size(), 1u);
  // Start on a session whose runner is inside Run ends that trace, so the old runner returns and
  // can be joined before a new one is made.
  ASSERT_TRUE(second.Start([this](const DnsQueryEvent& e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(e);
  }));
  runners_[0].join();
  runners_.clear();
  runners_.emplace_back([&] { second.Run(); });
  // The expected count of 2 includes the pid 6 event collected before the restart; the new trace
  // adds pid 7 as events[1].
  auto events = WriteAndCollect(second, {DnsEvent(7, Answer(L"a.example", L"1.1.1.1"))}, 2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].pid, 7u);
  second.Stop();
  JoinRunners();
  // After Stop and the join no further event arrives, so the count stays at 2.
  EXPECT_EQ(Events().size(), 2u);
}

TEST_F(EtwSessionTest, RefusedFilterStillStartsAndOtherIdsAreDropped) {
  // With filters refused, Start still succeeds, but the trace then carries every event ID of the
  // provider.
  keelstone::win32::RefuseTraceEventFilters(true);
  DnsEtwSession session(L"Ostrik-DnsTest");
  ASSERT_TRUE(StartAndRun(session));
  // Without the filter the trace carries every event of the provider.
  EXPECT_EQ(keelstone::win32::WriteTraceEvent(DnsEvent(1, Answer(L"other.example", L"1.1.1.1"), 3009)), 1);
  // The 3009 event does reach the session but is not delivered to the callback, so only pid 2's
  // answer is collected.
  auto events = WriteAndCollect(session, {DnsEvent(2, Answer(L"a.example", L"2.2.2.2"))}, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].pid, 2u);
  session.Stop();
  JoinRunners();
  EXPECT_EQ(Events().size(), 1u);
}

TEST_F(EtwSessionTest, FilterKeepsOtherIdsOutOfTheTrace) {
  DnsEtwSession session(L"Ostrik-DnsTest");
  ASSERT_TRUE(StartAndRun(session));
  // With the filter in place the write of ID 3009 returns 0, meaning the trace did not take it,
  // while the default 3008 is taken and returns 1.
  EXPECT_EQ(keelstone::win32::WriteTraceEvent(DnsEvent(1, Answer(L"x.example", L"1.1.1.1"), 3009)), 0);
  EXPECT_EQ(keelstone::win32::WriteTraceEvent(DnsEvent(1, Answer(L"x.example", L"1.1.1.1"))), 1);
  session.Stop();
  JoinRunners();
  // An event kept out by the filter is not counted as lost.
  EXPECT_EQ(session.EventsLost(), 0u);
}

TEST_F(EtwSessionTest, EnableFailingTwiceFailsTheStartAndLeavesNoSession) {
  // The next two EnableTraceEx2 calls fail with ERROR_ACCESS_DENIED, and that is enough to make
  // Start return false.
  keelstone::win32::InjectFailure("EnableTraceEx2", ERROR_ACCESS_DENIED, 2);
  DnsEtwSession session(L"Ostrik-DnsTest");
  EXPECT_FALSE(session.Start([](const DnsQueryEvent&) {}));
  // A failed Start leaves no trace handle, so Run returns ERROR_INVALID_HANDLE at once instead of
  // blocking.
  EXPECT_EQ(session.Run(), static_cast<ULONG>(ERROR_INVALID_HANDLE));
  keelstone::win32::ClearInjectedFailures();
  // Once the failures are cleared the same name starts again, so the failed attempt left no
  // session holding that name.
  EXPECT_TRUE(session.Start([](const DnsQueryEvent&) {}));
  session.Stop();
}

TEST_F(EtwSessionTest, NamesThatCannotBeSessionNames) {
  EXPECT_FALSE(DnsEtwSession(L"").Start([](const DnsQueryEvent&) {}));
  // 64 characters are refused and 63 accepted, so 63 is the longest name Start takes.
  EXPECT_FALSE(DnsEtwSession(std::wstring(64, L'n')).Start([](const DnsQueryEvent&) {}));
  DnsEtwSession longest(std::wstring(63, L'n'));
  EXPECT_TRUE(longest.Start([](const DnsQueryEvent&) {}));
  longest.Stop();
}

TEST_F(EtwSessionTest, PropertiesOfEveryShape) {
  struct Case {
    const char* what;
    TraceEventForTesting event;
    uint32_t status;
    std::wstring name;
  };
  std::vector<uint8_t> eight(8, 0);
  std::vector<uint8_t> two(2, 0);
  std::wstring huge(65536 / sizeof(WCHAR), L'a');  // with its NUL, over 65,536 bytes
  std::wstring largest(65536 / sizeof(WCHAR) - 1, L'b');  // exactly 65,536 bytes
  // Expected status 13 marks the cases whose properties the session could not read, and their name
  // comes back empty; the version-1 event keeps status 0 but its strings are not read.
  std::vector<Case> cases = {
      {"version 1: strings stay empty", DnsEvent(1, Answer(L"v1.example", L"1.1.1.1"), 3008, 1), 0, L""},
      {"8-byte status", DnsEvent(2, {keelstone::win32::WideStringProperty(L"QueryName", L"a.example"),
                                     keelstone::win32::RawProperty(L"QueryStatus", eight),
                                     keelstone::win32::WideStringProperty(L"QueryResults", L"1.1.1.1")}),
       13, L"a.example"},
      {"2-byte status", DnsEvent(3, {keelstone::win32::WideStringProperty(L"QueryName", L"a.example"),
                                     keelstone::win32::RawProperty(L"QueryStatus", two),
                                     keelstone::win32::WideStringProperty(L"QueryResults", L"1.1.1.1")}),
       13, L"a.example"},
      {"no results", DnsEvent(4, {keelstone::win32::WideStringProperty(L"QueryName", L"a.example"),
                                  keelstone::win32::UInt32Property(L"QueryStatus", 0)}),
       13, L"a.example"},
      {"no properties", DnsEvent(5, {}), 13, L""},
      {"name over 65,536 bytes", DnsEvent(6, Answer(huge, L"1.1.1.1")), 13, L""},
      {"name of 65,536 bytes", DnsEvent(7, Answer(largest, L"1.1.1.1")), 0, largest},
      {"empty name and a NUL inside", DnsEvent(8, {keelstone::win32::RawProperty(L"QueryName", {}),
                                                   keelstone::win32::UInt32Property(L"QueryStatus", 9003),
                                                   keelstone::win32::WideStringProperty(L"QueryResults", std::wstring(L"1.1.1.1\0junk", 12))}),
       9003, L""},
  };
  DnsEtwSession session(L"Ostrik-DnsTest");
  ASSERT_TRUE(StartAndRun(session));
  std::vector<TraceEventForTesting> all;
  for (const Case& c : cases) all.push_back(c.event);
  auto events = WriteAndCollect(session, all, cases.size());
  // Events are delivered in write order, one per case, so events[i] matches cases[i].
  ASSERT_EQ(events.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(events[i].status, cases[i].status) << cases[i].what;
    EXPECT_EQ(events[i].name, cases[i].name) << cases[i].what;
  }
  EXPECT_EQ(events[0].version, 1);
  EXPECT_EQ(events[0].results, L"");
  // The results string stops at its embedded NUL, so "junk" is never seen.
  EXPECT_EQ(events[7].results, L"1.1.1.1");
  session.Stop();
  JoinRunners();

  // The observer counts the version-1 event as an unknown version, the others as rejected.
  DnsObserver observer(DnsObserverConfig{}, [](EventRecord) {}, [] { return uint64_t{1}; }, nullptr);
  for (const DnsQueryEvent& e : events) observer.OnDnsEvent(e);
  DnsObserverStatus s = observer.GetStatus();
  EXPECT_EQ(s.unknown_version, 1u);
  EXPECT_EQ(s.records_rejected, cases.size() - 1);
}

TEST_F(EtwSessionTest, EventsLostAfterStopIsTheStopsCount) {
  DnsEtwSession session(L"Ostrik-DnsTest");
  ASSERT_TRUE(session.Start([](const DnsQueryEvent&) {}));
  // Nobody consumes and nothing flushes before the buffers (16 x 16 KB) are full.
  std::wstring big(16000 / sizeof(WCHAR), L'q');
  int lost = 0;
  for (int i = 0; i < 40; ++i) {
    // A write that returns 0 was not taken by the trace and is counted here as lost.
    if (keelstone::win32::WriteTraceEvent(DnsEvent(1, Answer(big, L"1.1.1.1"))) == 0) ++lost;
  }
  ASSERT_GT(lost, 0);
  // The session's count matches the failed writes one for one, before Stop and after it.
  EXPECT_EQ(session.EventsLost(), static_cast<uint64_t>(lost));
  session.Stop();
  EXPECT_EQ(session.EventsLost(), static_cast<uint64_t>(lost));
  // Restarted, the count starts over.
  ASSERT_TRUE(session.Start([](const DnsQueryEvent&) {}));
  // A new Start resets the count to zero.
  EXPECT_EQ(session.EventsLost(), 0u);
  session.Stop();
}

TEST_F(EtwSessionTest, SessionLeftByAKilledProcessIsStoppedByTheNextStart) {
  // The child shares this test's machine root, so the session it leaves behind is visible to this
  // process.
  keelstone::win32::test::ChildProcess child({kWriter, "leave-session", "Ostrik-DnsTest"},
                                             {"OSTRIK_WIN_ROOT=" + dir_.Path().string()});
  ASSERT_EQ(child.WaitForLine("started", 10000), "started") << child.Output();
  // SIGKILL gives the child no chance to stop its session, so the session stays behind without an
  // owner.
  child.Signal(SIGKILL);
  child.Wait(10000);
  // The session outlives its owner: its name is still taken.
  std::vector<uint64_t> storage((sizeof(EVENT_TRACE_PROPERTIES) + 64 * sizeof(WCHAR) + 7) / 8);
  auto* p = reinterpret_cast<EVENT_TRACE_PROPERTIES*>(storage.data());
  // BufferSize is in bytes, so it is the element count times 8.
  p->Wnode.BufferSize = static_cast<ULONG>(storage.size() * 8);
  p->Wnode.Flags = WNODE_FLAG_TRACED_GUID;
  p->LogFileMode = EVENT_TRACE_REAL_TIME_MODE;
  TRACEHANDLE handle = 0;
  // A lower-case spelling still collides with the leftover session, so session names are matched
  // without regard to case.
  EXPECT_EQ(StartTraceW(&handle, L"ostrik-dnstest", p), static_cast<ULONG>(ERROR_ALREADY_EXISTS));
  DnsEtwSession session(L"Ostrik-DnsTest");
  // Start stops the leftover session that holds the name and begins its own, which then receives
  // events as usual.
  ASSERT_TRUE(StartAndRun(session));
  auto events = WriteAndCollect(session, {DnsEvent(9, Answer(L"b.example", L"2.2.2.2"))}, 1);
  EXPECT_EQ(events.size(), 1u);
  session.Stop();
  JoinRunners();
}

}  // namespace
}  // namespace keelstone::windows
