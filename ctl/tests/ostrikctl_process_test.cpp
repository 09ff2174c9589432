// test-label: service serial
// The built ostrikctl as a real process in a fresh machine prefix: what it prints and its exit
// code for help and usage errors, refusals before the pipe, every kind of reply from a scripted
// pipe server (which also records each request byte for byte), a busy pipe, and the service's
// real control pipe server with its gates and its live event stream.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "compat/win32/machine_prefix.h"
#include "core/event_record.h"
#include "service/pipe/ctl_server.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using keelstone::test::ChildProcess;
using keelstone::windows::CtlServer;

// The scripted servers, the busy-pipe test and the tool all use this pipe name.
const wchar_t kPipe[] = L"\\\\.\\pipe\\ostrikctl";
constexpr auto kLimit = std::chrono::seconds(30);
// The tool prints this and exits with 3 when the pipe does not exist.
const std::string kNotFound =
    "ostrikctl: service pipe not found. Is the Ostrik service running? (`sc.exe query ostrik`)\n";
// On a malformed reply the tool prints this line, then the reply as received up to any NUL, then a
// newline.
const std::string kMalformed = "ostrikctl: malformed response envelope\n";

std::string Usage() { return keelstone::test::ReadFile(std::string(OSTRIK_SOURCE_DIR) + "/ctl/tests/usage.golden"); }

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// A pipe server that serves one connection as a script says: it records the request (one
// message) and then writes `reply` and closes, or closes without a reply.
class ScriptedServer {
 public:
  // The single pipe instance is created before the tool starts, so it exists when the tool
  // connects. If creation fails, ok() is false and no thread runs.
  explicit ScriptedServer(std::optional<std::string> reply) : reply_(std::move(reply)) {
    pipe_ = CreateNamedPipeW(kPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                             PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
    if (pipe_ != INVALID_HANDLE_VALUE) thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() { Finish(); }
  bool ok() const { return pipe_ != INVALID_HANDLE_VALUE; }
  // The request of the one connection ("" when none came); ends the server.
  std::string Request() {
    Finish();
    return request_;
  }
  bool connected() {
    Finish();
    return connected_;
  }

 private:
  void Serve() {
    // A client that connected between creation and this call makes ConnectNamedPipe fail with
    // ERROR_PIPE_CONNECTED, which still counts as a connection.
    const BOOL connected = ConnectNamedPipe(pipe_, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
    // Finish's own releasing client is not treated as a request.
    if (connected && !releasing_) {
      connected_ = true;
      char buffer[8192];
      // In message mode, a message longer than the buffer fails the read with ERROR_MORE_DATA. The
      // parts are appended and reading goes on, so a 1 MiB request is assembled whole.
      for (;;) {
        DWORD got = 0;
        const BOOL read = ReadFile(pipe_, buffer, sizeof buffer, &got, nullptr);
        request_.append(buffer, got);
        if (read || GetLastError() != ERROR_MORE_DATA) break;
      }
      // A nullopt reply closes the pipe without writing, which is the closed-without-reply case.
      if (reply_) {
        DWORD written = 0;
        WriteFile(pipe_, reply_->data(), static_cast<DWORD>(reply_->size()), &written, nullptr);
        // The flush waits until the client has read the reply, so closing the handle does not
        // discard it.
        FlushFileBuffers(pipe_);
      }
    }
    CloseHandle(pipe_);
    done_ = true;
  }
  void Finish() {
    if (!thread_.joinable()) return;
    // Nobody came: a client of our own lets the waiting connect return.
    if (!done_) {
      releasing_ = true;
      HANDLE client = CreateFileW(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    }
    thread_.join();
  }

  std::optional<std::string> reply_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  std::thread thread_;
  std::string request_;
  bool connected_ = false;
  // releasing_ and done_ are atomic because they are written on one thread and read on the other.
  std::atomic<bool> releasing_{false};
  std::atomic<bool> done_{false};
};

class Ostrikctl : public ::testing::Test {
 protected:
  void SetUp() override {
    chmod(dir_.Path().c_str(), 0755);
    keelstone::win32::SetMachineRootForTesting(dir_.Path().string());
    // Creating only c gives a machine with no pipe, so any tool run that reaches the pipe ends in
    // 3.
    ASSERT_TRUE(keelstone::win32::MakeDirectories(Native("")));
  }
  void TearDown() override {
    // The real server is stopped before the machine root is cleared.
    server_.reset();
    keelstone::win32::SetMachineRootForTesting("");
  }
  std::string Native(const std::string& name) const { return (dir_.Path() / "c" / name).string(); }

  // A uid of 0 or more wraps the tool in setpriv, which runs it as that uid and gid with no
  // supplementary groups. Standard input is piped only when asked for.
  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& args, bool pipe_stdin = false, int uid = -1) {
    std::vector<std::string> argv;
    if (uid >= 0) {
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
              "--clear-groups"};
    }
    argv.push_back(OSTRIKCTL_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(argv, ChildProcess::Environment{{"OSTRIK_WIN_ROOT", dir_.Path().string()}},
                                          pipe_stdin);
  }
  static ToolRun Finish(ChildProcess& child) {
    ToolRun run;
    // A child that has not ended within kLimit is recorded with status -1.
    run.status = child.Wait(kLimit).value_or(-1);
    run.out = child.Stdout();
    run.err = child.Stderr();
    return run;
  }
  // The tool with standard input written in `pieces`, a pause between them.
  ToolRun Tool(const std::vector<std::string>& args, const std::vector<std::string>& pieces = {}, int uid = -1) {
    // Standard input is piped only when there are pieces. Writing stops at the first failed write,
    // for example once the tool has quit after hitting its cap.
    auto child = Start(args, !pieces.empty(), uid);
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!child->WriteStdin(pieces[i])) break;
    }
    child->CloseStdin();
    return Finish(*child);
  }
  void StartRealServer() {
    // This is the service's real control pipe server, built with a null argument and edition 0;
    // Start must return 0.
    server_ = std::make_unique<CtlServer>(nullptr);
    server_->set_edition(0);
    ASSERT_EQ(server_->Start(), 0);
  }
  // The condition is polled every 10 ms until it holds or kLimit runs out.
  static bool WaitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  keelstone::test::TempDir dir_;
  std::unique_ptr<CtlServer> server_;
};

TEST_F(Ostrikctl, HelpGoesToStdoutAndUsageErrorsToStderrBehindTheMessage) {
  const std::string usage = Usage();
  // The golden usage text is 54 lines long.
  ASSERT_EQ(std::count(usage.begin(), usage.end(), '\n'), 54);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"/?"}, {"status", "--help"}}) {
    ToolRun run = Tool(args);
    EXPECT_EQ(run.status, 0) << args[0];
    EXPECT_EQ(run.out, usage) << args[0];
    EXPECT_EQ(run.err, "") << args[0];
  }
  ToolRun run = Tool({});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "ostrikctl: no verb specified\n" + usage);
  // Arguments are judged in order, so the unknown --bogus is a usage error even though --help
  // follows it.
  run = Tool({"status", "--bogus", "--help"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "ostrikctl: unknown argument '--bogus'\n" + usage);
}

// In a prefix without the pipe any attempt to open it ends in 3, so each other code here shows
// that the run ended before the pipe.
TEST_F(Ostrikctl, RefusalsComeBeforeThePipe) {
  keelstone::test::WriteFile(Native("array.json"), "[]");
  // This payload is one byte over the 1048576-byte cap.
  keelstone::test::WriteFile(Native("over.json"), std::string(1048577, ' '));
  keelstone::test::WriteFile(Native("ok.json"), "{}");
  ASSERT_EQ(symlink(Native("ok.json").c_str(), Native("link.json").c_str()), 0);
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> stdin_pieces;
    int status;
    std::string err;
  };
  // Each row is refused with a code other than 3, before any attempt at the pipe. The verb match
  // is case-sensitive. The 700000 plus 400000 stdin bytes pass the 1 MiB cap only as a whole. A
  // stdin object followed by x is not a well-formed object.
  const std::vector<Row> rows = {
      {{"status"}, {}, 3, kNotFound},
      {{"Status"}, {}, 2, "ostrikctl: unknown verb 'Status'\n" + Usage()},
      {{"status", "--file", "C:\\array.json"}, {}, 8, "ostrikctl: payload bytes are not a well-formed JSON object\n"},
      {{"status", "--file", "C:\\over.json"},
       {},
       7,
       "ostrikctl: --file read failed: payload too large (1048577 bytes > 1048576 limit)\n"},
      {{"status", "--file", "C:\\link.json"},
       {},
       7,
       "ostrikctl: --file read failed: path is a reparse point (symlink/junction); refused\n"},
      {{"status", "--stdin"}, {std::string(700000, ' '), std::string(400000, ' ')}, 7,
       "ostrikctl: --stdin read failed: stream exceeded 1 MiB payload cap\n"},
      {{"status", "--stdin"}, {"{\"a\":", "1}", "x"}, 8, "ostrikctl: payload bytes are not a well-formed JSON object\n"},
      {{"set-local-policy", "--file", "C:\\ok.json", "--expected-hash", "00"},
       {},
       9,
       "ostrikctl: set-local-policy refused \xE2\x80\x94 internal: bad verify args\n"},
      // Run from outside the machine the launcher has no path of its own to copy.
      {{"install-update"}, {}, 30, ""},
  };
  for (const Row& row : rows) {
    ToolRun run = Tool(row.args, row.stdin_pieces);
    EXPECT_EQ(run.status, row.status) << row.args[0] << " " << row.err;
    EXPECT_EQ(run.err, row.err) << row.args[0];
    EXPECT_EQ(run.out, "") << row.args[0];
  }
}

TEST_F(Ostrikctl, TheRequestIsWrittenAsOneCompactObject) {
  keelstone::test::WriteFile(Native("filters.json"), "{\"limit\": 5}\n");
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> stdin_pieces;
    std::string request;
  };
  // The 8 bytes of {"p":""} plus 1048568 x's make exactly 1048576 bytes, so a payload at the cap
  // is accepted.
  const std::string mib = "{\"p\":\"" + std::string(1048576 - 8, 'x') + "\"}";
  // Numeric options are normalised (030 gives 30, 007 gives 7), while payloads go in byte for
  // byte. rule-library-remove members come out as request_id, group, include_edited whatever the
  // order of the options.
  const std::vector<Row> rows = {
      {{"status"}, {}, "{\"cmd\":\"status\"}"},
      {{"set-event-retention", "--days", "030"}, {}, "{\"cmd\":\"set-event-retention\",\"body\":{\"days\":30}}"},
      {{"get-events", "--file", "C:\\filters.json"}, {}, "{\"cmd\":\"get-events\",\"body\":{\"limit\": 5}\n}"},
      // Standard input written in pieces arrives whole.
      {{"set-local-policy", "--expected-version", "007", "--stdin", "--expected-hash", "aBc9"},
       {" {\"process_rules\"", ": []", "}\n"},
       "{\"cmd\":\"set-local-policy\",\"body\": {\"process_rules\": []}\n,\"expected_hash\":\"aBc9\","
       "\"expected_version\":7}"},
      {{"status", "--stdin"}, {mib.substr(0, 5000), mib.substr(5000)}, "{\"cmd\":\"status\",\"body\":" + mib + "}"},
      {{"rule-library-remove", "--include-edited", "--group", "dev", "--request", "0123456789abcdef"},
       {},
       "{\"cmd\":\"rule-library-remove\",\"body\":{\"request_id\":\"0123456789abcdef\",\"group\":\"dev\","
       "\"include_edited\":true}}"},
  };
  for (const Row& row : rows) {
    // Each row gets a fresh server, because one serves a single connection.
    ScriptedServer server("{\"status\":0,\"body\":{}}");
    ASSERT_TRUE(server.ok());
    ToolRun run = Tool(row.args, row.stdin_pieces);
    EXPECT_EQ(run.status, 0) << row.args[0] << " " << run.err;
    EXPECT_EQ(server.Request(), row.request) << row.args[0];
  }
}

// The success body is printed compact on stdout, with whitespace removed and string escapes kept.
// Every non-success code prints on stderr. The 3 MiB body shows that a reply of that size is read
// whole.
TEST_F(Ostrikctl, EachReplyEndsInItsExitCodeOnItsStream) {
  struct Row {
    std::string name;
    std::optional<std::string> reply;
    int status;
    std::string out;
    std::string err;
  };
  const std::string big(3 * 1048576, 'b');
  const std::vector<Row> rows = {
      {"success", "{\"status\":0, \"body\": { \"a\" : [1, 2.5], \"s\":\"caf\xC3\xA9\\n\\u0001\" } }", 0,
       "{\"a\":[1,2.5],\"s\":\"caf\xC3\xA9\\n\\u0001\"}\n", ""},
      {"array body", "{\"status\":0,\"body\":[null]}", 0, "[null]\n", ""},
      {"refused", "{\"status\":5,\"body\":{\"error\":\"elevation required\"}}", 10, "",
       "{\"error\":\"elevation required\"}\n"},
      {"not ok", "{\"status\":0,\"body\":{\"ok\":false,\"code\":\"E_VERSION_CONFLICT\",\"current_version\":4}}", 12,
       "", "{\"ok\":false,\"code\":\"E_VERSION_CONFLICT\",\"current_version\":4}\n"},
      {"push failed", "{\"status\":0,\"body\":{\"ok\":true,\"push\":{\"exec\":0,\"all_ok\":false}}}", 13, "",
       "{\"ok\":true,\"push\":{\"exec\":0,\"all_ok\":false}}\n"},
      {"closed without reply", std::nullopt, 11, "", kMalformed + "\n"},
      {"not JSON", "<html>", 11, "", kMalformed + "<html>\n"},
      {"cut short", "{\"status\":0,\"body\":{\"ok\":tr", 11, "", kMalformed + "{\"status\":0,\"body\":{\"ok\":tr\n"},
      {"NUL", std::string("{\"status\":0,\"body\":{}}\0tail", 27), 11, "", kMalformed + "{\"status\":0,\"body\":{}}\n"},
      {"deep", std::string(100000, '['), 11, "", kMalformed + std::string(100000, '[') + "\n"},
      {"very large", "{\"status\":0,\"body\":\"" + big + "\"}", 0, "\"" + big + "\"\n", ""},
  };
  for (const Row& row : rows) {
    ScriptedServer server(row.reply);
    ASSERT_TRUE(server.ok());
    ToolRun run = Tool({"status"});
    EXPECT_EQ(run.status, row.status) << row.name;
    EXPECT_EQ(run.out, row.out) << row.name;
    EXPECT_EQ(run.err, row.err) << row.name;
    EXPECT_EQ(server.Request(), "{\"cmd\":\"status\"}") << row.name;
  }
}

TEST_F(Ostrikctl, APipeBusyThroughoutGivesUp) {
  // Unlimited instances are allowed, but only this one is made. Once the holder occupies it, the
  // tool waits, gives up after 5 s and exits with 5.
  HANDLE instance = CreateNamedPipeW(kPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                     PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
  ASSERT_NE(instance, INVALID_HANDLE_VALUE);
  // The only instance is taken, and no other is ever made.
  HANDLE holder = CreateFileW(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  ToolRun run = Tool({"status"});
  EXPECT_EQ(run.status, 5);
  EXPECT_EQ(run.err, "ostrikctl: pipe stayed busy for 5s \xE2\x80\x94 giving up\n");
  CloseHandle(holder);
  CloseHandle(instance);
}

TEST_F(Ostrikctl, TheServiceServerAnswersThroughTheGates) {
  StartRealServer();
  std::string seen;
  CtlServer::LocalPolicyHooks hooks;
  // The hook records the envelope it receives. It answers a version conflict when expected_version
  // is 3, and otherwise answers success with a push whose all_ok is false.
  hooks.set = [&seen](const std::string& request) {
    seen = request;
    if (request.find("\"expected_version\":3") != std::string::npos) {
      return std::string("{\"ok\":false,\"code\":\"E_VERSION_CONFLICT\",\"detail\":\"stale\",\"current_version\":4}");
    }
    return std::string("{\"ok\":true,\"new_version\":4,\"pushed\":true,\"push\":{\"exec\":true,\"fs\":false,\"net\":true,"
                       "\"all_ok\":false}}");
  };
  server_->SetLocalPolicyHooks(hooks);

  ToolRun run = Tool({"status"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind("{\"service\":\"running\",", 0), 0u) << run.out;
  EXPECT_EQ(run.err, "");

  run = Tool({"set-local-policy", "--stdin", "--expected-version", "3"}, {"{\"process_rules\":[]}"});
  EXPECT_EQ(run.status, 12);
  EXPECT_EQ(run.err, "{\"ok\":false,\"code\":\"E_VERSION_CONFLICT\",\"detail\":\"stale\",\"current_version\":4}\n");
  EXPECT_EQ(seen, "{\"cmd\":\"set-local-policy\",\"body\":{\"process_rules\":[]},\"expected_version\":3}");

  // Without version 3 the hook's push answer gives 13, and nothing reaches stdout.
  run = Tool({"set-local-policy", "--stdin"}, {"{}"});
  EXPECT_EQ(run.status, 13);
  EXPECT_EQ(run.out, "");

  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  // Run as uid 65534 without elevation, policy-dump is refused with 10, while status is still
  // answered.
  run = Tool({"policy-dump"}, {}, 65534);
  EXPECT_EQ(run.status, 10);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "{\"error\":\"elevation required\"}\n");
  run = Tool({"status"}, {}, 65534);
  EXPECT_EQ(run.status, 0) << run.err;
}

// This builds a minimal file_logged event whose only other field is the target path.
keelstone::EventRecord Event(const std::string& target) {
  keelstone::EventRecord record;
  record.event_type = "file_logged";
  record.target_path = target;
  return record;
}

// The tool first prints the acknowledgement line. Each broadcast event then appears on stdout
// before the next one is sent, and stopping the server ends the stream with exit code 0.
TEST_F(Ostrikctl, TailEventsShowsEachLineAsItComesUntilTheStreamEnds) {
  StartRealServer();
  const std::string ack = "{\"ok\":true,\"streaming\":true}\n";
  auto child = Start({"tail-events"});
  ASSERT_TRUE(WaitFor([&] { return child->Stdout() == ack; })) << child->Stdout() << child->Stderr();
  std::string expected = ack;
  for (const char* target : {"C:\\a.txt", "C:\\b.txt"}) {
    server_->hub().BroadcastEvent(Event(target));
    expected += keelstone::windows::FormatTailEventJson(Event(target));
    // Each line is shown before the next one exists.
    ASSERT_TRUE(WaitFor([&] { return child->Stdout() == expected; })) << child->Stdout();
  }
  server_->Stop();
  ToolRun run = Finish(*child);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(run.err, "");
}

// An interrupt during streaming ends the tool with 0, not with an error code.
TEST_F(Ostrikctl, TailEventsEndsWithSuccessOnCtrlC) {
  StartRealServer();
  auto child = Start({"tail-events"});
  ASSERT_TRUE(WaitFor([&] { return child->Stdout() == "{\"ok\":true,\"streaming\":true}\n"; }));
  child->Signal(SIGINT);
  ToolRun run = Finish(*child);
  EXPECT_EQ(run.status, 0);
}

}  // namespace
