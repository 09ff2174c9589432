// test-label: daemon
// libkeelstone in real programs (the probe, bash, coreutils) asking the real daemon on the fixed
// enforce socket: refusals and what they prevent, what is let through, what exactly is asked,
// the library kept across execs, and the calls the library cannot see. The socket path is
// machine-wide, so this test program runs in a mount namespace of its own with a tmpfs on /run.
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/sentrion_config.h"
#include "linux/daemon/enforce_protocol.h"
#include "linux/daemon/tests/verb_client.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace keelstone {
namespace {

using namespace std::chrono_literals;
using test::ProcessResult;

const std::string kPreloadDir = std::string(OSTRIK_BINARY_DIR) + "/linux/preload";
const std::string kLib = kPreloadDir + "/libkeelstone.so";
const std::string kProbe = kPreloadDir + "/preload-probe";
const std::string kStaticProbe = kPreloadDir + "/preload-probe-static";

// Runs before any test and before any thread exists, as unshare requires.
std::string EnterPrivateRun() {
  if (geteuid() != 0) return "needs root for a private mount namespace";
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("private propagation: ") + strerror(errno);
  }
  char run[PATH_MAX];
  if (realpath("/var/run", run) == nullptr) return std::string("/var/run: ") + strerror(errno);
  if (mount("ostrik-preload-test", run, "tmpfs", 0, "mode=0755") != 0) {
    return std::string("tmpfs on /run: ") + strerror(errno);
  }
  if (mkdir((std::string(run) + "/keelstone").c_str(), 0755) != 0) return std::string("mkdir: ") + strerror(errno);
  return std::string();
}
const std::string g_private_run_error = EnterPrivateRun();

class Preload : public testing::Test {
 protected:
  void SetUp() override {
    if (!g_private_run_error.empty()) GTEST_SKIP() << g_private_run_error;
    // Open to every user on the way, so that only the socket's own mode keeps uid 65534 out.
    std::filesystem::permissions(dir_.Path(), std::filesystem::perms(0755));
    work_ = dir_ / "work";
    std::filesystem::create_directories(work_);
    std::filesystem::permissions(work_, std::filesystem::perms(0777));
    for (const char* name : {"allow-file", "deny-file", "log-file", "rel-file", "target-file"}) {
      test::WriteFile(work_ + "/" + name, "content\n");
    }
    std::filesystem::create_symlink(work_ + "/target-file", work_ + "/link");
  }

  // The daemon with these organisation rules cached, its enforce socket on the fixed path.
  void StartDaemon(int working_mode) {
    const std::string probe_pattern = kPreloadDir + "/preload-probe*";
    const std::string process_acl =
        R"({"rules":[{"id":41,"parent":{"path":"/usr/bin/bash"},"allowed_children":[{"path":"/usr/bin/ls"}]},)"
        R"({"id":42,"parent":{"path":")" +
        probe_pattern +
        R"("},"allowed_children":[{"path":"/usr/bin/true"},{"path":"/usr/bin/printenv"},{"path":"/usr/bin/bash"}]}]})";
    const std::string file_acl = R"({"default_action":"log","rules":[{"id":51,"process":{"path":")" + probe_pattern +
                                 R"("},"allowed_paths":[{"path":")" + work_ + R"(/allow*","access":"rw"}],)"
                                 R"("denied_paths":[{"path":")" + work_ + R"(/deny*","access":"r,w"}]}]})";
    std::filesystem::create_directories(dir_.Path() / "state");
    {
      SentrionConfig store;
      ASSERT_EQ(store.Init(daemon_.DbPath()), 0);
      const std::string settings = R"({"working_mode":)" + std::to_string(working_mode) + "}";
      ASSERT_EQ(store.SaveCachedPolicy(process_acl.c_str(), file_acl.c_str(), settings.c_str(), nullptr, 2), 0);
      store.Close();
    }
    test::VerbDaemon::Options options;
    options.extra_conf = std::string("enforce_socket_path=") + KS_ENFORCE_SOCKET_PATH + "\n";
    ASSERT_TRUE(daemon_.Start(options));
    ASSERT_TRUE(daemon_.Process().WaitForStderr(std::string("Enforce server started on ") + KS_ENFORCE_SOCKET_PATH,
                                                10s))
        << daemon_.Process().Stderr();
  }

  static ProcessResult Run(const std::vector<std::string>& argv, bool preload = true) {
    return test::RunProcess(argv, {{"LD_PRELOAD", preload ? std::optional<std::string>(kLib) : std::nullopt}}, 20s);
  }
  static std::string Out(const ProcessResult& r) { return r.out + "exit " + std::to_string(r.status); }

  // "event_type target_path" of the events the enforce socket recorded, oldest first, once at
  // least `expected` of them are stored or after five seconds.
  std::vector<std::string> AskedTargets(size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      std::vector<std::string> targets;
      for (const std::string& row : test::EventRows(daemon_.DbPath())) {
        if (row.rfind("file_", 0) != 0 && row.rfind("process_", 0) != 0) continue;
        // event_type|source|action|target_path|uploaded
        const size_t first = row.find('|');
        const size_t third = row.find('|', row.find('|', first + 1) + 1);
        const size_t fourth = row.find('|', third + 1);
        targets.push_back(row.substr(0, first) + " " + row.substr(third + 1, fourth - third - 1));
      }
      if (targets.size() >= expected || std::chrono::steady_clock::now() >= deadline) return targets;
      std::this_thread::sleep_for(20ms);
    }
  }

  test::TempDir dir_;
  std::string work_;
  test::VerbDaemon daemon_{dir_};
};

struct Case {
  std::vector<std::string> args;  // after the probe's path
  std::string working_mode_1;     // output and exit status
  std::string permissive;         // in working mode 0 and during break-glass
};

std::vector<Case> FunctionTable(const std::string& work) {
  const std::string denied = "-1 Operation not permitted\nexit 1";
  return {
      {{"open", work + "/deny-file", "r"}, "open: " + denied, "open: ok\nexit 0"},
      {{"open", work + "/deny-new", "wc"}, "open: " + denied, "open: ok\nexit 0"},
      {{"open", work + "/log-file", "rw"}, "open: ok\nexit 0", "open: ok\nexit 0"},
      {{"open", work + "/allow-file", "rw"}, "open: ok\nexit 0", "open: ok\nexit 0"},
      {{"open", work, "tmp"}, "open: ok\nexit 0", "open: ok\nexit 0"},
      {{"openat", work, "deny-file", "w"}, "openat: " + denied, "openat: ok\nexit 0"},
      {{"openat", work, "log-file", "r"}, "openat: ok\nexit 0", "openat: ok\nexit 0"},
      {{"openat", work, "allow-new", "wc"}, "openat: ok\nexit 0", "openat: ok\nexit 0"},
      {{"exec", "/usr/bin/id", "-u"}, "execve: " + denied, "0\nexit 0"},
      {{"exec", "/usr/bin/true"}, "exit 0", "exit 0"},
      {{"execveat-fd", "/usr/bin/id", "-u"}, "execveat: " + denied, "0\nexit 0"},
      {{"execveat-fd", "/usr/bin/true"}, "exit 0", "exit 0"},
      {{"vfork-exec", "/usr/bin/id", "-u"}, "vfork-exec: status 126\nexit 0", "0\nvfork-exec: status 0\nexit 0"},
  };
}

std::vector<std::string> ProbeArgs(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kProbe};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

TEST_F(Preload, WorkingModeOneRefusesOnlyDenials) {
  StartDaemon(1);
  for (const Case& c : FunctionTable(work_)) EXPECT_EQ(Out(Run(ProbeArgs(c.args))), c.working_mode_1) << c.args[1];
  // A refused create leaves no file; an allowed one makes it.
  EXPECT_FALSE(std::filesystem::exists(work_ + "/deny-new"));
  EXPECT_TRUE(std::filesystem::exists(work_ + "/allow-new"));
}

TEST_F(Preload, WorkingModeZeroRunsEverything) {
  StartDaemon(0);
  for (const Case& c : FunctionTable(work_)) EXPECT_EQ(Out(Run(ProbeArgs(c.args))), c.permissive) << c.args[1];
  EXPECT_TRUE(std::filesystem::exists(work_ + "/deny-new"));
}

TEST_F(Preload, BreakGlassRunsEverything) {
  StartDaemon(1);
  const std::string opened =
      daemon_.Ask(R"({"cmd":"set_break_glass","enable":true,"justification":"incident","ttl_seconds":600})");
  ASSERT_NE(opened.find(R"("ok":true)"), std::string::npos) << opened;
  for (const Case& c : FunctionTable(work_)) EXPECT_EQ(Out(Run(ProbeArgs(c.args))), c.permissive) << c.args[1];
}

TEST_F(Preload, BashRefusedByAProcessRule) {
  StartDaemon(1);
  const ProcessResult refused = Run({"/usr/bin/bash", "-c", "/usr/bin/id"});
  EXPECT_EQ(refused.status, 126);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("/usr/bin/id: Operation not permitted"), std::string::npos) << refused.err;
  const ProcessResult allowed = Run({"/usr/bin/bash", "-c", "/usr/bin/ls -d /"});
  EXPECT_EQ(Out(allowed), "/\nexit 0");
  EXPECT_EQ(AskedTargets(1), (std::vector<std::string>{"process_denied /usr/bin/id"}));
  const ProcessResult events = daemon_.Ctl({"get-events", "--limit", "1"});
  EXPECT_NE(events.out.find(R"("event_type":"process_denied")"), std::string::npos) << events.out;
  EXPECT_NE(events.out.find(R"("parent_path":"/usr/bin/bash")"), std::string::npos) << events.out;
  EXPECT_NE(events.out.find(R"("source":"org_deny")"), std::string::npos) << events.out;
}

// In working mode 0 every question about a path no rule allows is recorded: the events show
// exactly what the library asked.
TEST_F(Preload, WhatIsAsked) {
  StartDaemon(0);
  const std::string sub = dir_ / "sub";
  std::filesystem::create_directories(sub);
  const std::vector<std::vector<std::string>> calls = {
      {"/usr/bin/env", "-C", work_, kProbe, "open", "rel-file", "r"},  // relative: with the cwd
      {kProbe, "openat", work_, "no-such", "r"},                       // against the descriptor
      {kProbe, "openat", sub, work_ + "/log-file", "r"},               // absolute: descriptor ignored
      {kProbe, "open", work_ + "/created", "wc"},                      // not there yet: unresolved
      {kProbe, "open", work_ + "/link", "r"},                          // symlink: its target
      {kProbe, "execveat-fd", "/usr/bin/id", "-u"},                    // the descriptor's file
      {kProbe, "open", "/proc/self/status", "r"},                      // skipped
      {"/usr/bin/env", "-C", "/", kProbe, "open", "proc/self/status", "r"},  // not the caller's spelling
  };
  for (const auto& call : calls) (void)Run(call);
  // The probe's own opens ask too: the directory for openat, the O_PATH descriptor for execveat.
  std::vector<std::string> asked = AskedTargets(10);
  // The relative spelling of /proc/self/status is asked about, resolved to the probe's own pid.
  ASSERT_FALSE(asked.empty());
  EXPECT_TRUE(std::regex_match(asked.back(), std::regex("file_logged /proc/[0-9]+/status"))) << asked.back();
  asked.pop_back();
  EXPECT_EQ(asked, (std::vector<std::string>{
                                  "file_logged " + work_ + "/rel-file",
                                  "file_logged " + work_,
                                  "file_logged " + work_ + "/no-such",
                                  "file_logged " + sub,
                                  "file_logged " + work_ + "/log-file",
                                  "file_logged " + work_ + "/created",
                                  "file_logged " + work_ + "/target-file",
                                  "file_logged /usr/bin/id",
                                  "process_logged /usr/bin/id",
                              }));
}

// The README's list of what the library cannot see, pinned: none of these is asked, while the
// same probe's plain open of the same file is.
TEST_F(Preload, CallsTheLibraryCannotSee) {
  StartDaemon(0);
  const std::string file = work_ + "/log-file";
  EXPECT_EQ(Out(Run({kProbe, "spawn", "/usr/bin/id", "-u"})), "0\nposix_spawn: ok\nexit 0");
  EXPECT_EQ(Out(Run({kProbe, "execvp", "id", "-u"})), "0\nexit 0");
  EXPECT_EQ(Out(Run({kProbe, "fopen", file})), "fopen: ok\nexit 0");
  EXPECT_EQ(Out(Run({kStaticProbe, "open", file, "r"})), "open: ok\nexit 0");
  EXPECT_EQ(Out(Run({kStaticProbe, "exec", "/usr/bin/id", "-u"})), "0\nexit 0");
  EXPECT_EQ(Out(Run({kProbe, "open", file, "r"})), "open: ok\nexit 0");
  EXPECT_EQ(AskedTargets(1), (std::vector<std::string>{"file_logged " + file}));
}

TEST_F(Preload, WithoutAnAnswerEverythingBehavesAsWithoutTheLibrary) {
  const std::vector<std::vector<std::string>> calls = {
      {kProbe, "open", work_ + "/deny-file", "r"},
      {kProbe, "open", work_ + "/missing", "r"},
      {kProbe, "openat", work_, "deny-file", "w"},
      {kProbe, "open", work_ + "/allow-file", "w"},  // refused by the file system for uid 65534
      {kProbe, "exec", "/usr/bin/id", "-u"},
      {kProbe, "exec", "/no/such/program"},
      {kProbe, "execveat-fd", "/usr/bin/id", "-u"},
  };
  // No daemon at all.
  for (const auto& call : calls) EXPECT_EQ(Out(Run(call)), Out(Run(call, false))) << call[1] << " " << call[2];
  // A daemon that would refuse, but whose socket uid 65534 may not use.
  StartDaemon(1);
  ASSERT_EQ(Out(Run(calls[0])), "open: -1 Operation not permitted\nexit 1");
  for (const auto& call : calls) {
    std::vector<std::string> as_nobody{"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"};
    as_nobody.insert(as_nobody.end(), call.begin(), call.end());
    EXPECT_EQ(Out(Run(as_nobody)), Out(Run(as_nobody, false))) << call[1] << " " << call[2];
  }
}

// A server of our own on the fixed path that answers every question with `reply` (possibly
// short, or nothing at all; "stall": no answer for far too long), then closes.
class RawEnforceServer {
 public:
  explicit RawEnforceServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, KS_ENFORCE_SOCKET_PATH);
    (void)unlink(KS_ENFORCE_SOCKET_PATH);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 16) == 0;
    thread_ = std::thread([this] {
      for (;;) {
        const int client = accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        char buffer[9000];
        (void)!read(client, buffer, sizeof buffer);
        if (reply_ == "stall") {
          std::this_thread::sleep_for(800ms);  // far past the library's 200 ms
        } else if (!reply_.empty()) {
          (void)!send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        }
        close(client);
      }
    });
  }
  ~RawEnforceServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    (void)unlink(KS_ENFORCE_SOCKET_PATH);
  }
  bool ok() const { return ok_; }

 private:
  std::string reply_;
  int fd_ = -1;
  bool ok_ = false;
  std::thread thread_;
};

TEST_F(Preload, OnlyAWholeDenyAnswerRefuses) {
  const struct {
    std::string reply;
    std::string out;
  } cases[] = {
      {std::string("\x01\x01\x05\x00", 4), "open: -1 Operation not permitted\nexit 1"},
      {std::string("\x01\x01", 2), "open: ok\nexit 0"},                // short
      {std::string("", 0), "open: ok\nexit 0"},                          // closed without a word
      {std::string("\x07\x00\x00\x00", 4), "open: ok\nexit 0"},      // not a known decision
      {std::string("\x02\x01\x05\x00", 4), "open: ok\nexit 0"},      // log
      {"stall", "open: ok\nexit 0"},
  };
  for (const auto& c : cases) {
    RawEnforceServer server(c.reply);
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(Out(Run({kProbe, "open", work_ + "/log-file", "r"})), c.out) << c.reply.size();
  }
}

TEST_F(Preload, TheLibraryIsKeptAcrossExecs) {
  const struct {
    std::string env;
    std::string printed;
  } cases[] = {
      {"A=1", "A=1\nLD_PRELOAD=" + kLib + "\n"},
      {"-", "LD_PRELOAD=" + kLib + "\n"},
      {"LD_PRELOAD=;A=1", "LD_PRELOAD=:" + kLib + "\nA=1\n"},
      {"LD_PRELOAD=/no/such/a.so;A=1", "LD_PRELOAD=/no/such/a.so:" + kLib + "\nA=1\n"},
      {"LD_PRELOAD=/no/such/a.so:" + kLib + ";A=1", "LD_PRELOAD=/no/such/a.so:" + kLib + "\nA=1\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run({kProbe, "exec-env", c.env, "/usr/bin/printenv"}).out, c.printed) << c.env;
  }
  // Through a chain of programs, from an empty environment on.
  const ProcessResult chain =
      Run({kProbe, "exec-env", "", "/usr/bin/bash", "-c", "/usr/bin/bash -c '/usr/bin/printenv LD_PRELOAD'"});
  EXPECT_EQ(Out(chain), kLib + "\nexit 0");
  // A library file replaced after it was loaded is not handed on; another file replaced
  // changes nothing.
  const std::string copy = dir_ / "libkeelstone.so";
  std::filesystem::copy_file(kLib, copy);
  std::filesystem::copy_file(kLib, copy + ".new");
  test::WriteFile(dir_ / "other.new", "x");
  const auto replace_and_print = [&](const std::string& from, const std::string& over) {
    return Out(test::RunProcess({kProbe, "replace-exec", from, over, "/usr/bin/printenv"}, {{"LD_PRELOAD", copy}},
                                20s));
  };
  EXPECT_EQ(replace_and_print(dir_ / "other.new", dir_ / "other"), "LD_PRELOAD=" + copy + "\nexit 0");
  EXPECT_EQ(replace_and_print(copy + ".new", copy), "exit 0");
}

}  // namespace
}  // namespace keelstone
