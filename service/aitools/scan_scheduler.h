// The rhythm of the AI-tool report: one background worker that waits for the device's first
// successful policy sync, then once per interval asks whether the device is enrolled and the
// organisation allows the scan, scans, fits the report under its cap, skips an unchanged report,
// uploads and logs the outcome. HTTP 404 means the server takes no such reports, and the worker
// ends for the life of the process. Everything it needs from the service comes through the
// callbacks of its options.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "service/aitools/scan_result.h"

namespace keelstone::aitools {

using StopQuery = std::function<bool()>;
using ScanFunction = std::function<ScanResult(const StopQuery&)>;

struct ScanSchedulerOptions {
  std::string instance_id;
  std::function<bool()> is_enrolled;
  std::function<bool()> scan_enabled;
  ScanFunction scan;
  // The HTTP status of the answer, 0 when none came; fills the response text.
  std::function<int(const std::string& body, const StopQuery&, std::string* response)> upload;
  std::function<void(const std::string& line)> log;
  int64_t interval_ms = 3'600'000;
};

// One worker thread with an 8 MiB stack reservation, running in background processing mode.
class BackgroundThread {
 public:
  static constexpr SIZE_T kStackReservation = 0x800000;

  BackgroundThread() = default;
  ~BackgroundThread();
  BackgroundThread(const BackgroundThread&) = delete;
  BackgroundThread& operator=(const BackgroundThread&) = delete;

  bool Start(std::function<void()> body);
  void Join();
  bool joinable() const { return handle_ != nullptr; }

 private:
  static DWORD WINAPI ThreadMain(LPVOID self);

  HANDLE handle_ = nullptr;
  bool started_ = false;
  std::function<void()> body_;
};

inline constexpr size_t kMaxResponseDetailBytes = 200;

class ScanScheduler {
 public:
  enum class Tick : int { NotEnrolled = 0, Unchanged = 1, Uploaded = 2, NotAccepted = 3, NoEndpoint = 4, Stopping = 5 };

  ScanScheduler() = default;
  ~ScanScheduler();
  ScanScheduler(const ScanScheduler&) = delete;
  ScanScheduler& operator=(const ScanScheduler&) = delete;

  bool Start(ScanSchedulerOptions options);
  // After every successful policy sync; only the first call has an effect.
  void Arm();
  void Stop();

  Tick RunTick();
  bool WaitForNextTick(int64_t interval_ms, bool first_wait);
  bool IsStopping();

  int64_t scan_seq() const { return scan_seq_; }

 private:
  void WorkerLoop();
  void Log(const std::string& line);
  void RequestStop();

  ScanSchedulerOptions options_;
  BackgroundThread worker_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  bool armed_ = false;     // guarded by mu_
  // Worker only.
  std::string last_fingerprint_;
  int64_t scan_seq_ = 0;
  bool endpoint_missing_ = false;
};

std::string AiToolsAcceptedLine(int64_t scan_seq, size_t findings, size_t servers, bool disabled);
std::string AiToolsNotAcceptedLine(int64_t scan_seq, int status, const std::string& response);

}  // namespace keelstone::aitools
