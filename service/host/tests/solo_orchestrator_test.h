#pragma once
// A solo orchestrator in a temporary machine prefix with the real store and disk log, started
// without its own driver components and then given the scripted drivers: the fixture the push
// road and agent-tracking tests build on.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>

#include "compat/win32/machine_prefix.h"
#include "compat/win32/sqlite_paths.h"
#include "service/host/orchestrator.h"
#include "service/host/tests/scripted_driver_set.h"
#include "tests/support/temp_dir.h"

namespace keelstone::windows::test {

class SoloOrchestratorTest : public ::testing::Test {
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

  // Runs `step` and answers what it printed.
  template <typename F>
  std::string Printed(F step) {
    testing::internal::CaptureStderr();
    step();
    return testing::internal::GetCapturedStderr();
  }

  ::keelstone::test::TempDir dir_;
  ScriptedDriverSet drivers_;  // outlives the orchestrator that holds it
  std::unique_ptr<Orchestrator> orchestrator_;
};

}  // namespace keelstone::windows::test
