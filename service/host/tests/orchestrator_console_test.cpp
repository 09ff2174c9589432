// test-label: service
// ostriksvc --console in a fresh prefix without a kernel host: degraded mode's line, the status
// reply's "drivers" and "applist" sections, delete-event-history of the solo edition as root, and
// get-events of the fleet edition as an unprivileged user through the pipe tool.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <rapidjson/document.h>

#include <memory>
#include <string>
#include <vector>

#include "compat/win32/identity.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/sqlite_paths.h"
#include "compat/win32/tests/child_process.h"
#include "core/sentrion_config.h"
#include "service/pipe/tests/pipe_test_client.h"
#include "tests/support/temp_dir.h"

namespace keelstone::windows {
namespace {

using win32::test::ChildProcess;

const std::string kService = std::string(OSTRIK_BINARY_DIR) + "/service/ostriksvc";
const std::string kTool = std::string(OSTRIK_BINARY_DIR) + "/service/ostrik-pipe-tool";
constexpr int kWait = 30000;
constexpr char kDegraded[] = "orchestrator: DriverClient.Open opened=0/3 (0 = degraded mode, daemon continues)";

class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    chmod(root_.Path().c_str(), 0755);
    win32::UseWindowsPathsForSqlite();
    win32::SetMachineRootForTesting(root_.Path().string());
    env_ = {"OSTRIK_WIN_ROOT=" + root_.Path().string()};
    ASSERT_TRUE(win32::MakeDirectories(Folder()));
  }
  void TearDown() override {
    if (program_) {
      program_->Signal(SIGINT);
      program_->Wait(kWait);
    }
    win32::SetMachineRootForTesting("");
  }
  std::string Folder(const std::string& name = "") {
    return root_.Path().string() + "/c/ProgramData/Ostrik" + (name.empty() ? "" : "/" + name);
  }
  // Runs the service until its wiring has printed the degraded-mode line and the pipe answers.
  void Run(const std::string& config) {
    ::keelstone::test::WriteFile(Folder("config.json"), config);
    program_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", kService, "--console"}, env_);
    ASSERT_EQ(program_->WaitForLine(kDegraded, kWait), kDegraded) << program_->Output();
    for (int i = 0; i < 400; ++i) {
      if (test::CallPipe(R"({"cmd":"get-events"})", 0, kWait).text.find("{\"status\":0,") == 0) return;
      usleep(50000);
    }
    FAIL() << "the verbs never got their hooks";
  }

  ::keelstone::test::TempDir root_;
  std::vector<std::string> env_;
  std::unique_ptr<ChildProcess> program_;
};

TEST_F(Console, SoloStatusCarriesDriversAndApplistAndDeleteLeavesOneRow) {
  Run("{\"edition\":\"solo\"}");
  const std::string status = test::CallPipe(R"({"cmd":"status"})", 0, kWait).text;
  rapidjson::Document d;
  d.Parse(status.c_str());
  ASSERT_TRUE(d.IsObject()) << status;
  const auto& body = d["body"];
  ASSERT_TRUE(body.HasMember("drivers")) << status;
  for (const char* key : {"exec", "fs", "netfilter"}) {
    ASSERT_TRUE(body["drivers"].HasMember(key)) << key;
    EXPECT_FALSE(body["drivers"][key]["open"].GetBool()) << key;
  }
  EXPECT_TRUE(body["drivers"].HasMember("dns_names"));
  ASSERT_TRUE(body.HasMember("applist")) << status;
  EXPECT_TRUE(body["applist"].HasMember("daemon_started_at"));

  const std::string deleted = test::CallPipe(R"({"cmd":"delete-event-history"})", 0, kWait).text;
  EXPECT_EQ(deleted, "{\"status\":0,\"body\":{\"ok\":true,\"deleted\":0}}");
  const std::string events = test::CallPipe(R"({"cmd":"get-events"})", 0, kWait).text;
  EXPECT_NE(events.find("\"total\":1,\"has_more\":false}"), std::string::npos) << events;
  EXPECT_NE(events.find("\"event_type\":\"event_history_deleted\""), std::string::npos) << events;
}

TEST_F(Console, FleetGetEventsAsAnUnprivilegedUserShowsOnlyItsRows) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  {
    SentrionConfig store;
    ASSERT_EQ(store.Init(Folder("ostrik.db")), 0);
    std::vector<EventRecord> rows;
    for (const std::string& owner : {win32::SidStringForUid(65534), std::string("S-1-5-21-77"), std::string()}) {
      EventRecord r;
      r.event_type = "file_access";
      r.action = "denied";
      r.timestamp = "2026-12-17T10:00:00Z";
      r.target_path = "owned by " + (owner.empty() ? std::string("nobody") : owner);
      r.owner_sid = owner;
      rows.push_back(r);
    }
    ASSERT_EQ(store.InsertEventBatch(rows), 0);
    store.Close();
  }
  Run("{}");
  const std::string input = root_.Path().string() + "/request";
  ::keelstone::test::WriteFile(input, R"({"cmd":"get-events"})");
  chmod(input.c_str(), 0644);
  ChildProcess tool({"/bin/sh", "-c", "\"$0\" call < \"$1\"; echo", kTool, input}, env_, 65534);
  const std::string reply = tool.WaitForLine("{", kWait);
  tool.Wait(kWait);
  EXPECT_EQ(reply.find("{\"status\":0,\"body\":{\"events\":[{\"id\":1,"), 0u) << reply;
  EXPECT_NE(reply.find("\"total\":1,\"has_more\":false}"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("S-1-5-21-77"), std::string::npos);

  // As root every row is shown.
  const std::string all = test::CallPipe(R"({"cmd":"get-events"})", 0, kWait).text;
  EXPECT_NE(all.find("\"total\":3,"), std::string::npos) << all;
}

}  // namespace
}  // namespace keelstone::windows
