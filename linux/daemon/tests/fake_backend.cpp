/*
 * Stands in for the kernel enforcement backend in daemon tests. Each interface call returns a
 * value from a Script kept under mutex_, bumps a public atomic counter or stores the text it was
 * given. While the daemon runs, tests can change the script through SetState and
 * SetCreateClientRc. Once a sink is set and event_every_ms is above 0, one emitter thread sends
 * synthetic denials through EmitEvent. Stop, Close and the destructor end it through a flag
 * guarded by emitter_mutex_.
 */
#include "linux/daemon/tests/fake_backend.h"

#include <cstdlib>
#include <ctime>

namespace keelstone::test {
namespace {

// Unset or empty text gives the fallback; other text goes through atoi, so "abc" yields 0 and
// "12ms" yields 12.
int IntFromEnv(const char* name, int fallback) {
  const char* text = getenv(name);
  return text == nullptr || *text == '\0' ? fallback : atoi(text);
}

}  // namespace

FakeBackend::Script FakeBackend::ScriptFromEnvironment() {
  Script script;
  script.init_rc = IntFromEnv("OSTRIKD_FAKE_INIT_RC", 0);
  script.create_client_rc = IntFromEnv("OSTRIKD_FAKE_CREATE_CLIENT_RC", 0);
  script.start_rc = IntFromEnv("OSTRIKD_FAKE_START_RC", 0);
  script.state.state = IntFromEnv("OSTRIKD_FAKE_STATE", 0);
  script.event_every_ms = IntFromEnv("OSTRIKD_FAKE_EVENT_EVERY_MS", 0);
  // A nonzero state gets reason 2 and detail "fake_backend"; state 0 keeps reason 0 and an empty
  // detail. healthy stays true.
  script.state.reason = script.state.state == 0 ? 0 : 2;
  script.state.detail = script.state.state == 0 ? "" : "fake_backend";
  return script;
}

int FakeBackend::Init(const EnforcementConfig&) {
  ++init_calls;
  std::lock_guard<std::mutex> lock(mutex_);
  return script_.init_rc;
}

int FakeBackend::Start() {
  ++start_calls;
  std::lock_guard<std::mutex> lock(mutex_);
  return script_.start_rc;
}

FakeBackend::~FakeBackend() { StopEmitter(); }

void FakeBackend::Stop() {
  ++stop_calls;
  StopEmitter();
}

void FakeBackend::Close() {
  ++close_calls;
  StopEmitter();
}

void FakeBackend::StopEmitter() {
  {
    // Setting the flag under emitter_mutex_ keeps the emitter's wait from missing it. The flag is
    // never cleared, so stopping is final.
    std::lock_guard<std::mutex> lock(emitter_mutex_);
    emitter_stop_ = true;
  }
  emitter_cv_.notify_all();
  // Joining from the emitter itself, as a sink calling Stop would, makes std::thread throw; that
  // thread returns at its next wait instead.
  if (emitter_.joinable() && emitter_.get_id() != std::this_thread::get_id()) emitter_.join();
}

int FakeBackend::CreateClient() {
  ++create_client_calls;
  std::lock_guard<std::mutex> lock(mutex_);
  return script_.create_client_rc;
}

int FakeBackend::SyncProcessACL(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  process_acl_ = text;
  return 0;
}

int FakeBackend::SyncFileACL(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  file_acl_ = text;
  return 0;
}

void FakeBackend::SyncAgentSettings(int working_mode, bool break_glass_active) {
  last_working_mode = working_mode;
  last_break_glass = break_glass_active;
  ++settings_calls;
}

void FakeBackend::SetEventSink(EventSink sink) {
  int every_ms = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = std::move(sink);
    every_ms = script_.event_every_ms;
  }
  if (every_ms <= 0 || emitter_.joinable()) return;
  emitter_ = std::thread([this, every_ms] {
    for (uint64_t n = 1;; ++n) {
      {
        std::unique_lock<std::mutex> lock(emitter_mutex_);
        // With a predicate, wait_for returns true once stopped and false on timeout. With 250 ms,
        // the first event (/fake/events/1) comes after about 250 ms.
        if (emitter_cv_.wait_for(lock, std::chrono::milliseconds(every_ms), [this] { return emitter_stop_; })) return;
      }
      EnforcementEvent event;
      event.event_type = "file_access";
      char stamp[32] = {0};
      const time_t now = time(nullptr);
      struct tm utc {};
      gmtime_r(&now, &utc);
      strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
      event.timestamp = stamp;
      event.action = "denied";
      event.source = "org_policy";
      event.parent_path = "/usr/bin/agent";
      event.target_path = "/fake/events/" + std::to_string(n);
      EmitEvent(event);
    }
  });
}

bool FakeBackend::IsHealthy() {
  std::lock_guard<std::mutex> lock(mutex_);
  return script_.healthy;
}

EnforcementState FakeBackend::GetEnforcementState() {
  std::lock_guard<std::mutex> lock(mutex_);
  return script_.state;
}

void FakeBackend::SetState(const EnforcementState& state) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.state = state;
}

void FakeBackend::SetCreateClientRc(int rc) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.create_client_rc = rc;
}

void FakeBackend::EmitEvent(const EnforcementEvent& event) {
  EventSink sink;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The sink is called outside mutex_, so it may call methods that lock mutex_ without
    // deadlocking.
    sink = sink_;
  }
  if (sink) sink(event);
}

}  // namespace keelstone::test
