// The break-glass window's verbs, its end routine, the boot clear and the timer thread that ends
// a window when its time is up.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <system_error>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/platform_posix.h"
#include "service/host/orchestrator.h"
#include "service/host/service_thread.h"

namespace keelstone::windows {

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// The word is pasted between quotes without escaping, so it must hold no quote or backslash; every
// caller here passes a fixed literal.
std::string ErrorReply(const char* word) { return std::string("{\"ok\":false,\"error\":\"") + word + "\"}"; }

// Parses a request without recursion (a deeply nested text cannot exhaust the stack), after the
// UTF-8 byte-order mark's bytes, each skipped when present in its place.
bool ParseRequestObject(const std::string& text, rapidjson::Document* doc) {
  size_t start = 0;
  for (unsigned char mark : {0xEFu, 0xBBu, 0xBFu}) {
    if (start < text.size() && static_cast<unsigned char>(text[start]) == mark) ++start;
  }
  doc->Parse<rapidjson::kParseIterativeFlag>(text.data() + start, text.size() - start);
  // Text that is empty, malformed or a JSON value other than an object (for example "[]" or "5")
  // fails here.
  return !doc->HasParseError() && doc->IsObject();
}

// A member that must be a whole number fitting 32 bits: 5.0, "5" and 2^31 are not.
bool ReadInt32(const rapidjson::Value& object, const char* name, std::optional<int32_t>* out) {
  const auto it = object.FindMember(name);
  // An absent member counts as success and leaves *out untouched, so the caller's optional stays
  // empty.
  if (it == object.MemberEnd()) return true;
  // A member that is present but not an int fails the whole request rather than being ignored.
  if (!it->value.IsInt()) return false;
  *out = it->value.GetInt();
  return true;
}

std::string Finish(const rapidjson::StringBuffer& buffer) { return std::string(buffer.GetString(), buffer.GetSize()); }

// Wall-clock seconds for the stored row and events; the in-memory deadline uses TickCountNow
// instead, so clock changes do not move it.
int64_t UnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

bool Orchestrator::BreakGlassAllowed() const {
  // Solo edition may always open a window; other editions depend on the organisation flag that
  // ApplyOrgBreakGlassSetting stores.
  return config_.edition == Edition::Solo || org_break_glass_enabled_.load();
}

bool Orchestrator::break_glass_timer_running() const {
  // Taken because HandleBreakGlass and StopBreakGlassTimer replace the thread object under this
  // same mutex.
  std::lock_guard<std::mutex> lock(break_glass_mu_);
  return break_glass_timer_.joinable();
}

std::string Orchestrator::HandleBreakGlass(const std::string& request) {
  // A fast refusal before any parsing; it is checked again under the lock because
  // ApplyOrgBreakGlassSetting can clear the flag in between.
  if (!BreakGlassAllowed()) return ErrorReply("not_enabled_by_org");
  rapidjson::Document doc;
  if (!ParseRequestObject(request, &doc)) return ErrorReply("invalid_request");
  std::optional<int32_t> requested;
  const auto body = doc.FindMember("body");
  // Both body and minutes are optional; without them requested stays empty and
  // ResolveBreakGlassMinutes picks the duration from the stored settings.
  if (body != doc.MemberEnd()) {
    if (!body->value.IsObject()) return ErrorReply("invalid_request");
    if (!ReadInt32(body->value, "minutes", &requested)) return ErrorReply("invalid_request");
  }
  SentrionConfig* store = store_.get();
  if (store == nullptr) return ErrorReply("not_ready");

  const BreakGlassSettings settings = LoadBreakGlassSettings(store);
  const int minutes = ResolveBreakGlassMinutes(requested, settings);
  const int64_t now = UnixNow();
  SentrionConfig::BreakGlassRow row;
  row.active = true;
  row.activated_at = now;
  // Seconds derived from the resolved minutes: minutes 30 at now 1000 gives expires_at 2800.
  row.expires_at = now + 60 * static_cast<int64_t>(minutes);
  row.minutes = minutes;
  row.activated_by = "ctl";
  {
    std::lock_guard<std::mutex> lock(break_glass_mu_);
    if (!BreakGlassAllowed()) return ErrorReply("not_enabled_by_org");
    if (stopping_.load()) return ErrorReply("stopping");
    if (timer_failed_.load()) return ErrorReply("timer_unavailable");
    // The timer thread is started on the first activation only and then serves every later window.
    if (!break_glass_timer_.joinable()) {
      // The stop event is manual-reset, so once set it stays signalled; the wake event is
      // auto-reset, so each SetEvent wakes the thread exactly once.
      HANDLE stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      HANDLE wake_event = stop_event != nullptr ? CreateEventW(nullptr, FALSE, FALSE, nullptr) : nullptr;
      if (wake_event == nullptr) {
        if (stop_event != nullptr) CloseHandle(stop_event);
        return ErrorReply("timer_unavailable");
      }
      try {
        break_glass_timer_ =
            StartServiceThread([this, stop_event, wake_event] { BreakGlassTimerThread(stop_event, wake_event); });
      } catch (const std::system_error& e) {
        // Nothing is written or armed: a window nobody would end must not open. The next request
        // tries to start the timer again.
        std::fprintf(stderr, "orchestrator: break-glass timer thread could not start (%s)\n", e.what());
        CloseHandle(stop_event);
        CloseHandle(wake_event);
        return ErrorReply("timer_unavailable");
      }
      // The handles are published only after the thread started; the thread uses its own captured
      // copies.
      break_glass_stop_event_ = stop_event;
      break_glass_wake_event_ = wake_event;
    }
    // The row is persisted before the window is armed, so a failed write leaves no armed window.
    if (store->SetBreakGlassRow(row) != 0) return ErrorReply("persist_failed");
    // Monotonic deadline in milliseconds: 30 minutes arms TickCountNow() + 1,800,000.
    break_glass_.Arm(TickCountNow() + 60000ULL * static_cast<uint64_t>(minutes));
    // Wakes the timer so it recomputes its wait from the new deadline instead of sleeping on an
    // older one.
    SetEvent(break_glass_wake_event_);
  }
  // The event and driver reconcile run after the lock is released.
  EmitBreakGlassEvent("break_glass_activated", row, "user");
  // ReconcileDriversToGate always runs first; reconciled is true only when it succeeded and
  // reconciled_ is also set.
  const bool reconciled = ReconcileDriversToGate() && reconciled_.load();

  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  w.Key("ok");
  w.Bool(true);
  w.Key("minutes");
  w.Int(minutes);
  w.Key("expires_at_unix");
  w.Int64(row.expires_at);
  w.Key("reconciled");
  w.Bool(reconciled);
  w.EndObject();
  return Finish(buffer);
}

std::string Orchestrator::HandleDisableBreakGlass() {
  if (store_ == nullptr) return ErrorReply("not_ready");
  // An empty selector clears unconditionally; was_active is true only when an in-memory window was
  // actually cleared.
  const bool was_active = EndBreakGlassWindow("break_glass_disabled", "user", BreakGlassEndSelector{});
  return std::string("{\"ok\":true,\"was_active\":") + (was_active ? "true" : "false") + "}";
}

std::string Orchestrator::HandleSetBreakGlassSettings(const std::string& request) {
  rapidjson::Document doc;
  if (!ParseRequestObject(request, &doc)) return ErrorReply("invalid_request");
  const auto body = doc.FindMember("body");
  if (body == doc.MemberEnd() || !body->value.IsObject()) return ErrorReply("invalid_request");
  std::optional<int32_t> default_minutes, max_minutes;
  // The !default_minutes test makes an absent member an error, since ReadInt32 accepts absence.
  if (!ReadInt32(body->value, "default_minutes", &default_minutes) || !default_minutes) {
    return ErrorReply("invalid_request");
  }
  if (!ReadInt32(body->value, "max_minutes", &max_minutes) || !max_minutes) return ErrorReply("invalid_request");
  // An empty string means the pair is acceptable; otherwise the returned word becomes the error
  // reply.
  const std::string error = BreakGlassSettingsError(*default_minutes, *max_minutes);
  if (!error.empty()) return ErrorReply(error.c_str());
  SentrionConfig* store = store_.get();
  if (store == nullptr) return ErrorReply("not_ready");
  {
    std::lock_guard<std::mutex> lock(break_glass_mu_);
    // The maximum goes first: a default stored above a maximum that failed to store would be
    // capped by the old maximum anyway.
    if (store->SetConfig("break_glass_max_minutes", std::to_string(*max_minutes)) != 0 ||
        store->SetConfig("break_glass_default_minutes", std::to_string(*default_minutes)) != 0) {
      return ErrorReply("persist_failed");
    }
  }
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  w.Key("ok");
  w.Bool(true);
  w.Key("default_minutes");
  w.Int(*default_minutes);
  w.Key("max_minutes");
  w.Int(*max_minutes);
  w.EndObject();
  return Finish(buffer);
}

std::string Orchestrator::GetBreakGlassStatusJson() {
  SentrionConfig* store = store_.get();
  if (store == nullptr) return ErrorReply("SentrionConfig not constructed yet");
  SentrionConfig::BreakGlassRow row;
  if (store->GetBreakGlassRow(row) != 0) return ErrorReply("GetBreakGlass failed");
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  w.Key("ok");
  w.Bool(true);
  w.Key("status");
  w.StartObject();
  w.Key("enabled");
  w.Bool(row.active);
  w.Key("enabled_at_unix");
  // Inactive rows report zero for both times rather than whatever the row holds.
  w.Int64(row.active ? row.activated_at : 0);
  w.Key("expires_at_unix");
  w.Int64(row.active ? row.expires_at : 0);
  w.Key("justification");
  // Always an empty string.
  w.String("");
  w.EndObject();
  w.Key("admin_enabled");
  w.Bool(BreakGlassAllowed());
  w.EndObject();
  return Finish(buffer);
}

bool Orchestrator::EndBreakGlassWindow(const char* event_name, const char* reason, BreakGlassEndSelector selector) {
  SentrionConfig* store = store_.get();
  SentrionConfig::BreakGlassRow before;
  {
    std::lock_guard<std::mutex> lock(break_glass_mu_);
    const bool cleared =
        selector.use_generation ? break_glass_.ClearIfGeneration(selector.generation) : break_glass_.Clear();
    if (!cleared) {
      // Nothing was armed, but for an unconditional end a stored row still marked active is reset.
      // No event is emitted and false is returned.
      if (!selector.use_generation && store != nullptr && store->GetBreakGlassRow(before) == 0 && before.active) {
        SentrionConfig::BreakGlassRow inactive;
        inactive.activated_by = reason;
        store->SetBreakGlassRow(inactive);
      }
      return false;
    }
    if (store != nullptr) {
      // The row before the end is read only for the event; if the read fails, the event carries a
      // zeroed row.
      if (store->GetBreakGlassRow(before) != 0) before = SentrionConfig::BreakGlassRow();
      SentrionConfig::BreakGlassRow inactive;
      inactive.activated_by = reason;
      // A failed write is only logged: the in-memory window is already cleared, so enforcement
      // does not wait on the store.
      if (store->SetBreakGlassRow(inactive) != 0) {
        std::fprintf(stderr, "orchestrator: break-glass end (%s) row write failed; enforcement restored in memory\n",
                     reason);
      }
    }
  }
  EmitBreakGlassEvent(event_name, before, reason);
  // Drivers are not reconciled while the service is stopping.
  if (!stopping_.load()) ReconcileDriversToGate();
  return true;
}

void Orchestrator::EmitBreakGlassEvent(const char* event_name, const SentrionConfig::BreakGlassRow& row,
                                       const char* reason) {
  EventRecord record;
  record.event_type = event_name;
  // Source repeats the event type.
  record.source = event_name;
  char when[32];
  // If formatting fails, the timestamp keeps its default.
  if (FormatTimeUTC(UnixNow(), when, sizeof(when))) record.timestamp = when;
  record.parent_path = "keelstone-daemon";
  record.action = "log";
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  w.Key("enabled_at_unix");
  w.Int64(row.activated_at);
  w.Key("expires_at_unix");
  w.Int64(row.expires_at);
  w.Key("minutes");
  w.Int(row.minutes);
  w.Key("reason");
  w.String(reason);
  w.EndObject();
  // The window's details travel as a JSON text in target_path.
  record.target_path = Finish(buffer);
  SubmitEvent(std::move(record));
}

void Orchestrator::SubmitEvent(EventRecord record) {
  // Before the event producer exists nothing is recorded.
  if (auto submit = event_submit_.Get()) submit(std::move(record));
}

void Orchestrator::SetEventSubmit(std::function<void(EventRecord)> submit) {
  const bool installed = static_cast<bool>(submit);
  event_submit_.Set(std::move(submit));
  // Installing an empty submitter stops here and leaves any kept boot row for a later install.
  if (!installed) return;
  std::optional<SentrionConfig::BreakGlassRow> kept;
  {
    std::lock_guard<std::mutex> lock(break_glass_mu_);
    // The swap takes the kept row and empties the member, so the restart event is emitted once
    // even if a submitter is installed again.
    kept.swap(boot_break_glass_row_);
  }
  if (kept) EmitBreakGlassEvent("break_glass_expired", *kept, "daemon_restart");
}

void Orchestrator::ClearBreakGlassAtBoot() {
  SentrionConfig* store = store_.get();
  if (store == nullptr) return;
  SentrionConfig::BreakGlassRow row;
  const bool read = store->GetBreakGlassRow(row) == 0;
  // A row that cannot be read is overwritten with an inactive one too, so boot never inherits an
  // open window.
  if (!read || row.active) {
    SentrionConfig::BreakGlassRow inactive;
    inactive.activated_by = "daemon_restart";
    if (store->SetBreakGlassRow(inactive) != 0) {
      std::fprintf(stderr, "orchestrator: boot break-glass clear failed (in-memory state is inactive; enforcing)\n");
    }
  }
  std::lock_guard<std::mutex> lock(break_glass_mu_);
  // Only a row read as active is kept; SetEventSubmit reports it as expired once events can be
  // submitted.
  if (read && row.active) boot_break_glass_row_ = row;
}

void Orchestrator::ApplyOrgBreakGlassSetting(const std::string& agent_settings) {
  bool enabled = false;
  // Settings that cannot be parsed leave the stored flag as it was.
  if (!ParseBreakGlassEnabled(agent_settings, &enabled)) return;
  org_break_glass_enabled_.store(enabled);
  // Solo is skipped because BreakGlassAllowed ignores the organisation flag there.
  if (!enabled && config_.edition != Edition::Solo) {
    EndBreakGlassWindow("break_glass_disabled", "org_disabled", BreakGlassEndSelector{});
  }
}

void Orchestrator::BreakGlassTimerThread(HANDLE stop_event, HANDLE wake_event) {
  HANDLE events[2] = {stop_event, wake_event};
  for (;;) {
    // A fresh snapshot on each pass, so every wake sees the current deadline and generation.
    const BreakGlassWindow::State window = break_glass_.Snapshot();
    DWORD timeout = INFINITE;
    if (window.active) {
      const uint64_t now = TickCountNow();
      // One millisecond past the deadline, so the expiry never comes early; at most 5 s between
      // looks, so a tick count that jumps is noticed soon.
      timeout = now >= window.deadline ? 0 : static_cast<DWORD>(std::min<uint64_t>(window.deadline - now + 1, 5000));
    }
    const DWORD w = WaitForMultipleObjects(2, events, FALSE, timeout);
    // Index 0 is the stop event; returning leaves the handles for StopBreakGlassTimer to close.
    if (w == WAIT_OBJECT_0) return;
    if (w == WAIT_OBJECT_0 + 1) continue;
    if (w == WAIT_TIMEOUT) {
      // The deadline is re-read from the tick count because a capped 5 s timeout may end before
      // it.
      if (window.active && TickCountNow() >= window.deadline) {
        EndBreakGlassWindow("break_glass_expired", "timeout", BreakGlassEndSelector{window.generation, true});
      }
      continue;
    }
    // Any other wait result: timer_failed_ makes HandleBreakGlass refuse new windows, the current
    // one is ended unconditionally, and the thread exits.
    std::fprintf(stderr, "orchestrator: break-glass timer wait failed rc=%lu -- ending the window now\n",
                 static_cast<unsigned long>(w));
    {
      std::lock_guard<std::mutex> lock(break_glass_mu_);
      timer_failed_.store(true);
    }
    EndBreakGlassWindow("break_glass_expired", "timer_failed", BreakGlassEndSelector{});
    return;
  }
}

void Orchestrator::StopBreakGlassTimer() {
  std::thread timer;
  HANDLE stop_event = nullptr, wake_event = nullptr;
  {
    std::lock_guard<std::mutex> lock(break_glass_mu_);
    // The thread and handles are taken under the lock, but signalling and joining happen outside
    // it, because the thread's EndBreakGlassWindow takes break_glass_mu_ and a join under the lock
    // would deadlock.
    timer.swap(break_glass_timer_);
    std::swap(stop_event, break_glass_stop_event_);
    std::swap(wake_event, break_glass_wake_event_);
  }
  if (stop_event != nullptr) SetEvent(stop_event);
  if (timer.joinable()) timer.join();
  // Handles are closed only after the join, so the thread never waits on a closed handle. A second
  // call finds nothing and does nothing.
  if (stop_event != nullptr) CloseHandle(stop_event);
  if (wake_event != nullptr) CloseHandle(wake_event);
}

}  // namespace keelstone::windows
