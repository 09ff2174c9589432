#pragma once

// The agent's way into one WSL distribution: the tests on the Windows side, the package copied in
// and checked against the digest this build carries, apt-get, the server-less configuration, the
// daemon's start (its unit, or the distribution's boot command), and the kernel side: the probe
// before anything is copied and the bpf entry of the lsm= list in the user's .wslconfig. Every
// command inside the distribution is a wsl.exe run; the calls block (blocking pool only).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/wsl/wsl.h"

namespace keelstone::ui::wsl_enroll {

// The SHA-256 of the agent package the same build made (64 lower-case hexadecimal digits), or
// the empty text, which matches no package, in a build without one.
extern const char AGENT_PACKAGE_SHA256[];

struct WslInstallOutcome {
  enum class Kind { kInstalled, kKernelUnsupported, kIntegrityFailed, kPartialInstall, kError };
  Kind kind = Kind::kError;
  bool needs_restart = false;  // kInstalled
  std::string message;         // kKernelUnsupported, kPartialInstall, kError

  static WslInstallOutcome Installed(bool needs_restart) { return {Kind::kInstalled, needs_restart, {}}; }
  static WslInstallOutcome KernelUnsupported(std::string m) { return {Kind::kKernelUnsupported, false, std::move(m)}; }
  static WslInstallOutcome IntegrityFailed() { return {Kind::kIntegrityFailed, false, {}}; }
  static WslInstallOutcome PartialInstall(std::string m) { return {Kind::kPartialInstall, false, std::move(m)}; }
  static WslInstallOutcome Error(std::string m) { return {Kind::kError, false, std::move(m)}; }
  // {"kind":"Installed","needs_restart":true}, {"kind":"IntegrityFailed"}, {"kind":"Error","message":"..."} ...
  std::string ToJson() const;
};

// One captured run: the last 64 KiB of each stream as text, and how it ended.
struct CapturedRun {
  std::string stdout_text;
  std::string stderr_text;
  bool exited = false;  // ended by itself before the deadline
  int32_t exit_code = 0;
  bool timed_out = false;
};

// What a captured stream keeps: the newest bytes.
inline constexpr size_t kCaptureLimit = 65'536;
struct SharedOutput {
  std::mutex mu;
  std::string bytes;  // at most kCaptureLimit after every append
};

// ---- The install ----

WslInstallOutcome install_agent(std::string_view distro);
// The steps inside the distribution once the staging folder exists (the caller removes it).
WslInstallOutcome run_installer(std::string_view distro, std::string_view staging, const std::string& package,
                                std::string_view expected_sha256);
// Streams `package` into "<staging>/agent.deb"; empty on success, else the error text.
std::string copy_package(std::string_view distro, std::string_view staging, const std::string& package);
// Runs `command` with piped output and error until it ends or `deadline` passes (then kills it).
CapturedRun run_captured(wsl::Command command, std::chrono::milliseconds deadline);

// Thread bodies: the package into the child's input (then closed); one stream read and dropped;
// one stream kept in `out`, newest bytes only.
void stdin_writer(std::string package, wsl::UniqueHandle pipe);
void drain_pipe(wsl::UniqueHandle pipe);
void output_reader(std::shared_ptr<SharedOutput> out, wsl::UniqueHandle pipe);

// ---- Pure rules ----

// A staging folder the clean-up may remove as root: below /tmp/, /run/ or /var/tmp/, of letters,
// digits, "-", ".", "_" and "/" only, with no empty, "." or ".." component.
bool is_safe_staging_path(std::string_view path);
// The Program Files roots of the environment (ProgramFiles, ProgramW6432, ProgramFiles(x86)),
// each ending in a backslash.
std::vector<std::string> program_files_roots();
// True when the package path lies below one of `roots` (ASCII case ignored) and names no "." or
// ".." component.
bool is_below_program_files(std::string_view package_path, const std::vector<std::string>& roots);
// The digest in sha256sum's output: the first 64-hex-digit word, lower-cased.
std::optional<std::string> parse_sha256sum(std::string_view output);

// The [boot] command of a wsl.conf text, if any.
std::optional<std::string> parse_boot_command(std::string_view wsl_conf);
// The command line that starts the daemon as its unit does.
inline constexpr std::string_view kDaemonCommand = "ostrikd --config /etc/ostrik/ostrik.conf";
// wsl.conf with the daemon joined to the existing [boot] command: that one line becomes
// "command=sh -c '<c>; ostrikd --config ...'" (the command's bytes kept, quotes escaped for the
// shell); none when there is no command (the caller appends a [boot] section of its own).
std::optional<std::string> rewrite_boot_command(std::string_view wsl_conf);

// The active LSM list of /sys/kernel/security/lsm: the names, or the error text.
struct LsmList {
  std::vector<std::string> names;
  std::string error;  // empty on success
};
LsmList parse_lsm_list(std::string_view output);
// .wslconfig with bpf in the lsm= word of the first [wsl2] kernelCommandLine (added or built from
// `active`); equal to `old_text` when there is nothing to change. A leading UTF-8 mark is kept.
std::string rebuild_wslconfig(std::string_view old_text, const std::vector<std::string>& active);

// Text as a quoted string: double quotes, backslashes and control characters escaped.
std::string QuotedDebug(std::string_view text);

// ---- Kernel, LSM and .wslconfig ----

bool probe_kernel(std::string_view distro);
// Makes the [wsl2] kernel command line of %USERPROFILE%\.wslconfig list bpf; empty on success.
std::string check_kernel_and_wslconfig(std::string_view distro);
// The last step of the install: whether WSL must restart, or the .wslconfig failure.
WslInstallOutcome restart_decision(std::string_view distro);

}  // namespace keelstone::ui::wsl_enroll
