// test-label: e2e
// Bad input on the simulated Windows machine: a driver whose GET_EVENTS transfers arrive cut
// inside a record or garbled, and a live-stream client that stops reading. The service stays up,
// and later denials still reach the store and the readers that read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "compat/win32/machine_prefix.h"
#include "tests/e2e/windows_machine.h"
#include "tests/e2e/windows_scenario.h"

namespace keelstone::e2e {
namespace {

int64_t EnvDenials(const WindowsMachine& machine) {
  const auto rows = machine.Query(
      "SELECT count(*) FROM event WHERE event_type = 'file_denied' AND target_path = '\\??\\C:\\Users\\bob\\proj\\.env'");
  return rows.empty() ? -1 : std::stoll(rows[0][0]);
}

size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

class WindowsBadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string started = StartAgentMachine(machine_, &root_, &child_);
    ASSERT_EQ(started, "") << machine_.ServiceLog();
  }
  void TearDown() override {
    int exit_code = -1;
    EXPECT_TRUE(machine_.StopService(&exit_code)) << machine_.ServiceLog();
    EXPECT_EQ(exit_code, 0);
    win32::SetMachineRootForTesting("");
  }

  // OSTRIK_E2E_KEEP=<dir> keeps this test's machine in <dir>/<test name>.
  static std::string KeepDir() {
    const char* keep = std::getenv("OSTRIK_E2E_KEEP");
    if (keep == nullptr) return "";
    return std::string(keep) + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  WindowsMachine machine_{KeepDir()};
  uint64_t root_ = 0;
  uint64_t child_ = 0;
};

TEST_F(WindowsBadInput, ShortAndGarbledTransfersLeaveThePumpReading) {
  for (const char* fault : {"garbled", "short"}) {
    ASSERT_EQ(machine_.Host(std::string("transfer ostrikfs ") + fault), "ok");
    EXPECT_EQ(DenyEnvRead(machine_, child_), "status 0xc0000022") << fault;
    // The damaged transfer has gone to the service once no fault is armed any more.
    EXPECT_TRUE(WaitFor([&] { return machine_.Host("transfer armed") == "0"; })) << fault;
  }
  // Whatever the damaged batches held, a later denial is decoded and stored, and the service
  // answers its pipe with the file driver's slot still reading.
  const int64_t before = EnvDenials(machine_);
  EXPECT_EQ(DenyEnvRead(machine_, child_), "status 0xc0000022");
  EXPECT_TRUE(WaitFor([&] { return EnvDenials(machine_) > before; })) << machine_.ServiceLog();
  const std::string status = machine_.Call("{\"cmd\":\"status\"}");
  EXPECT_EQ(Count(status, "\"pump_running\":true"), 3u) << status;
  EXPECT_FALSE(machine_.Service()->ServiceEnded());
  EXPECT_EQ(machine_.ServiceLog().find("FATAL"), std::string::npos) << machine_.ServiceLog();
}

TEST_F(WindowsBadInput, ATailClientThatStopsReadingSlowsNothing) {
  // This client's output is never read: once its pipe to us is full it stops reading the
  // service's stream.
  auto stalled = machine_.StartTail();
  ASSERT_NE(stalled, nullptr);
  auto reader = machine_.StartTail("reader.jsonl");
  ASSERT_NE(reader, nullptr);
  auto read = [&] { return Count(machine_.ReadPrefixFile("reader.jsonl"), "\"event_type\":\"file_denied\""); };
  constexpr int kDenials = 400;  // about 280 KB of stream lines
  for (int i = 0; i < kDenials; ++i) ASSERT_EQ(DenyEnvRead(machine_, child_), "status 0xc0000022");
  EXPECT_TRUE(WaitFor([&] { return EnvDenials(machine_) == kDenials; })) << EnvDenials(machine_);
  EXPECT_TRUE(WaitFor([&] { return read() == kDenials; })) << read();
  EXPECT_NE(machine_.Call("{\"cmd\":\"status\"}"), "");
}

}  // namespace
}  // namespace keelstone::e2e
