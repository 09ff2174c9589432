// ostrik-kernel-host started as a child process for a test, with the sample driver loaded.
#pragma once

#include <sys/types.h>

#include <string>

namespace keelstone::wdk::test {

class HostProcess {
 public:
  HostProcess() = default;
  ~HostProcess();
  // Starts the host on the machine prefix `root` (with the sample driver loaded unless
  // `load_sample` is false) and waits until it accepts connections.
  bool Start(const std::string& root, bool load_sample = true);
  // Sends a command; the reply, or "(no host)" when it cannot be reached.
  std::string Command(const std::string& line) const;
  // Asks the host to shut down; its exit status (0: every driver unloaded clean).
  int Stop();
  const std::string& socket() const { return socket_; }
  static const char* SampleDriverPath();
  static const char* HostProgramPath();

 private:
  std::string socket_;
  pid_t pid_ = -1;
};

}  // namespace keelstone::wdk::test
