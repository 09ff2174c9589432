#pragma once

// Everything the desktop program does with a WSL distribution goes through wsl.exe. This module
// builds its commands, starts them (the one process start of the program), runs a short command
// for its standard output under a time limit, and turns wsl.exe's own output into text and names.
// The calls block: they run on the run time's blocking pool only.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace keelstone::ui::wsl {

// Owns one handle; closes it once.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~UniqueHandle() { Reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : h_(other.Release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      h_ = other.Release();
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  HANDLE Get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void Reset() {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Where one standard stream of a started process goes. The desktop program has no console, so
// there is nothing of its own to hand down.
enum class Stdio { kNull, kPipe };

// A process to start: program, arguments (UTF-8, one each), the standard streams and the
// creation flags. Environment and working folder are this program's.
struct Command {
  std::wstring program;
  std::vector<std::string> args;
  Stdio in = Stdio::kNull;
  Stdio out = Stdio::kNull;
  Stdio err = Stdio::kNull;
  DWORD creation_flags = 0;
};

// A started process with our ends of its piped streams.
struct Child {
  UniqueHandle process;
  UniqueHandle stdin_write;
  UniqueHandle stdout_read;
  UniqueHandle stderr_read;
};

// The Windows command line of `command`: the program in quotes, then each argument quoted so
// that CommandLineToArgvW gives it back unchanged.
std::wstring CommandLineOf(const Command& command);
// One argument as the command line carries it.
std::wstring QuoteArgument(std::wstring_view arg);

// Starts `command`. Only the three handles meant for the child reach it, so a pipe of one run
// never stays open in another run's child. False with the system's description of the failure.
bool Spawn(const Command& command, Child* ret_child, std::string* error);

// The time limits of this module and its users, in one place. A test build scales them down;
// the program keeps these values.
struct TimeLimits {
  std::chrono::milliseconds listing{10'000};        // "-l -v", "-l -q --running"
  std::chrono::milliseconds probe{8'000};           // the inventory's probes, the kernel probe
  std::chrono::milliseconds shutdown{30'000};       // "--shutdown"
  std::chrono::milliseconds agent_read{10'000};     // status, get-local-policy
  std::chrono::milliseconds agent_write{20'000};    // set-local-policy
  std::chrono::milliseconds page{20'000};           // one page of the event sync
  // The agent install: mktemp, chmod, sha256sum, wsl.conf, the LSM read; rm -rf and offline_mode;
  // the unit's start; dpkg --configure -a; the copy; apt-get.
  std::chrono::milliseconds install_step{8'000};
  std::chrono::milliseconds install_edit{10'000};
  std::chrono::milliseconds daemon_start{30'000};
  std::chrono::milliseconds dpkg_configure{60'000};
  std::chrono::milliseconds package_copy{120'000};
  std::chrono::milliseconds package_install{300'000};
};
const TimeLimits& Limits();
// Test builds only: every limit multiplied by `factor` (1.0 gives the shipped values back).
void ScaleTimeLimitsForTesting(double factor);

// <SystemRoot>\System32\wsl.exe (SystemRoot unset or not valid text: C:\Windows).
std::wstring WslPath();

// wsl.exe with `args`, standard input from the null device, no console window.
Command wsl_command(std::vector<std::string> args);
// wsl.exe running `script` by /bin/sh as root with a fixed PATH and no inherited TMPDIR.
Command sh_command(std::string_view distro, std::string_view script);
inline constexpr std::string_view kShPrefix = "export PATH=/usr/sbin:/usr/bin:/sbin:/bin; unset TMPDIR; ";

// Standard output of a run that exited 0, or an error text ("spawn failed: ...", "timed out",
// "exit Some(1)" ...).
struct WslRun {
  bool ok = false;
  std::string bytes;  // ok
  std::string error;  // !ok
};
WslRun run_wsl(Command command, std::chrono::milliseconds timeout);

// wsl.exe's own output (UTF-16LE, with or without its mark) or a program's (UTF-8) as text.
std::string decode_output(std::string_view bytes);
// The names of a listing: one per non-empty line, trimmed, without the default marker "*".
std::vector<std::string> name_lines(std::string_view text);

// True when the distribution's running kernel has the word bpf on its command line.
bool has_kernel_arg(std::string_view distro);

// The body of `wsl_restart_shutdown`: nothing, or "wsl --shutdown failed: {}".
std::string shutdown_all();

// "exit Some(<code>)" with the code as a signed 32-bit number.
std::string ExitText(DWORD code);

// Starts the helper threads of a run; tests make it fail to reach the runs' answer to that.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;
std::thread StartThread(std::function<void()> body);  // throws std::system_error
void SetThreadStarterForTesting(ThreadStarter starter);  // null: std::thread

// UTF-8 and wide text at the API edge (invalid input becomes U+FFFD).
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

}  // namespace keelstone::ui::wsl
