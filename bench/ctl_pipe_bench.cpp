// Round trips of the control pipe's {"cmd":"status"} against a bare echo server made of the same
// pipe calls (create an instance, connect, read one message, write it back, flush, disconnect),
// with the same client, interleaved in one run. The status server runs on a real store.
// Prints both times and, last, "ratio: X" (status round-trip time / echo round-trip time).
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "compat/win32/machine_prefix.h"
#include "core/sentrion_config.h"
#include "service/pipe/ctl_server.h"
#include "tests/support/temp_dir.h"

namespace {

const wchar_t kStatusPipe[] = L"\\\\.\\pipe\\ostrikctl";
const wchar_t kEchoPipe[] = L"\\\\.\\pipe\\ostrik-echo-bench";

bool RoundTrip(const wchar_t* name, const std::string& request) {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 1000 && pipe == INVALID_HANDLE_VALUE; ++attempt) {
    pipe = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE && !WaitNamedPipeW(name, 100)) Sleep(1);  // not there yet
  }
  if (pipe == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  WriteFile(pipe, request.data(), static_cast<DWORD>(request.size()), &written, nullptr);
  char buffer[65536];
  size_t total = 0;
  for (;;) {
    DWORD got = 0;
    const BOOL ok = ReadFile(pipe, buffer, sizeof(buffer), &got, nullptr);
    total += got;
    if ((!ok && GetLastError() != ERROR_MORE_DATA) || (ok && got == 0)) break;
  }
  CloseHandle(pipe);
  return total > 0;
}

HANDLE EchoInstance() {
  return CreateNamedPipeW(kEchoPipe, PIPE_ACCESS_DUPLEX,
                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_REJECT_REMOTE_CLIENTS,
                          PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
}

void EchoServer(std::atomic<bool>* stop) {
  HANDLE pipe = EchoInstance();
  while (pipe != INVALID_HANDLE_VALUE && !stop->load()) {
    const bool connected = ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
    // The next instance exists before this one goes, so the pipe never vanishes between clients.
    HANDLE next = EchoInstance();
    if (connected) {
      char buffer[8192];
      DWORD got = 0, written = 0;
      if (ReadFile(pipe, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
        WriteFile(pipe, buffer, got, &written, nullptr);
        FlushFileBuffers(pipe);
      }
      DisconnectNamedPipe(pipe);
    }
    CloseHandle(pipe);
    pipe = next;
  }
  if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
}

double MicrosPerRoundTrip(const wchar_t* name, const std::string& request, int count) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (!RoundTrip(name, request)) {
      std::fprintf(stderr, "ctl_pipe_bench: round trip %d failed (err=%lu)\n", i,
                   static_cast<unsigned long>(GetLastError()));
      return -1;
    }
  }
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(end - start).count() / count;
}

}  // namespace

int main() {
  keelstone::test::TempDir dir;
  keelstone::win32::SetMachineRootForTesting(dir.Path().string());
  keelstone::SentrionConfig store;
  if (store.Init(dir / "ostrik.db") != 0) return 1;
  store.SetConfig("device_uid", "bench-device");
  keelstone::windows::CtlServer server(&store);
  if (server.Start() != 0) return 1;
  std::atomic<bool> stop{false};
  std::thread echo(EchoServer, &stop);

  const std::string status = "{\"cmd\":\"status\"}";
  double best_status = 1e18, best_echo = 1e18;
  bool failed = false;
  for (int round = 0; round < 10 && !failed; ++round) {
    const double e = MicrosPerRoundTrip(kEchoPipe, status, 50);
    const double s = MicrosPerRoundTrip(kStatusPipe, status, 50);
    failed = e < 0 || s < 0;
    best_echo = std::min(best_echo, e);
    best_status = std::min(best_status, s);
  }
  stop.store(true);
  RoundTrip(kEchoPipe, "x");  // wakes the echo server's pending connect
  echo.join();
  server.Stop();
  store.Close();
  keelstone::win32::SetMachineRootForTesting("");
  if (failed) return 1;
  std::printf("echo round trip:   %8.1f us (%8.0f/s)\n", best_echo, 1e6 / best_echo);
  std::printf("status round trip: %8.1f us (%8.0f/s)\n", best_status, 1e6 / best_status);
  std::printf("ratio: %.2f\n", best_status / best_echo);
  return 0;
}
