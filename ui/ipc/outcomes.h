#pragma once

// The results and errors that commands send to the page: `CtlError`, the error of a control call
// (a JSON object tagged by "kind", members in name order), and the outcomes of elevated runs,
// written as records in their listed order.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace keelstone::ui::ipc {

enum class CtlErrorKind { kPipeNotFound, kPipeBusyTimeout, kTransport, kMalformed, kServer, kElevation };

struct CtlError {
  CtlErrorKind kind = CtlErrorKind::kTransport;
  std::string message;            // transport, malformed, elevation
  uint32_t status = 0;            // server
  std::string body_json = "null";  // server: the reply body, written compactly with sorted members

  static CtlError PipeNotFound() { return {CtlErrorKind::kPipeNotFound, {}, 0, "null"}; }
  static CtlError PipeBusyTimeout() { return {CtlErrorKind::kPipeBusyTimeout, {}, 0, "null"}; }
  static CtlError Transport(std::string m) { return {CtlErrorKind::kTransport, std::move(m), 0, "null"}; }
  static CtlError Malformed(std::string m) { return {CtlErrorKind::kMalformed, std::move(m), 0, "null"}; }
  static CtlError Server(uint32_t s, std::string body) { return {CtlErrorKind::kServer, {}, s, std::move(body)}; }
  static CtlError Elevation(std::string m) { return {CtlErrorKind::kElevation, std::move(m), 0, "null"}; }
};

const char* KindName(CtlErrorKind kind);
// {"kind":"pipe_not_found"}, {"body":...,"kind":"server","status":5}, {"kind":"transport","message":"..."}.
std::string ToJson(const CtlError& error);

// A value of type T or the CtlError that took its place.
template <typename T>
struct CtlResult {
  std::optional<T> value;
  CtlError error;
  bool Ok() const { return value.has_value(); }
  static CtlResult Success(T v) { return CtlResult{std::optional<T>(std::move(v)), {}}; }
  static CtlResult Failure(CtlError e) { return CtlResult{std::nullopt, std::move(e)}; }
};

struct ElevatedOutcome {
  enum Kind { kApplied, kCancelled, kFailed } kind = kApplied;
  int64_t exit_code = 0;  // kFailed
};
// {"kind":"applied"}, {"kind":"cancelled"}, {"kind":"failed","exit_code":N}.
std::string ToJson(const ElevatedOutcome& outcome);

struct LocalPolicyWriteOutcome {
  enum Kind { kApplied, kAppliedPartial, kCancelled, kRejected } kind = kApplied;
  int64_t exit_code = 0;  // kRejected
};
// {"kind":"applied"}, {"kind":"applied_partial"}, {"kind":"cancelled"}, {"kind":"rejected","exit_code":N}.
std::string ToJson(const LocalPolicyWriteOutcome& outcome);

}  // namespace keelstone::ui::ipc
