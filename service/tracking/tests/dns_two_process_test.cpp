// test-label: service
// Two processes on one machine prefix: this one runs the DNS observer over the real trace
// session, the other writes the DNS client's answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compat/win32/machine_prefix.h"
#include "compat/win32/tests/child_process.h"
#include "service/tracking/dns_etw_session.h"
#include "service/tracking/dns_observer.h"
#include "service/tracking/tests/attribute_uncontended.h"
#include "tests/support/temp_dir.h"

namespace keelstone::windows {
namespace {

// Path of the writer helper that runs as the second process. It is built beside the tests, so
// OSTRIK_BINARY_DIR has to name the build tree.
const std::string kWriter =
    std::string(OSTRIK_BINARY_DIR) + "/service/tracking/service_tracking_dns_event_writer";
// Time stamp given to the written answers. Connections in both tests are placed a few kMs after
// it, so they come after the answer they should match.
constexpr uint64_t kT0 = 133000000000000000ULL;
// Step added to kT0. In the second test the second answer at kT0 + 5 * kMs falls between the first
// answer at kT0 and the held connection at kT0 + 10 * kMs.
constexpr uint64_t kMs = 10000;

// Calls pred every 5 ms until it returns true or ms have passed. It returns false on timeout, so
// callers can ASSERT on it. The 15 s default leaves time for the trace's delayed hand-over.
template <typename Pred>
bool WaitFor(Pred pred, int ms = 15000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    // pred is tested before the deadline on every pass, so a result that lands just as time runs
    // out is still seen.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Counts the observer's flush requests on the way to the real session.
class CountingSession : public IDnsEtwSession {
 public:
  // Takes ownership of the wrapped session. flushes is only borrowed and must outlive this object,
  // so the test declares the counter before the observer.
  CountingSession(std::unique_ptr<IDnsEtwSession> inner, std::atomic<int>* flushes)
      : inner_(std::move(inner)), flushes_(flushes) {}
  bool Start(Callback callback) override { return inner_->Start(std::move(callback)); }
  ULONG Run() override { return inner_->Run(); }
  void Stop() override { inner_->Stop(); }
  uint64_t EventsLost() override { return inner_->EventsLost(); }
  // Counting comes before forwarding, so the count rises as soon as the observer asks, even while
  // the inner flush is still working.
  void Flush() override {
    ++*flushes_;
    inner_->Flush();
  }

 private:
  std::unique_ptr<IDnsEtwSession> inner_;
  std::atomic<int>* flushes_;
};

// SetUp points the machine prefix at a fresh temp dir, and the writer child gets that same dir
// through its environment. TearDown sets the prefix back to empty.
class TwoProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { keelstone::win32::SetMachineRootForTesting(dir_.Path().string()); }
  void TearDown() override { keelstone::win32::SetMachineRootForTesting(""); }

  // Starts the writer with the same root in OSTRIK_WIN_ROOT, so its answer lands in the trace this
  // process reads. It waits up to 10 s for the "written 1" line and up to 10 s more for exit code
  // 0. Failures are EXPECTs, so the caller's own waits report what went missing.
  void WriteAnswer(uint32_t pid, uint64_t time, const std::string& name, const std::string& results) {
    keelstone::win32::test::ChildProcess writer(
        {kWriter, "answer", std::to_string(pid), std::to_string(time), name, results},
        {"OSTRIK_WIN_ROOT=" + dir_.Path().string()});
    EXPECT_EQ(writer.WaitForLine("written", 10000), "written 1") << writer.Output();
    EXPECT_EQ(writer.Wait(10000), 0);
  }
  // Returns a copy taken under mu_, because the release callback appends from the observer's
  // thread while the test reads.
  std::vector<EventRecord> Released() {
    std::lock_guard<std::mutex> lock(mu_);
    return released_;
  }

  keelstone::test::TempDir dir_;
  std::mutex mu_;
  std::vector<EventRecord> released_;
  // The clock handed to the observer in the second test. Nothing stores to it, so it stays at 1.
  std::atomic<uint64_t> now_ns_{1};
};

TEST_F(TwoProcessTest, ConnectionOfTheAnsweredProcessIsNamed) {
  // No clock and the default session. Records released through the callback are dropped, since
  // this test reads names straight from attribution.
  DnsObserver observer(DnsObserverConfig{}, [](EventRecord) {}, nullptr, DefaultDnsEtwSessionFactory());
  ASSERT_TRUE(observer.Start());
  EXPECT_TRUE(observer.GetStatus().healthy);
  // The results hold an alias and an address. The test below attributes a connection to that
  // address for pid 4242.
  WriteAnswer(4242, kT0, "api.example.com", "type:  5 edge.example.net;203.0.113.7;");
  // Handed over by the trace's one-second flush timer.
  ASSERT_TRUE(WaitFor([&] { return observer.GetStatus().answers_accepted == 1; }));
  EventRecord record;
  // A return of 0 with the host filled in means the record was named at once. Stop later reports
  // that as named_immediately == 1.
  EXPECT_EQ(test::AttributeUncontended(observer, record, 4242, IpKey::FromV4(0xCB007107), kT0 + 5 * kMs), 0);
  EXPECT_EQ(record.remote_host, "api.example.com");
  EventRecord other_pid;
  // The same address seen from pid 4243 gets no name, because answers are kept per process that
  // asked.
  test::AttributeUncontended(observer, other_pid, 4243, IpKey::FromV4(0xCB007107), kT0 + 5 * kMs);
  EXPECT_EQ(other_pid.remote_host, "");
  observer.Stop();
  EXPECT_FALSE(observer.GetStatus().healthy);
  EXPECT_EQ(observer.GetStatus().named_immediately, 1u);
}

// The connection arrives before its answer exists, so the record is held. The observer's prune
// thread asks the session to flush, which hands the later answer over, and the held record is then
// released with that name.
TEST_F(TwoProcessTest, HeldRecordIsNamedThroughThePruneThreadsFlush) {
  std::atomic<int> flushes{0};
  DnsObserver observer(
      DnsObserverConfig{},
      [this](EventRecord r) {
        std::lock_guard<std::mutex> lock(mu_);
        released_.push_back(std::move(r));
      },
      [this] { return now_ns_.load(); },  // frozen: the hold never runs out here
      std::make_unique<CountingSession>(DefaultDnsEtwSessionFactory(), &flushes));
  ASSERT_TRUE(observer.Start());
  // The first answer names a different address from the connection below, so it does not name that
  // connection.
  WriteAnswer(77, kT0, "first.example", "198.51.100.1");
  ASSERT_TRUE(WaitFor([&] { return observer.GetStatus().answers_accepted == 1; }));
  EventRecord record;
  record.target_path = "198.51.100.2:443";
  // A return of 1 means no answer matched yet, so the record is held rather than named.
  ASSERT_EQ(test::AttributeUncontended(observer, record, 77, IpKey::FromV4(0xC6336402), kT0 + 10 * kMs), 1);
  // This answer is only read after a flush. CountingSession counts the flushes, and the check
  // below needs at least one.
  WriteAnswer(77, kT0 + 5 * kMs, "second.example", "198.51.100.2");
  ASSERT_TRUE(WaitFor([&] { return Released().size() == 1; }));
  EXPECT_EQ(Released()[0].remote_host, "second.example");
  EXPECT_EQ(Released()[0].target_path, "198.51.100.2:443");
  // The exact number depends on thread timing, so only a lower bound is checked.
  EXPECT_GE(flushes.load(), 1);
  observer.Stop();
  // Stop must not release the held record a second time.
  EXPECT_EQ(Released().size(), 1u);
  EXPECT_EQ(observer.GetStatus().released_named, 1u);
}

}  // namespace
}  // namespace keelstone::windows
