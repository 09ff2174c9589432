#pragma once

// The control pipe "\\.\pipe\ostrikctl": one listener creates an instance per client, up to 8
// connection threads each read one JSON request, work out who the caller is, run the gates and
// the verb and write one {"status":N,"body":B} reply. The verbs reach the orchestrator only
// through hook slots it fills as its components come up; an empty slot answers 120.

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/ctl_dispatcher.h"
#include "service/pipe/event_stream_hub.h"

namespace keelstone {
class SentrionConfig;
}

namespace keelstone::windows {

class EnforceProducerWire;

// The reply status a verb body hands back to the connection thread that dispatched it.
extern thread_local int32_t CtlReplyStatus;

struct DaemonVitals {
  uint32_t pid = 0;
  uint64_t daemon_epoch_ns = 0;
  int32_t blocked_24h = -1;
  int32_t logged_24h = -1;
  const char* local_policy_status = nullptr;
};

// Update check enabled, usage ping enabled, and whether the organisation manages each.
struct UpdateFlags {
  bool update_check_enabled = false;
  bool usage_ping_enabled = false;
  bool update_check_managed = false;
  bool usage_ping_managed = false;
};

// What the status reply reads from the event producer.
struct ProducerStatus {
  int64_t stored_rows = 0;
  int64_t max_rows = 0;
  int64_t retention_days = 0;
  uint64_t queue_drops = 0;
  int64_t uncovered_count = 0;
  int64_t bad_response_count = 0;
  int64_t enforce_count = 0;
};

// The producer's counters, or nothing without a producer.
std::optional<ProducerStatus> ReadProducerStatus(const EnforceProducerWire* producer);

// The break-glass window lengths the status reply shows.
struct BreakGlassMinutes {
  int default_minutes = 15;
  int max_minutes = 60;
};
BreakGlassMinutes LoadStatusBreakGlassMinutes(SentrionConfig* store);

// {"error":<text>} with the text JSON-escaped.
std::string MakeCtlErrorJson(const std::string& text);
bool IsInteractiveSession(DWORD session_id);

struct AuditOutcome {
  std::string outcome;  // "accept" or "reject"
  std::string code;
};
AuditOutcome ParseAuditOutcome(const std::string& reply);
std::string BuildPolicyWriteAuditLine(const std::string& verb, const AuditOutcome& outcome,
                                      const std::string& caller_sid, DWORD session_id,
                                      const std::string& image);

// The 32 names the status reply lists.
extern const char* const kCtlVerbNames[32];

// A callable and the mutex that guards it. Set swaps, so the replaced callable is destroyed
// after the lock is released.
template <typename F>
class HookSlot {
 public:
  F Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return fn_;
  }
  void Set(F fn) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      std::swap(fn_, fn);
    }
  }
  std::mutex& mutex() const { return mu_; }
  F& callable() { return fn_; }  // with mutex() held

 private:
  mutable std::mutex mu_;
  F fn_;
};

class CtlServer {
 public:
  using TextHook = std::function<std::string()>;
  using RequestHook = std::function<std::string(const std::string&)>;
  using ScopedRequestHook = std::function<std::string(const std::string&, const EventViewScope&)>;

  struct LocalPolicyHooks {
    TextHook get;
    RequestHook set;
    TextHook get_merged;
  };
  struct UpdateHooks {
    TextHook get_info;
    TextHook check_now;
    RequestHook set_install_result;
  };
  struct EventHistoryHooks {
    RequestHook set_retention;
    TextHook delete_history;
  };
  struct BreakGlassHooks {
    RequestHook start;
    TextHook disable;
    RequestHook set_settings;
  };
  struct UpdateSettingsHooks {
    RequestHook set;
    std::function<UpdateFlags()> update_flags;
  };
  struct RuleLibraryHooks {
    RequestHook get, fetch, add, remove, set_mode, reset_preview, ack_notice;
  };

  explicit CtlServer(SentrionConfig* config);
  ~CtlServer();
  CtlServer(const CtlServer&) = delete;
  CtlServer& operator=(const CtlServer&) = delete;

  int Start();
  void Stop();
  void SetProducer(EnforceProducerWire* producer) { producer_.store(producer); }
  void set_edition(int32_t edition) { edition_ = edition; }
  EventStreamHub& hub() { return hub_; }

  void SetDriverStatusHook(TextHook hook) { drivers_status_.Set(std::move(hook)); }
  void SetAdmissionsStatusHook(TextHook hook) { admissions_status_.Set(std::move(hook)); }
  void SetReloadVendorDefaultsHook(TextHook hook) { reload_vendor_defaults_.Set(std::move(hook)); }
  void SetLocalPolicyHooks(LocalPolicyHooks hooks) { local_policy_.Set(std::move(hooks)); }
  void SetAuditSink(std::function<void(const std::string&)> sink) { audit_sink_.Set(std::move(sink)); }
  void SetNetworkStateHook(TextHook hook) { network_state_.Set(std::move(hook)); }
  void SetGetEventsHook(ScopedRequestHook hook) { get_events_.Set(std::move(hook)); }
  void SetAnalyzeNoiseHook(ScopedRequestHook hook) { analyze_noise_.Set(std::move(hook)); }
  void SetWatchAppListHook(std::function<std::string(const EventViewScope&)> hook) {
    watch_applist_.Set(std::move(hook));
  }
  void SetBreakGlassStatusHook(TextHook hook) { break_glass_status_.Set(std::move(hook)); }
  void SetUpdateHooks(UpdateHooks hooks) { updates_.Set(std::move(hooks)); }
  void SetWslPolicyHook(std::function<std::string(bool)> hook) { wsl_policy_.Set(std::move(hook)); }
  void SetEventHistoryHooks(EventHistoryHooks hooks) { event_history_.Set(std::move(hooks)); }
  void SetBreakGlassHooks(BreakGlassHooks hooks) { break_glass_.Set(std::move(hooks)); }
  void SetUpdateSettingsHooks(UpdateSettingsHooks hooks) { update_settings_.Set(std::move(hooks)); }
  void SetRuleLibraryHooks(RuleLibraryHooks hooks) { rule_library_.Set(std::move(hooks)); }
  void SetUninstallingHook(TextHook hook) { uninstalling_.Set(std::move(hook)); }
  void SetVitalsHook(std::function<DaemonVitals()> hook) { vitals_.Set(std::move(hook)); }

  static bool RequiresElevation(const std::string& verb);
  static bool RequiresInteractiveSession(const std::string& verb);
  EventViewScope MakeEventViewScope(const std::string& sid, bool elevated) const;

  static std::string BuildStatusJson(SentrionConfig* store, const ProducerStatus* producer,
                                     const std::string& drivers, const EventStreamHub& hub,
                                     const std::string& admissions, const DaemonVitals* vitals,
                                     const UpdateFlags* flags);

  // Reads one message of at most `cap` bytes: 0 whole, 1 too large, 2 stopped or out of time,
  // 3 failed. `deadline_tick` (GetTickCount64) bounds the wait; 0 for none.
  static int ReadRequest(HANDLE pipe, HANDLE stop_event, size_t cap, std::string* out, uint64_t deadline_tick = 0);

  // Bounds tests lower: the whole request must arrive within request_limit_ms of the
  // connection; a reply's write and flush get reply_limit_ms together.
  DWORD request_limit_ms = 10000;
  DWORD reply_limit_ms = 5000;

 private:
  struct Caller {
    bool elevated = false;
    bool sid_known = false;
    std::string sid;  // "<unknown>" when not determined
  };

  void RegisterVerbs();
  void RunListener();
  void ListenerThread() { RunListener(); }
  // Serves `first`, then each connection the listener queues for it, until the server stops.
  void ConnectionThread(HANDLE first);
  void ServeClient(HANDLE pipe);
  void ServeStream(HANDLE pipe, const Caller& caller);
  Caller IdentifyCaller(HANDLE pipe);
  void Audit(HANDLE pipe, const std::string& verb, const AuditOutcome& outcome, const Caller& caller);
  // Writes `text` with one write, waiting for stop_event or the deadline (0: none).
  void WriteRaw(HANDLE pipe, const std::string& text, uint64_t deadline_tick = 0);
  void WriteReplyAndClose(HANDLE pipe, const std::string& reply);
  bool BoundedFlush(HANDLE pipe, uint64_t deadline_tick);
  void FlushWatchThread();

  std::string ForwardToHook(const CtlRequest& request);
  std::string VerbRuleLibrary(const CtlRequest& request, int index);
  std::string VerbPolicyDump();
  std::string VerbStatus();

  SentrionConfig* config_;
  std::atomic<EnforceProducerWire*> producer_{nullptr};
  std::atomic<bool> stopped_{false};

  HookSlot<TextHook> drivers_status_;
  HookSlot<TextHook> admissions_status_;
  HookSlot<TextHook> reload_vendor_defaults_;
  HookSlot<LocalPolicyHooks> local_policy_;
  HookSlot<std::function<void(const std::string&)>> audit_sink_;
  HookSlot<TextHook> network_state_;
  HookSlot<ScopedRequestHook> get_events_;
  HookSlot<ScopedRequestHook> analyze_noise_;
  EventStreamHub hub_;
  HookSlot<std::function<std::string(const EventViewScope&)>> watch_applist_;
  HookSlot<TextHook> break_glass_status_;
  HookSlot<UpdateHooks> updates_;
  HookSlot<std::function<std::string(bool)>> wsl_policy_;
  HookSlot<EventHistoryHooks> event_history_;
  HookSlot<BreakGlassHooks> break_glass_;
  HookSlot<UpdateSettingsHooks> update_settings_;
  HookSlot<RuleLibraryHooks> rule_library_;
  HookSlot<TextHook> uninstalling_;
  HookSlot<std::function<DaemonVitals()>> vitals_;

  std::wstring pipe_name_;
  int32_t edition_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread listener_;
  HANDLE stop_event_ = nullptr;
  std::unique_ptr<CtlDispatcher> dispatcher_;
  std::mutex conn_mutex_;
  std::condition_variable conn_cv_;
  int32_t active_connections_ = 0;
  // Connection threads stay for the next client once they are done with one, so a client does
  // not wait for a thread to be created. Guarded by conn_mutex: connections handed over and not
  // yet taken, and the threads waiting for one. Only the listener starts threads; Stop joins them
  // after the listener.
  std::condition_variable work_cv_;
  std::deque<HANDLE> handed_over_;
  size_t idle_connection_threads_ = 0;
  std::vector<std::thread> connection_threads_;

  // Flushes in progress and their deadlines; the watch thread cancels a flush whose time ran
  // out, and every flush once the server stops.
  std::mutex flush_mutex_;
  std::condition_variable flush_cv_;
  std::map<HANDLE, uint64_t> flushes_;
  bool flush_watch_stop_ = false;
  uint64_t flush_watch_wake_ = 0;  // tick of the watch thread's next look; 0 while it waits for a flush
  std::thread flush_watch_;
};

}  // namespace keelstone::windows
