// The daemon's side of the enforce socket: the decision over the organisation's process and
// file rules, and the sink of its events.
#include "linux/daemon/daemon_log.h"
#include "linux/daemon/file_acl.h"
#include "linux/daemon/process_acl.h"
#include "linux/daemon/sentrion_daemon.h"

namespace {

uint16_t Low16(int32_t id) { return static_cast<uint16_t>(static_cast<uint32_t>(id) & 0xFFFFu); }

enforce_resp Answer(uint8_t decision, bool matched, int32_t rule_id) {
  return enforce_resp{decision, static_cast<uint8_t>(matched ? 1 : 0), Low16(rule_id)};
}

}  // namespace

void SentrionDaemon::StartEnforceServer() {
  if (config_.enforce_socket_path.empty()) return;
  enforce_server_.SetQueryHandler([this](const enforce_req_header& header, const char* exe, const char* target) {
    return EvaluateEnforceQuery(header, exe, target);
  });
  enforce_server_.SetEventSink([this](const keelstone::EventRecord& record) { RecordEnforceEvent(record); });
  if (enforce_server_.Start(config_.enforce_socket_path) == 0) {
    log_printf("Enforce server started on %s\n", config_.enforce_socket_path.c_str());
  } else {
    log_printf("Warning: failed to start enforce server on %s\n", config_.enforce_socket_path.c_str());
  }
}

enforce_resp SentrionDaemon::EvaluateEnforceQuery(const enforce_req_header& header, const char* exe,
                                                  const char* target) {
  int working_mode = 0;
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    working_mode = settings_.working_mode;
  }
  // A refusal is enforced only in working mode 1 and never during break-glass; otherwise the
  // program is let through and the decision recorded.
  const uint8_t refuse = static_cast<uint8_t>(working_mode == 1 && !break_glass_.IsActive() ? KS_ENFORCE_DENY : KS_ENFORCE_LOG);

  if (header.op == KS_ENFORCE_OP_EXEC) {
    const ProcessACLResult result = g_process_acl.Evaluate(exe, nullptr, target, nullptr, nullptr);
    if (!result.parent_matched) return Answer(KS_ENFORCE_ALLOW, false, result.rule_id);
    return Answer(result.child_allowed ? static_cast<uint8_t>(KS_ENFORCE_ALLOW) : refuse, true, result.rule_id);
  }

  // Opens: a denied entry refuses, else an allowed entry allows, else a program the rules name
  // follows the rule set's default action.
  const uint8_t access = header.access == 0 ? kFileAccessRead : header.access;
  const FileACLDecision decision = g_file_acl.EvaluateDenyThenAllow(exe, target, access);
  if (!decision.process_matched) return Answer(KS_ENFORCE_ALLOW, false, 0);
  if (decision.denied) return Answer(refuse, true, decision.deny_rule_id);
  if (decision.allowed) return Answer(KS_ENFORCE_ALLOW, true, decision.allow_rule_id);
  switch (decision.default_action) {
    case FileDefaultAction::kAllow:
      return Answer(KS_ENFORCE_ALLOW, true, decision.first_rule_id);
    case FileDefaultAction::kLog:
      return Answer(KS_ENFORCE_LOG, true, decision.first_rule_id);
    case FileDefaultAction::kDeny:
      break;
  }
  return Answer(refuse, true, decision.first_rule_id);
}

void SentrionDaemon::RecordEnforceEvent(const keelstone::EventRecord& record) {
  keelstone::EventRecord copy = record;
  if (UploadStateForSource(copy.source) == 2) copy.uploaded = 2;
  if (event_writer_) {
    event_writer_->Enqueue(copy);
    return;
  }
  bool inserted = false;
  int64_t id = 0;
  if (store_.InsertEvent(copy, &inserted, &id) == 0 && inserted && id > 0) {
    copy.id = id;
    ctl_server_.BroadcastEvent(copy);
  }
}
