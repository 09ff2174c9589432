#include "linux/daemon/tests/fake_backend.h"

#include <cstdlib>

namespace keelstone::test {
namespace {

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

void FakeBackend::Stop() { ++stop_calls; }
void FakeBackend::Close() { ++close_calls; }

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
  std::lock_guard<std::mutex> lock(mutex_);
  sink_ = std::move(sink);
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
    sink = sink_;
  }
  if (sink) sink(event);
}

}  // namespace keelstone::test
