#pragma once

// What the desktop program's tests share: a machine prefix of their own, the scripted pipe server
// as a process, a shell that keeps what is emitted, a responder that keeps its replies, and a way
// to await a task from the test thread.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compat/win32/machine_prefix.h"
#include "compat/win32/tests/child_process.h"
#include "tests/support/temp_dir.h"
#include "ui/command_dispatcher.h"
#include "ui/runtime/runtime.h"
#include "ui/shell/shell.h"

namespace keelstone::ui::test {

using namespace std::chrono_literals;

template <typename T>
T Await(Runtime& rt, Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  rt.Spawn([](Task<T> t, std::shared_ptr<std::promise<T>> p) -> Task<void> {
    p->set_value(co_await std::move(t));
  }(std::move(task), done));
  if (result.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish";
    std::abort();
  }
  return result.get();
}

// `got` equals `want`, or begins with it when `want` ends in "...".
inline void ExpectOutcome(const std::string& got, const std::string& want, const std::string& label) {
  if (want.size() >= 3 && want.compare(want.size() - 3, 3, "...") == 0) {
    EXPECT_EQ(got.substr(0, want.size() - 3), want.substr(0, want.size() - 3)) << label;
  } else {
    EXPECT_EQ(got, want) << label;
  }
}

// A fresh machine prefix for this process and its children.
class Prefix {
 public:
  Prefix() {
    chmod(dir_.Path().c_str(), 0755);
    keelstone::win32::SetMachineRootForTesting(dir_.Path().string());
  }
  ~Prefix() { keelstone::win32::SetMachineRootForTesting(""); }
  std::string Path() const { return dir_.Path().string(); }
  std::vector<std::string> Env() const { return {"OSTRIK_WIN_ROOT=" + Path()}; }
  // Writes a file in the prefix folder (readable by everyone) and returns its path.
  std::string File(const std::string& name, const std::string& bytes) {
    const std::string path = Path() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    chmod(path.c_str(), 0644);
    return path;
  }

 private:
  keelstone::test::TempDir dir_;
};

// ostrik-pipe-serve in the prefix with scripted replies.
class PipeServer {
 public:
  PipeServer(Prefix& prefix, const std::vector<std::string>& replies, int uid = -1)
      : log_(prefix.Path() + "/serve-" + std::to_string(counter_++) + ".log") {
    std::ofstream(log_).close();
    chmod(log_.c_str(), 0666);
    std::vector<std::string> argv{OSTRIK_PIPE_SERVE, "--log", log_};
    argv.insert(argv.end(), replies.begin(), replies.end());
    process_ = std::make_unique<keelstone::win32::test::ChildProcess>(argv, prefix.Env(), uid);
    ready_ = process_->WaitForLine("ready", 20000) == "ready";
  }
  ~PipeServer() {
    process_->Signal(SIGKILL);
    process_->Wait(20000);
  }
  bool Ready() const { return ready_; }
  void Kill() {
    process_->Signal(SIGKILL);
    process_->Wait(20000);
  }
  std::vector<std::string> Requests() const {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool WaitForRequests(size_t n) const {
    for (int i = 0; i < 4000; ++i) {
      if (Requests().size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  static inline int counter_ = 0;
  std::string log_;
  std::unique_ptr<keelstone::win32::test::ChildProcess> process_;
  bool ready_ = false;
};

// Keeps every emit as "event NAME JSON" / "emit_to LABEL NAME JSON"; a hook may act on an emit.
class CapturingShell : public Shell {
 public:
  bool Emit(std::string_view event, std::string_view payload, std::string*) override {
    Record("event " + std::string(event) + " " + std::string(payload));
    if (on_emit) on_emit(std::string(event));
    return true;
  }
  bool EmitTo(std::string_view label, std::string_view event, std::string_view payload, std::string*) override {
    Record("emit_to " + std::string(label) + " " + std::string(event) + " " + std::string(payload));
    return true;
  }
  ShellWindow* Window(std::string_view) override { return nullptr; }
  bool RefreshTrayIcon(std::string_view, std::string*) override { return true; }
  bool RunOnMainThread(std::function<void()> fn) override {
    fn();
    return true;
  }
  bool OnMainThread() const override { return true; }
  void Exit(int) override {}

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  std::function<void(const std::string&)> on_emit;

 private:
  void Record(std::string line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Keeps the replies of one invocation: "resolve JSON" / "reject JSON".
class KeepingResponder : public Responder {
 public:
  void Resolve(std::string json) override { Add("resolve " + json); }
  void Reject(std::string json) override { Add("reject " + json); }
  // Waits for the first reply; "" after the limit.
  std::string Wait(std::chrono::milliseconds limit = 60s) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, limit, [&] { return !replies_.empty(); });
    return replies_.empty() ? std::string() : replies_.front();
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return replies_.size();
  }

 private:
  void Add(std::string r) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_.push_back(std::move(r));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> replies_;
};

}  // namespace keelstone::ui::test
