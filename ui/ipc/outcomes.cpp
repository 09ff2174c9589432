/*
 * Writes control-call errors and elevated-run outcomes as the JSON objects the page receives,
 * using RecordWriter so member order is the order of the Field calls.
 */
#include "ui/ipc/outcomes.h"

#include "ui/json/json.h"

namespace keelstone::ui::ipc {

// The switch names each enumerator; the trailing return only serves values outside the enum.
const char* KindName(CtlErrorKind kind) {
  switch (kind) {
    case CtlErrorKind::kPipeNotFound: return "pipe_not_found";
    case CtlErrorKind::kPipeBusyTimeout: return "pipe_busy_timeout";
    case CtlErrorKind::kTransport: return "transport";
    case CtlErrorKind::kMalformed: return "malformed";
    case CtlErrorKind::kServer: return "server";
    case CtlErrorKind::kElevation: return "elevation";
  }
  return "transport";
}

std::string ToJson(const CtlError& error) {
  // Members in ascending order of their names: body, kind, message, status.
  json::RecordWriter out;
  switch (error.kind) {
    case CtlErrorKind::kPipeNotFound:
    // These two kinds carry only their kind; message and status are left out even if set.
    case CtlErrorKind::kPipeBusyTimeout:
      out.Field("kind", KindName(error.kind));
      break;
    case CtlErrorKind::kServer:
      // body_json is inserted verbatim, so it must already be JSON text; its default "null" keeps
      // the object valid. status is widened to match the int64 Field overload.
      out.RawField("body", error.body_json).Field("kind", "server").Field("status", static_cast<int64_t>(error.status));
      break;
    default:
      // Covers transport, malformed and elevation.
      out.Field("kind", KindName(error.kind)).Field("message", error.message);
      break;
  }
  return out.Finish();
}

std::string ToJson(const ElevatedOutcome& outcome) {
  json::RecordWriter out;
  switch (outcome.kind) {
    case ElevatedOutcome::kApplied: out.Field("kind", "applied"); break;
    case ElevatedOutcome::kCancelled: out.Field("kind", "cancelled"); break;
    // exit_code appears only for a failure; applied and cancelled leave it out.
    case ElevatedOutcome::kFailed: out.Field("kind", "failed").Field("exit_code", outcome.exit_code); break;
  }
  return out.Finish();
}

std::string ToJson(const LocalPolicyWriteOutcome& outcome) {
  json::RecordWriter out;
  switch (outcome.kind) {
    case LocalPolicyWriteOutcome::kApplied: out.Field("kind", "applied"); break;
    case LocalPolicyWriteOutcome::kAppliedPartial: out.Field("kind", "applied_partial"); break;
    case LocalPolicyWriteOutcome::kCancelled: out.Field("kind", "cancelled"); break;
    // exit_code appears only for a rejection.
    case LocalPolicyWriteOutcome::kRejected: out.Field("kind", "rejected").Field("exit_code", outcome.exit_code); break;
  }
  return out.Finish();
}

}  // namespace keelstone::ui::ipc
