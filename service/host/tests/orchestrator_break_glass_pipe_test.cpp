// test-label: service serial
// The break-glass verbs over the real control pipe of a started solo orchestrator, with the
// hooks installed by the test as the component wiring will install them; clients are this
// process (root, elevated) and the pipe tool run as uid 65534.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "compat/win32/machine_prefix.h"
#include "compat/win32/sqlite_paths.h"
#include "compat/win32/tests/child_process.h"
#include "service/host/orchestrator.h"
#include "service/host/tests/scripted_driver_set.h"
#include "service/pipe/tests/pipe_test_client.h"
#include "tests/support/temp_dir.h"

namespace {

using keelstone::windows::CtlServer;
using keelstone::windows::Orchestrator;

// The pipe tool that CallAsNobody runs, taken from the build directory.
const std::string kTool = std::string(OSTRIK_BINARY_DIR) + "/service/ostrik-pipe-tool";
// Milliseconds to wait for a pipe reply, for the tool's output line and for the tool to exit.
constexpr int kWait = 20000;

// Resolves no host name, at once: no start waits on DNS for its first push.
class NoNames : public keelstone::windows::RuleHostResolver {
 public:
  keelstone::windows::HostAddressMap Resolve(const std::vector<keelstone::applist::NetworkRule>&) override {
    return {};
  }
};

class BreakGlassPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes the temp directory readable and traversable by others, so the uid 65534 child can
    // reach its paths.
    chmod(dir_.Path().c_str(), 0755);
    keelstone::win32::UseWindowsPathsForSqlite();
    // The machine root is set for this process, and OSTRIK_WIN_ROOT passes the same root to the
    // child tool.
    keelstone::win32::SetMachineRootForTesting(dir_.Path().string());
    env_ = {"OSTRIK_WIN_ROOT=" + dir_.Path().string()};
    ASSERT_TRUE(keelstone::win32::MakeDirectories(dir_.Path().string() + "/c/ProgramData/Ostrik"));
    // Solo edition with the announcements check off.
    keelstone::test::WriteFile(dir_.Path().string() + "/c/ProgramData/Ostrik/config.json",
        "{\"edition\":\"solo\",\"announcements_check_enabled\":false}");
    orchestrator_ = std::make_unique<Orchestrator>(L"C:\\ProgramData\\Ostrik", nullptr);
    orchestrator_->SetRuleHostResolverForTesting(std::make_unique<NoNames>());
    // Start's stderr is captured and thrown away so its lines stay out of the test output.
    testing::internal::CaptureStderr();
    ASSERT_EQ(orchestrator_->Start(), 0);
    testing::internal::GetCapturedStderr();
    CtlServer* server = orchestrator_->ctl_server();
    ASSERT_NE(server, nullptr);
    Orchestrator* o = orchestrator_.get();
    // Hooks in order: open the window, disable it, change settings; each one forwards to the
    // started orchestrator through the raw pointer o.
    server->SetBreakGlassHooks({[o](const std::string& request) { return o->HandleBreakGlass(request); },
                                [o] { return o->HandleDisableBreakGlass(); },
                                [o](const std::string& request) { return o->HandleSetBreakGlassSettings(request); }});
    server->SetBreakGlassStatusHook([o] { return o->GetBreakGlassStatusJson(); });
    // The scripted drivers are installed after Start; their Switches record is what the first test
    // compares against.
    drivers_.Install(*o);
  }
  void TearDown() override {
    // The orchestrator goes before the machine root is cleared.
    orchestrator_.reset();
    keelstone::win32::SetMachineRootForTesting("");
  }

  std::string Call(const std::string& request) {
    return keelstone::windows::test::CallPipe(request, 0, kWait).text;
  }
  // The reply the pipe tool gets as the unprivileged user.
  std::string CallAsNobody(const std::string& request) {
    // A counter gives each call its own request file, and 0644 lets uid 65534 read it.
    std::string input = (dir_.Path() / ("request-" + std::to_string(counter_++))).string();
    keelstone::test::WriteFile(input, request);
    chmod(input.c_str(), 0644);
    // sh feeds the request file to "<tool> call" on stdin, and the echo adds a newline so the
    // reply ends a line; the child runs as uid 65534 with env_.
    keelstone::win32::test::ChildProcess tool({"/bin/sh", "-c", "\"$0\" call < \"$1\"; echo", kTool, input}, env_,
                                              65534);
    std::string line = tool.WaitForLine("{", kWait);
    tool.Wait(kWait);
    return line;
  }

  keelstone::test::TempDir dir_;
  std::vector<std::string> env_;
  keelstone::windows::test::ScriptedDriverSet drivers_;  // outlives the orchestrator that holds it
  std::unique_ptr<Orchestrator> orchestrator_;
  int counter_ = 0;
};

TEST_F(BreakGlassPipe, AnElevatedCallerOpensAndClosesTheWindowAndAnyoneReadsIt) {
  const std::string opened = Call("{\"cmd\":\"break-glass\",\"body\":{\"minutes\":1}}");
  EXPECT_EQ(opened.find("{\"status\":0,\"body\":{\"ok\":true,\"minutes\":1,\"expires_at_unix\":"), 0u) << opened;
  EXPECT_NE(opened.find("\"reconciled\":true}}"), std::string::npos) << opened;
  // The gate is off while the window is open and on again after disable-break-glass.
  EXPECT_FALSE(orchestrator_->GateIsOn());

  const std::string status = Call("{\"cmd\":\"get-break-glass-status\"}");
  EXPECT_NE(status.find("\"status\":{\"enabled\":true,"), std::string::npos) << status;
  EXPECT_NE(status.find("\"admin_enabled\":true}"), std::string::npos) << status;

  EXPECT_EQ(Call("{\"cmd\":\"set-break-glass-settings\",\"body\":{\"default_minutes\":3,\"max_minutes\":9}}"),
            "{\"status\":0,\"body\":{\"ok\":true,\"default_minutes\":3,\"max_minutes\":9}}");
  EXPECT_EQ(Call("{\"cmd\":\"disable-break-glass\"}"), "{\"status\":0,\"body\":{\"ok\":true,\"was_active\":true}}");
  EXPECT_TRUE(orchestrator_->GateIsOn());
  // Opening stops fs, exec, then net; closing starts them in the reverse order.
  EXPECT_EQ(drivers_.Switches(), (std::vector<std::string>{"stop fs", "stop exec", "stop net", "start net",
                                                            "start exec", "start fs"}));

  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  for (const char* verb : {"break-glass", "disable-break-glass", "set-break-glass-settings"}) {
    const std::string reply = CallAsNobody(std::string("{\"cmd\":\"") + verb + "\",\"body\":{}}");
    // Each verb that changes the window returns status 5 to the unprivileged caller, and the gate
    // stays on.
    EXPECT_EQ(reply.find("{\"status\":5,"), 0u) << verb << ": " << reply;
  }
  EXPECT_TRUE(orchestrator_->GateIsOn());
  // Reading the status is still allowed for that caller, and it shows the window closed.
  const std::string read = CallAsNobody("{\"cmd\":\"get-break-glass-status\"}");
  EXPECT_NE(read.find("{\"status\":0,\"body\":{\"ok\":true,\"status\":{\"enabled\":false,"), std::string::npos)
      << read;
}

}  // namespace
