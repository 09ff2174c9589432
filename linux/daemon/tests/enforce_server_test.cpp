// test-label: daemon tsan
// The enforce socket with raw clients on a real socket: which questions are answered, which
// connections are closed without a word, what is recorded, and that no client can stop or hold
// the one listener.
#include "linux/daemon/enforce_server.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "linux/daemon/tests/enforce_client.h"
#include "tests/support/temp_dir.h"

namespace keelstone {
namespace {

using namespace std::chrono_literals;
using test::AskRaw;
using test::Header;
using test::Question;
using test::Reply;

// One question as the handler saw it; the two paths are copied out of the handler's char pointers
// into strings so they can still be checked after the handler has returned.
struct Asked {
  enforce_req_header header;
  std::string exe;
  std::string target;
};

// Both the query handler and the event sink append to asked_ and events_ under mutex_. The test
// thread reads them through the locked copies below, so neither list is read while the server is
// adding to it.
class EnforceServerTest : public testing::Test {
 protected:
  // Installs both callbacks before Start, so no question can reach the server without them. Every
  // answer is the fixed `answer` captured by value, whatever the question.
  void StartWith(enforce_resp answer) {
    server_.SetQueryHandler([this, answer](const enforce_req_header& header, const char* exe, const char* target) {
      std::lock_guard<std::mutex> lock(mutex_);
      asked_.push_back({header, exe, target});
      return answer;
    });
    server_.SetEventSink([this](const EventRecord& record) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(record);
    });
    ASSERT_EQ(server_.Start(Path()), 0);
  }
  std::string Path() const { return dir_ / "enforce.sock"; }
  // Returns a copy taken under the lock, so a test can index it freely while the server keeps
  // serving.
  std::vector<Asked> AskedSoFar() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }
  std::vector<EventRecord> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Events are handed on after the reply: wait for them, then make sure no more come.
  std::vector<EventRecord> EventsWhenAtLeast(size_t count) {
    // Polls every 10 ms for up to five seconds. With a count of 0 the loop ends at once, and only
    // the probe question below gives pending events time to arrive.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (Events().size() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // A further question is served only after the previous one's event was handed on.
    (void)AskRaw(Path(), Header(0, 0, 1, 1));
    // The probe has op 0, which the server refuses without a reply and without calling the handler
    // (the "op 0" row of HeaderTable). So it adds nothing to asked_ or events_ itself, and any
    // event it flushed is now in the list.
    return Events();
  }

  test::TempDir dir_;
  EnforceServer server_;
  std::mutex mutex_;
  std::vector<Asked> asked_;
  std::vector<EventRecord> events_;
};

TEST_F(EnforceServerTest, HeaderTable) {
  StartWith(enforce_resp{KS_ENFORCE_ALLOW, 1, 9});
  // Allow with matched 1 and rule 9, encoded as the handler's enforce_resp{KS_ENFORCE_ALLOW, 1, 9}
  // should come back on the wire.
  const std::string allow = Reply(0, 1, 9);
  // 4096 bytes is the longest path ValidateHeader accepts; 4097 is refused, as the rows below and
  // ValidateAndRecord show. p1023 and p1024 sit on either side of 1024 to check that such paths
  // reach the handler whole.
  const std::string p4096 = "/" + std::string(4095, 'x');
  const std::string p1023 = "/" + std::string(1022, 'y');
  const std::string p1024 = "/" + std::string(1023, 'y');
  const struct {
    const char* name;
    std::string bytes;
    std::string reply;
  } cases[] = {
      {"op 0", Question(0, 0, "/bin/a", "/bin/b"), ""},
      {"op 3", Question(3, 0, "/bin/a", "/bin/b"), ""},
      {"exe_len 0", Header(1, 0, 0, 6) + "/bin/b", ""},
      {"target_len 0", Header(2, 1, 6, 0) + "/bin/a", ""},
      {"exe_len 4097", Header(1, 0, 4097, 1) + std::string(4098, 'z'), ""},
      {"target_len 4097", Header(2, 1, 1, 4097) + std::string(4098, 'z'), ""},
      {"short header", std::string("\x01\x00\x05", 3), ""},
      {"short paths", Header(1, 0, 6, 6) + "/bin/a/bi", ""},
      {"exec", Question(1, 0, "/bin/a", "/bin/b"), allow},
      {"open with any access byte", Question(2, 77, "/bin/a", "/etc/x"), allow},
      {"4096-byte paths", Question(2, 1, p4096, p4096), allow},
      {"1023-byte path", Question(2, 1, "/bin/a", p1023), allow},
      {"1024-byte path", Question(2, 1, "/bin/a", p1024), allow},
  };
  // Each row uses a fresh connection. An empty reply means the server closed it without answering:
  // the refused rows are bad ops, zero or over-long lengths, and fewer bytes than the header
  // announces.
  for (const auto& c : cases) EXPECT_EQ(AskRaw(Path(), c.bytes), c.reply) << c.name;

  const std::vector<Asked> asked = AskedSoFar();
  // Only the five well-formed questions reached the handler, in table order. asked[1] is the open
  // question with access 77, which shows the access byte is passed through unchecked.
  ASSERT_EQ(asked.size(), 5u);
  EXPECT_EQ(asked[1].header.access, 77);
  EXPECT_EQ(asked[2].target, p4096);
  EXPECT_EQ(asked[3].target, p1023);
  EXPECT_EQ(asked[4].target, p1024);
  // A count of 0 returns after one probe; allow answers produce no event.
  EXPECT_TRUE(EventsWhenAtLeast(0).empty());  // allow records nothing
}

TEST_F(EnforceServerTest, ANonAllowAnswerIsRecordedOnceWithThePeerAndItsOwnExecutable) {
  StartWith(enforce_resp{KS_ENFORCE_DENY, 1, 4464});
  // The path sent is not the asking program: the peer's own executable decides and is recorded.
  EXPECT_EQ(AskRaw(Path(), Question(1, 0, "/usr/bin/pretend", "/usr/bin/id")), Reply(1, 1, 4464));
  const std::vector<EventRecord> events = EventsWhenAtLeast(1);
  ASSERT_EQ(events.size(), 1u);
  // The handler gets the connecting process's executable, not the "/usr/bin/pretend" written in
  // the question.
  EXPECT_EQ(AskedSoFar()[0].exe, test::SelfExe());
  EXPECT_EQ(events[0].event_type, "process_denied");
  EXPECT_EQ(events[0].parent_path, test::SelfExe());
  EXPECT_EQ(events[0].target_path, "/usr/bin/id");
  EXPECT_EQ(events[0].source, "org_deny");
  EXPECT_EQ(events[0].action, "denied");
  EXPECT_EQ(events[0].rule_id, 4464);
  // AskRaw connects from this test process, so the peer pid and uid are the test's own.
  EXPECT_EQ(events[0].pid, static_cast<int32_t>(getpid()));
  EXPECT_EQ(events[0].uid, static_cast<int32_t>(getuid()));
  EXPECT_EQ(events[0].working_mode, 1);
}

TEST_F(EnforceServerTest, APathEndsAtAnEmbeddedNul) {
  StartWith(enforce_resp{KS_ENFORCE_LOG, 1, 3});
  // The target is sent as 12 bytes with a NUL after "/etc/sh". The server keeps only the part
  // before the NUL, for the handler and for the event alike.
  EXPECT_EQ(AskRaw(Path(), Question(2, 2, "/bin/a", std::string("/etc/sh\0adow", 12))), Reply(2, 1, 3));
  const std::vector<EventRecord> events = EventsWhenAtLeast(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(AskedSoFar()[0].target, "/etc/sh");
  EXPECT_EQ(events[0].target_path, "/etc/sh");
  EXPECT_EQ(events[0].event_type, "file_logged");
  EXPECT_EQ(events[0].source, "org_default");
  // Access byte 2 is recorded as "w". A log decision is recorded with working mode 0, as against 1
  // for a deny.
  EXPECT_EQ(events[0].access_mode, "w");
  EXPECT_EQ(events[0].working_mode, 0);
}

TEST_F(EnforceServerTest, NoHandlerAllowsAndRecordsNothing) {
  server_.SetEventSink([this](const EventRecord& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(record);
  });
  ASSERT_EQ(server_.Start(Path()), 0);
  // With no query handler set, every question is answered allow, unmatched, rule 0. And although a
  // sink is set, nothing is recorded.
  EXPECT_EQ(AskRaw(Path(), Question(1, 0, "/bin/a", "/bin/b")), Reply(0, 0, 0));
  EXPECT_TRUE(EventsWhenAtLeast(0).empty());
}

TEST_F(EnforceServerTest, SilentAndTricklingClientsAreCutOffAndTheListenerGoesOn) {
  StartWith(enforce_resp{KS_ENFORCE_ALLOW, 0, 0});
  {
    // A header and then silence: closed without a reply while the client still holds its end.
    const int fd = test::ConnectEnforce(Path());
    ASSERT_GE(fd, 0);
    // The header announces 6 + 6 path bytes that never come. ReadToEnd returns "" only once the
    // server closes its end.
    ASSERT_TRUE(test::SendAll(fd, Header(1, 0, 6, 6)));
    EXPECT_EQ(test::ReadToEnd(fd), "");
    close(fd);
  }
  {
    // Each byte comes well within the per-read wait, but the whole question would take about
    // five seconds: the server gives up on it long before the last byte.
    const int fd = test::ConnectEnforce(Path());
    ASSERT_GE(fd, 0);
    const std::string bytes = Question(2, 1, "/bin/a", "/" + std::string(49, 't'));
    bool cut_off = false;
    for (char c : bytes) {
      // MSG_NOSIGNAL makes a send on a connection the server has closed fail with an error instead
      // of raising SIGPIPE in the test process. The first failing send marks the cut-off.
      if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
        cut_off = true;
        break;
      }
      std::this_thread::sleep_for(80ms);
    }
    // Only if every byte went out is there anything to read; the server must still have sent no
    // reply.
    if (!cut_off) {
      EXPECT_EQ(test::ReadToEnd(fd), "");
    }
    EXPECT_TRUE(cut_off) << "the whole trickled question was accepted";
    close(fd);
  }
  // After both cut-offs the listener still answers. Only this question reached the handler,
  // because neither unfinished one was passed on.
  EXPECT_EQ(AskRaw(Path(), Question(1, 0, "/bin/a", "/bin/b")), Reply(0, 0, 0));
  EXPECT_EQ(AskedSoFar().size(), 1u);
}

TEST_F(EnforceServerTest, SocketIsOwnerOnlyAndStopRemovesIt) {
  // A value-initialised answer is decision 0 (allow), unmatched, rule 0, matching Reply(0, 0, 0).
  StartWith(enforce_resp{});
  struct stat st {};
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Only the owner may read or write the socket file; the 0600 bits are what keep other users from
  // connecting.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The listener sits in accept: Stop wakes it, joins it and removes the file.
  server_.Stop();
  EXPECT_FALSE(server_.running());
  EXPECT_FALSE(std::filesystem::exists(Path()));
  // AskRaw returns "<connect failed>" when it cannot connect at all, here because the file is
  // gone.
  EXPECT_EQ(AskRaw(Path(), Question(1, 0, "/a", "/b")), "<connect failed>");
  server_.Stop();  // not running: nothing
  // It can be started again.
  ASSERT_EQ(server_.Start(Path()), 0);
  // The handler installed by StartWith survives Stop and Start, so the restarted server answers
  // with the same zero response.
  EXPECT_EQ(AskRaw(Path(), Question(1, 0, "/a", "/b")), Reply(0, 0, 0));
}

TEST_F(EnforceServerTest, ALongPathUsesItsFirst107BytesThroughout) {
  const std::string folder = dir_ / "sub";
  std::filesystem::create_directories(folder);
  // The total length is folder.size() + 1 + (130 − folder.size()) = 131 bytes. That is longer than
  // a Linux sockaddr_un sun_path (108 bytes, including the terminating NUL) can hold.
  const std::string long_path = folder + "/" + std::string(130 - folder.size(), 'n');
  // 107 bytes is the most that fits in sun_path with its NUL, so the server binds this prefix.
  const std::string bound = long_path.substr(0, 107);
  ASSERT_EQ(server_.Start(long_path), 0);
  EXPECT_EQ(server_.SocketPath(), bound);
  EXPECT_TRUE(std::filesystem::exists(bound));
  struct stat st {};
  ASSERT_EQ(stat(bound.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(AskRaw(bound, Question(1, 0, "/a", "/b")), Reply(0, 0, 0));
  server_.Stop();
  EXPECT_FALSE(std::filesystem::exists(bound));
}

TEST_F(EnforceServerTest, StartFailuresLeaveNothingBehind) {
  testing::internal::CaptureStderr();
  // The parent folder does not exist, so bind fails and Start returns -1.
  EXPECT_EQ(server_.Start(dir_ / "missing/enforce.sock"), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "enforce_server: bind(" + (dir_ / "missing/enforce.sock") + "): No such file or directory\n");
  EXPECT_FALSE(server_.running());
  // A failed Start keeps no path, so there is nothing for a later Stop to remove.
  EXPECT_EQ(server_.SocketPath(), "");
}

TEST(EnforceServerAccept, RunningOutOfDescriptorsDoesNotEndTheListener) {
  test::TempDir dir;
  const std::string path = dir / "enforce.sock";
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  // The server runs in a child so that lowering the descriptor limit cannot starve the test
  // process.
  const pid_t child = fork();
  if (child == 0) {
    // The server with no descriptor to spare: accept fails with EMFILE until the limit rises.
    EnforceServer server;
    if (server.Start(path) != 0) _exit(3);
    // dup returns the lowest free descriptor number. Once it is closed again, that number is still
    // the lowest free one.
    const int highest = dup(0);
    if (highest >= 0) close(highest);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    rlimit tight = limit;
    tight.rlim_cur = static_cast<rlim_t>(highest);
    if (highest >= 0) setrlimit(RLIMIT_NOFILE, &tight);
    (void)!write(ready[1], "r", 1);
    std::this_thread::sleep_for(600ms);
    setrlimit(RLIMIT_NOFILE, &limit);
    char byte;
    (void)!read(done[0], &byte, 1);  // serve until the parent has its answer
    // Exit status 0 only if the listener is still running after the EMFILE period and the answered
    // question.
    _exit(server.running() ? 0 : 4);
  }
  close(done[0]);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  // The connection waits in the listen queue, and the answer can only come after the child raised
  // the limit. So the listener must have kept accepting after EMFILE.
  EXPECT_EQ(AskRaw(path, Question(1, 0, "/bin/a", "/bin/b")), Reply(0, 0, 0));
  (void)!write(done[1], "d", 1);
  int status = 0;
  waitpid(child, &status, 0);
  // Exit 3 means Start failed, and exit 4 means the server had stopped running.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Valid headers need op 1 or 2 and both lengths from 1 to 4096; the access byte is not checked
// ({2, 9, …} passes). In the records, op picks the "process_" or "file_" prefix. Decision 1 gives
// denied, org_deny and working mode 1; decision 2 gives logged, org_default and 0. File access 1
// gives "r", 2 gives "w", and 3 or 0 give "rw".
TEST(EnforceServerLogic, ValidateAndRecord) {
  const struct {
    enforce_req_header header;
    bool valid;
  } headers[] = {
      {{1, 0, 1, 1}, true},     {{2, 9, 4096, 4096}, true}, {{0, 0, 1, 1}, false},  {{3, 0, 1, 1}, false},
      {{1, 0, 0, 1}, false},    {{1, 0, 1, 0}, false},      {{1, 0, 4097, 1}, false}, {{2, 0, 1, 4097}, false},
  };
  for (const auto& h : headers) {
    EXPECT_EQ(EnforceServer::ValidateHeader(h.header), h.valid)
        << int(h.header.op) << " " << h.header.exe_len << " " << h.header.target_len;
  }

  const struct {
    uint8_t op;
    uint8_t access;
    uint8_t decision;
    const char* type;
    const char* access_mode;
    const char* action;
    const char* source;
    int working_mode;
  } records[] = {
      {1, 0, 1, "process_denied", "", "denied", "org_deny", 1},
      {1, 3, 2, "process_logged", "", "logged", "org_default", 0},
      {2, 1, 1, "file_denied", "r", "denied", "org_deny", 1},
      {2, 2, 2, "file_logged", "w", "logged", "org_default", 0},
      {2, 3, 2, "file_logged", "rw", "logged", "org_default", 0},
      {2, 0, 2, "file_logged", "rw", "logged", "org_default", 0},
  };
  for (const auto& r : records) {
    // Both lengths are 4 to match "/exe" and "/tgt".
    const enforce_req_header header{r.op, r.access, 4, 4};
    const EventRecord record =
        EnforceServer::BuildEventRecord(header, "/exe", "/tgt", enforce_resp{r.decision, 1, 65535});
    EXPECT_EQ(record.event_type, r.type);
    EXPECT_EQ(record.access_mode, r.access_mode) << r.type << int(r.access);
    EXPECT_EQ(record.action, r.action);
    EXPECT_EQ(record.source, r.source);
    EXPECT_EQ(record.working_mode, r.working_mode);
    EXPECT_EQ(record.rule_id, 65535);
    EXPECT_EQ(record.parent_path, "/exe");
    EXPECT_EQ(record.target_path, "/tgt");
    // Twenty characters is the length of a UTC time in whole seconds written as
    // YYYY-MM-DDThh:mm:ssZ.
    EXPECT_EQ(record.timestamp.size(), 20u);
    // No peer is involved in building a record this way, so pid stays 0.
    EXPECT_EQ(record.pid, 0);
  }
}

}  // namespace
}  // namespace keelstone
