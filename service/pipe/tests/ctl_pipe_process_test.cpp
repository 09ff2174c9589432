// test-label: service serial
// The control pipe of a running ostriksvc --console, reached by separate client processes and
// by plain Win32 clients in this process: the request table, the connection limit, the request
// bound, and Stop while clients hold connections.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "compat/win32/machine_prefix.h"
#include "compat/win32/tests/child_process.h"
#include "core/sentrion_config.h"
#include "service/pipe/tests/pipe_test_client.h"
#include "tests/support/temp_dir.h"

namespace {

using keelstone::win32::test::ChildProcess;
using namespace keelstone::windows::test;

const std::string kService = std::string(OSTRIK_BINARY_DIR) + "/service/ostriksvc";
const std::string kTool = std::string(OSTRIK_BINARY_DIR) + "/service/ostrik-pipe-tool";
constexpr int kWait = 20000;
constexpr char kStatus[] = "{\"cmd\":\"status\"}";

class ServiceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as another user";
    chmod(dir_.Path().c_str(), 0755);
    keelstone::win32::SetMachineRootForTesting(dir_.Path().string());
    // The reply bound far above what the tests wait, so that only Stop can end a reply.
    env_ = {"OSTRIK_WIN_ROOT=" + dir_.Path().string(), "OSTRIK_WIN_PIPE_FLUSH_MS=120000"};
  }
  void TearDown() override {
    if (service_) StopService();
    keelstone::win32::SetMachineRootForTesting("");
  }

  void StartService() {
    service_ = std::make_unique<ChildProcess>(std::vector<std::string>{kService, "--console"}, env_);
    ASSERT_TRUE(service_->started());
    PipeReply probe = CallPipe(kStatus, 0, kWait);
    ASSERT_EQ(probe.open_error, 0u);
    ASSERT_NE(probe.text.find("\"service\":\"running\""), std::string::npos) << probe.text;
    // The tables below are the wired service's: wait until its boot has installed the hooks,
    // however long name resolution makes it.
    for (int i = 0; i < 1200; ++i) {
      if (CallPipe("{\"cmd\":\"get-events\"}", 0, kWait).text.rfind("{\"status\":0,", 0) == 0) return;
      usleep(50000);
    }
    FAIL() << "the verbs never got their hooks";
  }
  // Asks the service to stop (Ctrl+C) and returns its exit code, -1 when it did not end in time.
  int StopService(int limit_ms = kWait) {
    service_->Signal(SIGINT);
    int rc = service_->Wait(limit_ms);
    if (rc == -1) {
      service_->Signal(SIGKILL);
      service_->Wait(kWait);
    }
    service_.reset();
    return rc;
  }
  // The tool as a process, as root or another uid; its output and exit code.
  std::string Tool(const std::string& request, int uid, int* exit_code) {
    std::string input = (dir_.Path() / ("request-" + std::to_string(counter_++))).string();
    keelstone::test::WriteFile(input, request);
    chmod(input.c_str(), 0644);
    // The reply has no newline of its own; the shell adds one so that it reads as a line.
    ChildProcess tool({"/bin/sh", "-c", "\"$0\" call < \"$1\"; rc=$?; echo; exit $rc", kTool, input}, env_, uid);
    std::string line = tool.WaitForLine("{", kWait);
    *exit_code = tool.Wait(kWait);
    return line;
  }

  keelstone::test::TempDir dir_;
  std::vector<std::string> env_;
  std::unique_ptr<ChildProcess> service_;
  int counter_ = 0;
};

std::string Padded(size_t total) {
  std::string head = "{\"cmd\":\"status\",\"pad\":\"";
  std::string tail = "\"}";
  return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

TEST_F(ServiceProcess, RequestsAreAnsweredByTheTable) {
  StartService();
  struct Row {
    std::string name;
    std::string request;
    std::string reply_start;  // the reply begins with this ("" = no reply at all)
  };
  const std::string unknown = "{\"status\":50,\"body\":{\"error\":\"unknown verb: \"}}";
  const std::vector<Row> rows = {
      {"status", kStatus, "{\"status\":0,\"body\":{\"service\":\"running\","},
      {"exactly 1 MiB", Padded(1048576), "{\"status\":0,\"body\":{\"service\":\"running\","},
      {"one byte over 1 MiB", Padded(1048577),
       "{\"status\":0,\"body\":{\"ok\":false,\"code\":\"E_REQUEST_TOO_LARGE\",\"detail\":\"request body exceeds 1 "
       "MiB ctl cap\"}}"},
      {"empty object", "{}", unknown},
      {"array", "[]", unknown},
      {"object then text", "{\"cmd\":\"status\"} x", unknown},
      {"white space around", " \n{\"cmd\":\"status\"}\t ", "{\"status\":0,\"body\":{\"service\":\"running\","},
      {"deep nesting", std::string(100000, '['), unknown},
      {"arbitrary bytes", std::string("\x01\xff\xfe\x80 garbage", 13), unknown},
      {"NUL after the object", std::string("{\"cmd\":\"status\"}\0", 17), unknown},
      {"NUL inside the object", std::string("{\"cmd\":\"status\"\0}", 17), unknown},
      {"invalid UTF-8 in the verb", "{\"cmd\":\"st\xff" "atus\"}", unknown},
      {"cmd not a string", "{\"cmd\":5}", unknown},
      {"unknown verb", "{\"cmd\":\"nope\"}", "{\"status\":50,\"body\":{\"error\":\"unknown verb: nope\"}}"},
      {"verb with quotes", "{\"cmd\":\"a\\\"b\\\\c\"}",
       "{\"status\":50,\"body\":{\"error\":\"unknown verb: a\\\"b\\\\c\"}}"},
      {"mis-cased verb", "{\"cmd\":\"Status\"}", "{\"status\":50,\"body\":{\"error\":\"unknown verb: Status\"}}"},
      {"no updater in this edition", "{\"cmd\":\"get-update-info\"}",
       "{\"status\":0,\"body\":{\"state\":\"not_applicable\"}}"},
      {"heartbeat-now as root", "{\"cmd\":\"heartbeat-now\"}",
       "{\"status\":120,\"body\":{\"error\":\"heartbeat-now will be wired in Plan 2 follow-up\"}}"},
      {"policy-dump as root", "{\"cmd\":\"policy-dump\"}",
       "{\"status\":0,\"body\":{\"version\":0,\"process_acl\":\"\",\"file_acl\":\"\",\"agent_settings\":\"\"}}"},
      {"empty message", "", ""},
  };
  for (const Row& row : rows) {
    PipeReply reply = CallPipe(row.request);
    ASSERT_EQ(reply.open_error, 0u) << row.name;
    if (row.reply_start.empty()) {
      EXPECT_EQ(reply.text, "") << row.name;
    } else {
      EXPECT_EQ(reply.text.substr(0, row.reply_start.size()), row.reply_start) << row.name << ": " << reply.text;
    }
  }
  // The status body names the 32 verbs.
  PipeReply status = CallPipe(kStatus);
  EXPECT_NE(status.text.find("\"ctl_verbs\":[\"status\",\"policy-dump\","), std::string::npos);
  EXPECT_NE(status.text.find("\"rule-library-ack-notice\"],\"tail_events_drops\":0"), std::string::npos);
}

TEST_F(ServiceProcess, OnlyTheFirstOfTwoMessagesIsAnsweredAndALeavingClientIsHarmless) {
  StartService();
  DWORD error = 0;
  HANDLE pipe = OpenCtlPipe(0, &error, kWait);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(WriteMessage(pipe, "{\"cmd\":\"nope\"}"));
  ASSERT_TRUE(WriteMessage(pipe, kStatus));
  EXPECT_EQ(ReadToEnd(pipe), "{\"status\":50,\"body\":{\"error\":\"unknown verb: nope\"}}");
  CloseHandle(pipe);
  // A client that opens and leaves without writing, then one that leaves before its reply.
  pipe = OpenCtlPipe(0, &error, kWait);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  CloseHandle(pipe);
  pipe = OpenCtlPipe(0, &error, kWait);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(WriteMessage(pipe, Padded(900000)));
  CloseHandle(pipe);
  EXPECT_NE(CallPipe(kStatus).text.find("\"service\":\"running\""), std::string::npos);
}

TEST_F(ServiceProcess, ElevationGateSeparatesRootFromAnOrdinaryUser) {
  StartService();
  struct Row {
    std::string request;
    int uid;
    std::string reply;
  };
  const std::string refused = "{\"status\":5,\"body\":{\"error\":\"elevation required\"}}";
  const std::vector<Row> rows = {
      {"{\"cmd\":\"policy-dump\"}", 65534, refused},
      {"{\"cmd\":\"heartbeat-now\"}", 65534, refused},
      {"{\"cmd\":\"policy-dump\"}", 0,
       "{\"status\":0,\"body\":{\"version\":0,\"process_acl\":\"\",\"file_acl\":\"\",\"agent_settings\":\"\"}}"},
      {"{\"cmd\":\"heartbeat-now\"}", 0,
       "{\"status\":120,\"body\":{\"error\":\"heartbeat-now will be wired in Plan 2 follow-up\"}}"},
      // Anyone may read the local policy.
      {"{\"cmd\":\"get-local-policy\"}", 65534, "{\"status\":0,"},
      // The gates come before the lookup: an unknown verb is never refused for elevation.
      {"{\"cmd\":\"no-such-verb\"}", 65534, "{\"status\":50,\"body\":{\"error\":\"unknown verb: no-such-verb\"}}"},
  };
  for (const Row& row : rows) {
    int rc = -1;
    std::string out = Tool(row.request, row.uid, &rc);
    EXPECT_EQ(rc, 0) << row.request << " uid " << row.uid;
    // A reply ending in its brace is compared whole; a shorter text is the reply's start.
    if (row.reply.back() == '}') {
      EXPECT_EQ(out, row.reply) << row.request << " uid " << row.uid;
    } else {
      EXPECT_EQ(out.rfind(row.reply, 0), 0u) << row.request << " uid " << row.uid << ": " << out;
    }
  }
}

TEST_F(ServiceProcess, TheSessionGateReadsTheMachinesPinnedSessions) {
  StartService();
  const std::string request = "{\"cmd\":\"check-updates-now\"}";
  const std::string refused = "{\"status\":5,\"body\":{\"error\":\"interactive session required\"}}";
  // Past the gate, the fleet edition's handler answers the same each time.
  keelstone::test::WriteFile(dir_ / "sessions", "uid 0 7\nstate 7 0\n");
  const std::string passed = CallPipe(request).text;
  ASSERT_EQ(passed.rfind("{\"status\":0,", 0), 0u) << passed;
  struct Row {
    std::string sessions;
    std::string reply;
  };
  const std::vector<Row> rows = {
      {"uid 0 0\n", refused},
      {"uid 0 7\nstate 7 0\n", passed},
      {"uid 0 7\nstate 7 1\n", passed},
      {"uid 0 7\nstate 7 4\n", refused},
  };
  for (const Row& row : rows) {
    keelstone::test::WriteFile(dir_ / "sessions", row.sessions);
    EXPECT_EQ(CallPipe(request).text, row.reply) << row.sessions;
  }
}

TEST_F(ServiceProcess, EightClientsAreServedTheNinthWaitsTheTenthFindsThePipeBusy) {
  StartService();
  std::vector<HANDLE> held;
  for (int i = 0; i < 9; ++i) {
    DWORD error = 0;
    HANDLE pipe = OpenCtlPipe(0, &error, kWait);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << "client " << i << " err " << error;
    held.push_back(pipe);
  }
  // No instance listens while the ninth waits for a slot.
  int rc = -1;
  Tool(kStatus, 0, &rc);
  EXPECT_EQ(rc, 3);
  DWORD error = 0;
  EXPECT_EQ(OpenCtlPipe(0, &error, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_PIPE_BUSY));
  // The ninth is served as soon as one of the eight leaves.
  ASSERT_TRUE(WriteMessage(held[8], kStatus));
  CloseHandle(held[0]);
  EXPECT_NE(ReadToEnd(held[8]).find("\"service\":\"running\""), std::string::npos);
  for (size_t i = 1; i < held.size(); ++i) CloseHandle(held[i]);
}

TEST_F(ServiceProcess, ASilentClientIsDroppedAfterTheBoundWhileOthersAreServed) {
  StartService();
  DWORD error = 0;
  HANDLE silent = OpenCtlPipe(0, &error, kWait);
  ASSERT_NE(silent, INVALID_HANDLE_VALUE);
  for (int i = 0; i < 3; ++i) EXPECT_NE(CallPipe(kStatus).text.find("\"service\":\"running\""), std::string::npos);
  // The server gives up on it without a reply (the read ends once the server closed).
  EXPECT_EQ(ReadToEnd(silent), "");
  CloseHandle(silent);
  EXPECT_NE(CallPipe(kStatus).text.find("\"service\":\"running\""), std::string::npos);
}

TEST_F(ServiceProcess, StopReturnsWhileASilentClientHoldsItsConnection) {
  StartService();
  DWORD error = 0;
  HANDLE silent = OpenCtlPipe(0, &error, kWait);
  ASSERT_NE(silent, INVALID_HANDLE_VALUE);
  // Well inside the 10 s the server would wait for the request.
  EXPECT_EQ(StopService(8000), 0);
  CloseHandle(silent);
}

TEST_F(ServiceProcess, StopReturnsWithEightBusyConnectionsAndANinthWaiting) {
  StartService();
  // The pipe answers while the service still starts (its first policy push resolves host names);
  // a stop is honoured once the start is done, so this waits for the hooks of its last step.
  for (int i = 0; i < 600; ++i) {
    if (CallPipe("{\"cmd\":\"get-events\"}", 0, kWait).text.find("{\"status\":0,") == 0) break;
    usleep(50000);
  }
  std::vector<HANDLE> held;
  for (int i = 0; i < 9; ++i) {
    DWORD error = 0;
    HANDLE pipe = OpenCtlPipe(0, &error, kWait);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    held.push_back(pipe);
  }
  EXPECT_EQ(StopService(8000), 0);
  // Every connection ends without a reply.
  for (HANDLE pipe : held) {
    EXPECT_EQ(ReadToEnd(pipe), "");
    CloseHandle(pipe);
  }
}

TEST_F(ServiceProcess, StopReturnsWhileAClientDoesNotReadALargeReply) {
  StartService();
  StopService();
  // A cached policy large enough that the policy-dump reply overflows the pipe's buffer.
  std::string db;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.Path())) {
    if (entry.path().filename() == "ostrik.db") db = entry.path().string();
  }
  ASSERT_FALSE(db.empty());
  {
    keelstone::SentrionConfig store;
    ASSERT_EQ(store.Init(db), 0);
    const std::string big = "{\"rules\":\"" + std::string(300000, 'r') + "\"}";
    ASSERT_EQ(store.SaveCachedPolicy(big.c_str(), "{}", "{}", "", 7), 0);
    store.Close();
  }
  StartService();
  DWORD error = 0;
  HANDLE reader = OpenCtlPipe(0, &error, kWait);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(WriteMessage(reader, "{\"cmd\":\"policy-dump\"}"));
  // Make sure the reply is under way: a second client is served meanwhile.
  EXPECT_NE(CallPipe(kStatus).text.find("\"policy_version\":7"), std::string::npos);
  EXPECT_EQ(StopService(kWait), 0);
  CloseHandle(reader);
}

}  // namespace
