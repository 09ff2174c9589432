/*
 * Runs one command with its standard output and error piped, plus standard input when a payload is
 * given, and collects what it printed. Each pipe has its own thread. The output reader fills a
 * shared Buffer up to the cap and raises a shared atomic flag past it. The error reader keeps a
 * sliding tail, and the writer leaves any failure text in a WriterResult. The calling thread polls
 * the process until it exits, the flag rises or the deadline passes, ending it in the last two
 * cases, and only then joins the threads and takes their buffers.
 */
#include "ui/wsl_events/runner.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "ui/ipc/os_error_text.h"

namespace keelstone::ui::runner {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Shared through shared_ptr by a reader thread and run_in_distro; mu guards bytes on both sides.
struct Buffer {
  std::mutex mu;
  std::string bytes;
};

struct WriterResult {
  std::string error;  // empty: written whole
};

// Stops at end of pipe or on a failed read. A chunk that would take the buffer past cap is dropped
// whole and the flag is set, so bytes never exceeds cap. For example, with cap 10000 and 8192
// bytes held, a second 8192-byte chunk would make 16384, so the buffer stays at 8192.
void StdoutReader(wsl::UniqueHandle pipe, std::shared_ptr<Buffer> buffer, std::shared_ptr<std::atomic<bool>> overflow,
                  size_t cap) {
  char chunk[8192];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(pipe.Get(), chunk, sizeof(chunk), &got, nullptr) || got == 0) break;
    std::lock_guard<std::mutex> lock(buffer->mu);
    if (buffer->bytes.size() + got > cap) {
      overflow->store(true);
      break;
    }
    buffer->bytes.append(chunk, got);
  }
}

void StderrReader(wsl::UniqueHandle pipe, std::shared_ptr<Buffer> buffer) {
  char chunk[8192];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(pipe.Get(), chunk, sizeof(chunk), &got, nullptr) || got == 0) break;
    std::lock_guard<std::mutex> lock(buffer->mu);
    buffer->bytes.append(chunk, got);
    // Keeps only the newest kStderrWindow bytes: with 70000 held, the first 4464 are erased,
    // leaving 65536.
    if (buffer->bytes.size() > kStderrWindow) buffer->bytes.erase(0, buffer->bytes.size() - kStderrWindow);
  }
}

void StdinWriter(wsl::UniqueHandle pipe, std::string payload, std::shared_ptr<WriterResult> result) {
  size_t written = 0;
  while (written < payload.size()) {
    DWORD done = 0;
    // At most 1 MiB per call, so the count always fits the DWORD that WriteFile takes.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(payload.size() - written, 1u << 20));
    if (!WriteFile(pipe.Get(), payload.data() + written, chunk, &done, nullptr)) {
      result->error = "stdin write failed: " + ipc::OsErrorText(GetLastError());
      return;
    }
    // A zero-byte success would never advance written, so it counts as an error and the loop
    // cannot spin.
    if (done == 0) {
      result->error = "stdin write failed: failed to write whole buffer";
      return;
    }
    written += done;
  }
}

// The wait makes sure the process is gone before the caller joins the reader threads.
void TerminateAndWait(HANDLE process) {
  (void)TerminateProcess(process, 1);
  (void)WaitForSingleObject(process, INFINITE);
}

}  // namespace

RunResult run_in_distro(wsl::Command command, std::chrono::milliseconds timeout, size_t cap,
                        std::optional<std::string> stdin_payload) {
  RunResult result;
  command.out = wsl::Stdio::kPipe;
  command.err = wsl::Stdio::kPipe;
  if (stdin_payload) command.in = wsl::Stdio::kPipe;
  wsl::Child child;
  std::string spawn_error;
  if (!wsl::Spawn(command, &child, &spawn_error)) {
    result.error = "spawn failed: " + spawn_error;
    return result;
  }
  if (!child.stdout_read) {
    result.error = "stdout not piped (internal error)";
    return result;
  }
  if (!child.stderr_read) {
    result.error = "stderr not piped (internal error)";
    return result;
  }

  auto out = std::make_shared<Buffer>();
  auto overflow = std::make_shared<std::atomic<bool>>(false);
  auto err = std::make_shared<Buffer>();
  auto writer_result = std::make_shared<WriterResult>();
  // started counts the threads launched, so a failure to start one joins exactly those.
  std::thread threads[3];
  size_t started = 0;
  try {
    threads[0] = wsl::StartThread(
        [pipe = std::make_shared<wsl::UniqueHandle>(std::move(child.stdout_read)), out, overflow, cap]() mutable {
          StdoutReader(std::move(*pipe), out, overflow, cap);
        });
    ++started;
    threads[1] = wsl::StartThread([pipe = std::make_shared<wsl::UniqueHandle>(std::move(child.stderr_read)), err]() {
      StderrReader(std::move(*pipe), err);
    });
    ++started;
    if (stdin_payload) {
      threads[2] = wsl::StartThread([pipe = std::make_shared<wsl::UniqueHandle>(std::move(child.stdin_write)),
                                     payload = std::move(*stdin_payload), writer_result]() mutable {
        StdinWriter(std::move(*pipe), std::move(payload), writer_result);
      });
      ++started;
    }
  } catch (const std::system_error& e) {
    // The run ends with a text; the threads already started finish once the process is gone.
    TerminateAndWait(child.process.Get());
    for (size_t i = 0; i < started; ++i) threads[i].join();
    result.error = std::string("could not start a thread for the run: ") + e.what();
    return result;
  }

  const auto deadline = Clock::now() + timeout;
  std::optional<int32_t> exit_code;
  for (;;) {
    if (overflow->load()) {
      TerminateAndWait(child.process.Get());
      break;
    }
    const DWORD waited = WaitForSingleObject(child.process.Get(), 0);
    DWORD code = 0;
    // Only a process that ended by itself with a readable code sets exit_code; overflow, timeout
    // and failed queries leave it empty.
    if (waited == WAIT_OBJECT_0 && GetExitCodeProcess(child.process.Get(), &code)) {
      exit_code = static_cast<int32_t>(code);
      break;
    }
    // Reaching here with WAIT_OBJECT_0 means GetExitCodeProcess failed.
    if (waited == WAIT_FAILED || waited == WAIT_OBJECT_0) {
      // Asking failed: the process is ended before the readers are joined, or they would wait
      // for it without end.
      TerminateAndWait(child.process.Get());
      break;
    }
    // Polled every 50 ms, so the deadline is kept to within about that.
    if (Clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      continue;
    }
    TerminateAndWait(child.process.Get());
    break;
  }
  threads[0].join();
  threads[1].join();
  if (threads[2].joinable()) threads[2].join();

  RunOutput& output = result.output;
  {
    std::lock_guard<std::mutex> lock(out->mu);
    output.stdout_bytes = std::move(out->bytes);
  }
  {
    std::lock_guard<std::mutex> lock(err->mu);
    output.stderr_bytes = std::move(err->bytes);
  }
  // A failed stdin write does not fail the run. It is added to standard error as a runner line,
  // after a newline when earlier text exists.
  if (!writer_result->error.empty()) {
    if (!output.stderr_bytes.empty()) output.stderr_bytes += "\n";
    output.stderr_bytes += "[ostrik-ui runner] " + writer_result->error;
  }
  output.exit_code = exit_code;
  output.stdout_overflow = overflow->load();
  // ok only says the command ran; exit_code and stdout_overflow say how it ended.
  result.ok = true;
  return result;
}

}  // namespace keelstone::ui::runner
