/*
 * Runs the kernel host program as a forked child for a test, optionally with the sample driver.
 * The child's first stdout line tells whether it is ready. Commands then go over the socket path
 * derived from the machine root, and the child is stopped with a "shutdown" command followed by
 * waitpid. Start must come before Command and Stop, and the destructor stops a child that is still
 * running.
 */
#include "compat/wdk/tests/host_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "compat/wdk/device_protocol.h"
#include "compat/wdk/host_client.h"

namespace keelstone::wdk::test {

HostProcess::~HostProcess() {
  if (pid_ > 0) Stop();
}

const char* HostProcess::SampleDriverPath() { return OSTRIK_SAMPLE_DRIVER; }
const char* HostProcess::HostProgramPath() { return OSTRIK_KERNEL_HOST; }

// The child's stdout is redirected into a pipe. Start succeeds only if the first line read is
// exactly "ready <socket>\n". If exec fails the child exits 127, the parent reads end of file, and
// Start returns false.
bool HostProcess::Start(const std::string& root, bool load_sample) {
  socket_ = HostSocketPath(root);
  int out[2];
  if (pipe(out) != 0) return false;
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    std::string driver = std::string("ksample=") + OSTRIK_SAMPLE_DRIVER;
    if (load_sample) {
      execl(OSTRIK_KERNEL_HOST, OSTRIK_KERNEL_HOST, "--root", root.c_str(), "--driver", driver.c_str(),
            static_cast<char*>(nullptr));
    } else {
      execl(OSTRIK_KERNEL_HOST, OSTRIK_KERNEL_HOST, "--root", root.c_str(), static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  close(out[1]);
  FILE* from_host = fdopen(out[0], "r");
  char line[512] = {};
  bool ready = fgets(line, sizeof line, from_host) != nullptr &&
               std::string(line) == "ready " + socket_ + "\n";
  fclose(from_host);
  return ready;
}

std::string HostProcess::Command(const std::string& line) const {
  std::string reply;
  if (!HostCommand(socket_, line, &reply)) return "(no host)";
  return reply;
}

// The result is the exit code for a normal exit, otherwise 128 plus the signal number; SIGKILL
// (9), for example, gives 137.
int HostProcess::Stop() {
  if (pid_ <= 0) return -1;
  Command("shutdown");
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace keelstone::wdk::test
