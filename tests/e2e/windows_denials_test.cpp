// test-label: e2e
// One simulated Windows machine end to end: an agent's child is refused a file, a process and a
// connection by the three drivers; the store and the live stream each get one denial per refusal
// with the agent's owner, ancestry and command line, the connection with its looked-up host
// name; then the machine stops as Windows stops it.
#include <gtest/gtest.h>

#include <map>

#include "tests/e2e/windows_scenario.h"

namespace keelstone::e2e {
namespace {

TEST(WindowsDenials, ReachTheStoreAndTheStreamThenTheMachineStopsCleanly) {
  const ScenarioReport report = RunDenialScenario();
  ASSERT_EQ(report.failure, "") << FormatReport(report) << report.service_log;

  EXPECT_EQ(report.open_answer, "status 0xc0000022");  // access denied
  EXPECT_EQ(report.start_answer, "denied 0xc0000022");  // creation vetoed
  EXPECT_EQ(report.connect_answer, "block");

  struct Expected {
    const char* target;
    const char* rule;
    const char* argv;
    const char* remote_host;
  };
  const std::map<std::string, Expected> expected = {
      {"file_denied", {"\\??\\C:\\Users\\bob\\proj\\.env", "deny-env", "node.exe C:\\Users\\bob\\proj\\server.js --port 3000", ""}},
      {"process_denied", {"\\??\\C:\\Windows\\System32\\curl.exe", "deny-curl", "curl.exe https://api.blocked.test/upload", ""}},
      {"network_denied", {"10.1.2.3:443", "deny-blocked", "node.exe C:\\Users\\bob\\proj\\server.js --port 3000",
                          "api.blocked.test"}}};
  std::map<std::string, int> rows;
  for (const StoredRow& row : report.rows) {
    ++rows[row.event_type];
    const auto want = expected.find(row.event_type);
    ASSERT_NE(want, expected.end()) << row.event_type;
    EXPECT_EQ(row.action, "denied");
    EXPECT_EQ(row.target_path, want->second.target);
    EXPECT_EQ(row.owner_sid, report.owner_sid) << row.event_type;
    EXPECT_EQ(row.ancestor_chain, "claude") << row.event_type;
    EXPECT_EQ(row.argv_chain, want->second.argv) << row.event_type;
    EXPECT_EQ(row.remote_host, want->second.remote_host) << row.event_type;
    EXPECT_EQ(row.matched_rule_id, want->second.rule) << row.event_type;
    // The process that was refused: the child itself, or the curl.exe it tried to start.
    if (row.event_type != "process_denied") EXPECT_EQ(row.pid, report.child_pid);
  }
  EXPECT_EQ(rows, (std::map<std::string, int>{{"file_denied", 1}, {"network_denied", 1}, {"process_denied", 1}}))
      << FormatReport(report);

  ASSERT_EQ(report.tail_lines.size(), 3u) << FormatReport(report);
  for (const char* type : {"file_denied", "process_denied", "network_denied"}) {
    int lines = 0;
    for (const std::string& line : report.tail_lines) {
      lines += line.find(std::string("\"event_type\":\"") + type + "\"") != std::string::npos;
    }
    EXPECT_EQ(lines, 1) << type;
  }
  for (const std::string& line : report.tail_lines) {
    if (line.find("network_denied") != std::string::npos) {
      EXPECT_NE(line.find("\"remote_host\":\"api.blocked.test\""), std::string::npos) << line;
    }
  }

  // Stop: every pended GET_EVENTS completed cancelled (995 to the service), the service stopped.
  EXPECT_TRUE(report.service_stopped);
  EXPECT_EQ(report.service_exit, 0);
  ASSERT_EQ(report.cancellations.size(), 3u);
  const char* drivers[] = {"ostrikex ", "ostrikfs ", "ostriknet "};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(report.cancellations[i].rfind(drivers[i], 0), 0u) << report.cancellations[i];
    EXPECT_NE(report.cancellations[i].find(" 0xc0000120 0"), std::string::npos) << report.cancellations[i];
  }
  // The drivers: clean unloads; the filter refuses while its policy is loaded, then a mandatory
  // unload (system shutdown) leaves nothing behind.
  EXPECT_EQ(report.exec_unload, "clean");
  EXPECT_EQ(report.net_unload, "clean");
  EXPECT_EQ(report.fs_refused, "status 0xc01c0010");  // STATUS_FLT_DO_NOT_DETACH
  EXPECT_EQ(report.fs_mandatory, "clean");
  EXPECT_EQ(report.fs_pool, "empty");
  EXPECT_NE(report.service_log.find("orchestrator: DriverEventPump.Start opened=3/3\n"), std::string::npos);
}

}  // namespace
}  // namespace keelstone::e2e
