/*
 * Installs a Debian agent package into a WSL distribution and makes the distribution's kernel load
 * the BPF LSM. install_agent reads the package from the install folder, probes the kernel and
 * makes a private staging folder with mktemp. It then calls run_installer, which copies the
 * package in through a child's stdin, checks its SHA-256, runs apt-get, sets offline mode and
 * starts the daemon. restart_decision checks the running kernel's command line and, when bpf is
 * absent, rewrites the user's .wslconfig for the next WSL start. Child processes run through
 * FeedStdin or run_captured, which drain every pipe on helper threads and end the child when its
 * time runs out.
 */
#include "ui/wsl_enroll.h"

#include <system_error>
#include <thread>

#include "ui/elevated.h"
#include "ui/ipc/os_error_text.h"
#include "ui/wsl/text.h"

namespace keelstone::ui::wsl_enroll {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kPayloadMissing[] = "installer payload missing \u2014 reinstall Ostrik";
constexpr char kOutsideProgramFiles[] =
    "Ostrik is installed outside Program Files; refusing to install the WSL agent from a user-writable location";
constexpr char kNoBpfLsm[] = "This distro's kernel can't run Ostrik (no BPF_LSM).";
constexpr char kOfflineFailed[] =
    "Agent package installed, but writing offline_mode=1 to /etc/ostrik/ostrik.conf failed \u2014 the in-distro "
    "daemon would crash-loop waiting for enrollment. Add the line manually, then restart the distro.";

// Every shell step runs as root through sh_command. run_wsl reports ok only for exit 0 within the
// time limit.
wsl::WslRun Sh(std::string_view distro, std::string_view script, std::chrono::milliseconds timeout) {
  return wsl::run_wsl(wsl::sh_command(distro, script), timeout);
}

// Ends the process and waits for it, errors ignored.
void KillAndWait(HANDLE process) {
  (void)TerminateProcess(process, 1);
  (void)WaitForSingleObject(process, INFINITE);
}

// A handle is moved into a shared_ptr so a thread lambda can hold it by copy. The lambda moves the
// handle out; if the thread never started, the shared owner closes it.
std::shared_ptr<wsl::UniqueHandle> Shared(wsl::UniqueHandle handle) {
  return std::make_shared<wsl::UniqueHandle>(std::move(handle));
}

// Blocks until each started thread ends. These threads end only when their pipes close, so callers
// end the child first.
void JoinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

// Runs `command` with `bytes` on its standard input and both output streams drained; waits at
// most `deadline` (a stuck child would otherwise hold a blocking-pool thread for good). Empty on
// success, else the error text; a child that exits with a code other than 0 gives `failed`.
std::string FeedStdin(wsl::Command command, const std::string& bytes, std::chrono::milliseconds deadline,
                      const std::string& failed) {
  // All three streams are piped: stdin carries the bytes, and stdout and stderr are drained so the
  // child cannot block writing to a full pipe.
  command.in = wsl::Stdio::kPipe;
  command.out = wsl::Stdio::kPipe;
  command.err = wsl::Stdio::kPipe;
  wsl::Child child;
  std::string spawn_error;
  if (!wsl::Spawn(command, &child, &spawn_error)) return "spawn failed: " + spawn_error;
  if (!child.stdin_write) return "no stdin pipe";
  if (!child.stdout_read) return "no stdout pipe";
  if (!child.stderr_read) return "no stderr pipe";

  // Each thread owns its pipe end; one that never started leaves it to close here.
  auto in = Shared(std::move(child.stdin_write));
  auto out = Shared(std::move(child.stdout_read));
  auto err = Shared(std::move(child.stderr_read));
  // A copy of the bytes for the writer thread, which takes it by value and frees it when done
  // without touching the caller's string.
  auto copy = std::make_shared<std::string>(bytes);
  std::vector<std::thread> threads;
  try {
    threads.push_back(wsl::StartThread([copy, in] { stdin_writer(std::move(*copy), std::move(*in)); }));
    threads.push_back(wsl::StartThread([out] { drain_pipe(std::move(*out)); }));
    threads.push_back(wsl::StartThread([err] { drain_pipe(std::move(*err)); }));
  } catch (const std::system_error& e) {
    // Ending the child ends the pipes of the threads that did start.
    KillAndWait(child.process.Get());
    JoinAll(threads);
    return std::string("could not start a copy thread: ") + e.what();
  }

  // A negative deadline is clamped to 0, which turns the wait into a single check.
  const auto ms = static_cast<DWORD>(std::max<int64_t>(0, deadline.count()));
  const DWORD waited = WaitForSingleObject(child.process.Get(), ms);
  std::string error;
  // On a time-out the child is ended first, so its pipes close and the three threads can finish
  // before JoinAll.
  if (waited == WAIT_TIMEOUT) {
    KillAndWait(child.process.Get());
    error = failed + ": timed out";
  } else if (waited != WAIT_OBJECT_0) {
    // The text is built before KillAndWait so that GetLastError still holds the wait's failure.
    error = "wait failed: " + ipc::OsErrorText(GetLastError());
    KillAndWait(child.process.Get());
  }
  // Joined on every path: after an exit or a kill the pipes close, and each thread's read or write
  // ends.
  JoinAll(threads);
  if (!error.empty()) return error;
  DWORD code = 0;
  if (!GetExitCodeProcess(child.process.Get(), &code)) return "wait failed: " + ipc::OsErrorText(GetLastError());
  // A non-zero exit gives only the caller's text, such as "failed to write /etc/wsl.conf", without
  // the code.
  return code == 0 ? std::string() : failed;
}

// The file's bytes, or the system's description of the failure.
bool ReadWholeFile(const std::wstring& path, std::string* bytes, DWORD* error) {
  // FILE_SHARE_READ only: if another handle has the file open for writing, this open fails with a
  // sharing error.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return false;
  }
  wsl::UniqueHandle file(h);
  bytes->clear();
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.Get(), buffer, sizeof buffer, &got, nullptr)) {
      *error = GetLastError();
      return false;
    }
    // A zero-byte read marks the end of the file, so an empty file gives empty bytes and true.
    if (got == 0) return true;
    bytes->append(buffer, got);
  }
}

bool WriteWholeFile(const std::wstring& path, std::string_view bytes, DWORD* error) {
  // CREATE_ALWAYS truncates an existing file. Share mode 0 keeps others from opening it while it
  // is being written.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return false;
  }
  wsl::UniqueHandle file(h);
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD wrote = 0;
    // Writes in chunks of at most 1 MiB so each size fits a DWORD: 2.5 MiB goes as 1, 1 and 0.5
    // MiB.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 20));
    // A zero-byte write counts as a failure; otherwise the loop would never advance.
    if (!WriteFile(file.Get(), bytes.data() + done, chunk, &wrote, nullptr) || wrote == 0) {
      *error = GetLastError();
      return false;
    }
    done += wrote;
  }
  // Flushed so the data is on disk before the caller renames the file over the original.
  if (!FlushFileBuffers(file.Get())) {
    *error = GetLastError();
    return false;
  }
  return true;
}

std::optional<std::wstring> UserProfile() {
  const DWORD needed = GetEnvironmentVariableW(L"USERPROFILE", nullptr, 0);
  // The same two-call pattern as WslPath. An unset value, a value that grew between the calls, or
  // one that is not valid wide text gives nothing.
  if (needed == 0) return std::nullopt;
  std::wstring value(needed, L'\0');
  const DWORD n = GetEnvironmentVariableW(L"USERPROFILE", value.data(), needed);
  if (n == 0 || n >= needed) return std::nullopt;
  value.resize(n);
  if (!wsl::text::IsValidWide(value)) return std::nullopt;
  return value;
}

std::wstring JoinPath(std::wstring folder, std::wstring_view name) {
  if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
  return folder + std::wstring(name);
}

// The daemon's start when its unit cannot be started (a distribution without systemd): the
// distribution's boot command starts it from the next start on.
void BootCommandFallback(std::string_view distro) {
  const auto limits = wsl::Limits();
  wsl::WslRun read = Sh(distro, "cat /etc/wsl.conf 2>/dev/null", limits.install_step);
  // A missing or unreadable file is treated as empty text.
  const std::string conf = read.ok ? read.bytes : std::string();
  std::optional<std::string> rewritten = rewrite_boot_command(wsl::text::Utf8Lossy(conf));
  // When the valid-UTF-8 rewrite gives nothing, a new [boot] section with the daemon command is
  // appended instead, and the append's result is ignored.
  if (!rewritten) {
    (void)Sh(distro, "printf '\\n[boot]\\ncommand=" + std::string(kDaemonCommand) + "\\n' >> /etc/wsl.conf",
             limits.install_step);
    return;
  }
  // The new text goes in whole, by the runner's standard input: no shell or sed quoting can
  // change a byte of the user's command on the way. The splice is done on the bytes read, so the
  // other lines stay as they were even when the file is not UTF-8.
  if (!wsl::text::IsValidUtf8(conf)) {
    // If the rewrite of the raw bytes gives nothing, the file is left unchanged.
    std::optional<std::string> raw = rewrite_boot_command(conf);
    if (!raw) return;
    rewritten = std::move(raw);
  }
  (void)FeedStdin(wsl::sh_command(distro,
                                  "cat > /etc/.wsl.conf.ostrik-tmp && "
                                  "{ chmod --reference=/etc/wsl.conf /etc/.wsl.conf.ostrik-tmp 2>/dev/null; true; } && "
                                  "mv -f /etc/.wsl.conf.ostrik-tmp /etc/wsl.conf"),
                  *rewritten, limits.install_step, "failed to write /etc/wsl.conf");
}

}  // namespace

// ---- Thread bodies ----

void stdin_writer(std::string package, wsl::UniqueHandle pipe) {
  // Writes in chunks of at most 1 MiB. An aborted write is retried at the same offset; any other
  // failure or a zero-byte write, such as on a broken pipe after the child exits, stops the copy.
  size_t done = 0;
  while (done < package.size()) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(package.size() - done, 1 << 20));
    if (!WriteFile(pipe.Get(), package.data() + done, chunk, &wrote, nullptr)) {
      if (GetLastError() == ERROR_OPERATION_ABORTED) continue;  // interrupted: again
      break;
    }
    if (wrote == 0) break;
    done += wrote;
  }
  pipe.Reset();  // cat sees the end of its input
  std::string().swap(package);
}

// Reads and discards until the end of the pipe or an error, so the child never blocks writing to a
// full pipe.
void drain_pipe(wsl::UniqueHandle pipe) {
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(pipe.Get(), buffer, sizeof buffer, &got, nullptr) || got == 0) break;
  }
}

void output_reader(std::shared_ptr<SharedOutput> out, wsl::UniqueHandle pipe) {
  char buffer[8192];
  for (;;) {
    DWORD got = 0;
    // Ends on a read error or a zero-byte read, including the broken pipe after the child exits.
    if (!ReadFile(pipe.Get(), buffer, sizeof buffer, &got, nullptr) || got == 0) break;
    // The lock covers the append and the trim; run_captured reads the bytes later under the same
    // mutex.
    std::lock_guard<std::mutex> lock(out->mu);
    out->bytes.append(buffer, got);
    // Keeps only the last kCaptureLimit bytes, so the end of long output survives. The cut may
    // split a UTF-8 sequence, which Utf8Lossy later turns into U+FFFD.
    if (out->bytes.size() > kCaptureLimit) out->bytes.erase(0, out->bytes.size() - kCaptureLimit);
  }
}

// ---- Runners ----

CapturedRun run_captured(wsl::Command command, std::chrono::milliseconds deadline) {
  CapturedRun run;
  command.out = wsl::Stdio::kPipe;
  command.err = wsl::Stdio::kPipe;
  wsl::Child child;
  std::string spawn_error;
  // Failures before the run put their text in stderr_text and return at once.
  if (!wsl::Spawn(command, &child, &spawn_error)) {
    run.stderr_text = "spawn failed: " + spawn_error;
    return run;
  }
  if (!child.stdout_read) {
    run.stderr_text = "stdout not piped (internal error)";
    return run;
  }
  if (!child.stderr_read) {
    run.stderr_text = "stderr not piped (internal error)";
    return run;
  }
  auto out = std::make_shared<SharedOutput>();
  auto err = std::make_shared<SharedOutput>();
  auto out_pipe = Shared(std::move(child.stdout_read));
  auto err_pipe = Shared(std::move(child.stderr_read));
  std::vector<std::thread> readers;
  try {
    readers.push_back(wsl::StartThread([out, out_pipe] { output_reader(out, std::move(*out_pipe)); }));
    readers.push_back(wsl::StartThread([err, err_pipe] { output_reader(err, std::move(*err_pipe)); }));
  } catch (const std::system_error& e) {
    KillAndWait(child.process.Get());
    JoinAll(readers);
    run.stderr_text = std::string("could not start an output reader: ") + e.what();
    return run;
  }

  // Polls like run_wsl: a zero-timeout check, then 50 ms of sleep.
  const auto until = Clock::now() + deadline;
  for (;;) {
    const DWORD waited = WaitForSingleObject(child.process.Get(), 0);
    if (waited == WAIT_OBJECT_0) {
      DWORD code = 0;
      if (GetExitCodeProcess(child.process.Get(), &code)) {
        run.exited = true;
        run.exit_code = static_cast<int32_t>(code);
        break;
      }
    }
    // Covers WAIT_FAILED and an exited child whose code could not be read. Neither case sets
    // exited or timed_out.
    if (waited != WAIT_TIMEOUT) {
      // No answer about the child: it is ended, or its pipes (and the readers) would never end.
      KillAndWait(child.process.Get());
      break;
    }
    if (Clock::now() >= until) {
      KillAndWait(child.process.Get());
      run.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  // Joined after the child is gone, so each reader stops at the end of its pipe.
  JoinAll(readers);
  {
    std::lock_guard<std::mutex> lock(out->mu);
    // Both streams are decoded as UTF-8, with each invalid sequence becoming U+FFFD. stderr_text
    // replaces nothing earlier, because it is set only on the early-return paths.
    run.stdout_text = wsl::text::Utf8Lossy(out->bytes);
  }
  {
    std::lock_guard<std::mutex> lock(err->mu);
    run.stderr_text = wsl::text::Utf8Lossy(err->bytes);
  }
  return run;
}

std::string copy_package(std::string_view distro, std::string_view staging, const std::string& package) {
  // The staging path is placed inside single quotes in the script. install_agent passes only paths
  // accepted by is_safe_staging_path.
  return FeedStdin(wsl::sh_command(distro, "cat > '" + std::string(staging) + "/agent.deb'"), package,
                   wsl::Limits().package_copy, "failed to copy agent into distro");
}

// ---- The install ----

WslInstallOutcome run_installer(std::string_view distro, std::string_view staging, const std::string& package,
                                std::string_view expected_sha256) {
  const auto limits = wsl::Limits();
  const std::string dir(staging);
  // The steps run as copy, checksum, apt-get, offline mode and daemon start. Each of the first
  // four stops the install when it fails.
  if (std::string error = copy_package(distro, staging, package); !error.empty()) {
    return WslInstallOutcome::Error(std::move(error));
  }

  wsl::WslRun sum = Sh(distro, "sha256sum '" + dir + "/agent.deb'", limits.install_step);
  if (!sum.ok) return WslInstallOutcome::Error("sha256sum failed: " + sum.error);
  std::optional<std::string> digest = parse_sha256sum(sum.bytes);
  if (!digest) return WslInstallOutcome::Error("sha256sum output unparseable");
  const std::string_view got = wsl::text::TrimWhitespace(*digest);
  const std::string expected(wsl::text::TrimWhitespace(std::string(expected_sha256)));
  // Both digests are trimmed and compared without regard to ASCII case, so an upper-case expected
  // value matches sha256sum's lower-case hex. Digests of different lengths fail at once.
  if (got.size() != expected.size() || !wsl::text::EqualsIgnoreAsciiCase(got, expected)) {
    return WslInstallOutcome::IntegrityFailed();
  }

  CapturedRun apt = run_captured(wsl::sh_command(distro, "apt-get install -y '" + dir + "/agent.deb'"),
                                 limits.package_install);
  // An apt-get that fails, never reports an exit code or times out leads to dpkg --configure -a,
  // whose result is ignored. The outcome is a partial install carrying apt-get's trimmed stderr.
  if (!apt.exited || apt.exit_code != 0 || apt.timed_out) {
    (void)Sh(distro, "dpkg --configure -a", limits.dpkg_configure);
    return WslInstallOutcome::PartialInstall(std::string(wsl::text::TrimWhitespace(apt.stderr_text)));
  }

  // grep finds an existing offline_mode assignment, with blanks allowed before it. The setting is
  // appended only when none exists, so repeating the install adds no second line.
  wsl::WslRun offline = Sh(distro,
                           "grep -Eq '^[[:space:]]*offline_mode[[:space:]]*=' /etc/ostrik/ostrik.conf 2>/dev/null || "
                           "printf '\\n# Ostrik WSL one-click enrollment: in-distro agent runs server-less.\\n"
                           "offline_mode = 1\\n' >> /etc/ostrik/ostrik.conf",
                           limits.install_edit);
  if (!offline.ok) return WslInstallOutcome::PartialInstall(kOfflineFailed);

  // When systemctl cannot enable and start the unit, the daemon goes into the distribution's boot
  // command instead; that path's result is not checked.
  if (!Sh(distro, "systemctl enable --now ostrikd", limits.daemon_start).ok) BootCommandFallback(distro);
  return restart_decision(distro);
}

WslInstallOutcome install_agent(std::string_view distro) {
  const auto limits = wsl::Limits();
  std::optional<std::string> folder = elevated::read_install_location();
  // Without the install folder the package cannot be located.
  if (!folder) return WslInstallOutcome::Error(kPayloadMissing);
  const std::wstring package_path = JoinPath(wsl::Widen(*folder), L"ostrik-agent.deb");
  // The package path must lie below a Program Files root, checked on the path as built, before any
  // byte is read.
  if (!is_below_program_files(wsl::Narrow(package_path), program_files_roots())) {
    return WslInstallOutcome::Error(kOutsideProgramFiles);
  }
  std::string package;
  DWORD read_error = 0;
  if (!ReadWholeFile(package_path, &package, &read_error)) {
    return WslInstallOutcome::Error("failed to read .deb: " + ipc::OsErrorText(read_error));
  }
  // The kernel is probed before anything is written into the distribution.
  if (!probe_kernel(distro)) return WslInstallOutcome::KernelUnsupported(kNoBpfLsm);

  wsl::WslRun made = Sh(distro, "mktemp -d /tmp/ostrik.XXXXXXXXXX", limits.install_step);
  if (!made.ok) return WslInstallOutcome::Error("mktemp -d failed: " + made.error);
  const std::string output = wsl::text::Utf8Lossy(made.bytes);
  std::string_view first = output;
  // Only mktemp's first line counts, with a trailing CR and surrounding white space removed:
  // "/tmp/d\r\n" gives "/tmp/d". Output without a newline is taken whole.
  first = first.substr(0, first.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  const std::string staging(wsl::text::TrimWhitespace(first));
  // The path is later spliced into single-quoted shell commands, so it must pass this check first.
  if (!is_safe_staging_path(staging)) {
    return WslInstallOutcome::Error("mktemp returned an unsafe staging path: " + QuotedDebug(staging));
  }
  (void)Sh(distro, "chmod 700 '" + staging + "'", limits.install_step);

  WslInstallOutcome outcome = run_installer(distro, staging, package, AGENT_PACKAGE_SHA256);
  // The package bytes are freed as soon as the install finishes, before the cleanup step.
  std::string().swap(package);

  // The same check guards the rm -rf of the staging folder.
  if (is_safe_staging_path(staging)) (void)Sh(distro, "rm -rf '" + staging + "'", limits.install_edit);
  return outcome;
}

// ---- Kernel, LSM and .wslconfig ----

bool probe_kernel(std::string_view distro) {
  const auto limits = wsl::Limits();
  // Both conditions must hold: BTF data at /sys/kernel/btf/vmlinux, and CONFIG_BPF_LSM=y as an
  // exact line of the kernel config from /proc/config.gz or /boot. The probe needs exit 0 and the
  // printed marker.
  const bool btf = Sh(distro, "test -e /sys/kernel/btf/vmlinux", limits.probe).ok;
  wsl::WslRun config = Sh(distro,
                          "{ zcat /proc/config.gz 2>/dev/null || cat /boot/config-\"$(uname -r)\" 2>/dev/null; } | "
                          "grep -qx CONFIG_BPF_LSM=y && echo BPFLSM_OK",
                          limits.probe);
  return btf && config.ok && wsl::text::Utf8Lossy(config.bytes).find("BPFLSM_OK") != std::string::npos;
}

std::string check_kernel_and_wslconfig(std::string_view distro) {
  // Reads the active LSM list. When the file is not readable, securityfs is mounted first and the
  // read is tried again.
  wsl::WslRun read = Sh(distro,
                        "cat /sys/kernel/security/lsm 2>/dev/null || { mount -t securityfs securityfs "
                        "/sys/kernel/security 2>/dev/null; cat /sys/kernel/security/lsm; }",
                        wsl::Limits().install_step);
  if (!read.ok) return "read LSM set: " + read.error;
  LsmList active = parse_lsm_list(read.bytes);
  if (!active.error.empty()) return active.error;

  std::optional<std::wstring> profile = UserProfile();
  if (!profile) return "USERPROFILE not set";
  const std::wstring path = JoinPath(*profile, L".wslconfig");

  // Only a missing file counts as empty: one that cannot be read or is not UTF-8 (a UTF-16 file,
  // say) is left as it is, or rebuilding it from nothing would drop every setting it holds.
  std::string old_text;
  DWORD error = 0;
  bool exists = true;
  if (!ReadWholeFile(path, &old_text, &error)) {
    // Only a missing file or folder counts as no file; any other read error stops here.
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      return "read .wslconfig: " + ipc::OsErrorText(error);
    }
    exists = false;
    old_text.clear();
  }
  if (!wsl::text::IsValidUtf8(old_text)) return "read .wslconfig: the file is not UTF-8 text";

  const std::string new_text = rebuild_wslconfig(old_text, active.names);
  // When the rebuilt text equals the old, nothing is backed up or written.
  if (new_text == old_text) return "";
  // An existing file is first copied to a backup beside it, overwriting any earlier backup.
  if (exists && !CopyFileW(path.c_str(), JoinPath(*profile, L".wslconfig.ostrik.bak").c_str(), FALSE)) {
    return "backup .wslconfig: " + ipc::OsErrorText(GetLastError());
  }
  const std::wstring tmp = JoinPath(*profile, L".wslconfig.ostrik-tmp");
  // The new text is written and flushed to a temporary file, then moved over the original, so a
  // failed write leaves .wslconfig unchanged.
  if (!WriteWholeFile(tmp, new_text, &error)) return "write .wslconfig tmp: " + ipc::OsErrorText(error);
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return "rename .wslconfig: " + ipc::OsErrorText(GetLastError());
  }
  return "";
}

WslInstallOutcome restart_decision(std::string_view distro) {
  // A kernel already running with bpf on its command line gives Installed(false). A successful
  // check or update of .wslconfig gives Installed(true), and any error gives a partial install
  // that explains the manual step.
  if (wsl::has_kernel_arg(distro)) return WslInstallOutcome::Installed(false);
  const std::string error = check_kernel_and_wslconfig(distro);
  if (error.empty()) return WslInstallOutcome::Installed(true);
  return WslInstallOutcome::PartialInstall("Agent installed, but couldn't update .wslconfig automatically (" + error +
                                           "). Add `bpf` to the [wsl2] kernelCommandLine lsm= list manually, then "
                                           "restart WSL (see the WSL operator guide).");
}

}  // namespace keelstone::ui::wsl_enroll
