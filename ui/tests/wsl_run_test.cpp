// wsl::run_wsl and the in-distribution runner against the test wsl.exe and a running test
// distribution: whole outputs, the cap, the error window, payloads, time-outs, exit codes, the
// arguments as the launcher receives them, and the failures of the machinery itself.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <system_error>

#include "compat/win32/fault_injection.h"
#include "ui/tests/wsl_test_env.h"
#include "ui/wsl/wsl.h"
#include "ui/wsl_events/runner.h"

namespace keelstone::ui {
namespace {

using namespace std::chrono_literals;
using test::WslMachine;

class WslRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = WslMachine::DistroSupport();
    if (!reason.empty()) GTEST_SKIP() << reason;
    machine_ = std::make_unique<WslMachine>();
    guid_ = machine_->Add("Box", "--default");
  }
  void TearDown() override {
    wsl::SetThreadStarterForTesting(nullptr);
    win32::ClearInjectedFailures();
    machine_.reset();
  }
  static wsl::Command In(std::vector<std::string> command) {
    std::vector<std::string> args = {"-d", "Box", "-u", "root", "-e"};
    args.insert(args.end(), command.begin(), command.end());
    return wsl::wsl_command(std::move(args));
  }
  static runner::RunResult Runner(std::vector<std::string> command, size_t cap = runner::kReplyCap,
                                  std::optional<std::string> payload = std::nullopt,
                                  std::chrono::milliseconds timeout = 60s) {
    return runner::run_in_distro(In(std::move(command)), timeout, cap, std::move(payload));
  }

  std::unique_ptr<WslMachine> machine_;
  std::string guid_;
};

TEST_F(WslRun, OutputsExitCodesAndTimeOuts) {
  // 10 485 760 bytes of random data must come back whole from run_wsl, so this path has no reply
  // cap like the runner's.
  wsl::WslRun big = wsl::run_wsl(In({"head", "-c", "10485760", "/dev/urandom"}), 60s);
  ASSERT_TRUE(big.ok) << big.error;
  EXPECT_EQ(big.bytes.size(), 10'485'760u);

  struct Case {
    wsl::Command command;
    std::string error;
  };
  // Each case pairs a command with its exact error text. The output printed before `exit 7` does
  // not appear in the error. A distribution or flag the launcher itself rejects is reported as
  // Some(-1).
  const Case cases[] = {
      {In({"/bin/false"}), "exit Some(1)"},
      {In({"/bin/sh", "-c", "echo discarded; exit 7"}), "exit Some(7)"},
      {wsl::wsl_command({"-d", "Nowhere", "-e", "true"}), "exit Some(-1)"},
      {wsl::wsl_command({"--no-such-flag"}), "exit Some(-1)"},
  };
  for (const Case& c : cases) {
    wsl::WslRun run = wsl::run_wsl(c.command, 60s);
    EXPECT_FALSE(run.ok);
    // Streaming the last argument names the failing case in the message.
    EXPECT_EQ(run.error, c.error) << c.command.args.back();
  }
  // A 300 ms limit on a 60 s sleep yields "timed out" instead of an exit text.
  wsl::WslRun slow = wsl::run_wsl(In({"sleep", "60"}), 300ms);
  EXPECT_EQ(slow.error, "timed out");

  // Without wsl.exe nothing starts.
  setenv("SystemRoot", "C:\\Elsewhere", 1);
  // With SystemRoot pointing elsewhere the launcher cannot be found. The variable is cleared again
  // before the check, so a failed expectation cannot leave it set for later tests.
  wsl::WslRun missing = wsl::run_wsl(wsl::wsl_command({"-l", "-v"}), 10s);
  unsetenv("SystemRoot");
  // rfind(prefix, 0) == 0 checks only that the error starts with the prefix; the rest is the
  // system's message.
  EXPECT_EQ(missing.error.rfind("spawn failed: ", 0), 0u) << missing.error;
}

// Each argument arrives whole, as the launcher's own record shows, and reaches the program.
TEST_F(WslRun, ArgumentsArriveWhole) {
  // Arguments with a space, a quote, trailing backslashes, an empty one, a backslash-quote pair,
  // control characters and non-ASCII bytes. Each must be quoted so that the launcher's command
  // line splits back into the same list.
  const std::vector<std::string> odd = {"a b", "q\"uote", "back\\slash\\", "", "\\\"", "tab\tnew\nline", "\xC3\xA9"};
  // printf repeats "%s|" once per argument, so each argument comes back followed by a bar, and the
  // empty one shows as a lone "|".
  std::vector<std::string> command = {"printf", "%s|"};
  command.insert(command.end(), odd.begin(), odd.end());
  wsl::WslRun run = wsl::run_wsl(In(command), 60s);
  ASSERT_TRUE(run.ok) << run.error;
  std::string joined;
  for (const auto& a : odd) joined += a + "|";
  EXPECT_EQ(run.bytes, joined);
  const std::string log = machine_->ArgvLog();
  EXPECT_NE(log.find(R"(["-d","Box","-u","root","-e","printf","%s|","a b","q\"uote","back\\slash\\","","\\\"","tab\u0009new\u000aline","é"])"),
            std::string::npos)
      << log;

  // sh_command runs the text under /bin/sh. The expected line shows $0 as /bin/sh, uid 0, TMPDIR
  // unset and a fixed minimal PATH.
  wsl::WslRun sh = wsl::run_wsl(wsl::sh_command("Box", "echo \"$0\" $(id -u) ${TMPDIR:-unset} $PATH"), 60s);
  ASSERT_TRUE(sh.ok) << sh.error;
  EXPECT_EQ(sh.bytes, "/bin/sh 0 unset /usr/sbin:/usr/bin:/sbin:/bin\n");
}

// A run beside a long one ends when its own process does: none of its handles is in the other
// run's child.
TEST_F(WslRun, ARunBesideALongOneReturnsOnItsOwn) {
  // An inheritable pipe of some other part of the program, open while the long run starts.
  SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
  // The pipe is made inheritable before the long run starts. Had the launch passed on every
  // inheritable handle, the long run's child would hold a copy of the write end.
  HANDLE other_read = nullptr, other_write = nullptr;
  ASSERT_TRUE(CreatePipe(&other_read, &other_write, &inheritable, 0));
  // A 6 s limit on a 30 s sleep keeps the long run alive through the short runs below, and it ends
  // by timing out.
  auto long_run = std::async(std::launch::async, [] { return wsl::run_wsl(In({"sleep", "30"}), 6s); });
  std::this_thread::sleep_for(300ms);
  // Once this write end is closed, a read on the other end can only finish if no other process
  // still holds a copy of the write end.
  CloseHandle(other_write);
  auto other_end = std::async(std::launch::async, [other_read] {
    char c;
    DWORD got = 0;
    // ReadFile returns false with ERROR_BROKEN_PIPE once every write end is closed; a successful
    // read yields 0.
    return ReadFile(other_read, &c, 1, &got, nullptr) ? 0u : GetLastError();
  });
  EXPECT_EQ(other_end.wait_for(10s), std::future_status::ready) << "the pipe reached the long run's child";

  // Each of three short runs must finish while the long one is still going, so none of them waits
  // on the long run's child.
  for (int i = 0; i < 3; ++i) {
    wsl::WslRun shortly = wsl::run_wsl(In({"echo", "ok"}), 60s);
    EXPECT_EQ(shortly.bytes, "ok\n");
    EXPECT_EQ(long_run.wait_for(0s), std::future_status::timeout) << "the long run ended first";
  }
  EXPECT_EQ(long_run.get().error, "timed out");
  EXPECT_EQ(other_end.get(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  CloseHandle(other_read);
}

TEST_F(WslRun, KernelArgumentAndShutdown) {
  EXPECT_FALSE(wsl::has_kernel_arg("Box"));
  EXPECT_FALSE(wsl::has_kernel_arg("Nowhere"));
  // Sets the kernel command line under Box's guid. After shutdown_all answers with empty text and
  // nothing is listed as running, the check for Box turns true.
  machine_->Tool("kernel " + test::ShellQuote(guid_) + " --cmdline 'console=hvc0 lsm=landlock,bpf'");
  EXPECT_EQ(wsl::shutdown_all(), "");
  EXPECT_EQ(machine_->Wsl("-l -q --running", nullptr), "");
  EXPECT_TRUE(wsl::has_kernel_arg("Box"));
}

// Mends: a failed question about the process ends it instead of leaving the reader waiting, and
// a thread that cannot start ends the run with a text.
TEST_F(WslRun, MachineryFailures) {
  // One injected failure of the next WaitForSingleObject on this thread. run_wsl must return a
  // "wait failed: " text instead of sitting out the 30 s sleep.
  win32::InjectFailureOnThisThread("WaitForSingleObject", ERROR_INVALID_HANDLE, 1);
  wsl::WslRun waited = wsl::run_wsl(In({"sleep", "30"}), 60s);
  EXPECT_EQ(waited.error.rfind("wait failed: ", 0), 0u) << waited.error;
  // A failed exit-code query after a normal exit is reported with the same prefix.
  win32::InjectFailureOnThisThread("GetExitCodeProcess", ERROR_ACCESS_DENIED, 1);
  wsl::WslRun asked = wsl::run_wsl(In({"true"}), 60s);
  EXPECT_EQ(asked.error.rfind("wait failed: ", 0), 0u) << asked.error;

  // The runner treats the same wait failure differently: the run stays ok and simply has no exit
  // code.
  win32::InjectFailureOnThisThread("WaitForSingleObject", ERROR_INVALID_HANDLE, 1);
  runner::RunResult unanswered = Runner({"sleep", "30"});
  ASSERT_TRUE(unanswered.ok);
  EXPECT_FALSE(unanswered.output.exit_code.has_value());

  // The starter throws what std::thread throws when no thread can be made. run_wsl then reports it
  // under its stdout-reader prefix.
  wsl::SetThreadStarterForTesting([](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  wsl::WslRun no_reader = wsl::run_wsl(In({"sleep", "30"}), 60s);
  EXPECT_EQ(no_reader.error.rfind("could not start the stdout reader: ", 0), 0u) << no_reader.error;
  // The runner's second thread fails: the first is joined, the process ended.
  auto calls = std::make_shared<std::atomic<int>>(0);
  // The counter lets start 0 through, makes start 1 throw, and lets any later start through, so
  // the runner fails on its second thread.
  wsl::SetThreadStarterForTesting([calls](std::function<void()> body) -> std::thread {
    if (calls->fetch_add(1) == 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  });
  runner::RunResult half = Runner({"sleep", "30"});
  EXPECT_FALSE(half.ok);
  EXPECT_EQ(half.error.rfind("could not start a thread for the run: ", 0), 0u) << half.error;
}

TEST_F(WslRun, RunnerCapWindowAndPayload) {
  // Exactly the cap is not an overflow: 65 536 zero bytes with a cap of 65 536 arrive whole, with
  // exit 0.
  runner::RunResult exact = Runner({"head", "-c", "65536", "/dev/zero"}, 65'536);
  ASSERT_TRUE(exact.ok) << exact.error;
  EXPECT_EQ(exact.output.stdout_bytes.size(), 65'536u);
  EXPECT_FALSE(exact.output.stdout_overflow);
  EXPECT_EQ(exact.output.exit_code, 0);

  // 200 000 bytes against a 65 536 cap sets stdout_overflow, keeps at most the cap and gives no
  // exit code.
  runner::RunResult past = Runner({"/bin/sh", "-c", "head -c 200000 /dev/zero; sleep 60"}, 65'536);
  ASSERT_TRUE(past.ok);
  EXPECT_TRUE(past.output.stdout_overflow);
  EXPECT_FALSE(past.output.exit_code.has_value());
  EXPECT_LE(past.output.stdout_bytes.size(), 65'536u);

  // stderr keeps a window of its last 65 536 bytes. seq 1 20000 prints over 100 000 bytes, so only
  // the tail must match.
  runner::RunResult noisy = Runner({"/bin/sh", "-c", "seq 1 20000 >&2; exit 1"});
  ASSERT_TRUE(noisy.ok);
  EXPECT_EQ(noisy.output.exit_code, 1);
  std::string all;
  for (int i = 1; i <= 20000; ++i) all += std::to_string(i) + "\n";
  ASSERT_GT(all.size(), 100'000u);
  EXPECT_EQ(noisy.output.stderr_bytes, all.substr(all.size() - 65'536));

  // The payload is written to the process's stdin. Without one, cat sees end of input at once and
  // prints nothing.
  runner::RunResult echoed = Runner({"cat"}, runner::kReplyCap, std::string("policy text"));
  EXPECT_EQ(echoed.output.stdout_bytes, "policy text");
  EXPECT_EQ(echoed.output.exit_code, 0);
  runner::RunResult no_input = Runner({"cat"});
  EXPECT_EQ(no_input.output.stdout_bytes, "");
  EXPECT_EQ(no_input.output.exit_code, 0);

  // 4 << 20 = 4 194 304 bytes go to scripts that never read stdin. The run still succeeds with
  // exit 0, and stderr holds the script's own output, one extra newline when there was any, and
  // then the runner's write-failure line.
  const std::string payload(4 << 20, 'p');
  for (const auto& [script, before] : {std::pair{"exit 0", ""}, std::pair{"echo oops >&2", "oops\n\n"}}) {
    runner::RunResult unread = Runner({"/bin/sh", "-c", script}, runner::kReplyCap, payload);
    ASSERT_TRUE(unread.ok);
    EXPECT_EQ(unread.output.exit_code, 0);
    const std::string line = std::string(before) + "[ostrik-ui runner] stdin write failed: ";
    EXPECT_EQ(unread.output.stderr_bytes.substr(0, line.size()), line) << script;
  }

  // A runner time-out gives no exit code and no overflow flag.
  runner::RunResult slow = Runner({"sleep", "60"}, runner::kReplyCap, std::nullopt, 300ms);
  EXPECT_FALSE(slow.output.exit_code.has_value());
  EXPECT_FALSE(slow.output.stdout_overflow);
  // An unknown distribution is not a runner error: the launcher's -1 comes back as the exit code.
  runner::RunResult unknown = runner::run_in_distro(wsl::wsl_command({"-d", "Nowhere", "-e", "true"}), 60s,
                                                    runner::kReplyCap, std::nullopt);
  EXPECT_EQ(unknown.output.exit_code, -1);
}

}  // namespace
}  // namespace keelstone::ui
