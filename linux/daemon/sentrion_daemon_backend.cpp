/*
 * Connects the daemon to its enforcement backend and turns backend events into stored, broadcast
 * records. TryEnterEnforcing runs CreateClient, then Start, then MarkEnforcing, and stops at the
 * first failure with a state whose first field is not 0. DoSetupBlockedRecoveryStep reuses
 * TryEnterEnforcing and writes the healthy stamp only when state 0 comes back. Each event is
 * copied into an EventRecord and marked through UploadStateForSource. It is then queued on the
 * event writer when one exists, or inserted and broadcast at once otherwise.
 */
#include "linux/daemon/daemon_log.h"
#include "linux/daemon/sentrion_daemon.h"

EnforcementState SentrionDaemon::TryEnterEnforcing() {
  if (!backend_) return EnforcementState{1, 2, "no_backend"};
  const int rc = backend_->CreateClient();
  if (rc != 0) {
    EnforcementState state = backend_->GetEnforcementState();
    // The backend may still report state 0 after a failed CreateClient. It is replaced so the
    // caller never receives state 0 on a failure, since DoSetupBlockedRecoveryStep takes state 0
    // as having reached enforcing.
    if (state.state == 0) state = EnforcementState{1, 2, "create_client_failed"};
    log_printf("enforcement: CreateClient failed (rc=%d) — %s\n", rc, EnforcementReasonText(state.reason));
    return state;
  }
  const int start_rc = backend_->Start();
  if (start_rc != 0) {
    log_printf("enforcement: Start (es_subscribe) failed (rc=%d)\n", start_rc);
    // Raising this flag makes SyncAbortRequested true, which cuts short any SleepInterruptibleMs
    // already under way.
    enforcement_restart_ = true;
    return EnforcementState{2, 2, "es_subscribe_failed"};
  }
  backend_->MarkEnforcing();
  return backend_->GetEnforcementState();
}

void SentrionDaemon::SyncBackendSettings() {
  if (!backend_) return;
  int working_mode = 0;
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    working_mode = settings_.working_mode;
  }
  const bool break_glass = break_glass_.IsActive();
  // While break-glass is active the backend gets working mode 0, whatever the saved setting is.
  // working_mode was copied under the lock, so this backend call runs without holding
  // settings_mutex_.
  backend_->SyncAgentSettings(break_glass ? 0 : working_mode, break_glass);
}

int SentrionDaemon::UploadStateForSource(const std::string& source) const {
  // Solo edition always gets 2. Other editions get 0 for non-local sources; local sources get 0
  // only when local_policy_audit_upload is on, and 2 otherwise.
  if (config_.edition == keelstone::Edition::Solo) return 2;
  if (!keelstone::IsLocalSource(source)) return 0;
  std::lock_guard<std::mutex> lock(settings_mutex_);
  return settings_.local_policy_audit_upload ? 0 : 2;
}

void SentrionDaemon::OnBackendEvent(const EnforcementEvent& event) {
  keelstone::EventRecord record;
  record.event_type = event.event_type;
  record.timestamp = event.timestamp;
  record.pid = static_cast<int32_t>(event.pid);
  record.ppid = static_cast<int32_t>(event.ppid);
  record.uid = static_cast<int32_t>(event.uid);
  record.parent_path = event.parent_path;
  record.target_path = event.target_path;
  record.target_sha256 = event.target_sha256;
  record.access_mode = event.access_mode;
  record.rule_id = static_cast<int32_t>(event.rule_id);
  record.action = event.action;
  record.working_mode = event.working_mode;
  record.source = event.source;
  record.secondary_path = event.secondary_path;
  record.argv_chain = event.argv_chain;
  record.matched_rule_id = event.matched_rule_id;
  record.ancestor_chain = event.ancestor_chain;
  ApplyCaptureTimeStamp(record);
  if (event_writer_) {
    // Stored on the writer's thread, whose publish callback streams it with its row id.
    (void)event_writer_->Enqueue(record);
    return;
  }
  InsertAndPublishNow(record);
}

void SentrionDaemon::ApplyCaptureTimeStamp(keelstone::EventRecord& record) const {
  if (UploadStateForSource(record.source) == 2) record.uploaded = 2;
}

void SentrionDaemon::InsertAndPublishNow(keelstone::EventRecord& record) {
  bool inserted = false;
  int64_t id = 0;
  // A broadcast goes out only for a newly inserted row with a positive id. A duplicate or a failed
  // insert is therefore never streamed to control clients.
  if (store_.InsertEvent(record, &inserted, &id) == 0 && inserted && id > 0) {
    record.id = id;
    ctl_server_.BroadcastEvent(record);
  }
}

void SentrionDaemon::DoSetupBlockedRecoveryStep() {
  if (!backend_) return;
  if (backend_->CreateClient() != 0) return;
  const EnforcementState state = TryEnterEnforcing();
  if (state.state != 0) {
    log_printf("enforcement: recovery Phase B did not reach enforcing (%s)\n", EnforcementReasonText(state.reason));
    return;
  }
  log_printf("enforcement: recovery reached ENFORCING\n");
  WriteHealthyStampUnlessOffline();
}
