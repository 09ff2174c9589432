// test-label: service serial tsan
// The live event stream over a real pipe: acknowledgement first, the subscriber limit, scoped
// subscribers, the line size limit, a stalled reader, client messages during the stream, and Stop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compat/win32/machine_prefix.h"
#include "compat/win32/tests/child_process.h"
#include "core/event_record.h"
#include "service/pipe/ctl_server.h"
#include "service/pipe/tests/pipe_test_client.h"
#include "tests/support/temp_dir.h"

namespace {

using keelstone::EventRecord;
using keelstone::win32::test::ChildProcess;
using keelstone::windows::CtlServer;
using keelstone::windows::EventStreamSubscriber;
using keelstone::windows::FormatTailEventJson;
using keelstone::windows::test::StreamClient;

// The first line the server sends on a stream, before any event; Subscribed and several tests
// compare against it exactly.
const std::string kAck = "{\"ok\":true,\"streaming\":true}";
// A separate client binary; the scoped-view test runs it as its own process.
const std::string kTool = std::string(OSTRIK_BINARY_DIR) + "/service/ostrik-pipe-tool";
// Milliseconds used as the bound for every read and wait; it is only reached when something fails.
constexpr int kWait = 20000;

// An empty owner is the default; in the scoped test such an event must not reach the non-elevated
// client.
EventRecord Event(const std::string& target, const std::string& owner = "") {
  EventRecord record;
  record.event_type = "file_logged";
  record.target_path = target;
  record.owner_sid = owner;
  return record;
}

class Streams : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opens the machine root to other users, because the tool started in the scoped test as
    // another user is pointed at this directory.
    chmod(dir_.Path().c_str(), 0755);
    keelstone::win32::SetMachineRootForTesting(dir_.Path().string());
    server_ = std::make_unique<CtlServer>(nullptr);
    server_->set_edition(0);
    ASSERT_EQ(server_->Start(), 0);
  }
  void TearDown() override {
    // The server is destroyed while the machine root still points at the temp directory, and the
    // root is cleared only afterwards.
    server_.reset();
    keelstone::win32::SetMachineRootForTesting("");
  }
  // Waits until the hub holds `count` subscribers.
  bool WaitForSubscribers(size_t count) {
    // Polls the hub snapshot every 5 ms; a null snapshot counts as zero subscribers.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
    while (std::chrono::steady_clock::now() < deadline) {
      auto list = server_->hub().Snapshot();
      if ((list ? list->size() : 0) == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Consumes the acknowledgement so the caller's next ReadLine returns an event. EXPECT is used
  // rather than ASSERT because the function returns a value.
  std::unique_ptr<StreamClient> Subscribed() {
    auto client = std::make_unique<StreamClient>();
    EXPECT_TRUE(client->ok());
    EXPECT_EQ(client->ReadLine(kWait), kAck);
    return client;
  }

  keelstone::test::TempDir dir_;
  std::unique_ptr<CtlServer> server_;
};

// Checks the exact member order and escaping. pid -1 comes out as 4294967295, the backslash and
// quote in the path are escaped, and coalesce_id is left out while it is zero.
TEST(TailLine, MembersInOrderAndCoalesceIdOnlyWhenSet) {
  EventRecord record;
  record.id = -3;
  record.event_type = "exec_denied";
  record.pid = -1;  // read back as the unsigned value it stands for
  record.target_path = "C:\\a\"b";
  record.owner_sid = "S-1-5-18";
  EXPECT_EQ(FormatTailEventJson(record),
            "{\"id\":-3,\"event_type\":\"exec_denied\",\"timestamp\":\"\",\"pid\":4294967295,\"ppid\":0,\"uid\":0,"
            "\"parent_path\":\"\",\"target_path\":\"C:\\\\a\\\"b\",\"target_sha256\":\"\",\"access_mode\":\"\","
            "\"rule_id\":0,\"action\":\"\",\"working_mode\":0,\"source\":\"\",\"secondary_path\":\"\","
            "\"remote_host\":\"\",\"argv_chain\":\"\",\"matched_rule_id\":\"\",\"sysext_event_uuid\":\"\","
            "\"attribution_source\":\"\",\"flow_identifier\":\"\",\"ancestor_chain\":\"\",\"repeat_count\":1,"
            "\"last_seen\":\"\"}\n");
  // The largest uint64 value; once set, it is appended after last_seen as a quoted decimal string.
  record.coalesce_id = 18446744073709551615ull;
  const std::string line = FormatTailEventJson(record);
  const std::string tail = "\"last_seen\":\"\",\"coalesce_id\":\"18446744073709551615\"}\n";
  // This must hold before substr, or the start position would be out of range.
  ASSERT_GT(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
}

TEST_F(Streams, TheAcknowledgementComesFirstWhileEventsArePouringIn) {
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    while (!stop.load()) server_->hub().BroadcastEvent(Event("C:\\busy"));
  });
  for (int i = 0; i < 5; ++i) {
    StreamClient client;
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client.ReadLine(kWait), kAck);
    // The path's single backslash appears doubled because the line is JSON.
    EXPECT_NE(client.ReadLine(kWait).find("C:\\\\busy"), std::string::npos);
  }
  stop.store(true);
  producer.join();
}

TEST_F(Streams, AFifthStreamIsRefusedUntilOneOfTheFourLeaves) {
  std::vector<std::unique_ptr<StreamClient>> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(Subscribed());
  {
    StreamClient fifth;
    // With four streams open, a fifth gets one error line and then the pipe closes.
    EXPECT_EQ(fifth.ReadLine(kWait), "{\"error\":\"tail_events already subscribed\"}");
    EXPECT_EQ(fifth.ReadLine(kWait), "<eof>");
  }
  clients[0]->Close();
  // Waiting for three subscribers confirms that the hub has removed the closed client; subscribing
  // sooner could still be refused.
  ASSERT_TRUE(WaitForSubscribers(3));
  auto again = Subscribed();
  server_->hub().BroadcastEvent(Event("C:\\after"));
  EXPECT_NE(again->ReadLine(kWait).find("C:\\\\after"), std::string::npos);
  // The three remaining original clients receive the event as well.
  for (size_t i = 1; i < clients.size(); ++i) EXPECT_NE(clients[i]->ReadLine(kWait).find("C:\\\\after"), std::string::npos);
}

TEST_F(Streams, AnOrdinaryUserSeesOnlyTheirOwnEvents) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  // The test reads exactly three lines from the tool, the acknowledgement and two events, and then
  // expects exit code 0.
  ChildProcess tool({kTool, "tail", "--lines", "3"}, {"OSTRIK_WIN_ROOT=" + dir_.Path().string()}, 65534);
  // The tool must be subscribed before the broadcasts, or its stream would miss them.
  ASSERT_TRUE(WaitForSubscribers(1));
  auto root = Subscribed();
  server_->hub().BroadcastEvent(Event("C:\\nobody-owner"));
  server_->hub().BroadcastEvent(Event("C:\\system", "S-1-5-18"));
  // Of the four events, only the two with this owner_sid are expected at the tool; the ownerless
  // one and the one with the other owner are filtered out.
  server_->hub().BroadcastEvent(Event("C:\\mine", "S-1-22-1-65534"));
  server_->hub().BroadcastEvent(Event("C:\\mine-too", "S-1-22-1-65534"));
  EXPECT_EQ(tool.WaitForLine("", kWait), kAck);
  EXPECT_NE(tool.WaitForLine("", kWait).find("\"target_path\":\"C:\\\\mine\""), std::string::npos);
  EXPECT_NE(tool.WaitForLine("", kWait).find("\"target_path\":\"C:\\\\mine-too\""), std::string::npos);
  EXPECT_EQ(tool.Wait(kWait), 0);
  // The elevated caller sees all four.
  for (const char* target : {"nobody-owner", "system", "mine", "mine-too"}) {
    EXPECT_NE(root->ReadLine(kWait).find(std::string("C:\\\\") + target), std::string::npos) << target;
  }
}

// base is the formatted size with an empty path, so fits makes a line of exactly kTailLineLimit
// bytes including its newline. One more byte is dropped, and oversized_drops counts it once, not
// once per subscriber.
TEST_F(Streams, ALineOfTheLimitIsStreamedAndOneByteMoreIsDroppedForEverybody) {
  auto first = Subscribed();
  auto second = Subscribed();
  const size_t base = FormatTailEventJson(Event("")).size();
  const std::string fits(keelstone::windows::kTailLineLimit - base, 'f');
  server_->hub().BroadcastEvent(Event(fits + "x"));
  server_->hub().BroadcastEvent(Event(fits));
  EXPECT_EQ(server_->hub().oversized_drops(), 1u);
  for (auto* client : {first.get(), second.get()}) {
    const std::string line = client->ReadLine(kWait);
    // ReadLine strips the newline, hence the +1.
    EXPECT_EQ(line.size() + 1, keelstone::windows::kTailLineLimit);
    EXPECT_NE(line.find(fits), std::string::npos);
  }
}

// 64 bytes from the client leave the stream running; 65 bytes make the server end it.
TEST_F(Streams, AShortClientMessageKeepsTheStreamALongOneEndsIt) {
  auto client = Subscribed();
  ASSERT_TRUE(WaitForSubscribers(1));
  // The client handle is overlapped, so the write goes through an OVERLAPPED with its own event
  // and then blocks on GetOverlappedResult.
  auto write = [&](size_t size) {
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::string text(size, 'm');
    DWORD written = 0;
    if (!WriteFile(client->pipe(), text.data(), static_cast<DWORD>(size), nullptr, &ov)) {
      ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    GetOverlappedResult(client->pipe(), &ov, &written, TRUE);
    CloseHandle(ov.hEvent);
  };
  write(64);
  server_->hub().BroadcastEvent(Event("C:\\still"));
  EXPECT_NE(client->ReadLine(kWait).find("C:\\\\still"), std::string::npos);
  // The short message did not remove the subscriber.
  EXPECT_TRUE(WaitForSubscribers(1));
  write(65);
  EXPECT_TRUE(WaitForSubscribers(0));
  EXPECT_EQ(client->ReadLine(kWait), "<eof>");
}

TEST_F(Streams, AReaderThatStallsEndsItsStream) {
  auto stalled = Subscribed();
  ASSERT_TRUE(WaitForSubscribers(1));
  // Lines keep coming and nobody reads: once the pipe's buffer is full a write cannot finish
  // within its limit and the stream ends.
  const std::string big(60000, 'b');
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
  while (std::chrono::steady_clock::now() < deadline) {
    auto list = server_->hub().Snapshot();
    // The loop stops broadcasting as soon as the hub has dropped the subscriber.
    if (!list || list->empty()) break;
    server_->hub().BroadcastEvent(Event(big));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(WaitForSubscribers(0));
}

TEST_F(Streams, StopEndsEveryStream) {
  std::vector<std::unique_ptr<StreamClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(Subscribed());
  ASSERT_TRUE(WaitForSubscribers(3));
  server_->Stop();
  // Stop closes every open stream, so each client sees the end marker.
  for (auto& client : clients) EXPECT_EQ(client->ReadLine(kWait), "<eof>");
}

// The subscriber has no pipe and its writer is never started, so nothing drains. 8193 broadcasts
// leave 8192 lines queued and one dropped, and the hub's total still counts that drop after the
// subscriber is removed.
TEST(StreamQueue, A8193rdLineBehindAStuckWriterDropsTheOldest) {
  keelstone::windows::EventStreamHub hub;
  auto subscriber =
      std::make_shared<EventStreamSubscriber>(INVALID_HANDLE_VALUE, nullptr, keelstone::windows::EventViewScope{});
  ASSERT_TRUE(hub.Subscribe(subscriber));
  for (int i = 0; i < 8193; ++i) hub.BroadcastEvent(Event("C:\\" + std::to_string(i)));
  EXPECT_EQ(subscriber->QueuedLines(), 8192u);
  EXPECT_EQ(subscriber->drops(), 1u);
  EXPECT_EQ(hub.TotalDrops(), 1u);
  hub.Unsubscribe(subscriber);
  EXPECT_EQ(hub.TotalDrops(), 1u);
}

}  // namespace
