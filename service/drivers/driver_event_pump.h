#pragma once

// Keeps one GET_EVENTS request pended on each driver, on overlapped handles of its own, with one
// thread per driver that hands every completed batch to the decoders. A driver that goes away
// (unloaded, restarted, upgraded) is reopened on a back-off schedule; only a record-layout
// mismatch ends a driver's slot. Sustained failures, fatal exits and late recoveries go to the
// Windows Event Log, where administrators look for them.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/drivers/device_io.h"
#include "service/drivers/driver_event_decoding.h"
#include "service/drivers/pushed_generation_list.h"
#include "service/drivers/scope_record_tracker.h"

namespace keelstone::windows {

class EnforceProducerWire;
class DnsObserver;
class AgentRootIndex;

enum class PumpSlotState : uint8_t {
  idle = 0,
  degraded = 1,      // the device did not open at Start; no thread until the next Start
  running = 2,
  reconnecting = 3,  // thread alive, device closed, waiting to reopen
  fatal = 4,         // ended on a record-layout mismatch; kept through Stop
};

enum class PumpState : uint8_t {
  stopped = 0,
  starting = 1,
  started = 2,
  stopping = 3,
};

// The receive buffer of a driver for the record layout: 16 exec or fs records, 256 net records.
// Aborts the process for any other DriverId.
DWORD ReceiveBufferBytesFor(DriverId driver, bool events_v2);

struct EventLogEntry {
  uint32_t event_id = 0;
  uint16_t event_type = 0;
  std::wstring strings[3];
};

// The process's one registration of the event source "Ostrik".
class EventLogSink {
 public:
  // Registered on first use; null when the registration failed (reports are then skipped).
  static EventLogSink* Instance();
  void Report(const EventLogEntry& entry);

 private:
  explicit EventLogSink(HANDLE source) : source_(source) {}
  HANDLE source_;
};

using NetAttributionHook = std::function<NetRuleAttributionPtr()>;
// No value while the driver's version cannot be read.
using EventsV2Probe = std::function<std::optional<bool>(DriverId)>;
using PushHistoryHook = std::function<PushedGenerationListPtr(DriverId)>;

class DriverEventPump {
 public:
  // Aborts the process (one stderr line first) on a null backend or producer, an empty back-off
  // schedule, or a stop event that cannot be created. A null root index stays absent.
  DriverEventPump(IDriverEventBackend* backend, EnforceProducerWire* producer, std::vector<uint32_t> backoff_ms,
                  NetAttributionHook net_attribution, EventsV2Probe events_v2_probe, ScopeHook scope_hook,
                  uint64_t report_interval_ms, AgentRootIndex* root_index, DnsObserver* dns_observer);
  ~DriverEventPump();
  DriverEventPump(const DriverEventPump&) = delete;
  DriverEventPump& operator=(const DriverEventPump&) = delete;

  // Install before Start: a slot thread takes the hook it finds when it starts.
  void SetPushHistorySource(PushHistoryHook hook);

  // The number of slots whose thread this call started.
  int Start();
  // Returns once every slot thread ended and the pump's handles are closed.
  void Stop();

  // Read without the mutex, from any thread.
  uint64_t EventCount(DriverId driver) const;
  uint64_t ReconnectAttempts(DriverId driver) const;
  uint32_t FatalError(DriverId driver) const;
  bool IsSlotRunning(DriverId driver) const;
  PumpSlotState SlotState(DriverId driver) const;

  // The wait before the next reopen when `failures` failures came before it.
  uint32_t BackoffMs(uint32_t failures) const;

 private:
  void PumpThread(size_t slot);
  void NoteReconnectAttempt(size_t slot, uint32_t attempt, DWORD error);
  // False when the stop event ended the wait.
  bool WaitBackoff(uint32_t failures);
  void Report(uint32_t event_id, uint16_t type, const wchar_t* path, uint64_t second, uint64_t third);
  // Under mu_: closes the slot's handle (when open) and sets its state.
  void CloseSlotLocked(size_t slot, PumpSlotState state);

  IDriverEventBackend* backend_;
  EnforceProducerWire* producer_;
  std::vector<uint32_t> backoff_ms_;
  NetAttributionHook net_attribution_;
  EventsV2Probe events_v2_probe_;
  ScopeHook scope_hook_;
  uint64_t report_interval_ms_;
  AgentRootIndex* root_index_;
  DnsObserver* dns_observer_;
  PushHistoryHook push_history_;  // guarded by mu_

  HANDLE stop_event_ = nullptr;
  EventLogSink* event_log_ = nullptr;
  std::atomic<uint64_t> next_failing_report_[kDriverCount] = {0, 0, 0};
  // Written by Start before the slot's thread exists, afterwards only by that thread.
  bool events_v2_[kDriverCount] = {true, true, true};
  bool probe_resolved_[kDriverCount] = {false, false, false};
  ScopeRecordTracker tracker_;

  std::mutex mu_;
  HANDLE handle_[kDriverCount];
  std::thread threads_[kDriverCount];
  std::atomic<bool> stop_{false};
  PumpState state_ = PumpState::stopped;
  std::atomic<PumpSlotState> slot_state_[kDriverCount];
  std::atomic<uint64_t> event_count_[kDriverCount] = {0, 0, 0};
  std::atomic<uint64_t> reconnect_attempts_[kDriverCount] = {0, 0, 0};
  std::atomic<uint32_t> fatal_error_[kDriverCount] = {0, 0, 0};
};

}  // namespace keelstone::windows
