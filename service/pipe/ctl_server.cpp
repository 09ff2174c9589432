// The control pipe's transport: listener, connection threads, reading one request, the caller's
// identity, the request road and the bounded reply write.
#include "service/pipe/ctl_server.h"

#include <sddl.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "service/host/program_data.h"
#include "service/host/service_thread.h"

namespace keelstone::windows {

// The reply status for the request being dispatched on this thread. ServeClient zeroes it before
// Dispatch and a handler may set it. The value read afterwards becomes the reply's status, and the
// earlier value is put back either way.
thread_local int32_t CtlReplyStatus = 0;

namespace {

// The largest request accepted, 1 MiB. A request that would pass it is answered with
// kTooLargeReply and never dispatched.
constexpr size_t kRequestCap = 1048576;
// The size of each ReadFile. A longer message on a message-mode pipe comes in several pieces of
// this size.
constexpr DWORD kReadPiece = 8192;
// The number of clients served at once. The listener waits for a free slot before handing the next
// connected client over.
constexpr int kMaxConnections = 8;
// Everyone may read and write data but not create instances, so nobody else can serve clients
// under our pipe's name while it exists.
constexpr wchar_t kPipeSddl[] = L"D:P(A;;GA;;;SY)(A;;0x0012019b;;;WD)";
constexpr char kTooLargeReply[] =
    "{\"status\":0,\"body\":{\"ok\":false,\"code\":\"E_REQUEST_TOO_LARGE\",\"detail\":\"request body exceeds 1 MiB "
    "ctl cap\"}}";
// The dispatcher's reply for a verb without a handler. ServeClient matches it text for text and
// turns it into status 50 with the verb named.
constexpr char kUnknownCommand[] = "{\"error\":\"unknown command\"}";

// Milliseconds left until a GetTickCount64 deadline, for WaitForMultipleObjects. A deadline of 0
// means none and waits forever, and a deadline already reached gives 0, which only polls. Example:
// now 10000 and deadline 10250 give 250.
DWORD WaitLimit(uint64_t deadline_tick) {
  if (deadline_tick == 0) return INFINITE;
  const uint64_t now = GetTickCount64();
  return now >= deadline_tick ? 0 : static_cast<DWORD>(deadline_tick - now);
}

// The verbs whose outcome ServeClient passes to the audit sink, including refusals for lacking
// elevation.
bool IsAuditedVerb(const std::string& verb) {
  return verb == "set-local-policy" || verb == "rule-library-fetch" || verb == "rule-library-add" ||
         verb == "rule-library-remove" || verb == "rule-library-set-mode";
}

// The verb of a request: the string "cmd" of one JSON object (parsed with its length, strictly
// as UTF-8); empty for anything else.
std::string ParseVerb(const std::string& text) {
  // A raw NUL byte is never part of a JSON text, but the parser would take it for the end.
  if (text.find('\0') != std::string::npos) return std::string();
  rapidjson::Document document;
  // Iterative parsing keeps deep nesting off the call stack, and encoding validation rejects text
  // that is not valid UTF-8.
  document.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
  if (document.HasParseError() || !document.IsObject()) return std::string();
  auto member = document.FindMember("cmd");
  if (member == document.MemberEnd() || !member->value.IsString()) return std::string();
  std::string verb(member->value.GetString(), member->value.GetStringLength());
  // A NUL inside the name would let logs and dispatch disagree on the verb.
  if (verb.find('\0') != std::string::npos) return std::string();
  return verb;
}

// The client's session, 0xFFFFFFFF when the pipe cannot tell. It stays the same for the whole
// connection, so it is asked for only when the interactive-session gate needs it.
ULONG ClientSession(HANDLE pipe) {
  ULONG session = 0;
  // Failure yields 0xFFFFFFFF rather than 0, so a failed lookup is not mistaken for session 0.
  if (!GetNamedPipeClientSessionId(pipe, &session)) session = 0xFFFFFFFF;
  return session;
}

}  // namespace

// The pipe name is fixed. OSTRIK_WIN_PIPE_FLUSH_MS set to a positive decimal number replaces
// reply_limit_ms, the time each reply's write and flush may take. Zero, negative or unparsable
// values leave it as it was.
CtlServer::CtlServer(SentrionConfig* config)
    : config_(config), pipe_name_(L"\\\\.\\pipe\\ostrikctl"), dispatcher_(std::make_unique<CtlDispatcher>()) {
  if (const char* env = std::getenv("OSTRIK_WIN_PIPE_FLUSH_MS")) {
    const long ms = std::strtol(env, nullptr, 10);
    if (ms > 0) reply_limit_ms = static_cast<DWORD>(ms);
  }
  RegisterVerbs();
}

// Stop runs at most once, so destruction after an explicit Stop does nothing more.
CtlServer::~CtlServer() { Stop(); }

int CtlServer::Start() {
  // A second Start while the listener runs returns success without starting anything.
  if (listener_.joinable()) return 0;
  stopping_.store(false);
  // Manual-reset: once Stop sets it, it stays signalled, so every wait on it in the listener,
  // reads, writes and streams ends, not just one.
  stop_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stop_event_ == nullptr) return -1;
  try {
    // The flush watch is started before the listener, so it is running by the time any reply is
    // flushed. If the listener cannot start, the watch is stopped and joined and the event closed,
    // leaving the object as it was before Start.
    flush_watch_ = StartServiceThread([this] { FlushWatchThread(); });
    listener_ = StartServiceThread([this] { ListenerThread(); });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "ctl_server: listener thread could not start (%s)\n", e.what());
    if (flush_watch_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(flush_mutex_);
        flush_watch_stop_ = true;
      }
      flush_cv_.notify_all();
      flush_watch_.join();
    }
    CloseHandle(stop_event_);
    stop_event_ = nullptr;
    return -1;
  }
  return 0;
}

void CtlServer::Stop() {
  // The order matters. First come the stop flag and event, then every waiter is woken and flushes
  // are cancelled. Next the listener is joined and every served client must give back its slot.
  // Only then are the connection threads and the flush watch joined.
  if (stopped_.exchange(true)) return;
  stopping_.store(true);
  if (stop_event_ != nullptr) SetEvent(stop_event_);
  {
    // Taking and releasing conn_mutex_ ensures that a thread which checked stopping_ under the
    // lock and is about to wait cannot miss the notifications that follow.
    std::lock_guard<std::mutex> lock(conn_mutex_);
  }
  conn_cv_.notify_all();
  work_cv_.notify_all();
  {
    // Flushes in progress end now; later ones are skipped.
    std::lock_guard<std::mutex> lock(flush_mutex_);
    flush_watch_stop_ = true;
    for (const auto& [pipe, deadline] : flushes_) CancelIoEx(pipe, nullptr);
  }
  flush_cv_.notify_all();
  // The listener is joined first, so no client can take a slot after the wait below begins.
  if (listener_.joinable()) listener_.join();
  {
    std::unique_lock<std::mutex> lock(conn_mutex_);
    // Each ServeClient returns promptly here, because its reads, writes and streams also wait on
    // stop_event_ and its flushes are cancelled.
    conn_cv_.wait(lock, [this] { return active_connections_ == 0; });
  }
  // The listener has ended, so the list is final; each thread returns once nothing is handed over.
  for (auto& thread : connection_threads_) thread.join();
  connection_threads_.clear();
  if (flush_watch_.joinable()) flush_watch_.join();
  if (stop_event_ != nullptr) {
    CloseHandle(stop_event_);
    stop_event_ = nullptr;
  }
}

// Creates one pipe instance per client and waits for a connection or the stop event. It then hands
// the connected pipe to an idle connection thread or a new one. The security descriptor built here
// serves every instance and is freed when the loop ends.
void CtlServer::RunListener() {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSddl, SDDL_REVISION_1, &descriptor, nullptr)) {
    std::fprintf(stderr, "ctl_server: build pipe SD failed (err=%lu)\n", static_cast<unsigned long>(GetLastError()));
    // Without a descriptor no instance is created, and the server is left in its stopped state.
    stopping_.store(true);
    return;
  }
  SECURITY_ATTRIBUTES attributes = {};
  attributes.nLength = sizeof(attributes);
  attributes.lpSecurityDescriptor = descriptor;
  attributes.bInheritHandle = FALSE;
  bool first_instance = true;
  while (!stopping_.load()) {
    // FILE_FLAG_FIRST_PIPE_INSTANCE, on the first creation only, makes CreateNamedPipeW fail if
    // the name already exists. Another process that created the pipe first is therefore never
    // joined. Later instances of this server's own pipe would fail if the flag stayed set.
    const DWORD open_mode =
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first_instance ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    // In message mode each client write is one request, which ReadRequest reads whole. Remote
    // clients are refused.
    HANDLE pipe = CreateNamedPipeW(pipe_name_.c_str(), open_mode,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_REJECT_REMOTE_CLIENTS,
                                   PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, &attributes);
    if (pipe == INVALID_HANDLE_VALUE) {
      std::fprintf(stderr,
                   "ctl_server: CreateNamedPipeW failed (err=%lu) \u2014 ctl pipe is unavailable for the rest of this "
                   "process lifetime. Service stays up; restart via SCM for a fresh attempt.\n",
                   static_cast<unsigned long>(GetLastError()));
      stopping_.store(true);
      break;
    }
    first_instance = false;
    // A connect event that cannot be created costs only this instance. The loop pauses up to 100
    // ms, less if Stop signals, and tries again.
    HANDLE connect_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (connect_event == nullptr) {
      std::fprintf(stderr, "ctl_server: ConnectNamedPipe failed (err=%lu)\n",
                   static_cast<unsigned long>(GetLastError()));
      CloseHandle(pipe);
      WaitForSingleObject(stop_event_, 100);
      continue;
    }
    OVERLAPPED ov = {};
    ov.hEvent = connect_event;
    bool connected = ConnectNamedPipe(pipe, &ov) != FALSE;
    if (!connected) {
      const DWORD error = GetLastError();
      if (error == ERROR_IO_PENDING) {
        HANDLE waits[2] = {connect_event, stop_event_};
        // Waits for a client or for Stop. On stop the pending connect is cancelled and waited for
        // before the handles close, because ov lives on this stack.
        const DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        DWORD ignored = 0;
        if (w != WAIT_OBJECT_0) {
          CancelIoEx(pipe, &ov);
          GetOverlappedResult(pipe, &ov, &ignored, TRUE);
          CloseHandle(pipe);
          CloseHandle(connect_event);
          break;
        }
        connected = GetOverlappedResult(pipe, &ov, &ignored, FALSE) != FALSE;
        if (!connected) {
          std::fprintf(stderr, "ctl_server: ConnectNamedPipe failed (err=%lu)\n",
                       static_cast<unsigned long>(GetLastError()));
        }
      } else if (error == ERROR_PIPE_CONNECTED) {
        // A client that connected between CreateNamedPipeW and ConnectNamedPipe is reported this
        // way and counts as connected.
        connected = true;
      } else {
        std::fprintf(stderr, "ctl_server: ConnectNamedPipe failed (err=%lu)\n", static_cast<unsigned long>(error));
      }
    }
    CloseHandle(connect_event);
    if (!connected) {
      CloseHandle(pipe);
      continue;
    }
    std::unique_lock<std::mutex> lock(conn_mutex_);
    // Waits for a slot while the client is already connected. The lock stays held through the
    // handover below, so the idle count and the queue are read together.
    conn_cv_.wait(lock, [this] { return stopping_.load() || active_connections_ < kMaxConnections; });
    if (stopping_.load()) {
      CloseHandle(pipe);
      break;
    }
    ++active_connections_;
    // A thread that waits for work takes the client; only when none waits is one started. There
    // are never more than 8: every thread either serves or waits, and fewer than 8 are served.
    if (idle_connection_threads_ > handed_over_.size()) {
      handed_over_.push_back(pipe);
      work_cv_.notify_one();
      continue;
    }
    try {
      connection_threads_.push_back(StartServiceThread([this, pipe] { ConnectionThread(pipe); }));
    } catch (const std::system_error&) {
      // When no thread can be started, the slot is given back and the client's pipe is closed
      // without a reply.
      --active_connections_;
      conn_cv_.notify_all();
      CloseHandle(pipe);
    }
  }
  LocalFree(descriptor);
}

// Serves its first client, then waits idle until the listener hands over another pipe or Stop is
// called. active_connections_ drops before the wait, which is what frees a slot for the listener.
void CtlServer::ConnectionThread(HANDLE first) {
  HANDLE pipe = first;
  for (;;) {
    ServeClient(pipe);
    std::unique_lock<std::mutex> lock(conn_mutex_);
    --active_connections_;
    conn_cv_.notify_all();
    ++idle_connection_threads_;
    // Clients handed over before the stop are still taken; each ends at once on stop_event.
    work_cv_.wait(lock, [this] { return stopping_.load() || !handed_over_.empty(); });
    --idle_connection_threads_;
    // Woken by Stop with nothing queued, the thread ends. Pipes still queued are taken first.
    if (handed_over_.empty()) return;
    pipe = handed_over_.front();
    handed_over_.pop_front();
  }
}

// Reads one whole message into out in kReadPiece chunks. It returns 0 for a complete message, 1
// when the message would pass cap (out emptied), 2 when Stop or the deadline cut the wait, and 3
// on any other failure. Example: a 20000-byte message arrives as 8192 and 8192 bytes with
// ERROR_MORE_DATA, then 3616 without, and returns 0 with all 20000 bytes.
int CtlServer::ReadRequest(HANDLE pipe, HANDLE stop_event, size_t cap, std::string* out, uint64_t deadline_tick) {
  out->clear();
  out->reserve(kReadPiece);
  HANDLE read_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (read_event == nullptr) return 3;
  std::vector<char> buffer(kReadPiece);
  // Any break without a later assignment reports failure.
  int result = 3;
  for (;;) {
    // Reset before each read, because the manual-reset event is still signalled from the previous
    // piece.
    ResetEvent(read_event);
    OVERLAPPED ov = {};
    ov.hEvent = read_event;
    DWORD got = 0;
    // No byte count is taken from ReadFile. With an OVERLAPPED the count comes from
    // GetOverlappedResult below, in both the immediate and the pending case.
    if (!ReadFile(pipe, buffer.data(), kReadPiece, nullptr, &ov)) {
      const DWORD error = GetLastError();
      if (error == ERROR_IO_PENDING) {
        HANDLE waits[2] = {read_event, stop_event};
        const DWORD w = WaitForMultipleObjects(2, waits, FALSE, WaitLimit(deadline_tick));
        if (w != WAIT_OBJECT_0) {
          CancelIoEx(pipe, &ov);
          // The read is cancelled and waited for, so nothing writes into buffer or ov after the
          // function returns.
          GetOverlappedResult(pipe, &ov, &got, TRUE);
          result = (w == WAIT_OBJECT_0 + 1 || w == WAIT_TIMEOUT) ? 2 : 3;
          break;
        }
      } else if (error != ERROR_MORE_DATA) {
        // Any error other than ERROR_MORE_DATA ends the read as a failure. ERROR_MORE_DATA means a
        // piece arrived and the message goes on.
        break;
      }
    }
    bool more = false;
    if (!GetOverlappedResult(pipe, &ov, &got, FALSE)) {
      if (GetLastError() != ERROR_MORE_DATA) break;
      more = true;
    }
    // Checked before appending, so out never grows past cap. For example, with 1048000 bytes held,
    // a further 8192 fails.
    if (out->size() + got > cap) {
      out->clear();
      result = 1;
      break;
    }
    out->append(buffer.data(), got);
    if (!more) {
      result = 0;
      break;
    }
  }
  CloseHandle(read_event);
  return result;
}

// Writes text as one message, waiting at most until deadline_tick or the stop event. On timeout or
// stop the write is cancelled and waited for before the event closes. Nothing is reported: a
// failed or cut write leaves the client with less or nothing.
void CtlServer::WriteRaw(HANDLE pipe, const std::string& text, uint64_t deadline_tick) {
  HANDLE write_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (write_event == nullptr) return;
  OVERLAPPED ov = {};
  ov.hEvent = write_event;
  DWORD written = 0;
  if (!WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), nullptr, &ov) &&
      GetLastError() == ERROR_IO_PENDING) {
    HANDLE waits[2] = {write_event, stop_event_};
    if (WaitForMultipleObjects(2, waits, FALSE, WaitLimit(deadline_tick)) != WAIT_OBJECT_0) {
      CancelIoEx(pipe, &ov);
      GetOverlappedResult(pipe, &ov, &written, TRUE);
    } else {
      GetOverlappedResult(pipe, &ov, &written, FALSE);
    }
  }
  CloseHandle(write_event);
}

// Waits until the client has read everything written, bounded by deadline_tick. The pipe is
// entered in flushes_ so that FlushWatchThread cancels the flush once the deadline passes. Returns
// false without flushing when stopping or already late.
bool CtlServer::BoundedFlush(HANDLE pipe, uint64_t deadline_tick) {
  bool wake_watch = false;
  {
    std::lock_guard<std::mutex> lock(flush_mutex_);
    if (flush_watch_stop_ || GetTickCount64() >= deadline_tick) return false;
    flushes_[pipe] = deadline_tick;
    // The watch thread already looks again in time for this flush unless it waits without a
    // limit or until after this deadline; waking it for every reply would cost a thread switch.
    wake_watch = flush_watch_wake_ == 0 || flush_watch_wake_ > deadline_tick;
  }
  if (wake_watch) flush_cv_.notify_all();
  const bool ok = FlushFileBuffers(pipe) != FALSE;
  std::lock_guard<std::mutex> lock(flush_mutex_);
  // Removal under the lock is what ends the watch thread's repeated cancels for this pipe, so it
  // must come after the flush returns.
  flushes_.erase(pipe);
  return ok;
}

// Sleeps until the earliest flush deadline and cancels flushes that are overdue. It cancels those
// again every 10 ms until their threads remove them. flush_watch_wake_ tells BoundedFlush when the
// next look is due, with 0 meaning no limit. Example: deadlines at now+5 and now+40 give a 5 ms
// wait; then the first, now overdue, sets the next look at now+10.
void CtlServer::FlushWatchThread() {
  std::unique_lock<std::mutex> lock(flush_mutex_);
  while (!flush_watch_stop_) {
    const uint64_t now = GetTickCount64();
    uint64_t next = 0;
    for (const auto& [pipe, deadline] : flushes_) {
      // A flush past its time is cancelled again on every pass until its thread takes it off
      // the list, so a cancel that lands just before the flush starts is not lost.
      if (deadline <= now) {
        CancelIoEx(pipe, nullptr);
        next = next == 0 ? now + 10 : std::min(next, now + 10);
      } else {
        next = next == 0 ? deadline : std::min(next, deadline);
      }
    }
    flush_watch_wake_ = next;
    if (next == 0) {
      // With no flush pending, this sleeps until BoundedFlush or Stop notifies.
      flush_cv_.wait(lock);
    } else {
      flush_cv_.wait_for(lock, std::chrono::milliseconds(next - now));
    }
  }
  flush_watch_wake_ = 0;
  // Stopping: cancel whatever still flushes until each one is gone.
  while (!flushes_.empty()) {
    for (const auto& [pipe, deadline] : flushes_) CancelIoEx(pipe, nullptr);
    flush_cv_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

// One deadline, reply_limit_ms from now, covers both the write and the flush, so a client that
// never reads holds the thread only about that long. An empty reply skips the write but still
// flushes, disconnects and closes.
void CtlServer::WriteReplyAndClose(HANDLE pipe, const std::string& reply) {
  const uint64_t deadline = GetTickCount64() + reply_limit_ms;
  if (!reply.empty()) WriteRaw(pipe, reply, deadline);
  BoundedFlush(pipe, deadline);
  DisconnectNamedPipe(pipe);
  CloseHandle(pipe);
}

// Reads the client's user SID and integrity level while impersonating the client. Any failure
// leaves sid as "<unknown>", with sid_known and elevated false. Once impersonation has succeeded,
// the thread reverts before returning.
CtlServer::Caller CtlServer::IdentifyCaller(HANDLE pipe) {
  Caller caller;
  caller.sid = "<unknown>";
  if (!ImpersonateNamedPipeClient(pipe)) {
    std::fprintf(stderr, "ctl_server: ImpersonateNamedPipeClient failed (err=%lu)\n",
                 static_cast<unsigned long>(GetLastError()));
    return caller;
  }
  DWORD rid = 0;
  HANDLE token = nullptr;
  // Opened as the service: an identification-level client's token can be read but not used,
  // and opening it with the client's own rights would fail.
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
    DWORD size = 0;
    // The first call only asks for the buffer size.
    GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
    if (size > 0) {
      std::vector<unsigned char> buffer(size);
      if (GetTokenInformation(token, TokenIntegrityLevel, buffer.data(), size, &size)) {
        PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buffer.data())->Label.Sid;
        if (IsValidSid(sid)) {
          const UCHAR count = *GetSidSubAuthorityCount(sid);
          // The integrity level is the last sub-authority of the label SID.
          if (count > 0) rid = *GetSidSubAuthority(sid, count - 1u);
        }
      }
    }
    size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size > 0) {
      std::vector<unsigned char> buffer(size);
      if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        LPWSTR text = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
          std::string sid = WideToUtf8(text);
          LocalFree(text);
          if (!sid.empty()) {
            caller.sid = sid;
            caller.sid_known = true;
          }
        }
      }
    }
    CloseHandle(token);
  }
  RevertToSelf();
  // 0x3000 is the high mandatory integrity level, so high and system callers count as elevated. A
  // level that could not be read stays 0, which is not elevated.
  caller.elevated = rid >= 0x3000;
  return caller;
}

// Runs only when a sink is installed. The client's process id gives its session and image path.
// Each falls back to 0 or "<unknown>" when it cannot be read, for example when the process has
// already exited.
void CtlServer::Audit(HANDLE pipe, const std::string& verb, const AuditOutcome& outcome, const Caller& caller) {
  auto sink = audit_sink_.Get();
  if (!sink) return;
  ULONG pid = 0;
  DWORD session = 0;
  std::string image = "<unknown>";
  if (GetNamedPipeClientProcessId(pipe, &pid) && pid != 0) {
    if (!ProcessIdToSessionId(pid, &session)) session = 0;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process != nullptr) {
      // A path longer than 260 characters fails the query and leaves the image unknown.
      wchar_t path[260];
      DWORD length = 260;
      if (QueryFullProcessImageNameW(process, 0, path, &length)) {
        std::string text = WideToUtf8(std::wstring(path, length));
        if (!text.empty()) image = text;
      }
      CloseHandle(process);
    }
  }
  sink(BuildPolicyWriteAuditLine(verb, outcome, caller.sid, session, image));
}

// The gates come in order: read (size cap, request_limit_ms deadline), caller identity, then verb.
// Streaming verbs leave here for ServeStream. Unparsable requests, and callers failing the
// interactive-session or elevation gates, are answered without dispatch; only the rest reach the
// dispatcher.
void CtlServer::ServeClient(HANDLE pipe) {
  const uint64_t start = GetTickCount64();
  std::string text;
  const int read = ReadRequest(pipe, stop_event_, kRequestCap, &text, start + request_limit_ms);
  if (read == 1) {
    WriteReplyAndClose(pipe, kTooLargeReply);
    return;
  }
  // On Stop, timeout, read failure or an empty message, the connection is closed without a reply.
  if (read != 0 || text.empty()) {
    WriteReplyAndClose(pipe, std::string());
    return;
  }
  const Caller caller = IdentifyCaller(pipe);
  const std::string cmd = ParseVerb(text);
  if (cmd == "tail-events" || cmd == "tail_events") {
    ServeStream(pipe, caller);
    return;
  }
  uint32_t status = 0;
  std::string body;
  bool elevation_refused = false;
  // A request that does not parse, or has no string cmd, gets status 50 with no verb named.
  if (cmd.empty()) {
    status = 50;
    body = MakeCtlErrorJson("unknown verb: ");
  } else if (RequiresInteractiveSession(cmd) && !IsInteractiveSession(ClientSession(pipe))) {
    status = 5;
    body = MakeCtlErrorJson("interactive session required");
  } else if (RequiresElevation(cmd) && !caller.elevated) {
    status = 5;
    body = MakeCtlErrorJson("elevation required");
    elevation_refused = true;
  } else {
    CtlRequest request;
    request.cmd = cmd;
    request.raw = text;
    // An unknown SID is passed on as empty, not as the "<unknown>" placeholder.
    request.caller = caller.sid_known ? caller.sid : std::string();
    request.elevated = caller.elevated;
    // Saved and restored so the thread_local keeps whatever value earlier code on this thread gave
    // it.
    const int32_t saved = CtlReplyStatus;
    CtlReplyStatus = 0;
    try {
      body = dispatcher_->Dispatch(request);
    } catch (...) {
      // Handlers report failures in their reply; one that throws anyway gets no reply, and the
      // connection and its slot are given back as usual.
      CtlReplyStatus = saved;
      WriteReplyAndClose(pipe, std::string());
      return;
    }
    status = static_cast<uint32_t>(CtlReplyStatus);
    CtlReplyStatus = saved;
    if (body == kUnknownCommand) {
      status = 50;
      body = MakeCtlErrorJson("unknown verb: " + cmd);
    }
  }
  if (IsAuditedVerb(cmd)) {
    // A refusal for missing elevation is audited as a reject without reading the body. Otherwise
    // the outcome is read from the handler's reply.
    AuditOutcome outcome = elevation_refused ? AuditOutcome{"reject", "E_ELEVATION_REQUIRED"} : ParseAuditOutcome(body);
    Audit(pipe, cmd, outcome, caller);
  }
  // The body is inserted as it stands, so the reply is valid JSON only when the handler returned
  // one JSON value.
  std::string reply = "{\"status\":";
  reply += std::to_string(status);
  reply += ",\"body\":";
  reply += body;
  reply += "}";
  WriteReplyAndClose(pipe, reply);
}

// Keeps the connection open as a live event stream. The scope limits what the caller may see by
// its SID and elevation, and the hub delivers events to the subscriber. This thread blocks until
// the client goes away and then unsubscribes. Each outcome first writes one JSON line.
void CtlServer::ServeStream(HANDLE pipe, const Caller& caller) {
  EventViewScope scope = MakeEventViewScope(caller.sid_known ? caller.sid : std::string(), caller.elevated);
  auto subscriber = std::make_shared<EventStreamSubscriber>(pipe, stop_event_, std::move(scope));
  const uint64_t deadline = GetTickCount64() + reply_limit_ms;
  if (subscriber->close_event() == nullptr) {
    WriteRaw(pipe, "{\"error\":\"tail_events resource exhausted\"}\n", deadline);
  } else if (!hub_.Subscribe(subscriber)) {
    WriteRaw(pipe, "{\"error\":\"tail_events already subscribed\"}\n", deadline);
  } else {
    WriteRaw(pipe, "{\"ok\":true,\"streaming\":true}\n", deadline);
    // If the writer cannot start, the client still got the ok line, but the stream ends at once.
    if (subscriber->StartWriter()) subscriber->WaitForClientClose();
    hub_.Unsubscribe(subscriber);
  }
  subscriber.reset();
}

}  // namespace keelstone::windows
