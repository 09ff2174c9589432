// ostrik_ui as real processes, each test in a machine prefix of its own, with the headless shell:
// single instance, tray mode, session end, the web-view probe, the guard's failure lines, the tray
// and its popover, the page's window commands, and the unread poller against a scripted service.
// test-label: ui serial
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
// The resolver's header that httplib pulls in has a DELETE of its own.
#undef DELETE

#include <windows.h>
#include <WebView2.h>
#include <combaseapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "compat/win32/shell_windows.h"
#include "ui/tests/ui_test_env.h"

extern char** environ;

namespace keelstone::ui::test {
namespace {

// A child whose standard output and error are read together, line by line.
class Process {
 public:
  // Builds an environment from the inherited one with each `env_extra` entry replacing any
  // variable of the same name, spawns `argv[0]` by path with stdout and stderr both sent to one
  // pipe's write end, and starts a reader thread that appends everything to `text_`. If the pipe
  // cannot be made, nothing is spawned and no reader thread exists, so the destructor has nothing
  // to join.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const std::string& extra : env_extra) {
      // The key keeps the '=' so that, for example, "OSTRIK_UI_SHELL=headless" yields
      // "OSTRIK_UI_SHELL=" and removes only that variable, not one whose name merely starts with
      // the same letters.
      const std::string key = extra.substr(0, extra.find('=') + 1);
      env.erase(std::remove_if(env.begin(), env.end(), [&](const std::string& s) { return s.rfind(key, 0) == 0; }),
                env.end());
      env.push_back(extra);
    }
    std::vector<char*> av, ev;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    // posix_spawn does no PATH search here, so argv[0] must be a usable path; on failure pid_ is
    // -1 and Wait and Signal act on that value.
    if (posix_spawn(&pid_, av[0], &actions, nullptr, av.data(), ev.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end is closed so the reader's read() returns 0 once the child
    // and anything it passed the pipe to have closed it; otherwise the reader would never see EOF
    // and the destructor's join would hang.
    close(fds[1]);
    // Each chunk is appended and announced under mu_, so WaitFor's predicate sees whole chunks; at
    // EOF or a read error eof_ is set and waiters are woken once more so they stop waiting.
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      for (;;) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mu_);
        text_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      close(fd);
      std::lock_guard<std::mutex> lock(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  // Only a child that has not been reaped yet is killed; Wait caches the exit code, so a process
  // already waited for is left alone. The join happens after the kill so the pipe reaches EOF
  // first.
  ~Process() {
    if (pid_ > 0 && code_ == -1) {
      kill(pid_, SIGKILL);
      Wait(20s);
    }
    if (reader_.joinable()) reader_.join();
  }

  // The first output line containing `needle`, waiting up to `limit`; "" when none came.
  std::string WaitFor(const std::string& needle, std::chrono::milliseconds limit = 20s) {
    std::unique_lock<std::mutex> lock(mu_);
    std::string found;
    // The predicate runs under mu_ each time the reader notifies; it ends the wait early on a
    // match or at EOF.
    cv_.wait_for(lock, limit, [&] {
      found = Find(needle);
      return !found.empty() || eof_;
    });
    // A timeout leaves `found` from the last predicate run, which may be stale, so the text is
    // searched once more before returning.
    if (found.empty()) found = Find(needle);
    return found;
  }
  std::string Output() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  // The exit code, or -1 while still running after `limit`.
  int Wait(std::chrono::milliseconds limit = 20s) {
    // A cached code is returned at once, which also lets Wait be called again after the child has
    // been reaped.
    if (code_ != -1) return code_;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      // Polls every 5 ms without blocking so the limit can be honoured; a child killed by a signal
      // reports 128 plus the signal number, e.g. SIGKILL (9) gives 137.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return code_;
      }
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(5ms);
    }
  }
  void Signal(int sig) { kill(pid_, sig); }

 private:
  // Returns the whole line around the first match, without its newline; for text "a\nx serving
  // y\nb" and needle "serving" it returns "x serving y". Callers must hold mu_.
  std::string Find(const std::string& needle) const {
    size_t pos = text_.find(needle);
    if (pos == std::string::npos) return "";
    const size_t start = text_.rfind('\n', pos);
    const size_t end = text_.find('\n', pos);
    const size_t from = start == std::string::npos ? 0 : start + 1;
    return text_.substr(from, end == std::string::npos ? std::string::npos : end - from);
  }

  pid_t pid_ = -1;
  int code_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool eof_ = false;
};

// A started ostrik_ui with the headless shell, and its control endpoint.
class Ui {
 public:
  // The root is always set to the prefix, and the headless shell is added only when the caller did
  // not choose a shell. The constructor then blocks until the "serving" line or up to 20 s; if no
  // address is found in that line, port_ stays 0 and Serving() is false.
  Ui(Prefix& prefix, std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    std::vector<std::string> argv{OSTRIK_UI};
    argv.insert(argv.end(), args.begin(), args.end());
    env.push_back("OSTRIK_WIN_ROOT=" + prefix.Path());
    if (std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.rfind("OSTRIK_UI_SHELL=", 0) == 0; })) {
      env.push_back("OSTRIK_UI_SHELL=headless");
    }
    process_ = std::make_unique<Process>(argv, env);
    const std::string line = process_->WaitFor("ostrik_ui: serving ");
    std::smatch m;
    static const std::regex kAddress(R"(http://127\.0\.0\.1:(\d+)/index\.html\?token=([0-9a-f]+))");
    if (std::regex_search(line, m, kAddress)) {
      port_ = std::stoi(m[1]);
      token_ = m[2];
    }
  }
  bool Serving() const { return port_ > 0; }
  Process& Proc() { return *process_; }
  int Port() const { return port_; }
  const std::string& Token() const { return token_; }

  // One POST with the token in the query and a 60 s read timeout; a transport failure returns the
  // literal "no response" rather than an empty string, so it never equals an expected JSON reply.
  std::string Control(const std::string& body) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    auto res = client.Post(("/control?token=" + token_).c_str(), body, "application/json");
    return res ? res->body : std::string("no response");
  }
  std::vector<std::string> Log() {
    // Expects {"lines":[...]}; any other shape of answer yields an empty list.
    const std::string body = Control(R"({"op":"log"})");
    rapidjson::Document doc;
    doc.Parse(body.c_str());
    std::vector<std::string> lines;
    if (doc.IsObject() && doc.HasMember("lines") && doc["lines"].IsArray()) {
      for (const auto& l : doc["lines"].GetArray()) lines.emplace_back(l.GetString(), l.GetStringLength());
    }
    return lines;
  }
  // Waits until the log holds `line` `times` times (or more).
  bool WaitForLog(const std::string& line, size_t times = 1, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const auto lines = Log();
      if (static_cast<size_t>(std::count(lines.begin(), lines.end(), line)) >= times) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  size_t Count(const std::string& line) {
    const auto lines = Log();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }
  // `from` is clamped to the log's size: a snapshot of 10 against a log of 8 lines gives an empty
  // result instead of an out-of-range iterator.
  std::vector<std::string> LogSince(size_t from) {
    auto lines = Log();
    return std::vector<std::string>(lines.begin() + static_cast<long>(std::min(from, lines.size())), lines.end());
  }

 private:
  std::unique_ptr<Process> process_;
  int port_ = 0;
  std::string token_;
};

// The shell's recorded calls, one per line; a missing file gives an empty list.
std::vector<std::string> ShellLog(Prefix& prefix) {
  std::ifstream in(prefix.Path() + "/logs/ui-shell.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs a second instance to completion, always with the headless shell; the result is -1 if it is
// still running after 30 s.
int RunToEnd(Prefix& prefix, std::vector<std::string> args, std::vector<std::string> env = {},
             std::string* output = nullptr) {
  std::vector<std::string> argv{OSTRIK_UI};
  argv.insert(argv.end(), args.begin(), args.end());
  env.push_back("OSTRIK_WIN_ROOT=" + prefix.Path());
  env.push_back("OSTRIK_UI_SHELL=headless");
  Process p(argv, env);
  const int code = p.Wait(30s);
  // The wait returns early once the reader reaches EOF, so this rarely costs the full 200 ms.
  p.WaitFor("\x01", 200ms);  // let the reader take the last output
  if (output != nullptr) *output = p.Output();
  return code;
}

// The log line counted as one raise of the main window.
const char kRaised[] = "main: show";

TEST(DesktopProcess, ASecondStartRaisesTheFirstAndExits) {
  Prefix prefix;
  Ui first(prefix);
  ASSERT_TRUE(first.Serving()) << first.Proc().Output();
  ASSERT_TRUE(first.WaitForLog("tray-icon ostrik-tray: image normal"));
  // Main is closed and minimized first so each raise shows up as a new "main: show" and the final
  // state check proves a raise restored it.
  first.Control(R"({"op":"close","window":"main"})");
  first.Control(R"({"op":"minimize","window":"main"})");
  const size_t before = first.Count(kRaised);

  // Tray-mode spellings leave the first instance alone; other arguments raise it.
  const struct {
    std::vector<std::string> args;
    bool raises;
  } starts[] = {
      {{"--TRAY"}, false}, {{"--tray"}, false}, {{"x", "--TrAy"}, false},
      {{"--tray=1"}, true}, {{"-tray"}, true}, {{}, true},
  };
  // Running expected total: it grows by one for each start that must raise, so WaitForLog checks
  // the cumulative count.
  size_t raised = before;
  for (const auto& s : starts) {
    std::string out;
    EXPECT_EQ(RunToEnd(prefix, s.args, {}, &out), 0) << out;
    if (s.raises) {
      ++raised;
      EXPECT_TRUE(first.WaitForLog(kRaised, raised)) << (s.args.empty() ? "" : s.args[0]);
    } else {
      // A non-raising start leaves no line to wait for, so a fixed pause is the only way to see
      // that none came.
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(first.Count(kRaised), raised) << s.args.back();
    }
    // A second start hands off to the first and must never serve pages itself.
    EXPECT_EQ(out.find("ostrik_ui: serving"), std::string::npos) << out;
  }
  const std::string state = first.Control(R"({"op":"window","window":"main"})");
  EXPECT_NE(state.find("\"visible\":true,\"minimized\":false,\"focused\":true"), std::string::npos) << state;
}

TEST(DesktopProcess, QuickRepeatedStartsRaiseAtLeastOnceAndLeaveNothingPending) {
  Prefix prefix;
  Ui first(prefix);
  ASSERT_TRUE(first.Serving());
  ASSERT_TRUE(first.WaitForLog("tray-icon ostrik-tray: image normal"));
  const size_t before = first.Count(kRaised);
  {
    std::vector<std::unique_ptr<Process>> starts;
    // Six starts run at once against one first instance; each must exit 0.
    for (int i = 0; i < 6; ++i) {
      starts.push_back(std::make_unique<Process>(
          std::vector<std::string>{OSTRIK_UI},
          std::vector<std::string>{"OSTRIK_WIN_ROOT=" + prefix.Path(), "OSTRIK_UI_SHELL=headless"}));
    }
    for (auto& p : starts) EXPECT_EQ(p->Wait(30s), 0);
  }
  // At least one raise must come, and at most one per start.
  ASSERT_TRUE(first.WaitForLog(kRaised, before + 1));
  std::this_thread::sleep_for(500ms);
  const size_t settled = first.Count(kRaised);
  EXPECT_LE(settled, before + 6);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(first.Count(kRaised), settled);  // no signal left pending to raise it again later
}

TEST(DesktopProcess, SessionEndReachesEveryWindowAndGivesOneExit) {
  // By the control endpoint and by SIGTERM / SIGHUP.
  for (const char* how : {"control", "SIGTERM", "SIGHUP"}) {
    SCOPED_TRACE(how);
    Prefix prefix;
    Ui ui(prefix);
    ASSERT_TRUE(ui.Serving());
    ASSERT_TRUE(ui.WaitForLog("tray-icon ostrik-tray: image normal"));
    if (std::string(how) == "control") {
      // A cancelled log-off first: nothing happens.
      EXPECT_EQ(ui.Control(R"({"op":"logoff-cancelled"})"),
                R"({"lines":["logoff cancelled","main: message 0x0016 wparam 0","settings: message 0x0016 wparam 0",)"
                R"("tray: message 0x0016 wparam 0"]})");
      EXPECT_EQ(ui.Proc().Wait(300ms), -1);
      // The query is answered by the hook (never vetoed, the windows do not see it); the end
      // itself reaches every window and then the one exit.
      const std::string lines = ui.Control(R"({"op":"logoff"})");
      // rfind at 0 is a prefix test: the reply must begin with the log-off line and the three
      // windows' messages with wparam 1, and may hold more lines after them.
      EXPECT_EQ(lines.rfind(R"({"lines":["logoff","main: message 0x0016 wparam 1","settings: message 0x0016 wparam 1",)"
                            R"("tray: message 0x0016 wparam 1")", 0), 0u) << lines;
      EXPECT_EQ(lines.find("0x0011"), std::string::npos) << lines;
    } else {
      ui.Proc().Signal(std::string(how) == "SIGTERM" ? SIGTERM : SIGHUP);
    }
    EXPECT_EQ(ui.Proc().Wait(20s), 0);
  }
}

TEST(DesktopProcess, WebViewProbeOutcomes) {
  const char kClient[] =
      "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  // The first three setups must be treated as "runtime missing" and show the fallback dialog; the
  // last is a failed query that must only be logged while the program continues.
  enum Setup { kRemoved, kBlank, kNotFoundHr, kFailedHr };
  const struct {
    Setup setup;
    bool dialog;
  } cases[] = {{kRemoved, true}, {kBlank, true}, {kNotFoundHr, true}, {kFailedHr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.setup));
    Prefix prefix;
    std::vector<std::string> env;
    {
      // A first query seeds the registration of a fresh machine; then change it.
      LPWSTR version = nullptr;
      ASSERT_EQ(GetAvailableCoreWebView2BrowserVersionString(nullptr, &version), S_OK);
      CoTaskMemFree(version);
      // Widens the ASCII key character by character; sizeof minus one drops the terminating NUL.
      const std::wstring key = std::wstring(kClient, kClient + sizeof(kClient) - 1);
      if (c.setup == kRemoved) {
        ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str()), ERROR_SUCCESS);
      } else if (c.setup == kBlank) {
        HKEY h = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_WRITE, &h), ERROR_SUCCESS);
        const wchar_t blank[] = L"   ";
        // sizeof(blank) counts the terminating wide NUL, so the stored value is three spaces plus
        // terminator.
        RegSetValueExW(h, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(blank), sizeof(blank));
        RegCloseKey(h);
      } else if (c.setup == kNotFoundHr) {
        // OSTRIK_WIN32_FAIL names one call and the HRESULT it is made to return.
        env.push_back("OSTRIK_WIN32_FAIL=GetAvailableCoreWebView2BrowserVersionString=0x80070002");
      } else {
        env.push_back("OSTRIK_WIN32_FAIL=GetAvailableCoreWebView2BrowserVersionString=0x80004005");
      }
    }
    if (c.dialog) {
      std::string out;
      EXPECT_EQ(RunToEnd(prefix, {}, env, &out), 1) << out;
      EXPECT_NE(out.find("WebView2 runtime not installed; showing fallback dialog"), std::string::npos) << out;
      const auto log = ShellLog(prefix);
      // Exactly two shell calls are expected: the message box first, then the opening of the
      // download link.
      ASSERT_EQ(log.size(), 2u);
      EXPECT_NE(log[0].find("\"call\":\"MessageBoxW\",\"caption\":\"Ostrik \xe2\x80\x94 WebView2 runtime required\""),
                std::string::npos) << log[0];
      EXPECT_NE(log[0].find("isn't installed on this PC.\\r\\n\\r\\nClick OK"), std::string::npos) << log[0];
      EXPECT_NE(log[0].find("\"type\":16"), std::string::npos) << log[0];
      EXPECT_NE(log[1].find("\"call\":\"ShellExecuteW\",\"verb\":\"open\",\"file\":\"https://go.microsoft.com/"),
                std::string::npos) << log[1];
      EXPECT_NE(log[1].find("\"show\":1"), std::string::npos) << log[1];
    } else {
      Ui ui(prefix, {}, env);
      ASSERT_TRUE(ui.Serving()) << ui.Proc().Output();
      EXPECT_NE(ui.Proc().Output().find("WebView2 runtime probe inconclusive (query failed, hr=0x80004005); continuing"),
                std::string::npos);
      // The inconclusive case makes no shell calls at all.
      EXPECT_TRUE(ShellLog(prefix).empty());
    }
  }
}

TEST(DesktopProcess, SingleInstanceFailureLines) {
  {
    SCOPED_TRACE("no mutex: two instances run side by side");
    Prefix prefix;
    // Both instances get the same injected mutex failure; the line carries the injected code 5 and
    // both keep serving.
    Ui a(prefix, {}, {"OSTRIK_WIN32_FAIL=CreateMutexW=5"});
    Ui b(prefix, {}, {"OSTRIK_WIN32_FAIL=CreateMutexW=5"});
    ASSERT_TRUE(a.Serving());
    ASSERT_TRUE(b.Serving());
    // The system's text for the code sits between the parentheses.
    const std::string line = a.Proc().WaitFor("single-instance: CreateMutexW failed (");
    EXPECT_NE(line.find(" (5)); running anyway"), std::string::npos) << a.Proc().Output();
    EXPECT_EQ(a.Proc().Wait(300ms), -1);
    EXPECT_EQ(b.Proc().Wait(300ms), -1);
  }
  {
    SCOPED_TRACE("no show event: runs; a later start exits without raising it");
    Prefix prefix;
    Ui first(prefix, {}, {"OSTRIK_WIN32_FAIL=CreateEventW=8"});
    ASSERT_TRUE(first.Serving());
    EXPECT_NE(first.Proc().Output().find("single-instance: CreateEventW failed ("), std::string::npos);
    EXPECT_NE(first.Proc().Output().find("); later starts can't raise this window"), std::string::npos);
    ASSERT_TRUE(first.WaitForLog("tray-icon ostrik-tray: image normal"));
    const size_t before = first.Count(kRaised);
    std::string out;
    // The later start cannot open the first instance's event and exits 0 without raising it.
    EXPECT_EQ(RunToEnd(prefix, {}, {}, &out), 0);
    const size_t at = out.find("single-instance: OpenEventW failed (");
    ASSERT_NE(at, std::string::npos) << out;
    // Reads the five characters before that line's newline, so the line must end with " (2))".
    EXPECT_EQ(out.substr(out.find('\n', at) - 5, 5), " (2))") << out;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(first.Count(kRaised), before);
  }
  {
    SCOPED_TRACE("the waiter's wait fails: it stops");
    Prefix prefix;
    Ui first(prefix, {}, {"OSTRIK_WIN32_FAIL=WaitForSingleObject=6"});
    ASSERT_TRUE(first.Serving());
    // 4294967295 is the wait's return taken as an unsigned 32-bit value (0xFFFFFFFF); the injected
    // 6 does not appear in the line.
    EXPECT_FALSE(first.Proc().WaitFor("single-instance: wait on show event failed (4294967295); stopping").empty())
        << first.Proc().Output();
  }
}

TEST(DesktopProcess, TrayModeHidesMainAndTheMenuShowsIt) {
  Prefix prefix;
  // A mixed-case spelling still selects tray mode, as in the case-insensitive starts above.
  Ui ui(prefix, {"--Tray"});
  ASSERT_TRUE(ui.Serving());
  ASSERT_TRUE(ui.WaitForLog("tray-icon ostrik-tray: image normal"));
  EXPECT_TRUE(ui.WaitForLog("main: hide"));
  EXPECT_NE(ui.Control(R"({"op":"window","window":"main"})").find("\"visible\":false"), std::string::npos);
  EXPECT_EQ(ui.Control(R"({"op":"tray-state"})"),
            R"({"id":"ostrik-tray","tooltip":"Ostrik","menu":[{"id":"open","label":"Open Ostrik"},)"
            R"({"id":"settings","label":"Settings…"},{"id":"quit","label":"Quit"}],"menu_on_left_click":false,)"
            R"("red":false})");
  ui.Control(R"({"op":"tray-menu","id":"open"})");
  EXPECT_TRUE(ui.WaitForLog(kRaised));
  ui.Control(R"({"op":"tray-menu","id":"settings"})");
  EXPECT_TRUE(ui.WaitForLog("settings: focus"));
  // An unknown menu id is ignored: the quit that follows still ends the program with 0.
  ui.Control(R"({"op":"tray-menu","id":"nonsense"})");
  ui.Control(R"({"op":"tray-menu","id":"quit"})");
  EXPECT_EQ(ui.Proc().Wait(20s), 0);
}

TEST(DesktopProcess, TrayClicksPlacementAndAnnouncements) {
  Prefix prefix;  // no service: the refresh gets no answer at once
  Ui ui(prefix);
  ASSERT_TRUE(ui.Serving());
  ASSERT_TRUE(ui.WaitForLog("tray-icon ostrik-tray: image normal"));
  auto tray_state = [&] { return ui.Control(R"({"op":"window","window":"tray"})"); };

  // Only the left release toggles.
  for (const char* e : {"left-down", "right-down", "right-up", "double-click", "enter", "move", "leave"}) {
    ui.Control(std::string(R"({"op":"tray-icon","event":")") + e + "\"}");
  }
  EXPECT_NE(tray_state().find("\"visible\":false"), std::string::npos);

  // Monitor and popover size set before the click decide the logged position; each announcement
  // carries a sequence number that grows by one per show or hide.
  ui.Control(R"({"op":"set-monitor","width":1920,"height":1080,"scale":1.5})");
  ui.Control(R"({"op":"set-outer-size","window":"tray","width":720,"height":870})");
  ui.Control(R"({"op":"tray-icon","event":"left-up"})");
  EXPECT_TRUE(ui.WaitForLog("tray: position 788,88"));
  EXPECT_TRUE(ui.WaitForLog(R"(event tray-visibility {"visible":true,"seq":1,"was_red":false})", 1, 5s));
  ui.Control(R"({"op":"tray-icon","event":"left-up"})");
  EXPECT_TRUE(ui.WaitForLog(R"(event tray-visibility {"visible":false,"seq":2,"was_red":false})"));
  EXPECT_EQ(ui.Control(R"({"op":"invoke","cmd":"tray_is_visible"})"),
            R"({"ok":{"visible":false,"seq":2,"was_red":false}})");

  // A tiny monitor puts it at 0,0; without a monitor it is not moved.
  ui.Control(R"({"op":"set-monitor","width":300,"height":200,"scale":1})");
  ui.Control(R"({"op":"tray-icon","event":"left-up"})");
  EXPECT_TRUE(ui.WaitForLog("tray: position 0,0"));
  EXPECT_TRUE(ui.WaitForLog(R"(event tray-visibility {"visible":true,"seq":3,"was_red":false})", 1, 5s));
  // Focus loss hides and announces.
  ui.Control(R"({"op":"focus-lost","window":"tray"})");
  EXPECT_TRUE(ui.WaitForLog(R"(event tray-visibility {"visible":false,"seq":4,"was_red":false})"));

  ui.Control(R"({"op":"set-monitor","none":true})");
  // With no monitor the popover is shown without being moved, so the total of position lines must
  // not change.
  const size_t positions = ui.Count("tray: position 0,0") + ui.Count("tray: position 788,88");
  ui.Control(R"({"op":"tray-icon","event":"left-up"})");
  EXPECT_TRUE(ui.WaitForLog(R"(event tray-visibility {"visible":true,"seq":5,"was_red":false})", 1, 5s));
  EXPECT_EQ(ui.Count("tray: position 0,0") + ui.Count("tray: position 788,88"), positions);
  // A close request (Alt+F4) hides and announces.
  ui.Control(R"({"op":"close","window":"tray"})");
  EXPECT_TRUE(ui.WaitForLog(R"(event tray-visibility {"visible":false,"seq":6,"was_red":false})"));

  // Main and settings hide silently on close.
  const size_t from = ui.Log().size();
  ui.Control(R"({"op":"close","window":"main"})");
  ui.Control(R"({"op":"close","window":"settings"})");
  const auto after = ui.LogSince(from);
  EXPECT_EQ(after, (std::vector<std::string>{"main: hide", "settings: hide"}));
  EXPECT_EQ(ui.Proc().Wait(100ms), -1);  // closing never ends the program
}

TEST(DesktopProcess, PageCommandsForWindowsLinksAndExit) {
  Prefix prefix;
  Ui ui(prefix);
  ASSERT_TRUE(ui.Serving());
  ASSERT_TRUE(ui.WaitForLog("tray-icon ostrik-tray: image normal"));
  struct Case {
    std::string request;
    std::string reply;
  };
  // Links and release-notes URLs are judged against this origin.
  const std::string origin = OSTRIK_WEB_ORIGIN;
  // Settings sections are case-sensitive, and a URL that only starts with the origin's text, such
  // as origin plus ".evil.test", is refused. Refused commands must leave nothing in the shell log.
  const Case cases[] = {
      {R"({"op":"invoke","cmd":"open_main_window"})", R"({"ok":null})"},
      {R"({"op":"invoke","cmd":"open_settings_window","args":{"section":"history"}})", R"({"ok":null})"},
      {R"({"op":"invoke","cmd":"open_settings_window","args":{"section":"History"}})",
       R"({"err":"unknown settings section: History"})"},
      {R"({"op":"invoke","cmd":"open_external_url","args":{"key":"privacy"}})", R"({"ok":null})"},
      {R"({"op":"invoke","cmd":"open_external_url","args":{"key":"terms"}})", R"({"err":"unknown link key: terms"})"},
      {R"({"op":"invoke","cmd":"open_release_notes","args":{"url":")" + origin + R"(/notes/1.0.47"}})", R"({"ok":null})"},
      {R"({"op":"invoke","cmd":"open_release_notes","args":{"url":")" + origin + R"(.evil.test/x"}})",
       R"({"err":"release-notes url not allowed: )" + origin + R"(.evil.test/x"})"},
      {R"({"op":"invoke","cmd":"set_tray_icon","args":{"alert":true}})", R"({"ok":null})"},
      {R"({"op":"invoke","cmd":"set_tray_icon","args":{"alert":"yes"}})",
       R"({"err":"invalid args `alert` for command `set_tray_icon`: invalid type: string \"yes\", expected a boolean"})"},
      {R"({"op":"invoke","cmd":"no_such_command"})", R"({"err":"Command no_such_command not found"})"},
      {R"({"op":"nonsense"})", R"({"error":"unknown op: nonsense"})"},
      {R"([[[[)", R"({"error":"request is not a JSON object"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ui.Control(c.request), c.reply) << c.request;
  // The accepted "history" section reaches the settings window as an event.
  EXPECT_TRUE(ui.WaitForLog(R"(event settings:navigate "history" to settings)"));
  // The alert set by set_tray_icon shows as the red icon image.
  EXPECT_TRUE(ui.WaitForLog("tray-icon ostrik-tray: image red"));
  const auto opened = ShellLog(prefix);
  // Only the two accepted links are opened: the privacy page, then the release notes.
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_NE(opened[0].find(R"("file":")" + origin + R"(/privacy/")"), std::string::npos);
  EXPECT_NE(opened[1].find(R"("file":")" + origin + R"(/notes/1.0.47")"), std::string::npos);
  EXPECT_EQ(ui.Control(R"({"op":"invoke","cmd":"quit_app"})"), R"({"ok":null})");
  EXPECT_EQ(ui.Proc().Wait(20s), 0);
}

TEST(DesktopProcess, TheServerAnswersOnlyWithTheToken) {
  Prefix prefix;
  Ui ui(prefix);
  ASSERT_TRUE(ui.Serving());
  httplib::Client client("127.0.0.1", ui.Port());
  const struct {
    std::string path;
    bool post;
    int status;
  } cases[] = {
      {"/index.html", false, 403},
      {"/index.html?token=" + std::string(ui.Token().size(), '0'), false, 403},
      {"/control", true, 403},
      {"/control?token=", true, 403},
      {"/index.html?token=" + ui.Token(), false, 200},
      {"/app.css?token=" + ui.Token(), false, 200},
      {"/nothing.js?token=" + ui.Token(), false, 404},
      {"/../etc/passwd?token=" + ui.Token(), false, 404},
      {"/favicon.ico?token=" + ui.Token(), false, 204},
      {"/favicon.ico", false, 403},
  };
  for (const auto& c : cases) {
    // The POST body asks to quit, so a 403 must also mean nothing was done; the final Wait checks
    // the program is still running.
    auto res = c.post ? client.Post(c.path.c_str(), "{\"op\":\"quit\"}", "application/json") : client.Get(c.path.c_str());
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
  }
  auto page = client.Get(("/index.html?token=" + ui.Token()).c_str());
  ASSERT_TRUE(page);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'self'"), std::string::npos);
  // The page's cookie lets its own later requests in.
  const std::string cookie = page->get_header_value("Set-Cookie");
  EXPECT_EQ(cookie.rfind("ostrik_token=" + ui.Token() + ";", 0), 0u) << cookie;
  // No token in the query: only the cookie admits this request.
  auto css = client.Get("/app.css", {{"Cookie", "ostrik_token=" + ui.Token()}});
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);
  EXPECT_EQ(ui.Proc().Wait(100ms), -1);
}

// The unread poller and the refresh after show against a scripted service.
TEST(DesktopProcess, UnreadAlertAgainstAScriptedService) {
  Prefix prefix;
  const std::string first = prefix.File("r1", R"({"status":0,"body":{"events":[{"id":40}]}})");
  const std::string newer = prefix.File("r2", R"({"status":0,"body":{"events":[{"id":41}]}})");
  // Poll 1 sees 40 (marked seen), poll 2 sees 41 (red); then the popover's refresh sees 41.
  PipeServer service(prefix, {"file:" + first, "file:" + newer});
  ASSERT_TRUE(service.Ready());
  Ui ui(prefix);
  ASSERT_TRUE(ui.Serving());
  ASSERT_TRUE(service.WaitForRequests(1));
  // The poller's request is compared in full, key order included.
  EXPECT_EQ(service.Requests()[0], R"({"action":"denied","cmd":"get-events","limit":1,"significant":true})");
  EXPECT_TRUE(ui.WaitForLog("tray-icon ostrik-tray: image red", 1, 15s));
  ui.Control(R"({"op":"tray-icon","event":"left-up"})");
  EXPECT_TRUE(ui.WaitForLog(R"(event tray-visibility {"visible":true,"seq":1,"was_red":true})", 1, 5s));
  // The second "image normal" is the red cleared by opening the popover.
  EXPECT_TRUE(ui.WaitForLog("tray-icon ostrik-tray: image normal", 2));

  // The service stops: opening again still announces within about 1.5 s.
  service.Kill();
  // seq 2 is this hide, so the following show must be seq 3, with was_red false because the red
  // was already cleared.
  ui.Control(R"({"op":"tray-icon","event":"left-up"})");  // hide
  const auto start = std::chrono::steady_clock::now();
  ui.Control(R"({"op":"tray-icon","event":"left-up"})");  // show
  EXPECT_TRUE(ui.WaitForLog(R"(event tray-visibility {"visible":true,"seq":3,"was_red":false})", 1, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // generous; the bound itself is 1.5 s
}

TEST(DesktopProcess, AQuickHideSuppressesTheLateVisibleAnnouncement) {
  Prefix prefix;
  // The service takes the request and never answers: the refresh waits out its 1.5 s.
  PipeServer service(prefix, {"hang"});
  ASSERT_TRUE(service.Ready());
  Ui ui(prefix);
  ASSERT_TRUE(ui.Serving());
  // The first poll holds the service's one connection; the icon is not refreshed before it ends.
  ASSERT_TRUE(ui.WaitForLog(R"(tray-icon ostrik-tray: created, tooltip "Ostrik", menu open=Open Ostrik|settings=Settings…|quit=Quit)"));
  // Show then hide in quick succession; the hide is announced as seq 1, and the show is not
  // announced at all.
  ui.Control(R"({"op":"tray-icon","event":"left-up"})");
  ui.Control(R"({"op":"tray-icon","event":"left-up"})");
  EXPECT_TRUE(ui.WaitForLog(R"(event tray-visibility {"visible":false,"seq":1,"was_red":false})"));
  // Three seconds is past the refresh's 1.5 s, so a late visible announcement would have arrived
  // by now.
  std::this_thread::sleep_for(3s);
  for (const std::string& line : ui.Log()) {
    EXPECT_EQ(line.find("\"visible\":true"), std::string::npos) << line;
  }
  // A service that is busy (its one connection held by the poller) still gives the popover its
  // announcement soon after the refresh's limit.
  const auto start = std::chrono::steady_clock::now();
  ui.Control(R"({"op":"tray-icon","event":"left-up"})");
  EXPECT_TRUE(ui.WaitForLog(R"(event tray-visibility {"visible":true,"seq":2,"was_red":false})", 1, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // 1.5 s, and at most one more busy pause
}

// The file dialogs' answers reach the program through its control endpoint, queued in order for
// the dialogs to come; the endpoint answers while the UI thread is held by a dialog.
TEST(DesktopProcess, FileDialogAnswersAreQueuedThroughTheControlEndpoint) {
  Prefix prefix;
  Ui ui(prefix);
  ASSERT_TRUE(ui.Serving());
  // Each accepted answer raises the queue count by one; answers that are not strings are refused
  // and leave the count unchanged.
  EXPECT_EQ(ui.Control(R"({"op":"dialog-state"})"), R"({"showing":false,"queued":0})");
  EXPECT_EQ(ui.Control(R"({"op":"dialog-answer","answer":"C:\\Users\\tester\\rules.json"})"),
            R"({"showing":false,"queued":1})");
  EXPECT_EQ(ui.Control(R"({"op":"dialog-answer","answer":"cancel"})"), R"({"showing":false,"queued":2})");
  EXPECT_EQ(ui.Control(R"({"op":"dialog-answer","answer":7})"), R"({"error":"answer must be a string"})");
  EXPECT_EQ(ui.Control(R"({"op":"dialog-answer"})"), R"({"error":"answer must be a string"})");
  EXPECT_EQ(ui.Control(R"({"op":"dialog-state"})"), R"({"showing":false,"queued":2})");
}

// The program starts the WSL mirror's engine with the shell: its first pass, over an empty running
// listing of the test wsl.exe, sends the page the empty status list once and makes the mirror
// folder in the user's local application data.
TEST(DesktopProcess, TheProgramRunsTheWslMirror) {
  Prefix prefix;
  const std::string system32 = prefix.Path() + "/c/Windows/System32";
  std::filesystem::create_directories(system32);
  // The test wsl.exe is placed where the program looks for it under the prefix; the two files give
  // its running listing, empty, and its exit code, 0.
  std::filesystem::copy_file(OSTRIK_FAKE_WSL, system32 + "/wsl.exe");
  chmod((system32 + "/wsl.exe").c_str(), 0755);
  std::filesystem::create_directories(prefix.Path() + "/wsl");
  prefix.File("wsl/listing-running", "");
  prefix.File("wsl/listing-running.exit", "0");
  // The C: drive maps into the prefix, so this folder appears under
  // prefix/c/Users/tester/AppData/Local.
  Ui ui(prefix, {}, {"LOCALAPPDATA=C:\\Users\\tester\\AppData\\Local"});
  ASSERT_TRUE(ui.Serving()) << ui.Proc().Output();
  EXPECT_TRUE(ui.WaitForLog("event ostrik://wsl-sync []", 1, 60s));
  EXPECT_TRUE(std::filesystem::is_directory(prefix.Path() + "/c/Users/tester/AppData/Local/Ostrik/wsl-events"));
  // Later passes (every 5 s) with nothing new send nothing more.
  std::ifstream argv_log(prefix.Path() + "/wsl/argv.log");
  std::string first_line;
  std::getline(argv_log, first_line);
  // The first recorded call is the running listing, in quiet mode.
  EXPECT_EQ(first_line, R"(["-l","-q","--running"])");
  // The empty list is sent exactly once.
  EXPECT_EQ(ui.Count("event ostrik://wsl-sync []"), 1u);
}

}  // namespace
}  // namespace keelstone::ui::test
