// test-label: service
// The route delivers into the control pipe's real tail-events hub: a subscriber on a real pipe
// reads the routed record's line, and the row is stored as well.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>

#include "compat/win32/machine_prefix.h"
#include "core/sentrion_config.h"
#include "service/pipe/event_stream_hub.h"
#include "service/recording/enforce_producer_wire.h"
#include "tests/support/temp_dir.h"

namespace keelstone::windows {
namespace {

constexpr wchar_t kPipe[] = L"\\\\.\\pipe\\ostrik-wire-hub-test";

TEST(WireIntoStreamHub, ARoutedRecordReachesASubscriberAndTheStore) {
  test::TempDir dir;
  win32::SetMachineRootForTesting(dir.Path().string());
  SentrionConfig store;
  ASSERT_EQ(store.Init(dir / "events.db"), 0);

  HANDLE server = CreateNamedPipeW(kPipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, PIPE_UNLIMITED_INSTANCES, 65536, 65536,
                                   0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE client =
      CreateFileW(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);

  EventStreamHub hub;
  auto subscriber = std::make_shared<EventStreamSubscriber>(server, nullptr, EventViewScope{});
  ASSERT_TRUE(hub.Subscribe(subscriber));
  ASSERT_TRUE(subscriber->StartWriter());
  // The client's read is posted before anything is routed: the subscriber gives up on a write
  // that no reader takes in time, and this test is not about a slow reader.
  char buffer[65536];
  DWORD read = 0;
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(ov.hEvent, nullptr);
  if (!ReadFile(client, buffer, sizeof(buffer), nullptr, &ov)) {
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  }
  {
    EventCoalescer::Config config;
    config.enabled = false;
    EnforceProducerWire wire(&store, 1000, EventStoreRetentionOverride{}, 7, config);
    wire.SetStreamSink(&hub);
    EventRecord record;
    record.event_type = "file_logged";
    record.action = "log";
    record.target_path = "C:\\Users\\Bob\\notes.txt";
    record.timestamp = "2026-01-01T00:00:00Z";
    wire.Submit(record);

    ASSERT_EQ(WaitForSingleObject(ov.hEvent, 30000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetOverlappedResult(client, &ov, &read, FALSE));
    const std::string line(buffer, read);
    EXPECT_NE(line.find(R"("event_type":"file_logged")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("target_path":"C:\\Users\\Bob\\notes.txt")"), std::string::npos) << line;
    wire.Shutdown();
    wire.SetStreamSink(nullptr);
  }
  std::vector<EventRecord> rows;
  ASSERT_EQ(store.GetRecentEvents(10, rows), 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].target_path, "C:\\Users\\Bob\\notes.txt");

  hub.Unsubscribe(subscriber);
  subscriber.reset();
  CloseHandle(ov.hEvent);
  CloseHandle(client);
  win32::SetMachineRootForTesting("");
}

}  // namespace
}  // namespace keelstone::windows
