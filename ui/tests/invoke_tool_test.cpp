// test-label: ui serial
// ostrik-ui-invoke as a process: a fresh machine, the real service, and unknown names.
#include <gtest/gtest.h>

#include <csignal>

#include "ui/tests/ui_test_env.h"

namespace keelstone::ui {
namespace {

using keelstone::win32::test::ChildProcess;
using namespace keelstone::ui::test;

// Holds one run of the tool: its exit code and everything it printed.
struct ToolRun {
  int code;
  std::string out;
};

// Starts the tool as a child process with the prefix's environment. It waits up to 60 s for a line
// matching "re", which both "resolve" and "reject" replies contain, then up to 60 s more for the
// process to exit.
ToolRun Invoke(Prefix& prefix, const std::vector<std::string>& args) {
  std::vector<std::string> argv{OSTRIK_UI_INVOKE};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess tool(argv, prefix.Env());
  tool.WaitForLine("re", 60000);
  const int code = tool.Wait(60000);
  return {code, tool.Output()};
}

// On a fresh prefix with no service, ctl_status is rejected with pipe_not_found. Command names are
// case-sensitive, so "ctl_Status" is rejected as unknown. Both cases exit with code 1.
TEST(InvokeTool, FreshMachineAndUnknownNames) {
  Prefix prefix;
  ToolRun status = Invoke(prefix, {"ctl_status"});
  EXPECT_EQ(status.out, "reject {\"kind\":\"pipe_not_found\"}\n");
  EXPECT_EQ(status.code, 1);
  ToolRun wrong_case = Invoke(prefix, {"ctl_Status"});
  EXPECT_EQ(wrong_case.out, "reject \"Command ctl_Status not found\"\n");
  EXPECT_EQ(wrong_case.code, 1);
}

TEST(InvokeTool, TailEventsAreLinesBeforeTheReply) {
  Prefix prefix;
  // The pipe server replays the file: a streaming header line followed by one event.
  PipeServer server(prefix, {"stream:" + prefix.File("s", "{\"ok\":true,\"streaming\":true}\n{\"id\":1}\n")});
  ASSERT_TRUE(server.Ready());
  ToolRun tail = Invoke(prefix, {"start_event_tail", "--keep-ms", "50"});
  // Each event becomes its own line, tail-ready first and tail-ended last, all before the final
  // "resolve" line.
  EXPECT_EQ(tail.out,
            "event ostrik://tail-ready null\nevent ostrik://event {\"id\":1}\nevent ostrik://tail-ended null\nresolve null\n");
  EXPECT_EQ(tail.code, 0);
}

TEST(InvokeTool, RunningServiceAnswersStatus) {
  // The service runs as LocalSystem, which the test maps to root, so non-root runs are skipped.
  if (geteuid() != 0) GTEST_SKIP() << "the service runs as LocalSystem";
  Prefix prefix;
  ChildProcess service({OSTRIKSVC, "--console"}, prefix.Env());
  ASSERT_TRUE(service.started());
  ToolRun status;
  // The service takes a moment to open its pipe.
  for (int i = 0; i < 400; ++i) {
    // The tool is polled up to 400 times at 50 ms intervals, about 20 s in total, until the reply
    // stops saying pipe_not_found.
    status = Invoke(prefix, {"ctl_status"});
    if (status.out.find("pipe_not_found") == std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  // rfind with a start position of 0 checks a prefix: the reply must begin with "resolve {".
  EXPECT_EQ(status.out.rfind("resolve {", 0), 0u) << status.out;
  EXPECT_NE(status.out.find("\"service\":\"running\""), std::string::npos) << status.out;
  EXPECT_EQ(status.code, 0);
  service.Signal(SIGINT);
  // Wait returns -1 if the service is still running after 20 s; in that case it is killed so the
  // child process cannot outlive the test.
  if (service.Wait(20000) == -1) {
    service.Signal(SIGKILL);
    service.Wait(20000);
  }
}

}  // namespace
}  // namespace keelstone::ui
