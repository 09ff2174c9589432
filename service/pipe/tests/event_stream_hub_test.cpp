// test-label: service tsan
// The hub's copy-on-write subscriber list under load: broadcasts from several threads while
// subscribers come and go, with writers draining into real pipes.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compat/win32/machine_prefix.h"
#include "core/event_record.h"
#include "service/pipe/event_stream_hub.h"
#include "tests/support/temp_dir.h"

namespace {

using keelstone::windows::EventStreamHub;
using keelstone::windows::EventStreamSubscriber;
using keelstone::windows::EventViewScope;

constexpr wchar_t kPipe[] = L"\\\\.\\pipe\\ostrik-hub-test";

TEST(EventStreamHubRace, BroadcastsRaceSubscribeAndUnsubscribe) {
  keelstone::test::TempDir dir;
  keelstone::win32::SetMachineRootForTesting(dir.Path().string());
  EventStreamHub hub;
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  for (int t = 0; t < 3; ++t) {
    producers.emplace_back([&, t] {
      keelstone::EventRecord record;
      record.event_type = "file_logged";
      record.owner_sid = t == 0 ? "S-1-5-18" : "";
      while (!stop.load()) hub.BroadcastEvent(record);
    });
  }
  for (int round = 0; round < 200; ++round) {
    // A subscriber on a real pipe whose client reads nothing: its writer runs until the
    // subscriber goes away.
    HANDLE server = CreateNamedPipeW(kPipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, PIPE_UNLIMITED_INSTANCES, 65536,
                                     65536, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE client = CreateFileW(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    EventViewScope scope;
    scope.mode = round % 3;
    scope.sid = "S-1-5-18";
    auto subscriber = std::make_shared<EventStreamSubscriber>(server, nullptr, scope);
    if (hub.Subscribe(subscriber)) {
      subscriber->StartWriter();
      std::this_thread::yield();
      hub.Unsubscribe(subscriber);
    }
    subscriber.reset();
    CloseHandle(client);
  }
  stop.store(true);
  for (auto& t : producers) t.join();
  auto list = hub.Snapshot();
  EXPECT_TRUE(!list || list->empty());
  keelstone::win32::SetMachineRootForTesting("");
}

}  // namespace
