/*
 * Talks to the service over a named pipe. Each request opens a new connection, refuses a pipe not
 * owned by LocalSystem or Administrators, writes one compact JSON request, reads until the service
 * closes its end, and closes the pipe. connect retries while the pipe is busy, write_and_read
 * moves bytes with overlapped I/O awaited on the runtime, and exchange runs that against the
 * configured I/O deadline. parse_reply turns the status and body reply into the body text or a
 * CtlError. The same file checks rule-library arguments, builds the tool's rule-library command
 * lines and resolves the tool's path.
 */
#include "ui/ipc/ctl_client.h"

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "core/utf8_text.h"
#include "ui/ipc/os_error_text.h"
#include "ui/wsl/text.h"
#include "ui/json/json.h"

namespace keelstone::ui::ipc {
namespace {

// Reads are issued in pieces of this size, and the reply grows by appending them.
constexpr DWORD kReadPiece = 4096;

struct EventCloser {
  void operator()(void* h) const {
    if (h != nullptr) CloseHandle(h);
  }
};
using OwnedEvent = std::unique_ptr<void, EventCloser>;

struct LocalCloser {
  void operator()(void* p) const { LocalFree(p); }
};

// A SID text that fails to convert counts as no match; the converted SID is freed with LocalFree
// after the comparison.
bool OwnerIs(PSID owner, const wchar_t* sid_text) {
  PSID wanted = nullptr;
  if (!ConvertStringSidToSidW(sid_text, &wanted)) return false;
  const bool same = EqualSid(owner, wanted) != FALSE;
  LocalFree(wanted);
  return same;
}

// Empty when the pipe is served by LocalSystem or Administrators, else why it is refused.
std::string UntrustedServer(HANDLE pipe) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                   nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return "connect: pipe server owner unknown: " + OsErrorText(rc);
  // owner points into descriptor, so the descriptor is freed only when this function returns,
  // after both comparisons.
  std::unique_ptr<void, LocalCloser> hold(descriptor);
  if (owner != nullptr && (OwnerIs(owner, L"S-1-5-18") || OwnerIs(owner, L"S-1-5-32-544"))) return {};
  return "connect: untrusted pipe server";
}

Task<PipeIoResult> PipeIo(Runtime& rt, HANDLE pipe, bool write, char* buffer, DWORD size, std::stop_token stop) {
  PipeIoResult result;
  // A manual-reset event, created unsignalled, one per operation, so the OVERLAPPED being waited
  // on belongs to this call alone.
  OwnedEvent event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) {
    result.error = GetLastError();
    co_return result;
  }
  OVERLAPPED ov = {};
  ov.hEvent = event.get();
  // The byte count is left null here and taken from GetOverlappedResult, as overlapped I/O
  // requires.
  const BOOL ok = write ? WriteFile(pipe, buffer, size, nullptr, &ov) : ReadFile(pipe, buffer, size, nullptr, &ov);
  if (!ok) {
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) {
      result.error = error;
      co_return result;
    }
    auto wait = rt.WaitFor(event.get(), stop);
    const WaitResult waited = co_await wait;
    // Any wait result other than kSignaled, a stop request included, is treated as abandoning the
    // operation.
    if (waited != WaitResult::kSignaled) {
      // Abandoned: the operation must be over before its OVERLAPPED goes away.
      CancelIoEx(pipe, &ov);
      DWORD ignored = 0;
      // The blocking GetOverlappedResult waits for the cancelled operation to finish, so nothing
      // writes into ov or the buffer after this frame ends.
      GetOverlappedResult(pipe, &ov, &ignored, TRUE);
      result.error = ERROR_OPERATION_ABORTED;
      co_return result;
    }
  }
  // This is reached both when the call completed at once and after the event fired. A message
  // larger than the buffer reports ERROR_MORE_DATA here, together with the bytes that fit.
  if (!GetOverlappedResult(pipe, &ov, &result.bytes, FALSE)) result.error = GetLastError();
  co_return result;
}

}  // namespace

// A self-move does nothing; otherwise the current handle is closed before the other's is taken,
// which leaves the other empty.
PipeConnection& PipeConnection::operator=(PipeConnection&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.Release();
  }
  return *this;
}

// INVALID_HANDLE_VALUE marks an empty connection, so a second Close does nothing.
void PipeConnection::Close() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

// The caller now owns the handle, and this object will not close it.
HANDLE PipeConnection::Release() {
  HANDLE h = handle_;
  handle_ = INVALID_HANDLE_VALUE;
  return h;
}

Task<PipeIoResult> PipeRead(Runtime& rt, HANDLE pipe, char* buffer, DWORD size, std::stop_token stop) {
  return PipeIo(rt, pipe, false, buffer, size, std::move(stop));
}

Task<PipeIoResult> PipeWrite(Runtime& rt, HANDLE pipe, const char* data, DWORD size, std::stop_token stop) {
  // WriteFile only reads the buffer, so the const_cast just fits the shared PipeIo signature.
  return PipeIo(rt, pipe, true, const_cast<char*>(data), size, std::move(stop));
}

namespace ctl_client {

// Gives a "cmd" member with the verb, plus a deep copy of body under "body" when one is given; for
// example, the verb "status" with no body gives a request with only "cmd".
std::string encode_request(std::string_view verb, const rapidjson::Value* body) {
  rapidjson::Document request(rapidjson::kObjectType);
  auto& a = request.GetAllocator();
  request.AddMember("cmd", rapidjson::Value(verb.data(), static_cast<rapidjson::SizeType>(verb.size()), a), a);
  if (body != nullptr) request.AddMember("body", rapidjson::Value(*body, a), a);
  return json::WriteCompact(request);
}

// The args' members become top-level members of the request. A "cmd" among them is dropped, so the
// verb added last is the only one. Args that are not an object contribute nothing.
std::string encode_request_map(std::string_view verb, const rapidjson::Value& args) {
  rapidjson::Document request(rapidjson::kObjectType);
  auto& a = request.GetAllocator();
  if (args.IsObject()) {
    for (const auto& m : json::Members(args)) {
      if (m.name == "cmd") continue;
      request.AddMember(rapidjson::Value(m.name, a), rapidjson::Value(m.value, a), a);
    }
  }
  request.AddMember("cmd", rapidjson::Value(verb.data(), static_cast<rapidjson::SizeType>(verb.size()), a), a);
  return json::WriteCompact(request);
}

Task<CtlResult<PipeConnection>> connect(Runtime& rt, const CtlClientConfig& config, std::stop_token stop) {
  using Result = CtlResult<PipeConnection>;
  for (int attempts = 0;; ++attempts) {
    // The count is checked before each open, so at most kConnectAttempts opens are tried before
    // PipeBusyTimeout.
    if (attempts == kConnectAttempts) co_return Result::Failure(CtlError::PipeBusyTimeout());
    if (stop.stop_requested()) co_return Result::Failure(CtlError::Transport("connect: stopped"));
    // The pipe is opened unshared and overlapped, with SECURITY_IDENTIFICATION so that the server
    // can identify this client but not impersonate it.
    HANDLE h = CreateFileW(config.pipe_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      // The connection takes ownership before the owner check, so a refused pipe is closed when it
      // goes out of scope.
      PipeConnection connection(h);
      std::string refused = UntrustedServer(h);
      if (!refused.empty()) co_return Result::Failure(CtlError::Transport(std::move(refused)));
      co_return Result::Success(std::move(connection));
    }
    const DWORD error = GetLastError();
    // A missing pipe is its own error; only ERROR_PIPE_BUSY is retried, after kBusyWait, and every
    // other error ends the call.
    if (error == ERROR_FILE_NOT_FOUND) co_return Result::Failure(CtlError::PipeNotFound());
    if (error != ERROR_PIPE_BUSY) co_return Result::Failure(CtlError::Transport("connect: " + OsErrorText(error)));
    co_await rt.Sleep(kBusyWait);
  }
}

Task<CtlResult<std::string>> write_and_read(Runtime& rt, HANDLE pipe, std::string request, uint64_t cap,
                                            std::stop_token stop) {
  using Result = CtlResult<std::string>;
  size_t written = 0;
  // Writes repeat until every byte is accepted, each capped at 1u << 30 bytes to fit a DWORD. A
  // write that accepts zero bytes ends the call instead of looping forever.
  while (written < request.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(request.size() - written, 1u << 30));
    Task<PipeIoResult> writing = PipeWrite(rt, pipe, request.data() + written, chunk, stop);
    const PipeIoResult w = co_await std::move(writing);
    if (w.error != ERROR_SUCCESS) co_return Result::Failure(CtlError::Transport("write: " + OsErrorText(w.error)));
    if (w.bytes == 0) co_return Result::Failure(CtlError::Transport("write: no bytes were accepted"));
    written += w.bytes;
  }
  std::string reply;
  reply.reserve(kReadPiece);
  std::vector<char> piece(kReadPiece);
  for (;;) {
    Task<PipeIoResult> reading = PipeRead(rt, pipe, piece.data(), kReadPiece, stop);
    const PipeIoResult r = co_await std::move(reading);
    // An abort counts as a stop only when stop was requested; otherwise it falls through to the
    // checks below.
    if (r.error == ERROR_OPERATION_ABORTED && stop.stop_requested()) {
      co_return Result::Failure(CtlError::Transport("read: " + OsErrorText(r.error)));
    }
    // Data is kept whenever bytes arrived or the message continues. ERROR_MORE_DATA means the
    // message did not fit in the piece, so reading goes on.
    if (r.bytes > 0 || r.error == ERROR_MORE_DATA) {
      // The cap is checked before appending: with a cap of 10, 8 bytes held and 4 arriving, 12 >
      // 10 ends the call.
      if (reply.size() + r.bytes > cap) {
        co_return Result::Failure(CtlError::Transport("ctl response exceeded " + std::to_string(cap) + "-byte cap"));
      }
      reply.append(piece.data(), r.bytes);
      // A piece that came with ERROR_SUCCESS or ERROR_MORE_DATA leads to another read. Bytes that
      // came with any other error fall through to the end checks below.
      if (r.error == ERROR_SUCCESS || r.error == ERROR_MORE_DATA) continue;
    }
    // The service closed its end (or disconnected the instance): the reply is complete.
    if (r.error == ERROR_SUCCESS || r.error == ERROR_BROKEN_PIPE || r.error == ERROR_NO_DATA ||
        r.error == ERROR_PIPE_NOT_CONNECTED) {
      break;
    }
    // A failure after part of the reply ends it; before any byte it is the call's failure.
    if (reply.empty()) co_return Result::Failure(CtlError::Transport("read: " + OsErrorText(r.error)));
    break;
  }
  // The whole reply must be UTF-8; the error gives the offset of the first bad byte.
  const size_t bad = FirstInvalidUtf8(reply);
  if (bad != std::string::npos) {
    co_return Result::Failure(CtlError::Transport("non-UTF8 response: invalid UTF-8 sequence at byte " +
                                                  std::to_string(bad)));
  }
  co_return Result::Success(std::move(reply));
}

Task<CtlResult<std::string>> exchange(Runtime& rt, const CtlClientConfig& config, std::string request) {
  using Result = CtlResult<std::string>;
  Task<CtlResult<PipeConnection>> connecting = connect(rt, config);
  auto connected = co_await std::move(connecting);
  if (!connected.Ok()) co_return Result::Failure(std::move(connected.error));
  PipeConnection connection = std::move(*connected.value);
  const HANDLE pipe = connection.Get();
  const uint64_t cap = config.reply_cap;
  // The deadline is fixed after connecting, so time spent connecting does not count against
  // io_timeout.
  const auto deadline = rt.Now() + config.io_timeout;
  // The lambda captures request by reference and moves it out, so only the first invocation of
  // body sees the request.
  auto body = [&rt, pipe, &request, cap](std::stop_token stop) {
    return write_and_read(rt, pipe, std::move(request), cap, std::move(stop));
  };
  Task<std::optional<Result>> racing = rt.Race<Result>(deadline, body);
  auto raced = co_await std::move(racing);
  // The pipe is closed whatever the race gave, before either result is returned; an empty race
  // result is reported as a timeout.
  connection.Close();
  if (!raced) {
    co_return Result::Failure(
        CtlError::Transport("ctl I/O timed out after " + std::to_string(config.io_timeout.count()) + "s"));
  }
  co_return std::move(*raced);
}

CtlResult<std::string> parse_reply(std::string_view reply) {
  using Result = CtlResult<std::string>;
  rapidjson::Document doc;
  std::string reason;
  if (!json::Parse(reply, &doc, &reason)) return Result::Failure(CtlError::Malformed("invalid JSON: " + reason));
  if (!doc.IsObject()) return Result::Failure(CtlError::Malformed("response is not a JSON object"));
  // Of a repeated member the last one counts, as the sorted writer keeps it.
  const rapidjson::Value* status = nullptr;
  const rapidjson::Value* body = nullptr;
  for (const auto& m : json::Members(doc)) {
    if (m.name == "status") status = &m.value;
    if (m.name == "body") body = &m.value;
  }
  // status must be a non-negative integer that fits in 64 bits; a negative or fractional value is
  // malformed.
  if (status == nullptr || !status->IsUint64()) {
    return Result::Failure(CtlError::Malformed("missing or non-integer 'status'"));
  }
  if (status->GetUint64() > 4294967295ULL) {
    return Result::Failure(CtlError::Malformed("'status' " + std::to_string(status->GetUint64()) +
                                               " exceeds the u32 win32-code range"));
  }
  if (body == nullptr) return Result::Failure(CtlError::Malformed("missing 'body'"));
  // The body is re-serialised compactly whatever its JSON type. For example,
  // {"status":5,"body":"denied"} becomes a Server error with code 5 and the text "denied", quotes
  // included.
  std::string body_text = json::WriteCompact(*body);
  if (status->GetUint64() != 0) {
    return Result::Failure(CtlError::Server(static_cast<uint32_t>(status->GetUint64()), std::move(body_text)));
  }
  return Result::Success(std::move(body_text));
}

Task<CtlResult<std::string>> call(Runtime& rt, const CtlClientConfig& config, std::string verb,
                                  const rapidjson::Value* body) {
  Task<CtlResult<std::string>> exchanging = exchange(rt, config, encode_request(verb, body));
  auto reply = co_await std::move(exchanging);
  if (!reply.Ok()) co_return CtlResult<std::string>::Failure(std::move(reply.error));
  co_return parse_reply(*reply.value);
}

Task<CtlResult<std::string>> call_request(Runtime& rt, const CtlClientConfig& config, std::string verb,
                                          const rapidjson::Value& args) {
  Task<CtlResult<std::string>> exchanging = exchange(rt, config, encode_request_map(verb, args));
  auto reply = co_await std::move(exchanging);
  if (!reply.Ok()) co_return CtlResult<std::string>::Failure(std::move(reply.error));
  co_return parse_reply(*reply.value);
}

bool is_valid_group_key(std::string_view text) {
  // Accepts 1 to 64 characters from a-z, 0-9 and '-'; uppercase letters and any non-ASCII byte
  // fail.
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

namespace {

using elevated::ElevatedErrorKind;
using LineResult = elevated::Result<std::string>;

// Unicode white space, as the install location's trimming counts it.
bool IsBlank(std::string_view text) { return wsl::text::TrimWhitespace(text).empty(); }

// The long-path prefix skipped, then a drive letter, a colon and a separator.
bool IsAbsoluteLocal(std::string_view folder) {
  // For example, \\?\C:\Tools passes once the prefix is dropped, while \\?\UNC\host\share and a
  // bare C: (fewer than three characters) are refused.
  if (folder.substr(0, 4) == "\\\\?\\") folder.remove_prefix(4);
  if (folder.substr(0, 4) == "UNC\\" || folder.substr(0, 4) == "UNC/") return false;
  if (folder.size() < 3) return false;
  const char letter = folder[0];
  const bool ascii_letter = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
  return ascii_letter && folder[1] == ':' && (folder[2] == '\\' || folder[2] == '/');
}

// Returns false when the attributes cannot be read, as for a missing path; the output is written
// even then.
bool AttributesOf(const std::string& path, DWORD* attributes) {
  const std::wstring wide = wsl::text::Widen(path);
  *attributes = GetFileAttributesW(wide.c_str());
  return *attributes != INVALID_FILE_ATTRIBUTES;
}

LineResult RuleLibraryRefusal(const char* what) {
  return LineResult::Failure(ElevatedErrorKind::kSpawn, std::string("rule library: invalid ") + what);
}

}  // namespace

elevated::Result<std::string> resolve_ctl_exe(const std::optional<std::string>& install_location) {
  // A missing value and one of only white space both count as unresolved. Otherwise the value is
  // trimmed before the checks, unlike read_install_location, which returns it untrimmed.
  if (!install_location || IsBlank(*install_location)) {
    return LineResult::Failure(ElevatedErrorKind::kLocationUnresolved,
                               "HKLM\\SOFTWARE\\Brantlow\\Ostrik\\InstallLocation is absent or empty");
  }
  const std::string folder(wsl::text::TrimWhitespace(*install_location));
  if (!IsAbsoluteLocal(folder)) {
    return LineResult::Failure(ElevatedErrorKind::kNotAbsoluteLocal, folder + " is not an absolute local path");
  }
  DWORD attributes = 0;
  // A folder whose attributes cannot be read is not refused here; the executable check below then
  // fails for it.
  if (AttributesOf(folder, &attributes) && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return LineResult::Failure(ElevatedErrorKind::kReparsePoint, folder + " is a reparse point");
  }
  const char last = folder.back();
  const std::string exe = folder + (last == '\\' || last == '/' ? "" : "\\") + "ostrikctl.exe";
  if (AttributesOf(exe, &attributes) && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return LineResult::Failure(ElevatedErrorKind::kReparsePoint, exe + " is a reparse point");
  }
  // A missing executable, a folder with that name, or a reparse point seen on this second read all
  // end as kNotRegularFile.
  if (!AttributesOf(exe, &attributes) || (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    return LineResult::Failure(ElevatedErrorKind::kNotRegularFile, exe + " is not a regular file");
  }
  return LineResult::Success(exe);
}

elevated::Result<std::string> rule_library_add_line(std::string_view group, std::string_view request_id) {
  // The group is checked before the request id, so a call with both invalid reports the group.
  if (!is_valid_group_key(group)) return RuleLibraryRefusal("group");
  if (!is_valid_request_id(request_id)) return RuleLibraryRefusal("request id");
  return LineResult::Success("rule-library-add --group " + std::string(group) + " --request " + std::string(request_id));
}

elevated::Result<std::string> rule_library_remove_line(std::string_view group, bool include_edited,
                                                       std::string_view request_id) {
  if (!is_valid_group_key(group)) return RuleLibraryRefusal("group");
  if (!is_valid_request_id(request_id)) return RuleLibraryRefusal("request id");
  return LineResult::Success("rule-library-remove --group " + std::string(group) + " --request " +
                             std::string(request_id) + (include_edited ? " --include-edited" : ""));
}

elevated::Result<std::string> rule_library_set_mode_line(std::string_view mode, std::string_view request_id) {
  // Only the three listed modes are accepted, compared exactly and case-sensitively.
  if (mode != "add_on" && mode != "add_off" && mode != "ignore") return RuleLibraryRefusal("mode");
  if (!is_valid_request_id(request_id)) return RuleLibraryRefusal("request id");
  return LineResult::Success("rule-library-set-mode --mode " + std::string(mode) + " --request " +
                             std::string(request_id));
}

bool is_valid_request_id(std::string_view text) {
  // Requires exactly 16 characters, each 0-9 or a-f; uppercase hex digits are refused.
  if (text.size() != 16) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace ctl_client
}  // namespace keelstone::ui::ipc
