/*
 * Runs one reader thread per driver: the thread opens the device, issues repeated get-events
 * requests into a buffer sized for the current record stride, and passes each batch to
 * DecodeDriverRecords. Start opens the devices and starts the threads under mu_. Stop sets the
 * stop flag and event, cancels pending requests, joins the threads and closes any handles left.
 * Each slot has a handle, a stride flag from the version probe and an atomic state that moves
 * between idle, running, reconnecting, degraded and fatal. Failures close the device and reopen it
 * after a back-off, while layout errors end the slot as fatal.
 */
#include "service/drivers/driver_event_pump.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <system_error>

#include "service/host/service_thread.h"

namespace keelstone::windows {

namespace {

// Event log IDs for the recovered, reconnect-failing and fatal reports.
constexpr uint32_t kEventRecovered = 0x40000065u;
constexpr uint32_t kEventReconnectFailing = 0xC0000064u;
constexpr uint32_t kEventFatal = 0xC0000066u;
// The number of consecutive failed attempts at which the failing report is first written, and at
// or above which a recovery is reported.
constexpr uint32_t kFailingThreshold = 20;
// Stop re-issues cancels up to 50 times, 20 ms apart, about one second in all.
constexpr int kStopCancelRounds = 50;
constexpr auto kStopCancelPause = std::chrono::milliseconds(20);

constexpr DWORD kErrorNotReady = 21;  // the probe has no answer yet

bool Usable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

// Errors after which the two sides cannot be speaking the same record layout.
bool IsFatalWireError(DWORD error) { return error == 1 || error == 50 || error == 234 || error == 1784; }
// These errors count as a rejected buffer layout, after which the pump re-probes the stride once
// before giving up.
bool IsLayoutRejection(DWORD error) { return error == 87 || error == 122; }

// The deadline of the *reconnect failing* report belongs to the driver the path names.
size_t DeadlineSlotFor(const wchar_t* path) {
  // A path that names neither fs nor net falls to the exec slot.
  if (std::wcsstr(path, L"ostrikfs") != nullptr) return static_cast<size_t>(DriverId::fs);
  if (std::wcsstr(path, L"ostriknet") != nullptr) return static_cast<size_t>(DriverId::net);
  return static_cast<size_t>(DriverId::exec);
}

uint64_t SteadyNowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Clamps at the maximum instead of wrapping, so a huge report interval never moves a deadline into
// the past; MsToNs clamps its product the same way.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > ~uint64_t{0} - b ? ~uint64_t{0} : a + b; }

uint64_t MsToNs(uint64_t ms) { return ms > ~uint64_t{0} / 1'000'000 ? ~uint64_t{0} : ms * 1'000'000; }

}  // namespace

// The buffer holds 16 records of the chosen size for exec and fs, and 256 for net. An unknown
// driver aborts the process.
DWORD ReceiveBufferBytesFor(DriverId driver, bool events_v2) {
  switch (driver) {
    case DriverId::exec:
      return 16 * (events_v2 ? KS_EXEC_EVENT_V2_BYTES : KS_EXEC_EVENT_V1_BYTES);
    case DriverId::fs:
      return 16 * (events_v2 ? KS_FS_EVENT_V2_BYTES : KS_FS_EVENT_V1_BYTES);
    case DriverId::net:
      return 256 * (events_v2 ? KS_NET_EVENT_V2_BYTES : KS_NET_EVENT_V1_BYTES);
  }
  std::fprintf(stderr, "driver_event_pump: ReceiveBufferBytesFor called with unknown DriverId=%u -- aborting\n",
               static_cast<unsigned>(driver));
  std::abort();
}

EventLogSink* EventLogSink::Instance() {
  // Registered once and kept for the life of the process, as the service keeps its source.
  static EventLogSink* const sink = []() -> EventLogSink* {
    HANDLE source = RegisterEventSourceW(nullptr, L"Ostrik");
    return source == nullptr ? nullptr : new EventLogSink(source);
  }();
  return sink;
}

void EventLogSink::Report(const EventLogEntry& entry) {
  // Always passes three strings, since Report fills all three.
  LPCWSTR strings[3] = {entry.strings[0].c_str(), entry.strings[1].c_str(), entry.strings[2].c_str()};
  (void)ReportEventW(source_, entry.event_type, 0, entry.event_id, nullptr, 3, 0, strings, nullptr);
}

DriverEventPump::DriverEventPump(IDriverEventBackend* backend, EnforceProducerWire* producer,
                                 std::vector<uint32_t> backoff_ms, NetAttributionHook net_attribution,
                                 EventsV2Probe events_v2_probe, ScopeHook scope_hook, uint64_t report_interval_ms,
                                 AgentRootIndex* root_index, DnsObserver* dns_observer)
    : backend_(backend),
      producer_(producer),
      backoff_ms_(std::move(backoff_ms)),
      net_attribution_(std::move(net_attribution)),
      events_v2_probe_(std::move(events_v2_probe)),
      scope_hook_(std::move(scope_hook)),
      report_interval_ms_(report_interval_ms),
      root_index_(root_index),
      dns_observer_(dns_observer) {
  // A null backend or producer, an empty back-off schedule or a failed event creation aborts the
  // process.
  if (backend_ == nullptr || producer_ == nullptr) {
    std::fprintf(stderr, "driver_event_pump: backend or producer is null -- aborting\n");
    std::abort();
  }
  if (backoff_ms_.empty()) {
    std::fprintf(stderr, "driver_event_pump: empty backoff schedule -- aborting\n");
    std::abort();
  }
  // The event is manual-reset, so once Stop signals it, every back-off wait in every thread
  // returns at once until Start resets it.
  stop_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stop_event_ == nullptr) {
    std::fprintf(stderr, "driver_event_pump: CreateEventW failed err=%lu -- aborting\n",
                 static_cast<unsigned long>(GetLastError()));
    std::abort();
  }
  for (size_t i = 0; i < kDriverCount; ++i) {
    handle_[i] = INVALID_HANDLE_VALUE;
    slot_state_[i].store(PumpSlotState::idle);
  }
  event_log_ = EventLogSink::Instance();
}

// Stop joins every thread first, so no thread is still waiting on the stop event when it is
// closed.
DriverEventPump::~DriverEventPump() {
  Stop();
  CloseHandle(stop_event_);
}

// Applies to threads started afterwards; a running thread keeps the hook it copied when it began.
void DriverEventPump::SetPushHistorySource(PushHistoryHook hook) {
  std::lock_guard<std::mutex> lock(mu_);
  push_history_ = std::move(hook);
}

int DriverEventPump::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  // Start holds mu_ for the whole pass, so each new thread's first lock waits until all slots are
  // set up.
  if (state_ == PumpState::stopping) {
    std::fprintf(stderr, "driver_event_pump: Start() called while Stop in progress -- ignoring\n");
    return 0;
  }
  // A repeated Start changes nothing and reports how many devices are open.
  if (state_ == PumpState::starting || state_ == PumpState::started) {
    std::fprintf(stderr, "driver_event_pump: Start() called on already-started pump (state=%u) -- returning current count\n",
                 static_cast<unsigned>(state_));
    int open = 0;
    for (HANDLE handle : handle_) open += Usable(handle) ? 1 : 0;
    return open;
  }
  ResetEvent(stop_event_);
  state_ = PumpState::starting;
  stop_.store(false);
  int started = 0;
  for (size_t i = 0; i < kDriverCount; ++i) {
    const auto driver = static_cast<DriverId>(i);
    const PumpSlotState slot = slot_state_[i].load();
    if (slot == PumpSlotState::running || slot == PumpSlotState::reconnecting) {
      std::fprintf(stderr, "driver_event_pump: Start() on already-running slot %zu (state=%u) -- skipping\n", i,
                   static_cast<unsigned>(slot));
      continue;
    }
    // A slot left fatal or degraded by an earlier run gets a fresh count so it is tried again.
    if (slot == PumpSlotState::fatal) {
      fatal_error_[i].store(0);
      reconnect_attempts_[i].store(0);
    } else if (slot == PumpSlotState::degraded) {
      reconnect_attempts_[i].store(0);
    }
    // Every thread of an earlier run was joined by Stop, which a stopped pump has been through.
    slot_state_[i].store(PumpSlotState::idle);

    const wchar_t* path = DriverDevicePath(driver);
    HANDLE handle = INVALID_HANDLE_VALUE;
    const DWORD error = backend_->Open(path, &handle);
    if (error != 0) {
      std::fprintf(stderr, "driver_event_pump: Open(%ls) failed err=%lu -- driver-event slot degraded\n", path,
                   static_cast<unsigned long>(error));
      slot_state_[i].store(PumpSlotState::degraded);
      continue;
    }
    handle_[i] = handle;
    // No probe means v2. A probe with no answer also assumes v2 but leaves the slot unresolved, so
    // the thread probes again before it reads any records.
    std::optional<bool> answer = events_v2_probe_ ? events_v2_probe_(driver) : std::optional<bool>(true);
    events_v2_[i] = answer.value_or(true);
    probe_resolved_[i] = answer.has_value();
    try {
      threads_[i] = StartServiceThread([this, i] { PumpThread(i); });
    } catch (const std::system_error& failure) {
      // As with a device that does not open: this slot sits out the run, the others work.
      backend_->Close(handle);
      handle_[i] = INVALID_HANDLE_VALUE;
      std::fprintf(stderr, "driver_event_pump: slot thread for %ls could not start (%s) -- driver-event slot degraded\n",
                   path, failure.what());
      slot_state_[i].store(PumpSlotState::degraded);
      continue;
    }
    slot_state_[i].store(PumpSlotState::running);
    ++started;
  }
  // The pump is marked started even when no slot opened; the return value tells the caller how
  // many run.
  state_ = PumpState::started;
  return started;
}

void DriverEventPump::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A Stop that is already done or in progress returns at once.
    if (state_ == PumpState::stopped || state_ == PumpState::stopping) return;
    state_ = PumpState::stopping;
  }
  // The flag makes threads leave their loop, and the event cuts short any back-off wait.
  stop_.store(true);
  SetEvent(stop_event_);
  // A request sent just before the stop flag was read is cancelled by a later round.
  for (int round = 0; round < kStopCancelRounds; ++round) {
    bool any_open = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (HANDLE handle : handle_) {
        if (!Usable(handle)) continue;
        backend_->Cancel(handle);
        any_open = true;
      }
    }
    // Threads clear their handles as they finish, so the rounds end early once no device is open.
    if (!any_open) break;
    std::this_thread::sleep_for(kStopCancelPause);
  }
  // Joined outside mu_, because the threads take mu_ while closing their slots.
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < kDriverCount; ++i) {
    if (Usable(handle_[i])) backend_->Close(handle_[i]);
    handle_[i] = INVALID_HANDLE_VALUE;
    // A fatal slot keeps its state after Stop, so SlotState and FatalError still report it until
    // the next Start clears it.
    if (slot_state_[i].load() != PumpSlotState::fatal) slot_state_[i].store(PumpSlotState::idle);
  }
  state_ = PumpState::stopped;
}

uint64_t DriverEventPump::EventCount(DriverId driver) const {
  return PerDriverValue(event_count_, driver);
}

uint64_t DriverEventPump::ReconnectAttempts(DriverId driver) const {
  return PerDriverValue(reconnect_attempts_, driver);
}

uint32_t DriverEventPump::FatalError(DriverId driver) const {
  return PerDriverValue(fatal_error_, driver);
}

PumpSlotState DriverEventPump::SlotState(DriverId driver) const {
  const auto i = static_cast<size_t>(driver);
  return i < kDriverCount ? slot_state_[i].load() : PumpSlotState::idle;
}

bool DriverEventPump::IsSlotRunning(DriverId driver) const {
  const PumpSlotState state = SlotState(driver);
  return state == PumpSlotState::running || state == PumpSlotState::reconnecting;
}

// The failure count picks the entry, clamped to the last one: with {100, 1000, 5000}, failures 7
// waits 5000 ms. The constructor rejects an empty schedule.
uint32_t DriverEventPump::BackoffMs(uint32_t failures) const {
  if (backoff_ms_.empty()) return 30000;
  return backoff_ms_[std::min<size_t>(failures, backoff_ms_.size() - 1)];
}

bool DriverEventPump::WaitBackoff(uint32_t failures) {
  // True only when the wait timed out; a signalled stop event or a failed wait gives false.
  return WaitForSingleObject(stop_event_, BackoffMs(failures)) == WAIT_TIMEOUT;
}

void DriverEventPump::Report(uint32_t event_id, uint16_t type, const wchar_t* path, uint64_t second,
                             uint64_t third) {
  if (event_log_ == nullptr) return;
  EventLogEntry entry;
  entry.event_id = event_id;
  entry.event_type = type;
  entry.strings[0] = path;
  entry.strings[1] = std::to_wstring(second);
  entry.strings[2] = std::to_wstring(third);
  event_log_->Report(entry);
}

void DriverEventPump::NoteReconnectAttempt(size_t slot, uint32_t attempt, DWORD error) {
  const wchar_t* path = DriverDevicePath(static_cast<DriverId>(slot));
  // Every attempt is counted for ReconnectAttempts, but stderr gets only attempts 1 to 3 and every
  // tenth.
  reconnect_attempts_[slot].fetch_add(1);
  if (attempt <= 3 || attempt % 10 == 0) {
    std::fprintf(stderr, "driver_event_pump: %ls reconnect attempts=%u err=%lu\n", path, attempt,
                 static_cast<unsigned long>(error));
  }
  std::atomic<uint64_t>& deadline = next_failing_report_[DeadlineSlotFor(path)];
  const uint64_t now = SteadyNowNs();
  const uint64_t interval = MsToNs(report_interval_ms_);
  // The 20th attempt writes a report and starts the deadline. Later attempts report once the
  // deadline has passed and move it one interval on from the old deadline, not from now, so a
  // 60,000 ms interval gives one report per 60 s of failing. An interval of 0 makes every later
  // attempt report.
  if (attempt == kFailingThreshold) {
    Report(kEventReconnectFailing, EVENTLOG_ERROR_TYPE, path, error, attempt);
    deadline.store(SaturatingAdd(now, interval));
  } else if (attempt > kFailingThreshold && now >= deadline.load()) {
    Report(kEventReconnectFailing, EVENTLOG_ERROR_TYPE, path, error, attempt);
    deadline.store(SaturatingAdd(deadline.load(), interval));
  }
}

// The caller holds mu_. Clearing the handle here means it is closed at most once.
void DriverEventPump::CloseSlotLocked(size_t slot, PumpSlotState state) {
  if (Usable(handle_[slot])) backend_->Close(handle_[slot]);
  handle_[slot] = INVALID_HANDLE_VALUE;
  slot_state_[slot].store(state);
}

void DriverEventPump::PumpThread(size_t slot) {
  const auto driver = static_cast<DriverId>(slot);
  const wchar_t* path = DriverDevicePath(driver);
  const DWORD get_events = IoctlCodeFor(driver, DriverOp::get_events);
  // Without a probe, every answer is v2 and counts as resolved.
  const std::optional<bool> no_probe(true);
  auto probe = [&]() { return events_v2_probe_ ? events_v2_probe_(driver) : no_probe; };

  HANDLE handle;
  PushHistoryHook push_history;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The handle and push-history hook are copied under mu_; the thread uses these copies from
    // then on.
    handle = handle_[slot];
    push_history = push_history_;
    if (!Usable(handle)) {
      slot_state_[slot].store(PumpSlotState::idle);
      return;
    }
  }
  // Sized for the stride known now; resize() runs again wherever the stride flag may have changed.
  std::vector<uint8_t> buffer(ReceiveBufferBytesFor(driver, events_v2_[slot]), 0);
  auto resize = [&]() { buffer.assign(ReceiveBufferBytesFor(driver, events_v2_[slot]), 0); };
  uint32_t failures = 0;

  // Step 7 of every failure road: the device is closed and reopened after the back-off time.
  // False when the stop event ended the wait (the slot is then idle).
  auto back_off = [&](DWORD error) {
    // The attempt is counted before the wait, but failures rises only after a full wait, so the
    // next wait uses the next schedule entry.
    NoteReconnectAttempt(slot, failures + 1, error);
    if (!WaitBackoff(failures)) {
      std::lock_guard<std::mutex> lock(mu_);
      slot_state_[slot].store(PumpSlotState::idle);
      return false;
    }
    ++failures;
    return true;
  };
  auto reconnect = [&](DWORD error) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The device is closed and the slot shown as reconnecting before the back-off, so Stop's
      // cancel rounds no longer see this handle.
      CloseSlotLocked(slot, PumpSlotState::reconnecting);
      handle = INVALID_HANDLE_VALUE;
    }
    return back_off(error);
  };
  // A fatal slot closes its device and keeps the error, and it does not reopen until a later
  // Start.
  auto fatal = [&](DWORD error) {
    std::fprintf(stderr, "driver_event_pump: %ls FATAL err=%lu -- thread exiting (wire mismatch?)\n", path,
                 static_cast<unsigned long>(error));
    Report(kEventFatal, EVENTLOG_ERROR_TYPE, path, error, 0);
    std::lock_guard<std::mutex> lock(mu_);
    CloseSlotLocked(slot, PumpSlotState::fatal);
    fatal_error_[slot].store(error);
  };
  auto end_idle = [&]() {
    std::lock_guard<std::mutex> lock(mu_);
    CloseSlotLocked(slot, PumpSlotState::idle);
  };

  while (!stop_.load()) {
    // A closed slot reopens its device and probes the stride again before it reads any more.
    if (!Usable(handle)) {
      HANDLE reopened = INVALID_HANDLE_VALUE;
      const DWORD error = backend_->Open(path, &reopened);
      if (error != 0) {
        if (!back_off(error)) return;
        continue;
      }
      const std::optional<bool> answer = probe();
      {
        // Checked under mu_ so that no handle is published after Stop began; the new device is
        // closed instead.
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_.load()) {
          backend_->Close(reopened);
          slot_state_[slot].store(PumpSlotState::idle);
          return;
        }
        handle_[slot] = reopened;
        handle = reopened;
        events_v2_[slot] = answer.value_or(true);
        probe_resolved_[slot] = answer.has_value();
        slot_state_[slot].store(PumpSlotState::running);
      }
      resize();
    }

    // An unresolved probe is asked again before each read. Until it answers, the device is closed
    // and retried with back-off under kErrorNotReady.
    if (!probe_resolved_[slot] && events_v2_probe_) {
      const std::optional<bool> answer = events_v2_probe_(driver);
      if (!answer) {
        // Records read with a guessed stride would be garbage: read nothing until it answers.
        if (failures == 0) {
          std::fprintf(stderr,
                       "driver_event_pump: %ls GET_VERSION probe unresolved -- event stride unknown, draining "
                       "nothing until it answers\n",
                       path);
        }
        if (!reconnect(kErrorNotReady)) return;
        continue;
      }
      events_v2_[slot] = *answer;
      probe_resolved_[slot] = true;
      resize();
    }

    DWORD returned = 0;
    DWORD result =
        backend_->WaitForIoctl(handle, get_events, buffer.data(), static_cast<DWORD>(buffer.size()), &returned);
    // Read right after the request, so an abort caused by Stop's cancel can be told apart from
    // other aborts.
    bool stopping = stop_.load();

    // A rejected layout gets one re-probe. No answer or the same stride is fatal; a different
    // stride resizes the buffer and retries the request once, and a second rejection is fatal.
    if (IsLayoutRejection(result)) {
      const std::optional<bool> answer = probe();
      if (!answer || *answer == events_v2_[slot]) {
        fatal(result);
        return;
      }
      std::fprintf(stderr,
                   "driver_event_pump: %ls GET_EVENTS rejected (err=%lu) with events_v2=%d latched -- re-probed "
                   "events_v2=%d, self-correcting stride and retrying once\n",
                   path, static_cast<unsigned long>(result), events_v2_[slot] ? 1 : 0, *answer ? 1 : 0);
      events_v2_[slot] = *answer;
      resize();
      returned = 0;
      result = backend_->WaitForIoctl(handle, get_events, buffer.data(), static_cast<DWORD>(buffer.size()), &returned);
      stopping = stop_.load();
      if (IsLayoutRejection(result)) {
        fatal(result);
        return;
      }
    }
    if (IsFatalWireError(result)) {
      fatal(result);
      return;
    }
    // An abort while stopping ends the slot idle; an abort without a stop is treated as an
    // ordinary failure and reconnects.
    if (result == ERROR_OPERATION_ABORTED && stopping) {
      end_idle();
      return;
    }
    if (result != 0) {
      if (!reconnect(result)) return;
      continue;
    }

    // The first success after failures resets the count. Only a run that reached the failing
    // threshold gets a recovered report, matching the failing report.
    if (failures > 0) {
      std::fprintf(stderr, "driver_event_pump: %ls reconnected after %u attempts\n", path, failures);
      if (failures >= kFailingThreshold) Report(kEventRecovered, EVENTLOG_INFORMATION_TYPE, path, 0, failures);
      failures = 0;
    }
    if (returned != 0) {
      // A byte count beyond the buffer is clamped so decoding never reads past it.
      if (returned > buffer.size()) {
        std::fprintf(stderr, "driver_event_pump: WaitForIoctl(%ls) returned bytes=%lu > buf=%lu -- clamping\n", path,
                     static_cast<unsigned long>(returned), static_cast<unsigned long>(buffer.size()));
        returned = static_cast<DWORD>(buffer.size());
      }
      // A fresh context for each batch, so every batch sees the current network attribution, the
      // push history from the hook and the stride in force.
      DecodeContext context;
      context.producer = producer_;
      if (driver == DriverId::net && net_attribution_) context.net_attribution = net_attribution_();
      if (push_history) context.push_history = push_history(driver);
      context.tracker = &tracker_;
      context.scope_hook = &scope_hook_;
      context.root_index = root_index_;
      context.events_v2 = events_v2_[slot];
      context.dns_observer = dns_observer_;
      const int produced = DecodeDriverRecords(driver, buffer.data(), returned, context);
      // Counts submitted events, not records, so exit records, dropped meta records and records
      // for which the DNS observer returned 1 add nothing.
      if (produced > 0) event_count_[slot].fetch_add(static_cast<uint64_t>(produced));
    }
  }
  // Leaving the loop on the stop flag closes the device and marks the slot idle.
  end_idle();
}

}  // namespace keelstone::windows
