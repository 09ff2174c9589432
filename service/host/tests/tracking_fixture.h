#pragma once
// A solo orchestrator in a temporary machine prefix with the real store and disk log, started
// without its own driver components, then given the scripted drivers with their agent-tracking
// answers: the fixture of the agent-tracking tests.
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
#include "service/host/tests/tracking_drivers.h"
#include "tests/support/temp_dir.h"

namespace keelstone::windows::test {

class TrackingOrchestratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    win32::UseWindowsPathsForSqlite();
    win32::SetMachineRootForTesting(dir_.Path().string());
    ASSERT_TRUE(win32::MakeDirectories(Folder()));
    ::keelstone::test::WriteFile(Folder() + "/config.json",
                                 "{\"edition\":\"solo\",\"announcements_check_enabled\":false}");
  }
  void TearDown() override {
    orchestrator_.reset();
    win32::SetMachineRootForTesting("");
  }

  std::string Folder() const { return dir_.Path().string() + "/c/ProgramData/Ostrik"; }

  Orchestrator& Start() {
    orchestrator_ = std::make_unique<Orchestrator>(L"C:\\ProgramData\\Ostrik", nullptr);
    orchestrator_->SetDriverWiringForTesting(false);
    testing::internal::CaptureStderr();
    EXPECT_EQ(orchestrator_->Start(), 0);
    testing::internal::GetCapturedStderr();
    drivers_.Install(*orchestrator_);
    return *orchestrator_;
  }

  // An agent whose image is "tool.exe", signed by `subject`.
  static applist::AppListEntry Agent(const std::string& subject = "CN=Tool Vendor") {
    applist::AppListEntry entry = applist::MakeWindowsAgentEntry("tool", subject, "", "Tool");
    entry.prefilter_strings = {"tool.exe"};
    return entry;
  }

  template <typename F>
  std::string Printed(F step) {
    testing::internal::CaptureStderr();
    step();
    return testing::internal::GetCapturedStderr();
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

  ::keelstone::test::TempDir dir_;
  ScriptedDriverSet drivers_;  // outlives the orchestrator that holds it
  TrackingDrivers tracking_{drivers_};
  std::unique_ptr<Orchestrator> orchestrator_;
};

}  // namespace keelstone::windows::test
