// test-label: win32 serial tsan
// The pipe server and clients as separate programs written as plain Win32 code: callers' identity
// across users, large requests in pieces, the eight-connection limit with a waiting ninth client
// and a busy tenth, and a pending read cancelled when the server stops.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "compat/win32/tests/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using keelstone::win32::test::ChildProcess;

const std::string kPipe = "\\\\.\\pipe\\ostrik-proc-test";
const std::string kServer = std::string(OSTRIK_BINARY_DIR) + "/compat/win32/win32_pipe_server";
const std::string kClient = std::string(OSTRIK_BINARY_DIR) + "/compat/win32/win32_pipe_client";
constexpr int kWait = 10000;

class PipeProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as another user";
    // Every user must reach the prefix, as every user reaches a machine's pipes.
    chmod(dir_.Path().c_str(), 0755);
    env_ = {"OSTRIK_WIN_ROOT=" + dir_.Path().string()};
  }

  std::unique_ptr<ChildProcess> Server(const std::string& sddl = "") {
    std::vector<std::string> argv = {kServer, kPipe};
    if (!sddl.empty()) argv.insert(argv.end(), {"--sddl", sddl});
    auto server = std::make_unique<ChildProcess>(argv, env_);
    EXPECT_EQ(server->WaitForLine("ready", kWait), "ready") << server->Output();
    return server;
  }
  std::unique_ptr<ChildProcess> Client(const std::string& what, int uid = -1,
                                       const std::string& extra = "") {
    std::vector<std::string> argv = {kClient, kPipe, what};
    if (!extra.empty()) argv.push_back(extra);
    return std::make_unique<ChildProcess>(argv, env_, uid);
  }

  keelstone::test::TempDir dir_;
  std::vector<std::string> env_;
};

TEST_F(PipeProcesses, CallersAreIdentifiedByUserAndLargeRequestsArriveInPieces) {
  auto server = Server();
  auto root = Client("20000");
  std::string reply = root->WaitForLine("reply ", kWait);
  EXPECT_NE(reply.find("\"bytes\":20000,\"pieces\":3,\"more_data\":2"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"integrity\":12288,\"sid\":\"S-1-5-18\""), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"pid\":" + std::to_string(root->pid())), std::string::npos) << reply;
  EXPECT_EQ(root->Wait(kWait), 0);

  auto nobody = Client("100", 65534);
  reply = nobody->WaitForLine("reply ", kWait);
  EXPECT_NE(reply.find("\"bytes\":100,\"pieces\":1,\"more_data\":0"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"integrity\":8192,\"sid\":\"S-1-22-1-65534\""), std::string::npos) << reply;
  EXPECT_EQ(nobody->Wait(kWait), 0);

  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitForLine("stopped", kWait), "stopped");
  EXPECT_EQ(server->Wait(kWait), 0);
  auto late = Client("10");
  EXPECT_EQ(late->Wait(kWait), 3);  // no server: the pipe does not exist
}

TEST_F(PipeProcesses, WhoMayAddInstancesFollowsThePipesDescriptor) {
  struct Case {
    const char* sddl;
    bool squatter_serves;
  } cases[] = {
      // GENERIC_WRITE for everyone includes FILE_CREATE_PIPE_INSTANCE: another user adds an
      // instance, and a client that finds the service's instances busy talks to the squatter.
      {"D:P(A;;GA;;;SY)(A;;GRGW;;;WD)", true},
      // Read and write data without instance creation: the squatter is refused.
      {"D:P(A;;GA;;;SY)(A;;0x0012019b;;;WD)", false},
  };
  for (const auto& c : cases) {
    auto server = Server(c.sddl);
    // The service is saturated: eight connections served and a ninth connected, so none of its
    // instances listens.
    std::vector<std::unique_ptr<ChildProcess>> holders;
    for (int i = 0; i < 9; ++i) {
      holders.push_back(Client("hold"));
      ASSERT_EQ(holders.back()->WaitForLine("connected", kWait), "connected");
      if (i < 8) ASSERT_EQ(server->WaitForLine("hold", kWait), "hold") << server->Output();
    }
    auto squatter = std::make_unique<ChildProcess>(
        std::vector<std::string>{kServer, kPipe, "--probe-create"}, env_, 65534);
    if (c.squatter_serves) {
      ASSERT_EQ(squatter->WaitForLine("created", kWait), "created") << squatter->Output();
      // The next client finds the squatter's instance listening and talks to it.
      auto client = Client("10");
      EXPECT_EQ(client->WaitForLine("reply ", kWait), "reply {\"squatter\":true}");
      EXPECT_EQ(client->Wait(kWait), 0);
      EXPECT_EQ(squatter->Wait(kWait), 0);
    } else {
      EXPECT_EQ(squatter->WaitForLine("create failed", kWait), "create failed err=5");
      EXPECT_EQ(squatter->Wait(kWait), 1);
      auto client = Client("10", -1, "--no-retry");
      EXPECT_EQ(client->WaitForLine("busy", kWait), "busy err=231");
      EXPECT_EQ(client->Wait(kWait), 5);
    }
    for (auto& holder : holders) holder->Signal(SIGKILL);
    server->Signal(SIGTERM);
    EXPECT_EQ(server->WaitForLine("stopped", kWait), "stopped") << server->Output();
    EXPECT_EQ(server->Wait(kWait), 0);
  }
}

TEST_F(PipeProcesses, NinthClientWaitsTenthIsBusyAndStopCancelsPendingReads) {
  auto server = Server();
  std::vector<std::unique_ptr<ChildProcess>> holders;
  for (int i = 0; i < 8; ++i) {
    holders.push_back(Client("hold"));
    ASSERT_EQ(holders.back()->WaitForLine("connected", kWait), "connected");
    ASSERT_EQ(server->WaitForLine("hold", kWait), "hold") << server->Output();
  }
  // The ninth is accepted at the pipe level and waits for a free connection slot.
  auto ninth = Client("50");
  ASSERT_EQ(ninth->WaitForLine("connected", kWait), "connected");
  // Meanwhile no instance listens: the tenth client is told the pipe is busy.
  auto tenth = Client("50", -1, "--no-retry");
  EXPECT_EQ(tenth->WaitForLine("busy", kWait), "busy err=231");
  EXPECT_EQ(tenth->Wait(kWait), 5);
  EXPECT_EQ(ninth->Wait(0), -1);  // still waiting for its reply

  holders[0]->Signal(SIGKILL);  // one connection ends: the ninth is served
  EXPECT_EQ(server->WaitForLine("hold released", kWait), "hold released");
  std::string reply = ninth->WaitForLine("reply ", kWait);
  EXPECT_NE(reply.find("\"bytes\":50"), std::string::npos) << reply;
  EXPECT_EQ(ninth->Wait(kWait), 0);

  // A client that connected but wrote nothing: its read is pending when the server stops.
  auto idle = Client("idle");
  ASSERT_EQ(idle->WaitForLine("connected", kWait), "connected");
  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitForLine("read cancelled", kWait), "read cancelled err=995") << server->Output();
  EXPECT_EQ(server->WaitForLine("stopped", kWait), "stopped") << server->Output();
  EXPECT_EQ(server->Wait(kWait), 0);
}

}  // namespace
