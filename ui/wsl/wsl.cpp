/*
 * Builds wsl.exe command lines, starts processes that inherit only their three standard-stream
 * handles, and runs a command for its standard output under a time limit. Spawn turns each Stdio
 * choice into a child handle through ChildEnd, quotes the arguments through CommandLineOf and
 * QuoteArgument, and hands back a Child that holds the process and our pipe ends. run_wsl pipes
 * stdout and reads it on a helper thread from StartThread into a shared ReaderState. It polls the
 * process every 50 ms until the process exits or the deadline passes. The time limits and the
 * thread starter are process-wide statics, each behind its own mutex so that tests can change
 * them.
 */
#include "ui/wsl/wsl.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>

#include "ui/ipc/os_error_text.h"
#include "ui/wsl/text.h"

namespace keelstone::ui::wsl {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Guards the single TimeLimits instance; Limits and ScaleTimeLimitsForTesting both take this lock.
std::mutex limits_mu;
// A function-local static, so the limits are built with their default values on first use.
TimeLimits& MutableLimits() {
  static TimeLimits limits;
  return limits;
}

// Guards the starter. StartThread copies it under this lock and calls the copy after the lock is
// released, so a thread start never runs with the mutex held.
std::mutex starter_mu;
ThreadStarter& Starter() {
  static ThreadStarter starter;
  return starter;
}

// A handle for the child's end of one stream, made inheritable; false with the error code.
bool ChildEnd(Stdio mode, bool child_reads, UniqueHandle* child_end, UniqueHandle* our_end, DWORD* error) {
  // For kNull the null device is opened with the access the child needs: read for stdin, write for
  // stdout and stderr. our_end is left untouched in this case, so it stays empty for that stream.
  if (mode == Stdio::kNull) {
    HANDLE h = CreateFileW(L"NUL", child_reads ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      *error = GetLastError();
      return false;
    }
    *child_end = UniqueHandle(h);
  } else {
    HANDLE read_end = nullptr, write_end = nullptr;
    // Null security attributes make both pipe ends non-inheritable. Only the child's end is marked
    // inheritable below, so our end never reaches the child.
    if (!CreatePipe(&read_end, &write_end, nullptr, 0)) {
      *error = GetLastError();
      return false;
    }
    *child_end = UniqueHandle(child_reads ? read_end : write_end);
    *our_end = UniqueHandle(child_reads ? write_end : read_end);
  }
  // CreateProcessW passes on only inheritable handles. The handle list in Spawn then narrows
  // inheritance to these three. On failure, the handles already made close through their
  // UniqueHandle owners.
  if (!SetHandleInformation(child_end->Get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    *error = GetLastError();
    return false;
  }
  return true;
}

}  // namespace

const TimeLimits& Limits() {
  std::lock_guard<std::mutex> lock(limits_mu);
  return MutableLimits();
}

// Each limit is scaled from a freshly built default TimeLimits, not from its current value, so
// calls do not compound: 0.5 followed by 1.0 gives the shipped values back.
void ScaleTimeLimitsForTesting(double factor) {
  std::lock_guard<std::mutex> lock(limits_mu);
  const TimeLimits shipped;
  auto scale = [factor](std::chrono::milliseconds ms) {
    // The product is truncated toward zero: 8'000 ms × 0.001 gives 8 ms, and 10'000 ms × 0.00005
    // gives 0 ms.
    return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(ms.count()) * factor));
  };
  TimeLimits& limits = MutableLimits();
  limits.listing = scale(shipped.listing);
  limits.probe = scale(shipped.probe);
  limits.shutdown = scale(shipped.shutdown);
  limits.agent_read = scale(shipped.agent_read);
  limits.agent_write = scale(shipped.agent_write);
  limits.page = scale(shipped.page);
  limits.install_step = scale(shipped.install_step);
  limits.install_edit = scale(shipped.install_edit);
  limits.daemon_start = scale(shipped.daemon_start);
  limits.dpkg_configure = scale(shipped.dpkg_configure);
  limits.package_copy = scale(shipped.package_copy);
  limits.package_install = scale(shipped.package_install);
}

std::thread StartThread(std::function<void()> body) {
  ThreadStarter starter;
  {
    std::lock_guard<std::mutex> lock(starter_mu);
    // The starter is copied under the lock, so a concurrent SetThreadStarterForTesting cannot
    // change it during the call.
    starter = Starter();
  }
  // An empty starter falls back to std::thread. Either may throw std::system_error, which every
  // caller shown catches.
  if (starter) return starter(std::move(body));
  return std::thread(std::move(body));
}

void SetThreadStarterForTesting(ThreadStarter starter) {
  std::lock_guard<std::mutex> lock(starter_mu);
  Starter() = std::move(starter);
}

std::wstring Widen(std::string_view utf8) { return text::Widen(utf8); }
std::string Narrow(std::wstring_view wide) { return text::Narrow(wide); }

std::wstring QuoteArgument(std::wstring_view arg) {
  // Quotes are needed only for an empty argument or one holding space, tab, newline, vertical tab
  // or a double quote. A lone backslash stays literal outside quotes.
  const bool plain = !arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos;
  if (plain) return std::wstring(arg);
  std::wstring out = L"\"";
  // Counts a run of backslashes without writing it, until the next character shows whether the run
  // comes before a quote. Example: a\"b becomes "a\\\"b".
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') {
      // Backslashes before a quote are doubled, and the quote itself escaped.
      out.append(slashes * 2 + 1, L'\\');
    } else {
      // Backslashes before any other character are literal and are copied unchanged.
      out.append(slashes, L'\\');
    }
    slashes = 0;
    out.push_back(c);
  }
  // Backslashes before the closing quote are doubled so that it stays a closing quote.
  out.append(slashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring CommandLineOf(const Command& command) {
  // The program is wrapped in plain quotes so that a path with spaces stays the first token;
  // CreateProcessW also gets it separately as the application name.
  std::wstring line = L"\"" + command.program + L"\"";
  for (const auto& arg : command.args) {
    line.push_back(L' ');
    // Arguments are stored as UTF-8 and are widened before quoting. An argument ending in a
    // backslash, such as C:\my dir\, becomes "C:\my dir\\".
    line += QuoteArgument(Widen(arg));
  }
  return line;
}

bool Spawn(const Command& command, Child* ret_child, std::string* error) {
  Child child;
  UniqueHandle child_in, child_out, child_err;
  DWORD code = 0;
  // The three ends are made in order, and the first failure stops the rest. Handles already made
  // are closed by their UniqueHandle owners as Spawn returns.
  if (!ChildEnd(command.in, true, &child_in, &child.stdin_write, &code) ||
      !ChildEnd(command.out, false, &child_out, &child.stdout_read, &code) ||
      !ChildEnd(command.err, false, &child_err, &child.stderr_read, &code)) {
    *error = ipc::OsErrorText(code);
    return false;
  }
  // This array is the PROC_THREAD_ATTRIBUTE_HANDLE_LIST. With it, bInheritHandles=TRUE passes
  // these three handles and no other inheritable handle of this process.
  HANDLE inherited[3] = {child_in.Get(), child_out.Get(), child_err.Get()};

  SIZE_T size = 0;
  // This first call only reports the buffer size it needs; the list is then built in storage of
  // that size.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    *error = ipc::OsErrorText(GetLastError());
    return false;
  }
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof(inherited),
                                 nullptr, nullptr)) {
    *error = ipc::OsErrorText(GetLastError());
    DeleteProcThreadAttributeList(attributes);
    return false;
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_in.Get();
  startup.StartupInfo.hStdOutput = child_out.Get();
  startup.StartupInfo.hStdError = child_err.Get();
  startup.lpAttributeList = attributes;

  std::wstring line = CommandLineOf(command);
  PROCESS_INFORMATION info{};
  // EXTENDED_STARTUPINFO_PRESENT makes CreateProcessW read the attribute list. The caller's flags,
  // such as CREATE_NO_WINDOW from wsl_command, are combined with it. Null environment and folder
  // arguments give the child this program's.
  const BOOL started =
      CreateProcessW(command.program.c_str(), line.data(), nullptr, nullptr, TRUE,
                     command.creation_flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr,
                     nullptr, &startup.StartupInfo, &info);
  // The error is captured before DeleteProcThreadAttributeList can change the last-error value.
  const DWORD start_error = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!started) {
    *error = ipc::OsErrorText(start_error);
    return false;
  }
  CloseHandle(info.hThread);
  // child_in, child_out and child_err close as Spawn returns. Without that, our read ends would
  // never see the end of the pipe after the child exits.
  child.process = UniqueHandle(info.hProcess);
  *ret_child = std::move(child);
  return true;
}

std::wstring WslPath() {
  std::wstring root = L"C:\\Windows";
  // Called with no buffer, it returns the size needed including the terminating null. The second
  // call returns the length without the null, so n < needed is the success case.
  DWORD needed = GetEnvironmentVariableW(L"SystemRoot", nullptr, 0);
  if (needed > 0) {
    std::wstring value(needed, L'\0');
    DWORD n = GetEnvironmentVariableW(L"SystemRoot", value.data(), needed);
    if (n > 0 && n < needed) {
      value.resize(n);
      // A value holding an unpaired surrogate is ignored, and C:\Windows is kept.
      if (text::IsValidWide(value)) root = value;
    }
  }
  return root + L"\\System32\\wsl.exe";
}

Command wsl_command(std::vector<std::string> args) {
  Command command;
  command.program = WslPath();
  command.args = std::move(args);
  command.in = Stdio::kNull;
  command.creation_flags = CREATE_NO_WINDOW;
  return command;
}

Command sh_command(std::string_view distro, std::string_view script) {
  // The script, with kShPrefix in front, goes as a single argument to /bin/sh -c, so the shell
  // inside the distribution parses it.
  return wsl_command({"-d", std::string(distro), "-u", "root", "-e", "/bin/sh", "-c",
                      std::string(kShPrefix) + std::string(script)});
}

// The cast shows large codes as negative: 0xFFFFFFFF gives "exit Some(-1)".
std::string ExitText(DWORD code) { return "exit Some(" + std::to_string(static_cast<int32_t>(code)) + ")"; }

namespace {

// What the stdout reader hands back; shared with a reader that may outlive the run.
struct ReaderState {
  std::string bytes;
  DWORD error = 0;      // a read failure other than the end of the pipe
  bool panicked = false;
};

WslRun Fail(std::string text) {
  WslRun run;
  run.error = std::move(text);
  return run;
}

// Ends the process and waits for it, errors ignored.
void TerminateAndWait(HANDLE process) {
  (void)TerminateProcess(process, 1);
  (void)WaitForSingleObject(process, INFINITE);
}

}  // namespace

WslRun run_wsl(Command command, std::chrono::milliseconds timeout) {
  // Stdout is always piped and stderr always discarded, whatever the caller set. Stdin stays as
  // the command has it.
  command.out = Stdio::kPipe;
  command.err = Stdio::kNull;
  Child child;
  std::string spawn_error;
  if (!Spawn(command, &child, &spawn_error)) return Fail("spawn failed: " + spawn_error);
  if (!child.stdout_read) return Fail("stdout was not piped");

  // Shared rather than borrowed because, on a time-out or a failed wait, the reader is detached
  // and may still write here after run_wsl returns.
  auto state = std::make_shared<ReaderState>();
  std::thread reader;
  try {
    // The read end is released into the lambda, so the reader alone owns and closes it. Reads end
    // with ERROR_BROKEN_PIPE once every copy of the write end has closed.
    reader = StartThread([handle = child.stdout_read.Release(), state] {
      UniqueHandle pipe(handle);
      try {
        char buffer[8192];
        for (;;) {
          DWORD got = 0;
          if (!ReadFile(pipe.Get(), buffer, sizeof(buffer), &got, nullptr)) {
            const DWORD error = GetLastError();
            if (error != ERROR_BROKEN_PIPE) state->error = error;
            break;
          }
          if (got == 0) break;
          state->bytes.append(buffer, got);
        }
      } catch (...) {
        state->panicked = true;
      }
    });
  } catch (const std::system_error& e) {
    // No reader exists to drain stdout, so the child is ended before returning.
    TerminateAndWait(child.process.Get());
    return Fail(std::string("could not start the stdout reader: ") + e.what());
  }

  const auto deadline = Clock::now() + timeout;
  DWORD exit_code = 0;
  for (;;) {
    // A zero-timeout check followed by a 50 ms sleep: an exit is noticed within about 50 ms, and
    // the deadline is checked on every turn.
    const DWORD waited = WaitForSingleObject(child.process.Get(), 0);
    if (waited == WAIT_OBJECT_0) {
      // If GetExitCodeProcess fails for an exited child, the next branch handles it like a failed
      // wait.
      if (GetExitCodeProcess(child.process.Get(), &exit_code)) break;
    }
    if (waited == WAIT_FAILED || waited == WAIT_OBJECT_0) {
      // Without an answer about the process it is ended as after a time-out, so it cannot hold
      // the reader (and a blocking-pool thread) without end.
      const std::string text = "wait failed: " + ipc::OsErrorText(GetLastError());
      TerminateAndWait(child.process.Get());
      reader.detach();
      return Fail(text);
    }
    if (Clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      continue;
    }
    TerminateAndWait(child.process.Get());
    reader.detach();  // it ends by itself once the pipe closes
    return Fail("timed out");
  }
  // Joined only after a normal exit. By then the write end is closed, so the reader ends once it
  // has read everything buffered.
  reader.join();
  // Checked in order: a thrown reader, then a read error, then a non-zero exit. Output is returned
  // only when all three are clear.
  if (state->panicked) return Fail("stdout reader panicked");
  if (state->error != 0) return Fail("read failed: " + ipc::OsErrorText(state->error));
  if (exit_code != 0) return Fail(ExitText(exit_code));
  WslRun run;
  run.ok = true;
  run.bytes = std::move(state->bytes);
  return run;
}

std::string decode_output(std::string_view bytes) {
  // FF FE is the UTF-16LE byte order mark; it is skipped before decoding.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    return text::Utf16LeToUtf8(bytes.substr(2));
  }
  // Without the mark, a zero byte within the first 64 bytes means UTF-16LE. ASCII in UTF-16LE has
  // a zero high byte after each character, so "U\0b\0" decodes as UTF-16LE and "Ubuntu" as UTF-8.
  const std::string_view head = bytes.substr(0, 64);
  if (head.find('\0') != std::string_view::npos) return text::Utf16LeToUtf8(bytes);
  return text::Utf8Lossy(bytes);
}

std::vector<std::string> name_lines(std::string_view text) {
  std::vector<std::string> names;
  for (std::string_view line : text::Lines(text)) {
    std::string_view trimmed = text::TrimWhitespace(line);
    if (trimmed.empty()) continue;
    // A leading "*" marks the default distribution. It and the blanks after it are removed, so "*
    // Ubuntu" gives "Ubuntu".
    if (trimmed.front() == '*') trimmed = text::TrimWhitespace(trimmed.substr(1));
    names.emplace_back(trimmed);
  }
  return names;
}

bool has_kernel_arg(std::string_view distro) {
  // grep -qw exits 0 only for bpf as a whole word, so "lsm=landlock,bpf" matches and "ebpf" does
  // not. Any failure, a time-out included, reads as false.
  return run_wsl(wsl_command({"-d", std::string(distro), "-e", "grep", "-qw", "bpf", "/proc/cmdline"}), Limits().probe)
      .ok;
}

std::string shutdown_all() {
  WslRun run = run_wsl(wsl_command({"--shutdown"}), Limits().shutdown);
  // An empty string means success.
  return run.ok ? std::string() : "wsl --shutdown failed: " + run.error;
}

}  // namespace keelstone::ui::wsl
