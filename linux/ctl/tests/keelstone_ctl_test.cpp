// test-label: daemon
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "linux/ctl/ctl_requests.h"
#include "linux/daemon/ctl_server.h"
#include <sys/stat.h>
#include "tests/support/temp_dir.h"

namespace keelstone::ctl_main {
namespace {

// Fields appear in a fixed order after cmd, and `source` is sent under the key source_prefix.
// Unset (-1) numbers are dropped, while after_id 0 is kept.
TEST(KeelstoneCtlRequests, GetEventsPiecesKeepTheirOrder) {
  GetEventsArgs args;
  EXPECT_EQ(build_get_events_payload(args), "{\"cmd\":\"get_events\"}");
  args.after_id = 0;
  EXPECT_EQ(build_get_events_payload(args), "{\"cmd\":\"get_events\",\"after_id\":0}");
  args.limit = 500;
  args.after_id = 7;
  args.event_type = "file\"x";
  args.source = "org_";
  args.before_id = 9;
  EXPECT_EQ(build_get_events_payload(args),
            "{\"cmd\":\"get_events\",\"event_type\":\"file\\\"x\",\"source_prefix\":\"org_\",\"limit\":500,"
            "\"after_id\":7,\"before_id\":9}");
}

TEST(KeelstoneCtlRequests, EscapingAndBreakGlass) {
  EXPECT_EQ(json_escape(std::string("a\"b\\c\td\x01\x7f\xc3\xa9", 11)), "a\\\"b\\\\c\\td\\u0001\x7f\xc3\xa9");
  EXPECT_EQ(json_escape("\b\f\r\n"), "\\b\\f\\r\\n");
  EXPECT_EQ(build_set_break_glass_payload("why \"now\"", 86400),
            "{\"cmd\":\"set_break_glass\",\"enable\":true,\"justification\":\"why \\\"now\\\"\",\"ttl_seconds\":86400,"
            "\"user_authenticated\":false}");
}

// Trailing blanks are trimmed and each CR or LF becomes one space. For example, `{\r\n  "a":
// 1\n}\n` loses its final newline, then \r\n gives two spaces plus the two-space indent, for four
// spaces in all, and "\n}" gives " }". The expected_version key is omitted at -1.
TEST(KeelstoneCtlRequests, LocalPolicyContent) {
  std::string error;
  EXPECT_EQ(build_set_local_policy_payload_from_content("{\"a\":1}\n\n \t", 3, &error),
            "{\"cmd\":\"set_local_policy\",\"policy\":{\"a\":1},\"expected_version\":3}");
  // A pretty-printed document travels on one line.
  EXPECT_EQ(build_set_local_policy_payload_from_content("{\r\n  \"a\": 1\n}\n", -1, &error),
            "{\"cmd\":\"set_local_policy\",\"policy\":{    \"a\": 1 }}");
  EXPECT_EQ(build_set_local_policy_payload_from_content(" \n\t\r\n", 1, &error), "");
  EXPECT_EQ(error, "policy content is empty");
  EXPECT_STREQ(find_payload("get-volumes"), "{\"cmd\":\"get_volumes\"}");
  EXPECT_EQ(find_payload("get_volumes"), nullptr);
  EXPECT_EQ(find_payload(nullptr), nullptr);
}

// exit_code stays -1 when the child did not exit normally, for example when it was killed by a
// signal.
struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string Drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

// Runs the built tool at KEELSTONE_CTL_PATH with pipes on its stdin, stdout and stderr; a failed
// exec exits 127. The parent writes `input`, then closes the pipe so the tool sees EOF, as `--file
// -` needs.
RunResult RunCtl(std::vector<std::string> args, const std::string& input = "") {
  int out[2], err[2], in[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  EXPECT_EQ(pipe(in), 0);
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    dup2(in[0], 0);
    close(out[0]);
    close(err[0]);
    close(in[1]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("keelstone-ctl"));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(KEELSTONE_CTL_PATH, argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  close(in[0]);
  (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  RunResult result;
  // stderr is drained on a thread while stdout is read here, so a full pipe on either stream
  // cannot block the child.
  std::thread err_reader([&] { result.err = Drain(err[0]); });
  result.out = Drain(out[0]);
  err_reader.join();
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(child, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A one-connection stand-in for the daemon: records the request line and answers a script.
class FakeDaemon {
 public:
  // Binding and listening happen in the constructor, so the socket exists before the tool starts.
  // The thread serves a single connection: it reads up to the first newline, writes the scripted
  // reply and closes.
  FakeDaemon(const std::string& path, std::string reply) : path_(path), reply_(std::move(reply)) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    thread_ = std::thread([this] {
      const int client = accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char c;
      // Reading one byte at a time stops exactly at the newline, without waiting for bytes the
      // client never sends.
      while (read(client, &c, 1) == 1) {
        request_ += c;
        if (c == '\n') break;
      }
      (void)!write(client, reply_.data(), reply_.size());
      close(client);
    });
  }
  // Shuts down the listening socket before joining, to end an accept() that is still waiting when
  // no client connected.
  ~FakeDaemon() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  // Joining first makes request_ complete. The empty replacement thread leaves the destructor a
  // joinable thread.
  std::string Request() {
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  std::string path_;
  std::string reply_;
  int fd_ = -1;
  std::string request_;
  std::thread thread_;
};

// With no arguments, usage goes to stderr with exit 1. --help exits 0 even after a command.
TEST(KeelstoneCtl, UsageAndCommandLineMistakes) {
  RunResult r = RunCtl({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("Usage: keelstone-ctl [--socket PATH] <command> [command-options]\n\nCommands:\n", 0), 0u);
  EXPECT_NE(r.err.find("  --socket PATH    Unix socket path (default: /var/run/ostrik/ostrik.sock)\n"
                       "  --help, -h       Show this help\n"),
            std::string::npos);
  EXPECT_EQ(RunCtl({"-h"}).exit_code, 0);
  EXPECT_EQ(RunCtl({"status", "--help"}).exit_code, 0);

  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"--socket"}, "keelstone-ctl: --socket requires a PATH argument\n"},
      {{"--verbose"}, "keelstone-ctl: unknown option: --verbose\n"},
      {{"status", "extra"}, "keelstone-ctl: unexpected argument: extra\n"},
      {{"status", "--limit", "3"}, "keelstone-ctl: unknown option: --limit\n"},
      {{"get-events", "--limit"}, "keelstone-ctl: --limit requires a value\n"},
      {{"get-events", "--before-id", "0"}, "keelstone-ctl: --before-id must be >= 1\n"},
      {{"get-events", "--after-id", "-2"}, "keelstone-ctl: --after-id must be >= 0\n"},
      {{"get-events", "--colour", "x"}, "keelstone-ctl: unknown get-events flag: --colour\n"},
      {{"set-break-glass", "--justification", "x", "--ttl-seconds", "59"},
       "keelstone-ctl: set-break-glass requires --ttl-seconds between 60 and 86400\n"},
      {{"set-break-glass", "--ttl-seconds", "600"},
       "keelstone-ctl: set-break-glass requires --justification or --disable\n"},
      {{"set-local-policy"}, "keelstone-ctl: set-local-policy requires --file PATH\n"},
      {{"set-local-policy", "--file", "/nonexistent/p.json"}, "keelstone-ctl: cannot open file: /nonexistent/p.json\n"},
      {{"set-local-policy", "--file", "-"}, "keelstone-ctl: policy content is empty\n"},
      {{"frobnicate"}, "keelstone-ctl: unknown command: frobnicate\n"},
  };
  // Each mistake exits 1 with nothing on stdout. Only the first stderr line is compared, because
  // some cases print the usage text after it.
  for (const auto& c : cases) {
    r = RunCtl(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.first_line;
    EXPECT_EQ(r.err.substr(0, c.first_line.size()), c.first_line);
    EXPECT_EQ(r.out, "");
  }
}

// Each case checks the exact request line, newline included, and the exit code decided by the
// reply. It also checks that the reply is echoed once, with a newline added, on stdout for success
// or stderr for failure.
TEST(KeelstoneCtl, SendsExactRequestsAndJudgesReplies) {
  test::TempDir dir;
  const std::string sock = dir / "d.sock";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string reply;
    std::string request;
    int exit_code;
  } cases[] = {
      {{"status"}, "", "{\"ok\":true}", "{\"cmd\":\"status\"}\n", 0},
      {{"get-events", "--after-id", "5", "--limit", "500"}, "", "{\"events\":[]}",
       "{\"cmd\":\"get_events\",\"limit\":500,\"after_id\":5}\n", 0},
      {{"get-events", "--limit", "-1"}, "", "{\"events\":[]}", "{\"cmd\":\"get_events\"}\n", 0},
      {{"set-break-glass", "--justification", "x", "--disable"}, "", "{\"ok\":true}",
       "{\"cmd\":\"set_break_glass\",\"enable\":false,\"user_authenticated\":false}\n", 0},
      {{"set-local-policy", "--file", "-", "--expected-version", "4"}, "{\n \"v\": 1\n}\n",
       "{\"ok\":false,\"code\":\"E_VERSION_CONFLICT\",\"current_version\":5}",
       "{\"cmd\":\"set_local_policy\",\"policy\":{  \"v\": 1 },\"expected_version\":4}\n", 1},
      {{"get-volumes"}, "", "{\"error\":\"not available\"}", "{\"cmd\":\"get_volumes\"}\n", 1},
  };
  for (const auto& c : cases) {
    // bind() fails if the path already exists, so the previous case's socket file is removed
    // first.
    unlink(sock.c_str());
    FakeDaemon daemon(sock, c.reply);
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, {"--socket", sock});  // options may follow the command
    const RunResult r = RunCtl(args, c.input);
    EXPECT_EQ(daemon.Request(), c.request);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.request;
    const std::string& shown = c.exit_code == 0 ? r.out : r.err;
    EXPECT_EQ(shown, c.reply + "\n");
  }
}

// A named socket gets no legacy fallback, so exactly one connect message is expected.
TEST(KeelstoneCtl, NamedSocketThatIsMissingFailsOnce) {
  test::TempDir dir;
  const RunResult r = RunCtl({"--socket", dir / "none.sock", "status"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "keelstone-ctl: connect(" + (dir / "none.sock") + "): No such file or directory\n");
}

TEST(KeelstoneCtl, AgainstTheRealControlServer) {
  if (geteuid() != 0) GTEST_SKIP() << "the control socket serves root only; run the tests as root";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is missing";
  test::TempDir dir;
  // 0755 lets the unprivileged user below traverse the directory to reach the socket.
  chmod(dir.Path().c_str(), 0755);
  const std::string sock = dir / "run/ostrik.sock";
  CtlServer server;
  server.slots().status = [] { return std::string("{\"ok\":true,\"ctl_verbs\":[\"get_events_after_id\"]}"); };
  ASSERT_EQ(server.Start(sock.c_str()), 0);

  RunResult r = RunCtl({"--socket", sock, "status"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"ok\":true,\"ctl_verbs\":[\"get_events_after_id\"]}\n");

  // The same request from an unprivileged user, through setpriv.
  int out[2], err[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    // uid and gid 65534 with no supplementary groups make the tool a non-root client; the server's
    // refusal must arrive on stderr with exit 1.
    execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KEELSTONE_CTL_PATH,
          "--socket", sock.c_str(), "status", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  const std::string unprivileged_out = Drain(out[0]);
  const std::string unprivileged_err = Drain(err[0]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(unprivileged_out, "");
  EXPECT_EQ(unprivileged_err, "{\"error\":\"permission denied: root required\"}\n");

  r = RunCtl({"--socket", sock, "get-volumes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "{\"error\":\"not available\"}\n");
}

}  // namespace
}  // namespace keelstone::ctl_main
