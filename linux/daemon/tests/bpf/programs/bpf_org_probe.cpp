// A program the organisation's rules govern in the VM tests. It first waits until its rules are in
// the kernel (a byte on an inherited descriptor, or the daemon's "File ACL injected for PID n"
// line in its log), then runs its operations in order and prints one line each:
// "OP ARG -> ok" or "OP ARG -> EPERM" (other failures: "errno N").
//
//   bpf_org_probe (--wait-fd N | --wait-log FILE | --no-wait) OP:ARG...
//
// OP: read, rdwr (open O_RDONLY / O_RDWR), unlink, rmdir, truncate, rename (ARG "FROM:TO"),
// chdir, forkread (a forked child opens ARG for reading, without exec), exec (a forked child execs
// ARG), comm (prctl(PR_SET_NAME)), waitfile (until ARG exists), reexec (exec this program again
// with the same wait option and the remaining operations), spin (ARG "PATH:SECONDS": opens PATH for
// reading as fast as it can for that long and prints "spin PATH -> N denied of M"), bg (ARG
// "PATH:ARG": a forked child execs PATH with one argument; prints "bg PATH:ARG -> pid N").
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string Outcome(int rc, int err) {
  if (rc == 0) return "ok";
  if (err == EPERM) return "EPERM";
  return "errno " + std::to_string(err);
}

// The result of an operation run in a forked child, passed back as its exit status.
std::string InChild(const std::string& op, const std::string& arg) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (op == "forkread") {
      const int fd = open(arg.c_str(), O_RDONLY);
      _exit(fd >= 0 ? 0 : (errno & 0x7f));
    }
    execl(arg.c_str(), arg.c_str(), static_cast<char*>(nullptr));
    _exit(errno & 0x7f);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return "errno -1";
  const int code = WEXITSTATUS(status);
  return code == 0 ? "ok" : Outcome(-1, code);
}

bool WaitForLog(const std::string& log) {
  const std::string line = "File ACL injected for PID " + std::to_string(getpid()) + " (";
  for (int i = 0; i < 400; ++i) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find(line) != std::string::npos) return true;
    usleep(50 * 1000);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) {
    fprintf(stderr, "usage: bpf_org_probe (--wait-fd N | --wait-log FILE | --no-wait) OP:ARG...\n");
    return 2;
  }
  const std::string wait = argv[1];
  int first = 2;
  if (wait == "--wait-fd" && argc >= 3) {
    char byte = 0;
    if (read(atoi(argv[2]), &byte, 1) != 1) return 3;
    first = 3;
  } else if (wait == "--wait-log" && argc >= 3) {
    if (!WaitForLog(argv[2])) {
      printf("wait -> no injection line\n");
      return 3;
    }
    first = 3;
  } else if (wait != "--no-wait") {
    return 2;
  }

  for (int i = first; i < argc; ++i) {
    const std::string item = argv[i];
    const size_t colon = item.find(':');
    const std::string op = item.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : item.substr(colon + 1);
    std::string result;
    if (op == "read" || op == "rdwr") {
      const int fd = open(arg.c_str(), op == "read" ? O_RDONLY : O_RDWR);
      result = Outcome(fd >= 0 ? 0 : -1, errno);
      if (fd >= 0) close(fd);
    } else if (op == "unlink") {
      result = Outcome(unlink(arg.c_str()), errno);
    } else if (op == "rmdir") {
      result = Outcome(rmdir(arg.c_str()), errno);
    } else if (op == "truncate") {
      result = Outcome(truncate(arg.c_str(), 0), errno);
    } else if (op == "rename") {
      const size_t split = arg.find(':');
      result = Outcome(rename(arg.substr(0, split).c_str(), arg.substr(split + 1).c_str()), errno);
    } else if (op == "chdir") {
      result = Outcome(chdir(arg.c_str()), errno);
    } else if (op == "forkread" || op == "exec") {
      result = InChild(op, arg);
    } else if (op == "comm") {
      result = Outcome(prctl(PR_SET_NAME, arg.c_str(), 0, 0, 0), errno);
    } else if (op == "waitfile") {
      struct stat st{};
      while (stat(arg.c_str(), &st) != 0) usleep(50 * 1000);
      result = "ok";
    } else if (op == "bg") {
      const size_t split = arg.find(':');
      const std::string path = arg.substr(0, split);
      const std::string argument = arg.substr(split + 1);
      const pid_t child = fork();
      if (child == 0) {
        execl(path.c_str(), path.c_str(), argument.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      result = "pid " + std::to_string(child);
    } else if (op == "spin") {
      const size_t split = arg.rfind(':');
      const std::string path = arg.substr(0, split);
      const time_t until = time(nullptr) + atoi(arg.substr(split + 1).c_str());
      long denied = 0;
      long total = 0;
      while (time(nullptr) < until) {
        for (int k = 0; k < 256; ++k, ++total) {
          const int fd = open(path.c_str(), O_RDONLY);
          if (fd >= 0) {
            close(fd);
          } else if (errno == EPERM) {
            ++denied;
          }
        }
      }
      printf("spin %s -> %ld denied of %ld\n", path.c_str(), denied, total);
      continue;
    } else if (op == "reexec") {
      std::vector<char*> next{argv[0], argv[1]};
      if (first == 3) next.push_back(argv[2]);
      for (int j = i + 1; j < argc; ++j) next.push_back(argv[j]);
      next.push_back(nullptr);
      printf("reexec -> pid %d\n", getpid());
      execv("/proc/self/exe", next.data());
      result = Outcome(-1, errno);
    } else {
      result = "unknown operation";
    }
    printf("%s %s -> %s\n", op.c_str(), arg.c_str(), result.c_str());
  }
  return 0;
}
