#pragma once

// A machine with the test wsl.exe: a prefix of its own (also named to child processes), the fake
// launcher at C:\Windows\System32\wsl.exe, distributions registered by ostrik-wsl-distro, and
// the built agent copied into a distribution's own layer. Distributions run only as root with the
// shared test root file system; DistroSupport() says why not otherwise.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ui/tests/ui_test_env.h"

namespace keelstone::ui::test {

inline std::string RunCapture(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int rc = pclose(pipe);
  if (status) *status = rc;
  return out;
}

inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class WslMachine {
 public:
  WslMachine() {
    setenv("OSTRIK_WIN_ROOT", prefix_.Path().c_str(), 1);
    unsetenv("SystemRoot");
    unsetenv("WSL_UTF8");
    unsetenv("OSTRIK_FAKE_WSL_ON_RUN");
    unsetenv("OSTRIK_FAKE_WSL_ON_SHUTDOWN");
    const std::string system32 = prefix_.Path() + "/c/Windows/System32";
    std::filesystem::create_directories(system32);
    std::filesystem::copy_file(OSTRIK_FAKE_WSL, system32 + "/wsl.exe");
    chmod((system32 + "/wsl.exe").c_str(), 0755);
  }
  ~WslMachine() {
    // No distribution outlives its test.
    unsetenv("OSTRIK_FAKE_WSL_ON_SHUTDOWN");
    (void)RunCapture(ShellQuote(prefix_.Path() + "/c/Windows/System32/wsl.exe") + " --shutdown 2>&1");
    unsetenv("OSTRIK_WIN_ROOT");
  }
  WslMachine(const WslMachine&) = delete;
  WslMachine& operator=(const WslMachine&) = delete;

  // Empty when distributions can run here, else the reason (one line).
  static std::string DistroSupport() {
    static const std::string reason = [] {
      if (geteuid() != 0) return std::string("test distributions need root");
      std::ifstream filesystems("/proc/filesystems");
      std::string all((std::istreambuf_iterator<char>(filesystems)), std::istreambuf_iterator<char>());
      if (all.find("overlay") == std::string::npos && system("modprobe overlay >/dev/null 2>&1") != 0) {
        return std::string("test distributions need overlayfs");
      }
      int status = 0;
      std::string rootfs = RunCapture(std::string(OSTRIK_MAKE_TEST_ROOTFS) + " 2>&1", &status);
      while (!rootfs.empty() && rootfs.back() == '\n') rootfs.pop_back();
      if (status != 0) return "no test root file system: " + rootfs;
      setenv("OSTRIK_FAKE_WSL_ROOTFS", rootfs.c_str(), 1);
      return std::string();
    }();
    return reason;
  }

  const std::string& Path() const { return path_; }
  Prefix& prefix() { return prefix_; }

  // ostrik-wsl-distro with `args`; its output without the final newline.
  std::string Tool(const std::string& args) {
    int status = 0;
    std::string out = RunCapture(std::string(OSTRIK_WSL_DISTRO) + " " + args, &status);
    EXPECT_EQ(status, 0) << args;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string Add(const std::string& name, const std::string& extra = "") {
    return Tool("add " + ShellQuote(name) + " " + extra);
  }
  // The distribution's own layer (files put there before it starts are part of it).
  std::string Layer(const std::string& guid) const { return path_ + "/c/WSL/" + guid + "/upper"; }
  void PutFile(const std::string& guid, const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    const std::string full = Layer(guid) + path;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream(full, std::ios::binary) << bytes;
    chmod(full.c_str(), mode);
  }
  void CopyFile(const std::string& guid, const std::string& from, const std::string& path) {
    std::ifstream in(from, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    PutFile(guid, path, bytes, 0755);
  }
  // The built daemon and control tool with an offline configuration; `boot` starts the daemon
  // by the distribution's boot command.
  void InstallAgent(const std::string& guid, bool boot = true) {
    CopyFile(guid, OSTRIKD, "/usr/sbin/ostrikd");
    CopyFile(guid, KEELSTONE_CTL, "/usr/bin/ostrikctl");
    for (const std::string& program : {std::string(OSTRIKD), std::string(KEELSTONE_CTL)}) {
      CopySanitizerRuntimes(guid, program);
    }
    PutFile(guid, "/etc/ostrik/ostrik.conf", "state_dir = /var/lib/ostrik\noffline_mode = 1\nlog_level = info\n");
    std::filesystem::create_directories(Layer(guid) + "/var/lib/ostrik");
    if (boot) PutFile(guid, "/etc/wsl.conf", "[boot]\ncommand = /usr/sbin/ostrikd --config /etc/ostrik/ostrik.conf\n");
  }
  // A sanitized build's programs load their sanitizer's runtime, which the distribution's root does
  // not hold: the layer gets the host's copy. Nothing for other builds.
  void CopySanitizerRuntimes(const std::string& guid, const std::string& program) {
    std::istringstream lines(RunCapture("ldd " + ShellQuote(program) + " 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line)) {
      const size_t arrow = line.find("=> /");
      if (arrow == std::string::npos) continue;
      const std::string path = line.substr(arrow + 3, line.find(' ', arrow + 3) - (arrow + 3));
      const std::string name = std::filesystem::path(path).filename().string();
      if (name.rfind("libasan.", 0) == 0 || name.rfind("libubsan.", 0) == 0 || name.rfind("libtsan.", 0) == 0) {
        // Into the real folder (the root's /lib is a link the layer must not shadow), under the
        // name the loader asks for.
        std::error_code error;
        const std::filesystem::path real = std::filesystem::canonical(path, error);
        if (!error) CopyFile(guid, path, (real.parent_path() / name).string());
      }
    }
  }
  // Runs the launcher as a program would (output as bytes).
  std::string Wsl(const std::string& args, int* status = nullptr) {
    return RunCapture(ShellQuote(path_ + "/c/Windows/System32/wsl.exe") + " " + args, status);
  }
  std::string ArgvLog() const {
    std::ifstream in(path_ + "/wsl/argv.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  Prefix prefix_;
  std::string path_ = prefix_.Path();
};

}  // namespace keelstone::ui::test
