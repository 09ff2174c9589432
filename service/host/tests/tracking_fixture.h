#pragma once
// The solo orchestrator fixture whose scripted drivers also give agent-tracking answers: the
// fixture of the agent-tracking tests.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "compat/win32/machine_prefix.h"
#include "compat/win32/sqlite_paths.h"
#include "core/initapplist.h"
#include "service/host/orchestrator.h"
#include "service/host/tests/scripted_driver_set.h"
#include "service/host/tests/solo_orchestrator_test.h"
#include "service/host/tests/tracking_drivers.h"
#include "tests/support/temp_dir.h"

namespace keelstone::windows::test {

class TrackingOrchestratorTest : public SoloOrchestratorTest {
 protected:
  // An agent whose image is "tool.exe", signed by `subject`.
  static applist::AppListEntry Agent(const std::string& subject = "CN=Tool Vendor") {
    applist::AppListEntry entry = applist::MakeWindowsAgentEntry("tool", subject, "", "Tool");
    entry.prefilter_strings = {"tool.exe"};
    return entry;
  }

  // Stops the orchestrator, so that the disk log writes what it holds.
  std::string DiskLog() {
    orchestrator_->Stop();
    return ::keelstone::test::ReadFile(Folder() + "/ostrik.log");
  }

  int64_t Rows(const std::string& event_type) {
    std::vector<EventRecord> records;
    EXPECT_EQ(orchestrator_->store()->GetRecentEvents(1000, records), 0);
    int64_t n = 0;
    for (const EventRecord& r : records) n += r.event_type == event_type;
    return n;
  }

  TrackingDrivers tracking_{drivers_};
};

}  // namespace keelstone::windows::test
