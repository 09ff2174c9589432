#include "ui/ipc/events.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/utf8_text.h"
#include "ui/ipc/ctl_client.h"
#include "ui/ipc/os_error_text.h"
#include "ui/json/json.h"

namespace keelstone::ui::ipc::events {

// Won with exchange in start_event_tail, so a concurrent second tail sees true and returns at
// once; only TailFlag clears it.
std::atomic<bool> TAIL_RUNNING{false};

namespace {

// Size of each pipe read and the initial reserve of the line buffer; longer lines are joined
// across reads up to kTailLineCap.
constexpr DWORD kTailPiece = 8192;
// Written as is, newline included; the write length leaves out the terminating NUL.
constexpr char kTailRequest[] = "{\"cmd\":\"tail_events\"}\n";

// Length of a Unicode white-space character encoded at the start (or, with `at_end`, the end) of
// `s`, or 0.
size_t WhiteSpaceAt(std::string_view s, bool at_end) {
  // Multi-byte UTF-8 sequences, tried only after the single-byte test fails; the first match
  // returns its byte length, so the caller removes the whole character at once.
  static constexpr std::string_view kMultiByte[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (s.empty()) return 0;
  const char c = at_end ? s.back() : s.front();
  // Space and the ASCII controls from tab to carriage return (9 to 13), one byte each.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view w : kMultiByte) {
    if (at_end ? s.ends_with(w) : s.starts_with(w)) return w.size();
  }
  return 0;
}

// Releases the tail flag on every way out of the tail.
struct TailFlag {
  // Runs on every return after the guard is built, failures included, so the flag never stays set
  // after the tail ends.
  ~TailFlag() { TAIL_RUNNING.store(false); }
};

}  // namespace

std::string DecodeTailLine(std::string_view bytes) {
  // Trimming works on the result of ToWellFormedUtf8, not on the raw bytes.
  std::string text = ToWellFormedUtf8(bytes);
  std::string_view v = text;
  while (size_t n = WhiteSpaceAt(v, false)) v.remove_prefix(n);
  while (size_t n = WhiteSpaceAt(v, true)) v.remove_suffix(n);
  return std::string(v);
}

std::optional<CtlError> check_tail_ack(std::string_view line) {
  const std::string text = DecodeTailLine(line);
  rapidjson::Document doc;
  std::string reason;
  if (!json::Parse(text, &doc, &reason)) return CtlError::Malformed("tail ack not JSON: " + reason);
  // A non-object, a missing member, or a member that is not exactly true falls through to the
  // error. Example: {"ok":true,"streaming":false} fails, while
  // {"ok":false,"ok":true,"streaming":true} passes because the last "ok" counts.
  if (doc.IsObject()) {
    // The last of a repeated member counts, as everywhere the program reads an object.
    const rapidjson::Value* ok = nullptr;
    const rapidjson::Value* streaming = nullptr;
    for (const auto& m : json::Members(doc)) {
      if (m.name == "ok") ok = &m.value;
      if (m.name == "streaming") streaming = &m.value;
    }
    if (ok != nullptr && streaming != nullptr && ok->IsTrue() && streaming->IsTrue()) return std::nullopt;
  }
  // The error echoes the parsed value in compact, sorted form.
  return CtlError::Malformed("unexpected tail ack: " + json::WriteCompact(doc));
}

Task<CtlResult<std::string>> start_event_tail(AppHandle app) {
  using Result = CtlResult<std::string>;
  // A tail is already running: resolve "null" without connecting, the same result as a normal end.
  if (TAIL_RUNNING.exchange(true)) co_return Result::Success("null");
  // Built only after the flag was won, so the early return above cannot clear the flag of the
  // running tail.
  TailFlag release;
  Runtime& rt = app.GetRuntime();
  // The first error met; whether it is set decides the final result.
  std::optional<CtlError> failure;
  {
    const CtlClientConfig config;
    Task<CtlResult<PipeConnection>> connecting = ctl_client::connect(rt, config);
    auto connected = co_await std::move(connecting);
    if (!connected.Ok()) {
      failure = std::move(connected.error);
    } else {
      PipeConnection connection = std::move(*connected.value);
      const HANDLE pipe = connection.Get();
      Task<PipeIoResult> writing = PipeWrite(rt, pipe, kTailRequest, sizeof(kTailRequest) - 1);
      const PipeIoResult w = co_await std::move(writing);
      // A successful write that moved zero bytes is also a failure.
      if (w.error != ERROR_SUCCESS || w.bytes == 0) {
        failure = CtlError::Transport("tail write: " +
                                      (w.error != ERROR_SUCCESS ? OsErrorText(w.error) : std::string("no bytes were accepted")));
      } else {
        std::string buffer;
        buffer.reserve(kTailPiece);
        std::vector<char> piece(kTailPiece);
        bool acknowledged = false;
        for (;;) {
          Task<PipeIoResult> reading = PipeRead(rt, pipe, piece.data(), kTailPiece);
          const PipeIoResult r = co_await std::move(reading);
          // Bytes are kept before the error is examined, so data that arrives with ERROR_MORE_DATA
          // is not lost.
          if (r.bytes > 0) buffer.append(piece.data(), r.bytes);
          if (r.error != ERROR_SUCCESS && r.error != ERROR_MORE_DATA) {
            // These codes mean the service closed the pipe: a normal end with no failure.
            if (r.error == ERROR_BROKEN_PIPE || r.error == ERROR_NO_DATA || r.error == ERROR_PIPE_NOT_CONNECTED) break;
            failure = CtlError::Transport("tail read: " + OsErrorText(r.error));
            break;
          }
          // A successful read of zero bytes also ends the stream.
          if (r.bytes == 0 && r.error == ERROR_SUCCESS) break;
          // The buffer holds at most one unfinished line after each erase, so this catches a
          // single line that is too long. Example: with a cap of 1048576, 1048577 bytes with no
          // newline fail the tail.
          if (buffer.size() > kTailLineCap && buffer.find('\n') == std::string::npos) {
            failure = CtlError::Transport("tail line exceeded " + std::to_string(kTailLineCap) +
                                          "-byte cap without newline");
            break;
          }
          // start is the first byte not yet consumed; each complete line moves it past its
          // newline.
          size_t start = 0;
          for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
            const std::string line = DecodeTailLine(std::string_view(buffer).substr(start, nl - start));
            // Lines that are empty after trimming are skipped and never count as the
            // acknowledgement.
            if (line.empty()) continue;
            if (!acknowledged) {
              if (auto bad = check_tail_ack(line)) {
                failure = std::move(*bad);
                break;
              }
              acknowledged = true;
              app.Emit("ostrik://tail-ready");
              continue;
            }
            rapidjson::Document event;
            std::string reason;
            // An unparseable event is logged and dropped; the tail goes on.
            if (!json::Parse(line, &event, &reason)) {
              std::fprintf(stderr, "tail: dropping unparseable event line: %s\n", reason.c_str());
              continue;
            }
            // Sent as compact text with sorted members, not as the bytes received.
            app.Emit("ostrik://event", json::WriteCompact(event));
          }
          // A bad acknowledgement only leaves the inner loop; this stops the reading before the
          // buffer is touched.
          if (failure) break;
          // Drops the consumed lines and keeps any partial line for the next read.
          buffer.erase(0, start);
        }
      }
      connection.Close();
    }
  }
  // Emitted on every path that won the flag, connect failures included, so the page learns the
  // tail stopped even if it never became ready.
  app.Emit("ostrik://tail-ended");
  // The flag goes before the invocation settles (TailFlag at the return).
  if (failure) co_return Result::Failure(std::move(*failure));
  co_return Result::Success("null");
}

}  // namespace keelstone::ui::ipc::events
