/*
 * Runs the AI-tool report loop on one Windows background thread. ScanScheduler::Start checks the
 * callbacks and launches WorkerLoop. WorkerLoop blocks until Arm or a stop, then alternates
 * RunTick with a wait of one interval. mu_ and cv_ guard stopping_ and armed_, which the caller's
 * thread and the worker share; the fingerprint, sequence number and endpoint flag are touched only
 * by the worker. Stop sets stopping_ and joins, so destruction waits until the worker sees the
 * stop. The two free functions build the accepted and rejected log lines.
 */
#include "service/aitools/scan_scheduler.h"

#include <chrono>
#include <utility>

#include "service/aitools/scan_report.h"

namespace keelstone::aitools {

BackgroundThread::~BackgroundThread() { Join(); }

bool BackgroundThread::Start(std::function<void()> body) {
  // Only one start per object: started_ is never reset, so a second call returns false even after
  // Join.
  if (started_) return false;
  body_ = std::move(body);
  // The object itself is the thread parameter, so it must outlive the thread; the destructor's
  // Join keeps that true. With STACK_SIZE_PARAM_IS_A_RESERVATION, kStackReservation reserves the
  // stack rather than committing it.
  handle_ = CreateThread(nullptr, kStackReservation, &BackgroundThread::ThreadMain, this,
                         STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  // On failure started_ stays false, so Start may be called again.
  if (handle_ == nullptr) return false;
  started_ = true;
  return true;
}

void BackgroundThread::Join() {
  // Makes Join idempotent: it returns at once if the thread never started or was already joined.
  if (handle_ == nullptr) return;
  WaitForSingleObject(handle_, INFINITE);
  CloseHandle(handle_);
  handle_ = nullptr;
}

DWORD WINAPI BackgroundThread::ThreadMain(LPVOID self) {
  // Lowers the CPU, I/O and memory priority of this thread only: the scan yields to the user.
  (void)SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN);
  // body_ was assigned before CreateThread, so the new thread always finds it set.
  static_cast<BackgroundThread*>(self)->body_();
  return 0;
}

ScanScheduler::~ScanScheduler() { Stop(); }

bool ScanScheduler::Start(ScanSchedulerOptions options) {
  // After Stop the handle is gone and joinable is false, but worker_.Start still refuses because
  // its started_ flag stays set.
  if (worker_.joinable()) return false;
  options_ = std::move(options);
  // scan, upload, is_enrolled and scan_enabled are required, while log may be empty because Log
  // checks it. options_ is overwritten even when this returns false.
  if (!options_.scan || !options_.upload || !options_.is_enrolled || !options_.scan_enabled) return false;
  return worker_.Start([this] { WorkerLoop(); });
}

void ScanScheduler::Arm() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Later calls return without notifying; only the first Arm wakes the first wait.
    if (armed_) return;
    armed_ = true;
  }
  cv_.notify_all();
}

void ScanScheduler::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // stopping_ is never cleared, so once set every later wait and tick sees it.
    stopping_ = true;
  }
  cv_.notify_all();
}

void ScanScheduler::Stop() {
  RequestStop();
  worker_.Join();
}

bool ScanScheduler::IsStopping() {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_;
}

bool ScanScheduler::WaitForNextTick(int64_t interval_ms, bool first_wait) {
  std::unique_lock<std::mutex> lock(mu_);
  // The first wait ignores interval_ms and blocks with no deadline until Arm or a stop. If both
  // are set, the stop wins and it returns false.
  if (first_wait) {
    cv_.wait(lock, [this] { return stopping_ || armed_; });
    return !stopping_;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  Clock::time_point deadline = now;
  if (interval_ms > 0) {
    // room is the number of milliseconds left before time_point::max. Clamping to max avoids
    // overflowing now + interval. For example, an interval of INT64_MAX ms waits until a stop. An
    // interval of zero or less leaves deadline = now, so ticks run back to back.
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count();
    deadline = interval_ms >= room ? Clock::time_point::max() : now + std::chrono::milliseconds(interval_ms);
  }
  // A wake-up without a stop (Arm, or a spurious one) goes back to waiting: Arm never shortens
  // the pause.
  while (!stopping_ && Clock::now() < deadline) cv_.wait_until(lock, deadline);
  return !stopping_;
}

void ScanScheduler::Log(const std::string& line) {
  if (options_.log) options_.log(line);
}

ScanScheduler::Tick ScanScheduler::RunTick() {
  // After a 404, a tick that is called directly returns here without scanning or uploading.
  if (endpoint_missing_) return Tick::NoEndpoint;
  // Enrolment is tested before the scan switch, so an unenrolled device sends nothing at all.
  if (!options_.is_enrolled()) return Tick::NotEnrolled;
  // With scanning off, no scan runs and the default-constructed result is still reported, flagged
  // as disabled.
  const bool disabled = !options_.scan_enabled();
  const StopQuery should_stop = [this] { return IsStopping(); };
  ScanResult result;
  if (!disabled) result = options_.scan(should_stop);
  // A stop during the scan discards the result without uploading it.
  if (IsStopping()) return Tick::Stopping;

  // scan_seq_ + 1 is only tentative: it is committed at the next step after the fingerprint
  // differs, so an unchanged report uses no sequence number.
  ReportHeader header{options_.instance_id, scan_seq_ + 1};
  TrimAiToolsReport(result, header, disabled, kAiToolsReportCap);
  std::string fingerprint = AiToolsReportFingerprint(result, disabled);
  // An empty fingerprint never counts as unchanged, even though last_fingerprint_ starts empty.
  if (!fingerprint.empty() && fingerprint == last_fingerprint_) return Tick::Unchanged;
  // The sequence advances once per upload attempt, including failed ones: if report 3 is rejected,
  // the retry is report 4.
  scan_seq_ = header.scan_seq;
  const std::string body = SerializeAiToolsReport(result, header, disabled);
  std::string response;
  const int status = options_.upload(body, should_stop, &response);
  if (status == 200) {
    // The fingerprint is stored only on a 200, so a rejected report is compared against nothing
    // and sent again next tick.
    last_fingerprint_ = std::move(fingerprint);
    // Counts are zero when scanning is off, whatever the result holds.
    const size_t findings = disabled ? 0 : result.findings.size();
    const size_t servers = disabled ? 0 : result.servers.size();
    Log(AiToolsAcceptedLine(scan_seq_, findings, servers, disabled));
    return Tick::Uploaded;
  }
  if (status == 404) {
    // WorkerLoop ends when it sees NoEndpoint, and this flag keeps any further direct RunTick from
    // uploading.
    endpoint_missing_ = true;
    Log("ai-tools: the server does not accept AI tool reports (404); not uploading again until restart");
    return Tick::NoEndpoint;
  }
  // Also forgets the last accepted report. Suppose A is accepted and B is rejected: if the next
  // scan yields A again, it is uploaded rather than skipped.
  last_fingerprint_.clear();
  // A failed status during a stop, such as 0 from an aborted upload, is not logged.
  if (IsStopping()) return Tick::Stopping;
  Log(AiToolsNotAcceptedLine(scan_seq_, status, response));
  return Tick::NotAccepted;
}

void ScanScheduler::WorkerLoop() {
  // With first_wait true the interval argument is unused.
  if (!WaitForNextTick(0, true)) return;
  for (;;) {
    if (RunTick() == Tick::NoEndpoint) return;
    if (!WaitForNextTick(options_.interval_ms, false)) return;
  }
}

std::string AiToolsAcceptedLine(int64_t scan_seq, size_t findings, size_t servers, bool disabled) {
  // For (3, 5, 2, false) this gives "ai-tools: report 3 accepted (5 findings, 2 servers)".
  std::string line = "ai-tools: report " + std::to_string(scan_seq) + " accepted (" + std::to_string(findings) +
                     " findings, " + std::to_string(servers) + " servers";
  if (disabled) line += ", scanning off";
  line += ")";
  return line;
}

std::string AiToolsNotAcceptedLine(int64_t scan_seq, int status, const std::string& response) {
  std::string detail;
  if (!response.empty()) {
    detail = ": ";
    // The response text is cut to kMaxResponseDetailBytes (200) bytes.
    const size_t length = response.size() < kMaxResponseDetailBytes ? response.size() : kMaxResponseDetailBytes;
    for (size_t i = 0; i < length; ++i) {
      const unsigned char c = static_cast<unsigned char>(response[i]);
      // Control bytes and DEL become spaces, so the server's text stays on one log line. Bytes of
      // 0x80 and above pass unchanged.
      detail += (c < 0x20 || c == 0x7F) ? ' ' : static_cast<char>(c);
    }
  }
  // With an empty response there is no ": " part, for example "ai-tools: report 4 not accepted
  // (http 500); retrying at the next scan".
  return "ai-tools: report " + std::to_string(scan_seq) + " not accepted (http " + std::to_string(status) + detail +
         "); retrying at the next scan";
}

}  // namespace keelstone::aitools
