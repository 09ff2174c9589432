#pragma once

// A running ostrikd-test process for the control-verb tests, and the two ways of talking to it:
// one raw request on its control socket, and keelstone-ctl.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace keelstone::test {

// Sends `request` and a newline, then reads the reply until the daemon closes the connection.
std::string AskSocket(const std::string& socket_path, const std::string& request);

class VerbDaemon {
 public:
  struct Options {
    std::string extra_conf;  // appended key=value lines
    std::string fake_state = "0";
    bool offline = true;
  };

  explicit VerbDaemon(const TempDir& dir) : dir_(dir) {}
  // Writes the configuration and starts the daemon; true once its control socket answers.
  bool Start(const Options& options);
  bool Start() { return Start(Options{}); }

  std::string Ask(const std::string& request) const { return AskSocket(SocketPath(), request); }
  ProcessResult Ctl(const std::vector<std::string>& args) const;

  std::string SocketPath() const { return dir_ / "state/ostrik.sock"; }
  std::string DbPath() const { return dir_ / "state/ostrik.db"; }
  std::string PolicyPath() const { return dir_ / "state/applist_local_policy.json"; }
  ChildProcess& Process() { return *process_; }

 private:
  const TempDir& dir_;
  std::unique_ptr<ChildProcess> process_;
};

// Rows of the event table as "event_type|source|action|target_path", oldest first.
std::vector<std::string> EventRows(const std::string& db_path);
// EventRows once at least `count` rows are stored (the daemon's writer stores them a moment
// after they are queued), or whatever is there after five seconds.
std::vector<std::string> EventRowsWhenAtLeast(const std::string& db_path, size_t count);

}  // namespace keelstone::test
