// test-label: daemon tsan
#include "linux/daemon/ctl_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Opens a blocking stream connection to the control socket and returns -1 when connect fails, so
// each caller checks the result before use. A path longer than sun_path minus one byte is cut
// short so the address stays zero-terminated.
int Connect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Loops until every byte has gone out, because one send may write only part of a large request.
// MSG_NOSIGNAL turns a write to a peer that already closed, such as a refused 2 MiB request, into
// an error return instead of a SIGPIPE that would kill the test.
void SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Collects everything until end of stream or an error. A one-shot reply is complete only when the
// server closes its end.
std::string ReadToEnd(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

// Reads one byte at a time so it never takes bytes past the newline. Later frames of a streaming
// subscription stay in the socket for the next call. At end of stream it returns what it has,
// without a newline.
std::string ReadLine(int fd) {
  std::string out;
  char c;
  while (read(fd, &c, 1) == 1) {
    out += c;
    if (c == '\n') break;
  }
  return out;
}

// One request per connection. Half-closing the write side marks the end of the request, which the
// no-newline case relies on. A connect failure yields a fixed text that no expected reply matches,
// so the comparison fails visibly.
std::string Exchange(const std::string& path, const std::string& request) {
  const int fd = Connect(path);
  if (fd < 0) return "(connect failed)";
  SendAll(fd, request);
  shutdown(fd, SHUT_WR);
  std::string reply = ReadToEnd(fd);
  close(fd);
  return reply;
}

// The same exchange from a child process running as another user.
std::string ExchangeAs(uid_t uid, const std::string& path, const std::string& request) {
  // The pipe carries the child's reply back to the parent.
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "(pipe failed)";
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    // The group is dropped before the user, because once the uid is no longer root setgid would be
    // refused. The same number serves as uid and gid. A failed drop exits with 2 and the parent
    // reads an empty reply.
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
    const std::string reply = Exchange(path, request);
    (void)!write(pipe_fds[1], reply.data(), reply.size());
    _exit(0);
  }
  // The parent closes its own write end first, or ReadToEnd would never see end of stream after
  // the child exits.
  close(pipe_fds[1]);
  std::string reply = ReadToEnd(pipe_fds[0]);
  close(pipe_fds[0]);
  int status = 0;
  // Reaps the child; its exit status is not checked, since the reply text is what the tests
  // compare.
  waitpid(child, &status, 0);
  return reply;
}

// Redirects this process's standard error into a file for the lifetime of the object.
class StderrCapture {
 public:
  // Flushes pending stderr text before the swap so earlier output does not land in the file. Fd 2
  // is saved with dup so Restore can put it back.
  explicit StderrCapture(const std::string& path) : path_(path) {
    fflush(stderr);
    saved_ = dup(2);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() { Restore(); }
  // Flushes first so everything written so far is in the file; this also works after Restore.
  std::string Text() {
    fflush(stderr);
    return keelstone::test::ReadFile(path_);
  }
  // Idempotent: saved_ becomes -1 after the first call, so the destructor after an explicit
  // Restore does nothing.
  void Restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }

 private:
  std::string path_;
  // -1 means there is nothing to restore.
  int saved_ = -1;
};

class CtlServerTest : public ::testing::Test {
 protected:
  // Runs before every test, so each test gets a fresh folder and fixed slot answers.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the control socket serves root only; run the tests as root";
    // The run folder does not exist yet, so Start must create it.
    // AnswersRootExactlyWithoutATrailingNewline checks the mode it ends up with.
    path_ = dir_ / "run/ostrik.sock";
    chmod(dir_.Path().c_str(), 0755);  // other users must reach the socket to be refused
    server_.slots().status = [] { return std::string("{\"ok\":true,\"state\":\"test\"}"); };
    // Echoes the caller's uid and the size of the raw request, so tests can see what the server
    // passes on. For {"cmd":"get_events","limit":5} plus its newline that is 30 + 1 = 31 bytes, so
    // the newline counts.
    server_.slots().get_events = [](const std::string& raw, const CtlContext& caller) {
      return "{\"uid\":" + std::to_string(caller.uid) + ",\"raw_size\":" + std::to_string(raw.size()) + "}";
    };
  }
  void StartServer() { ASSERT_EQ(server_.Start(path_.c_str()), 0); }

  keelstone::test::TempDir dir_;
  std::string path_;
  // Declared after dir_, so it is destroyed before the temporary folder, because members are
  // destroyed in reverse order.
  CtlServer server_;
};

TEST_F(CtlServerTest, AnswersRootExactlyWithoutATrailingNewline) {
  StartServer();
  EXPECT_EQ(Exchange(path_, "{\"cmd\":\"status\"}\n"), "{\"ok\":true,\"state\":\"test\"}");
  // Without a newline, the end of the stream ends the request.
  EXPECT_EQ(Exchange(path_, "{\"cmd\":\"status\"}"), "{\"ok\":true,\"state\":\"test\"}");
  // Only the first line is served.
  EXPECT_EQ(Exchange(path_, "{\"cmd\":\"status\"}\n{\"cmd\":\"nope\"}\n"), "{\"ok\":true,\"state\":\"test\"}");

  // The socket is 0666 so any user can connect and be refused. Access is decided by the peer's
  // credentials, not file mode.
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(stat((dir_ / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "a folder the server created ends up 0755";
}

TEST_F(CtlServerTest, DispatchErrorsByteForByte) {
  StartServer();
  // Covers non-JSON, a non-object and trailing text as invalid JSON. An absent or non-string cmd
  // counts as missing. Command names match case-sensitively. Known commands whose slot is unset
  // answer "not available". A leading byte-order mark is accepted.
  const std::pair<std::string, std::string> cases[] = {
      {"not json\n", "{\"error\":\"invalid JSON\"}"},
      {"[1]\n", "{\"error\":\"invalid JSON\"}"},
      {"{\"cmd\":\"status\"} trailing\n", "{\"error\":\"invalid JSON\"}"},
      {"{}\n", "{\"error\":\"missing cmd field\"}"},
      {"{\"cmd\":3}\n", "{\"error\":\"missing cmd field\"}"},
      {"{\"cmd\":\"STATUS\"}\n", "{\"error\":\"unknown command\"}"},
      {"{\"cmd\":\"tail_event\"}\n", "{\"error\":\"unknown command\"}"},
      {"{\"cmd\":\"get_volumes\"}\n", "{\"error\":\"not available\"}"},
      {"{\"cmd\":\"list_pickable_processes\"}\n", "{\"error\":\"not available\"}"},
      {"{\"cmd\":\"get_onboarding_info\"}\n", "{\"error\":\"not available\"}"},
      {"\xEF\xBB\xBF{\"cmd\":\"status\"}\n", "{\"ok\":true,\"state\":\"test\"}"},
      {"{\"cmd\":\"get_events\",\"limit\":5}\n", "{\"uid\":0,\"raw_size\":31}"},
  };
  for (const auto& [request, reply] : cases) EXPECT_EQ(Exchange(path_, request), reply) << request;
}

TEST_F(CtlServerTest, OtherUsersAreRefusedBeforeTheirRequestIsReadAndNotAudited) {
  StartServer();
  // Capture starts before any request so every audit line the server writes lands in the file.
  StderrCapture capture(dir_ / "stderr");
  const std::string denied = "{\"error\":\"permission denied: root required\"}";
  EXPECT_EQ(ExchangeAs(65534, path_, "{\"cmd\":\"status\"}\n"), denied);
  EXPECT_EQ(ExchangeAs(65534, path_, "{\"cmd\":\"tail_events\"}\n"), denied);
  // A large request from another user is refused the same way: nothing of it is read.
  EXPECT_EQ(ExchangeAs(65534, path_, std::string(2 * 1048576, 'x')), denied);
  // Root's reload has no slot and answers "not available", yet it must still leave an AUDIT line.
  EXPECT_EQ(Exchange(path_, "{\"cmd\":\"reload\"}\n"), "{\"error\":\"not available\"}");
  capture.Restore();
  const std::string log = capture.Text();
  // No refused request from uid 65534 appears in the log.
  EXPECT_EQ(log.find("caller_uid=65534"), std::string::npos) << log;
  EXPECT_NE(log.find("ctl_server: AUDIT cmd=reload caller_pid="), std::string::npos) << log;
}

TEST_F(CtlServerTest, RequestSizeLimitIsOneMebibyteIncludingTheNewline) {
  StartServer();
  const std::string prefix = "{\"cmd\":\"get_events\",\"pad\":\"";
  const std::string suffix = "\"}\n";
  // The prefix is 27 bytes and the suffix 3, so the padding is 1048576 - 30 = 1048546 bytes. The
  // echoed raw_size of 1048576 shows the cap counts the newline.
  const std::string exact = prefix + std::string(1048576 - prefix.size() - suffix.size(), 'a') + suffix;
  ASSERT_EQ(exact.size(), 1048576u);
  EXPECT_EQ(Exchange(path_, exact), "{\"uid\":0,\"raw_size\":1048576}");
  // One byte over gets the structured error, which unlike the plain replies ends in a newline.
  const std::string over = prefix + std::string(1048577 - prefix.size() - suffix.size(), 'a') + suffix;
  EXPECT_EQ(Exchange(path_, over),
            "{\"ok\":false,\"code\":\"E_REQUEST_TOO_LARGE\",\"error\":\"request body exceeds 1 MiB ctl cap\"}\n");
}

TEST_F(CtlServerTest, TheThirtyThirdIdleConnectionIsBusyAndASlotFreesAgain) {
  StartServer();
  std::vector<int> idle;
  // Thirty-two connections that never send fill every worker slot.
  for (int i = 0; i < 32; ++i) {
    const int fd = Connect(path_);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);  // let every worker start
  // The 33rd connection is answered at once with E_BUSY.
  EXPECT_EQ(Exchange(path_, "{\"cmd\":\"status\"}\n"),
            "{\"ok\":false,\"code\":\"E_BUSY\",\"error\":\"too many control connections; try again\"}\n");
  // The server frees the slot only after it notices the close, so the status request is retried up
  // to 50 times at 20 ms, about one second.
  close(idle.back());
  idle.pop_back();
  std::string reply;
  for (int i = 0; i < 50 && reply != "{\"ok\":true,\"state\":\"test\"}"; ++i) {
    std::this_thread::sleep_for(20ms);
    reply = Exchange(path_, "{\"cmd\":\"status\"}\n");
  }
  EXPECT_EQ(reply, "{\"ok\":true,\"state\":\"test\"}");
  for (int fd : idle) close(fd);
}

TEST_F(CtlServerTest, PostResponseActionRunsAfterTheReply) {
  std::atomic<bool> ran{false};
  // The action is registered from inside the handler, and the test checks that the handler's reply
  // still arrives.
  server_.slots().set_local_policy = [&](const std::string&, const CtlContext&) {
    CtlServer::SetPostResponse([&] { ran = true; });
    return std::string("{\"ok\":true}");
  };
  StartServer();
  EXPECT_EQ(Exchange(path_, "{\"cmd\":\"set_local_policy\"}\n"), "{\"ok\":true}");
  // Waits up to 3000 × 10 ms, 30 seconds, for the action to set the flag.
  for (int i = 0; i < 3000 && !ran; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ran);
}

TEST_F(CtlServerTest, TailStreamAcknowledgesThenSendsOneLinePerEventAndRefusesASecondSubscriber) {
  StartServer();
  const int tail = Connect(path_);
  // The hyphenated spelling opens the event stream, and the acknowledgement is its first line.
  SendAll(tail, "{\"cmd\":\"tail-events\"}\n");
  EXPECT_EQ(ReadLine(tail), "{\"ok\":true,\"streaming\":true}\n");
  // The refusal of a second subscriber ends in a newline, like the stream frames.
  EXPECT_EQ(Exchange(path_, "{\"cmd\":\"tail_events\"}\n"), "{\"error\":\"tail_events already subscribed\"}\n");

  keelstone::EventRecord record;
  record.id = 42;
  record.event_type = "file_access";
  // A quote, a backslash and a newline check that the JSON escapes them.
  record.target_path = "/tmp/a\"b\\c\nd";
  // A pid of -1 appears as 4294967295, so pid is written as an unsigned 32-bit value.
  record.pid = -1;
  server_.BroadcastEvent(record);
  record.id = 43;
  server_.BroadcastEvent(record);
  const std::string first = ReadLine(tail);
  EXPECT_EQ(first,
            "{\"id\":42,\"event_type\":\"file_access\",\"timestamp\":\"\",\"pid\":4294967295,\"ppid\":0,"
            "\"uid\":0,\"parent_path\":\"\",\"target_path\":\"/tmp/a\\\"b\\\\c\\nd\",\"target_sha256\":\"\","
            "\"access_mode\":\"\",\"rule_id\":0,\"action\":\"\",\"working_mode\":0,\"source\":\"\","
            "\"secondary_path\":\"\",\"argv_chain\":\"\",\"matched_rule_id\":\"\",\"ancestor_chain\":\"\","
            "\"sysext_event_uuid\":\"\",\"attribution_source\":\"\",\"flow_identifier\":\"\","
            "\"remote_host\":\"\"}\n");
  // The second broadcast arrives as its own line, after the first.
  EXPECT_EQ(ReadLine(tail).substr(0, 9), "{\"id\":43,");
  close(tail);

  // Once the subscriber has gone, a new one is accepted.
  std::string reply;
  // The old subscriber's close is noticed asynchronously, so a new subscription is retried until
  // it is acknowledged.
  for (int i = 0; i < 50; ++i) {
    const int again = Connect(path_);
    SendAll(again, "{\"cmd\":\"tail_events\"}\n");
    reply = ReadLine(again);
    close(again);
    if (reply == "{\"ok\":true,\"streaming\":true}\n") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(reply, "{\"ok\":true,\"streaming\":true}\n");
}

TEST_F(CtlServerTest, NetworkStateSubscriberGetsAFrameRightAfterTheAcknowledgement) {
  // The attach hook broadcasts during subscription, yet the frame must arrive after the
  // acknowledgement.
  server_.slots().network_state_attach = [this] { server_.BroadcastNetworkState("{\"version\":1}\n"); };
  StartServer();
  const int fd = Connect(path_);
  SendAll(fd, "{\"cmd\":\"subscribe_network_state\"}\n");
  EXPECT_EQ(ReadLine(fd), "{\"ok\":true,\"streaming\":true}\n");
  EXPECT_EQ(ReadLine(fd), "{\"version\":1}\n");
  // Only one network-state subscriber at a time.
  EXPECT_EQ(Exchange(path_, "{\"cmd\":\"subscribe_network_state\"}\n"),
            "{\"error\":\"subscribe_network_state already subscribed\"}\n");
  close(fd);
}

TEST_F(CtlServerTest, StopAndStartAgain) {
  StartServer();
  // Stop removes the socket file, a second Stop must be harmless, and Start on the same path must
  // serve again.
  server_.Stop();
  EXPECT_NE(access(path_.c_str(), F_OK), 0) << "socket file removed";
  server_.Stop();
  StartServer();
  EXPECT_EQ(Exchange(path_, "{\"cmd\":\"status\"}\n"), "{\"ok\":true,\"state\":\"test\"}");
}

TEST_F(CtlServerTest, RefusesUnsafeSocketLocations) {
  StderrCapture capture(dir_ / "stderr");
  // Too long for a Unix socket address: refused instead of binding a truncated name.
  const std::string long_path = dir_ / (std::string(120, 's') + ".sock");
  // A path longer than sun_path can hold makes Start return -1.
  EXPECT_EQ(server_.Start(long_path.c_str()), -1);

  // An existing folder that others can write to keeps its mode and is refused.
  const std::string shared = dir_ / "shared";
  // mkdir then chmod, because the process umask may clear bits at mkdir. The sticky mode 01777 is
  // then set exactly.
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  EXPECT_EQ(server_.Start((shared + "/ostrik.sock").c_str()), -1);
  struct stat st {};
  ASSERT_EQ(stat(shared.c_str(), &st), 0);
  // Masked with 07777 so the sticky bit counts: Start left the mode as it was.
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  capture.Restore();
  const std::string log = capture.Text();
  EXPECT_NE(log.find("socket path too long"), std::string::npos) << log;
  EXPECT_NE(log.find("refusing socket folder"), std::string::npos) << log;

  // A safe existing folder keeps its mode too.
  const std::string own = dir_ / "own";
  // A 0711 folder that only its owner can write to is accepted and keeps that mode.
  ASSERT_EQ(mkdir(own.c_str(), 0711), 0);
  ASSERT_EQ(chmod(own.c_str(), 0711), 0);
  ASSERT_EQ(server_.Start((own + "/ostrik.sock").c_str()), 0);
  ASSERT_EQ(stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0711u);
}

TEST(CtlServerAccept, ATransientAcceptFailureDoesNotEndTheListener) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  keelstone::test::TempDir dir;
  const std::string path = dir / "ostrik.sock";
  // ready tells the parent the limit is tight; done tells the child the parent has its answer.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  if (child == 0) {
    // Run the server with no descriptor to spare: accept fails with EMFILE until the limit rises.
    CtlServer server;
    server.slots().status = [] { return std::string("{\"ok\":true}"); };
    if (server.Start(path.c_str()) != 0) _exit(3);
    // dup returns the lowest free descriptor. If it is 7, descriptors 0 to 6 are in use, and a
    // soft limit of 7 leaves none free, so accept fails with EMFILE.
    const int highest = dup(0);
    if (highest >= 0) close(highest);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    rlimit tight = limit;
    tight.rlim_cur = static_cast<rlim_t>(highest);
    if (highest >= 0) setrlimit(RLIMIT_NOFILE, &tight);
    (void)!write(ready[1], "r", 1);
    std::this_thread::sleep_for(600ms);
    // After 600 ms the old limit returns, and the listener must then accept the queued connection.
    setrlimit(RLIMIT_NOFILE, &limit);
    char byte;
    (void)!read(done[0], &byte, 1);  // serve until the parent has its answer
    _exit(0);
  }
  close(done[0]);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  // Connect succeeds through the listen backlog; the reply comes only after the limit rises.
  EXPECT_EQ(Exchange(path, "{\"cmd\":\"status\"}\n"), "{\"ok\":true}");
  (void)!write(done[1], "d", 1);
  int status = 0;
  waitpid(child, &status, 0);
  // Exit code 3 would mean Start failed in the child.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
