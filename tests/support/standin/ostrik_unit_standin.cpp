// A stand-in for systemd managing one service unit, for tests on machines where systemd is not
// PID 1: Type=notify (ready on "READY=1" at $NOTIFY_SOCKET), Restart=always, KillMode=process (a
// stop signals the main process only), a start-rate limit, and a `systemctl` client for the verbs
// the update helper uses (start, stop [--no-block], is-active, reset-failed, daemon-reload,
// status).
//
//   ostrik-unit-standin serve --dir DIR --unit NAME [--start-limit N] -- PROGRAM ARGS...
//   ostrik-unit-standin ctl --dir DIR VERB [ARGS...]     (a systemctl wrapper execs this)
//
// A file DIR/refuse_starts holding a number makes that many starts fail with systemd's start-rate
// message, as a unit caught by its burst counter does. DIR/journal records what happened.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Set from --dir and required; the sockets, journal, refuse_starts and serving files all live
// here, and the ctl side must get the same DIR to reach control.sock.
std::string g_dir;
std::string g_unit = "ostrikd.service";
// Starts allowed within any 10-second window before Start refuses, like systemd's burst counter;
// --start-limit overrides it.
int g_start_limit = 5;
// Everything after "--"; its first element goes to execv as a path, so it is not looked up on
// PATH.
std::vector<std::string> g_command;

// Opens and closes the file for each line, so a test can read the journal while the server is
// still running.
void Journal(const std::string& line) {
  std::ofstream out(g_dir + "/journal", std::ios::app);
  out << line << "\n";
}

// A leftover socket file is unlinked first because bind fails on an existing path; stream sockets
// also listen with a backlog of 16. Returns -1 on any failure, including a path too long for
// sun_path.
int BindUnix(const std::string& path, int type) {
  const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::strcpy(addr.sun_path, path.c_str());
  (void)unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  if (type == SOCK_STREAM && listen(fd, 16) != 0) return -1;
  return fd;
}

// Loops over partial sends; MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE, and an error
// or zero-byte send returns false.
bool SendAll(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reply: the exit status on the first line, the output after it.
void Reply(int fd, int status, const std::string& output) {
  (void)SendAll(fd, std::to_string(status) + "\n" + output);
  close(fd);
}

// State of the one unit: inactive, activating, active, deactivating or failed. Handle changes it
// on systemctl requests and Serve on notify datagrams and child exits, while Tick runs pending
// restarts. waiting_start and waiting_stop hold client sockets whose reply is deferred until the
// unit turns active, fails or stops.
class Unit {
 public:
  std::string state = "inactive";
  pid_t main_pid = -1;
  bool stopping = false;
  bool restart_due = false;
  Clock::time_point restart_at{};
  std::deque<Clock::time_point> starts;
  std::vector<int> waiting_start;
  std::vector<int> waiting_stop;

  // 0 started (activating), 1 refused.
  int Start(std::string& message) {
    // A missing file or one without a number leaves 0.
    int refusals = 0;
    {
      std::ifstream in(g_dir + "/refuse_starts");
      in >> refusals;
    }
    const auto now = Clock::now();
    while (!starts.empty() && now - starts.front() > std::chrono::seconds(10)) starts.pop_front();
    if (refusals > 0 || static_cast<int>(starts.size()) >= g_start_limit) {
      if (refusals > 0) {
        // Each refusal counts the file down by one, so a file holding 2 fails the next two starts
        // and then stays at 0.
        std::ofstream out(g_dir + "/refuse_starts", std::ios::trunc);
        out << refusals - 1 << "\n";
      }
      state = "failed";
      message = "Job for " + g_unit +
                " failed.\nStart request repeated too quickly.\nSee \"systemctl status " + g_unit +
                "\" for details.\n";
      Journal("start refused: start request repeated too quickly");
      return 1;
    }
    // Recorded before the fork, so a start that passed the checks counts toward the limit even
    // when fork fails.
    starts.push_back(now);
    const pid_t pid = fork();
    if (pid < 0) {
      message = "fork failed\n";
      state = "failed";
      return 1;
    }
    if (pid == 0) {
      // The child gets a session of its own and an empty signal mask, since the mask survives fork
      // and exec and Serve's process may have signals blocked.
      setsid();
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      // The child finds the notify socket through NOTIFY_SOCKET, as it would under systemd.
      setenv("NOTIFY_SOCKET", (g_dir + "/notify.sock").c_str(), 1);
      std::vector<char*> argv;
      for (auto& a : g_command) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only when execv fails; the exit is then seen as the main process dying while
      // activating, and the unit restarts it.
      _exit(127);
    }
    main_pid = pid;
    state = "activating";
    stopping = false;
    Journal("started pid " + std::to_string(pid));
    return 0;
  }

  // Without a main process a failed unit stays failed and any pending restart is dropped;
  // otherwise only SIGTERM is sent, and the unit becomes inactive later, when Exited sees the
  // process gone.
  void Stop() {
    if (main_pid <= 0) {
      if (state != "failed") state = "inactive";
      restart_due = false;
      return;
    }
    stopping = true;
    restart_due = false;
    state = "deactivating";
    kill(main_pid, SIGTERM);  // KillMode=process: the main process only
    Journal("stopping pid " + std::to_string(main_pid));
  }

  // READY=1 counts only while activating and answers every waiting start client with status 0; a
  // repeated READY=1 while active does nothing.
  void Ready() {
    if (state == "activating") {
      state = "active";
      Journal("ready pid " + std::to_string(main_pid));
      for (int fd : waiting_start) Reply(fd, 0, "");
      waiting_start.clear();
    }
  }

  // Status is the exit code, or 128 plus the signal number from Serve. Stop clients get 0 when a
  // stop caused the exit. Waiting start clients get a failure only when a stop ended an
  // activation; after an unexpected exit they keep waiting through the restart.
  void Exited(int status) {
    Journal("pid " + std::to_string(main_pid) + " exited status " + std::to_string(status));
    main_pid = -1;
    const bool was_starting = state == "activating";
    if (stopping) {
      state = "inactive";
      stopping = false;
      for (int fd : waiting_stop) Reply(fd, 0, "");
      waiting_stop.clear();
    } else {
      // Restart=always, after a short RestartSec.
      state = "activating";
      restart_due = true;
      restart_at = Clock::now() + std::chrono::milliseconds(200);
    }
    if (was_starting && !restart_due) {
      for (int fd : waiting_start) Reply(fd, 1, "Job for " + g_unit + " failed.\n");
      waiting_start.clear();
    }
  }

  // After the 200 ms delay the restart goes through Start, so the rate limit and refuse_starts
  // apply; a refused restart leaves the unit failed and answers waiting start clients with its
  // message.
  void Tick() {
    if (restart_due && Clock::now() >= restart_at) {
      restart_due = false;
      std::string message;
      if (Start(message) != 0) {
        for (int fd : waiting_start) Reply(fd, 1, message);
        waiting_start.clear();
      }
    }
  }
};

// Splits on the 0x1f separator that Ctl joins with; the "<=" keeps a trailing empty field, so
// "a\x1f" gives "a" and "", and "" gives one empty field.
std::vector<std::string> SplitFields(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\x1f', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Words starting with '-' are dropped and the first remaining word is the verb, so the unit name a
// caller passes is ignored. Each branch either replies, which closes fd, or stores fd in a waiting
// list.
void Handle(Unit& unit, int fd, const std::vector<std::string>& request) {
  std::vector<std::string> args;
  for (const auto& a : request) {
    if (!a.empty() && a[0] == '-') continue;
    args.push_back(a);
  }
  bool no_block = false;
  for (const auto& a : request) no_block = no_block || a == "--no-block";
  const std::string verb = args.empty() ? "" : args[0];
  Journal("systemctl " + verb);
  if (verb == "start") {
    // A second start during activation joins the waiting list instead of forking again.
    if (unit.state == "active") return Reply(fd, 0, "");
    if (unit.state == "activating") {
      unit.waiting_start.push_back(fd);
      return;
    }
    // A failed unit whose window is still full is refused without calling Start, so refuse_starts
    // is not counted down.
    if (unit.state == "failed" && !unit.starts.empty() &&
        static_cast<int>(unit.starts.size()) >= g_start_limit) {
      return Reply(fd, 1, "Job for " + g_unit + " failed.\nStart request repeated too quickly.\n");
    }
    std::string message;
    if (unit.Start(message) != 0) return Reply(fd, 1, message);
    unit.waiting_start.push_back(fd);
    return;
  }
  if (verb == "stop") {
    unit.Stop();
    // --no-block, or no process to wait for, answers at once; otherwise Exited answers once the
    // process is gone.
    if (no_block || unit.main_pid <= 0) return Reply(fd, 0, "");
    unit.waiting_stop.push_back(fd);
    return;
  }
  // 3 is the status systemctl gives for a unit that is not active.
  if (verb == "is-active") return Reply(fd, unit.state == "active" ? 0 : 3, unit.state + "\n");
  if (verb == "reset-failed") {
    if (unit.state == "failed") unit.state = "inactive";
    // Empties the whole window, so the next start is not limited by earlier ones.
    unit.starts.clear();
    return Reply(fd, 0, "");
  }
  // Accepted and answered with success without changing anything.
  if (verb == "daemon-reload" || verb == "enable" || verb == "disable") return Reply(fd, 0, "");
  if (verb == "status") {
    std::string text = "* " + g_unit + "\n     Active: " + unit.state + "\n";
    if (unit.state == "failed" && static_cast<int>(unit.starts.size()) >= g_start_limit) {
      text += "Start request repeated too quickly.\n";
    }
    return Reply(fd, unit.state == "active" ? 0 : 3, text);
  }
  Reply(fd, 1, "Unknown command verb " + verb + ".\n");
}

// A single-threaded loop waking at least every 50 ms. Each round handles a termination request, at
// most one control client, one notify datagram, the main process's exit, other children, and then
// a due restart.
int Serve() {
  signal(SIGPIPE, SIG_IGN);
  const int control = BindUnix(g_dir + "/control.sock", SOCK_STREAM);
  const int notify = BindUnix(g_dir + "/notify.sock", SOCK_DGRAM);
  if (control < 0 || notify < 0) {
    fprintf(stderr, "unit-standin: cannot bind in %s: %s\n", g_dir.c_str(), strerror(errno));
    return 1;
  }
  bool stop_requested = false;
  // Static so the capture-less lambdas below, which convert to plain handler pointers, can reach
  // it.
  static volatile sig_atomic_t terminate = 0;
  signal(SIGTERM, [](int) { terminate = 1; });
  signal(SIGINT, [](int) { terminate = 1; });
  Unit unit;
  { std::ofstream(g_dir + "/serving") << getpid() << "\n"; }
  while (true) {
    // The first SIGTERM or SIGINT stops the unit; the loop ends only after the main process is
    // reaped, and restarts are skipped from then on.
    if (terminate && !stop_requested) {
      stop_requested = true;
      unit.Stop();
    }
    if (stop_requested && unit.main_pid <= 0) break;
    pollfd fds[2] = {{control, POLLIN, 0}, {notify, POLLIN, 0}};
    (void)poll(fds, 2, 50);
    if (fds[0].revents & POLLIN) {
      const int client = accept4(control, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        std::string request;
        char buffer[4096];
        // Blocks on this client until a newline or the peer closes, so control requests are served
        // one at a time.
        while (request.find('\n') == std::string::npos) {
          const ssize_t n = recv(client, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          request.append(buffer, static_cast<size_t>(n));
        }
        if (!request.empty() && request.back() == '\n') request.pop_back();
        Handle(unit, client, SplitFields(request));
      }
    }
    if (fds[1].revents & POLLIN) {
      char buffer[4096];
      const ssize_t n = recv(notify, buffer, sizeof buffer - 1, 0);
      if (n > 0) {
        buffer[n] = '\0';
        // A newline is put in front so that READY=1 at the start of the datagram matches just like
        // READY=1 after another line.
        if (std::string("\n") .append(buffer).find("\nREADY=1") != std::string::npos) unit.Ready();
      }
    }
    if (unit.main_pid > 0) {
      int status = 0;
      const pid_t done = waitpid(unit.main_pid, &status, WNOHANG);
      if (done == unit.main_pid) unit.Exited(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    // Reap anything else this process started (never the helper: it is not our child).
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (!stop_requested) unit.Tick();
  }
  unlink((g_dir + "/control.sock").c_str());
  unlink((g_dir + "/notify.sock").c_str());
  return 0;
}

// Sends the arguments joined by 0x1f with a closing newline, reads until the server closes, and
// prints the reply under the status from its first line. A failed connect prints systemd's no-init
// message, so callers take it as a machine without systemd.
int Ctl(const std::vector<std::string>& args) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = g_dir + "/control.sock";
  if (fd < 0 || path.size() >= sizeof addr.sun_path) return 1;
  std::strcpy(addr.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fprintf(stderr, "System has not been booted with systemd as init system (PID 1). Can't operate.\n");
    return 1;
  }
  std::string request;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) request += '\x1f';
    request += args[i];
  }
  request += "\n";
  (void)SendAll(fd, request);
  std::string reply;
  char buffer[4096];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<size_t>(n));
  close(fd);
  const size_t newline = reply.find('\n');
  // A reply without a status line, such as a connection closed early, counts as status 1.
  if (newline == std::string::npos) return 1;
  const int status = std::atoi(reply.substr(0, newline).c_str());
  const std::string output = reply.substr(newline + 1);
  // systemd prints job failures on standard error and state words on standard output.
  fputs(output.c_str(), status != 0 && output.rfind("Job for", 0) == 0 ? stderr : stdout);
  return status;
}

}  // namespace

// Options are read up to "--" or the first other word; the rest is the program for serve or the
// verb and its arguments for ctl. Bad use returns 2.
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  int i = 2;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      g_dir = argv[++i];
    } else if (a == "--unit" && i + 1 < argc) {
      g_unit = argv[++i];
    } else if (a == "--start-limit" && i + 1 < argc) {
      g_start_limit = std::atoi(argv[++i]);
    } else if (a == "--") {
      ++i;
      break;
    } else {
      break;
    }
  }
  if (g_dir.empty()) return 2;
  std::vector<std::string> rest(argv + i, argv + argc);
  if (mode == "serve") {
    g_command = rest;
    if (g_command.empty()) return 2;
    return Serve();
  }
  if (mode == "ctl") return Ctl(rest);
  return 2;
}
