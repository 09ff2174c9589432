// A program the organisation's rules govern in the VM tests. It first waits until its rules are in
// the kernel (a byte on an inherited descriptor, or the daemon's "File ACL injected for PID n"
// line in its log), then runs its operations in order and prints one line each:
// "OP ARG -> ok" or "OP ARG -> EPERM" (other failures: "errno N").
//
//   bpf_org_probe (--wait-fd N | --wait-log FILE | --no-wait) OP:ARG...
//
// OP: read, rdwr, write (open O_RDONLY / O_RDWR / O_WRONLY|O_CREAT), unlink, rmdir, truncate,
// rename and link (ARG "FROM:TO"), sysopen (a raw openat system call), uring (an io_uring
// IORING_OP_OPENAT), mapx (mmap of ARG with PROT_EXEC), chdir, forkread (a forked child opens ARG for reading, without exec), exec (a forked child execs
// ARG), spawn (posix_spawn of ARG), memfdexec (a forked child runs ARG's bytes from a memfd through
// execveat(AT_EMPTY_PATH)), sh (a forked child runs "sh -c ARG"), ldso (a forked child runs the dynamic loader on ARG), comm (prctl(PR_SET_NAME)), waitfile (until ARG exists), reexec (exec this program again
// with the same wait option and the remaining operations), spin (ARG "PATH:SECONDS": opens PATH for
// reading as fast as it can for that long and prints "spin PATH -> N denied of M"), bg (ARG
// "PATH:ARG": a forked child execs PATH with one argument; prints "bg PATH:ARG -> pid N").
#include <fcntl.h>
#include <linux/io_uring.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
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

extern char** environ;

namespace {

constexpr const char* kLoader = "/lib64/ld-linux-x86-64.so.2";

std::string Outcome(int rc, int err) {
  if (rc == 0) return "ok";
  if (err == EPERM) return "EPERM";
  return "errno " + std::to_string(err);
}

// The outcome of a call that returned `rc`, with errno read after the call (as an argument beside
// the call it could be read before).
std::string Result(int rc) { return Outcome(rc, errno); }

// The result of an operation run in a forked child, passed back as its exit status.
std::string InChild(const std::string& op, const std::string& arg) {
  int memfd = -1;
  if (op == "memfdexec") {
    memfd = static_cast<int>(syscall(SYS_memfd_create, "probe", 0));
    const int in = open(arg.c_str(), O_RDONLY);
    char buffer[65536];
    ssize_t got = 0;
    while (in >= 0 && memfd >= 0 && (got = read(in, buffer, sizeof buffer)) > 0) {
      if (write(memfd, buffer, static_cast<size_t>(got)) != got) break;
    }
    if (in >= 0) close(in);
    if (memfd < 0) return Outcome(-1, errno);
  }
  const pid_t pid = fork();
  if (pid == 0) {
    if (op == "memfdexec") {
      // The program's own name, so that a multi-call binary picks the same applet.
      const std::string name = arg.substr(arg.rfind('/') + 1);
      char* const args[] = {const_cast<char*>(name.c_str()), nullptr};
      syscall(SYS_execveat, memfd, "", args, environ, AT_EMPTY_PATH);
      _exit(errno & 0x7f);
    }
    if (op == "sh") {
      execl("/bin/sh", "sh", "-c", arg.c_str(), static_cast<char*>(nullptr));
      _exit(errno & 0x7f);
    }
    if (op == "ldso") {
      execl(kLoader, kLoader, arg.c_str(), static_cast<char*>(nullptr));
      _exit(errno & 0x7f);
    }
    if (op == "forkread") {
      const int fd = open(arg.c_str(), O_RDONLY);
      _exit(fd >= 0 ? 0 : (errno & 0x7f));
    }
    execl(arg.c_str(), arg.c_str(), static_cast<char*>(nullptr));
    _exit(errno & 0x7f);
  }
  if (memfd >= 0) close(memfd);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return "errno -1";
  const int code = WEXITSTATUS(status);
  return code == 0 ? "ok" : Outcome(-1, code);
}

// posix_spawn of `path`: the exec's failure comes back as its result.
std::string Spawn(const std::string& path) {
  pid_t pid = 0;
  char* const args[] = {const_cast<char*>(path.c_str()), nullptr};
  const int rc = posix_spawn(&pid, path.c_str(), nullptr, nullptr, args, environ);
  if (rc != 0) return Outcome(-1, rc);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return "errno -1";
  return WEXITSTATUS(status) == 0 ? "ok" : Outcome(-1, WEXITSTATUS(status));
}

// One IORING_OP_OPENAT of `path` for reading, through the raw io_uring system calls.
std::string UringOpen(const std::string& path) {
  io_uring_params params{};
  const int ring = static_cast<int>(syscall(SYS_io_uring_setup, 1, &params));
  if (ring < 0) return Outcome(-1, errno);
  const size_t sq_size = params.sq_off.array + params.sq_entries * sizeof(uint32_t);
  const size_t cq_size = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
  auto* sq = static_cast<char*>(mmap(nullptr, sq_size, PROT_READ | PROT_WRITE, MAP_SHARED, ring, IORING_OFF_SQ_RING));
  auto* cq = static_cast<char*>(mmap(nullptr, cq_size, PROT_READ | PROT_WRITE, MAP_SHARED, ring, IORING_OFF_CQ_RING));
  auto* sqes = static_cast<io_uring_sqe*>(
      mmap(nullptr, params.sq_entries * sizeof(io_uring_sqe), PROT_READ | PROT_WRITE, MAP_SHARED, ring, IORING_OFF_SQES));
  if (sq == MAP_FAILED || cq == MAP_FAILED || sqes == MAP_FAILED) {
    close(ring);
    return "errno -1";
  }
  io_uring_sqe& sqe = sqes[0];
  memset(&sqe, 0, sizeof sqe);
  sqe.opcode = IORING_OP_OPENAT;
  sqe.fd = AT_FDCWD;
  sqe.addr = reinterpret_cast<uint64_t>(path.c_str());
  sqe.open_flags = O_RDONLY;
  auto* tail = reinterpret_cast<uint32_t*>(sq + params.sq_off.tail);
  auto* array = reinterpret_cast<uint32_t*>(sq + params.sq_off.array);
  array[*tail & *reinterpret_cast<uint32_t*>(sq + params.sq_off.ring_mask)] = 0;
  __atomic_store_n(tail, *tail + 1, __ATOMIC_RELEASE);
  std::string result = "errno -1";
  if (syscall(SYS_io_uring_enter, ring, 1, 1, IORING_ENTER_GETEVENTS, nullptr, 0) >= 0) {
    auto* head = reinterpret_cast<uint32_t*>(cq + params.cq_off.head);
    const uint32_t mask = *reinterpret_cast<uint32_t*>(cq + params.cq_off.ring_mask);
    const io_uring_cqe* cqe = reinterpret_cast<io_uring_cqe*>(cq + params.cq_off.cqes) + (*head & mask);
    if (cqe->res >= 0) {
      close(cqe->res);
      result = "ok";
    } else {
      result = Outcome(-1, -cqe->res);
    }
  }
  close(ring);
  return result;
}

// An executable private mapping of `path`.
std::string MapExec(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return Outcome(-1, errno);
  void* at = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
  const int err = errno;
  close(fd);
  if (at == MAP_FAILED) return Outcome(-1, err);
  munmap(at, 4096);
  return "ok";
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
    if (op == "read" || op == "rdwr" || op == "write") {
      const int flags = op == "read" ? O_RDONLY : op == "rdwr" ? O_RDWR : O_WRONLY | O_CREAT;
      const int fd = open(arg.c_str(), flags, 0644);
      result = Outcome(fd >= 0 ? 0 : -1, errno);
      if (fd >= 0) close(fd);
    } else if (op == "sysopen") {
      const long fd = syscall(SYS_openat, AT_FDCWD, arg.c_str(), O_RDONLY);
      result = Outcome(fd >= 0 ? 0 : -1, errno);
      if (fd >= 0) close(static_cast<int>(fd));
    } else if (op == "uring") {
      result = UringOpen(arg);
    } else if (op == "mapx") {
      result = MapExec(arg);
    } else if (op == "spawn") {
      result = Spawn(arg);
    } else if (op == "link") {
      const size_t split = arg.find(':');
      result = Result(link(arg.substr(0, split).c_str(), arg.substr(split + 1).c_str()));
    } else if (op == "unlink") {
      result = Result(unlink(arg.c_str()));
    } else if (op == "rmdir") {
      result = Result(rmdir(arg.c_str()));
    } else if (op == "truncate") {
      result = Result(truncate(arg.c_str(), 0));
    } else if (op == "rename") {
      const size_t split = arg.find(':');
      result = Result(rename(arg.substr(0, split).c_str(), arg.substr(split + 1).c_str()));
    } else if (op == "chdir") {
      result = Result(chdir(arg.c_str()));
    } else if (op == "forkread" || op == "exec" || op == "memfdexec" || op == "ldso" || op == "sh") {
      result = InChild(op, arg);
    } else if (op == "comm") {
      result = Result(prctl(PR_SET_NAME, arg.c_str(), 0, 0, 0));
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
