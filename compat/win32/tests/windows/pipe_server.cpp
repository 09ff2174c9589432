// A control-pipe server written as plain Win32 code, the way the service's control pipe serves
// its clients: one listening instance at a time, created on demand, overlapped connects and reads
// that also wait on a stop event, at most eight connections served at once, the caller's
// integrity level and SID from impersonation, one reply per request.
//
// Usage: pipe_server <pipe path> [--sddl <descriptor>]  serve until Ctrl+C / SIGTERM
//        pipe_server <pipe path> --probe-create        create one instance (no descriptor),
//                                                      report the result and serve one client
// The default descriptor is D:P(A;;GA;;;SY)(A;;GRGW;;;WD).
//
// Each request is answered with {"bytes":N,"pieces":P,"more_data":M,"integrity":R,"sid":"S",
// "session":S,"pid":P}. A request "hold" keeps its connection until the client goes away.
#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Manual-reset event set by the console handler. Every blocking wait in the server also waits on
// it, so one SetEvent wakes all of them.
HANDLE g_stop = nullptr;
// Read by the accept loop and the admission wait. It is set by wmain after g_stop fires, or by
// Listen when no pipe instance can be created.
std::atomic<bool> g_stopping{false};
// Guards g_active, and g_cv waits on it.
std::mutex g_mu;
// Wakes the listener when a client thread ends or on stop, and wakes wmain while it waits for
// g_active to reach zero.
std::condition_variable g_cv;
// Number of detached client threads that are still serving.
int g_active = 0;
// Keeps each line written by concurrent client threads whole.
std::mutex g_print_mu;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_print_mu);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The first call, with length -1, returns the size including the NUL. The resize then drops that
// NUL. For example, "S-1" gives n = 4 and a result of length 3.
std::string Narrow(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

// Returning FALSE for other events leaves them to the next handler.
BOOL WINAPI OnConsoleControl(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
    SetEvent(g_stop);
    return TRUE;
  }
  return FALSE;
}

// pieces counts completed reads and more_data counts those that ended with ERROR_MORE_DATA. A
// 20000-byte message read in 8192-byte pieces gives 3 pieces and 2 more_data.
struct ReadStats {
  DWORD pieces = 0;
  DWORD more_data = 0;
};

// Reads one message in 8 KiB pieces. 0: whole; 2: stopped; 3: failed.
int ReadRequest(HANDLE pipe, std::string* out, ReadStats* stats) {
  out->clear();
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return 3;
  char buffer[8192];
  for (;;) {
    // The event is manual-reset and reused on every pass, so it must be cleared before each new
    // read.
    ResetEvent(event);
    OVERLAPPED ov = {};
    ov.hEvent = event;
    DWORD got = 0;
    // No byte count is passed, as the call is overlapped. The count comes from GetOverlappedResult
    // below.
    BOOL ok = ReadFile(pipe, buffer, sizeof(buffer), nullptr, &ov);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (!ok && error == ERROR_IO_PENDING) {
      HANDLE waits[2] = {event, g_stop};
      // Waits for the read or for stop. Any other outcome, including a failed wait, cancels the
      // read.
      DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (w != WAIT_OBJECT_0) {
        CancelIoEx(pipe, &ov);
        // This waits with TRUE so the cancelled read has fully finished before ov and buffer on
        // this stack frame go away.
        BOOL done = GetOverlappedResult(pipe, &ov, &got, TRUE);
        if (!done) {
          Say("read cancelled err=" + std::to_string(static_cast<unsigned long>(GetLastError())));
        }
        CloseHandle(event);
        // WAIT_OBJECT_0 + 1 is g_stop, which gives 2. A failed wait gives 3.
        return w == WAIT_OBJECT_0 + 1 ? 2 : 3;
      }
    } else if (!ok && error != ERROR_MORE_DATA) {
      CloseHandle(event);
      return 3;
    }
    // The read has completed here, so this returns at once with the byte count, and with
    // ERROR_MORE_DATA if the message is not finished.
    BOOL done = GetOverlappedResult(pipe, &ov, &got, FALSE);
    DWORD result = done ? ERROR_SUCCESS : GetLastError();
    if (!done && result != ERROR_MORE_DATA) {
      CloseHandle(event);
      return 3;
    }
    // A zero-byte message still counts as one piece and returns 0 with an empty request, which
    // ServeClient answers with no reply.
    out->append(buffer, got);
    ++stats->pieces;
    if (result == ERROR_MORE_DATA) {
      ++stats->more_data;
      continue;
    }
    CloseHandle(event);
    return 0;
  }
}

// Errors are not reported. On stop the write is cancelled, and the waiting GetOverlappedResult
// ensures it has finished before ov leaves scope.
void WriteReply(HANDLE pipe, const std::string& text) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return;
  OVERLAPPED ov = {};
  ov.hEvent = event;
  DWORD written = 0;
  if (!WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), nullptr, &ov) &&
      GetLastError() == ERROR_IO_PENDING) {
    HANDLE waits[2] = {event, g_stop};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) CancelIoEx(pipe, &ov);
  }
  GetOverlappedResult(pipe, &ov, &written, TRUE);
  CloseHandle(event);
}

// If any step fails, the defaults 0 and "<unknown>" are what the reply shows. The token is read
// while impersonating, so it is the client's.
void CallerIdentity(HANDLE pipe, DWORD* integrity, std::string* sid) {
  *integrity = 0;
  *sid = "<unknown>";
  if (!ImpersonateNamedPipeClient(pipe)) {
    Say("ImpersonateNamedPipeClient failed (err=" +
        std::to_string(static_cast<unsigned long>(GetLastError())) + ")");
    return;
  }
  HANDLE token = nullptr;
  // FALSE means access to the thread token is checked in the impersonated client's context.
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token)) {
    DWORD size = 0;
    // This size query is expected to fail. It only fills size, which is left at 0 if the query
    // gives nothing.
    GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
    std::string label(size, '\0');
    if (size > 0 && GetTokenInformation(token, TokenIntegrityLevel, &label[0], size, &size)) {
      auto* tml = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(&label[0]);
      UCHAR count = *GetSidSubAuthorityCount(tml->Label.Sid);
      // The integrity level is the label SID's last subauthority, so S-1-16-8192 gives 8192.
      if (count > 0) *integrity = *GetSidSubAuthority(tml->Label.Sid, count - 1);
    }
    size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string user(size, '\0');
    if (size > 0 && GetTokenInformation(token, TokenUser, &user[0], size, &size)) {
      LPWSTR text = nullptr;
      if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(&user[0])->User.Sid, &text)) {
        *sid = Narrow(text);
        LocalFree(text);
      }
    }
    CloseHandle(token);
  }
  // Only reached after impersonation succeeded, and it returns the thread to the server's own
  // identity before the reply is written.
  RevertToSelf();
}

void ServeClient(HANDLE pipe) {
  ULONG session = 0;
  // 0xFFFFFFFF marks a session that could not be queried. pid stays 0 when its query fails.
  if (!GetNamedPipeClientSessionId(pipe, &session)) session = 0xFFFFFFFF;
  ULONG pid = 0;
  GetNamedPipeClientProcessId(pipe, &pid);
  std::string request;
  ReadStats stats;
  int rc = ReadRequest(pipe, &request, &stats);
  // For "hold", a second read keeps the connection open until the client disconnects or stop
  // fires. The request is then cleared, so no reply is written.
  if (rc == 0 && request == "hold") {
    Say("hold");
    std::string rest;
    ReadStats ignored;
    rc = ReadRequest(pipe, &rest, &ignored);  // ends when the client leaves or on stop
    Say("hold released");
    request.clear();
  }
  if (rc == 0 && !request.empty()) {
    DWORD integrity = 0;
    std::string sid;
    CallerIdentity(pipe, &integrity, &sid);
    std::string reply = "{\"bytes\":" + std::to_string(request.size()) +
                        ",\"pieces\":" + std::to_string(stats.pieces) +
                        ",\"more_data\":" + std::to_string(stats.more_data) +
                        ",\"integrity\":" + std::to_string(integrity) + ",\"sid\":\"" + sid +
                        "\",\"session\":" + std::to_string(session) +
                        ",\"pid\":" + std::to_string(pid) + "}";
    WriteReply(pipe, reply);
  }
  // Flushing waits until the client has read the reply, so disconnecting does not discard it.
  FlushFileBuffers(pipe);
  DisconnectNamedPipe(pipe);
  CloseHandle(pipe);
}

// Message mode on both sides is what makes ReadFile return one message at a time and report
// ERROR_MORE_DATA. A null sd, as used by the probe, leaves the pipe with the default descriptor.
HANDLE CreateInstance(const wchar_t* name, PSECURITY_DESCRIPTOR sd) {
  SECURITY_ATTRIBUTES sa = {};
  sa.nLength = sizeof(sa);
  sa.lpSecurityDescriptor = sd;
  sa.bInheritHandle = FALSE;
  return CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_REJECT_REMOTE_CLIENTS,
                          PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, &sa);
}

// Only one unconnected instance exists at a time. After a client connects, the next instance is
// created only once that client has a serving thread, so new clients find no free instance in
// between.
void Listen(const wchar_t* name, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The default descriptor is protected, gives SYSTEM full access and gives Everyone read and
  // write.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) {
    Say("build pipe SD failed");
    return;
  }
  // "ready" is printed once, after the first instance exists, so a client started on seeing it
  // finds the pipe.
  bool announced = false;
  while (!g_stopping.load()) {
    HANDLE pipe = CreateInstance(name, sd);
    if (pipe == INVALID_HANDLE_VALUE) {
      Say("CreateNamedPipeW failed (err=" +
          std::to_string(static_cast<unsigned long>(GetLastError())) + ")");
      g_stopping.store(true);
      break;
    }
    if (!announced) {
      Say("ready");
      announced = true;
    }
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov = {};
    ov.hEvent = event;
    BOOL connected = ConnectNamedPipe(pipe, &ov);
    DWORD error = connected ? ERROR_SUCCESS : GetLastError();
    // Waits for a client or for stop. On stop the connect is cancelled and allowed to finish
    // before the handles are closed.
    if (!connected && error == ERROR_IO_PENDING) {
      HANDLE waits[2] = {event, g_stop};
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIoEx(pipe, &ov);
        DWORD ignored;
        GetOverlappedResult(pipe, &ov, &ignored, TRUE);
        CloseHandle(pipe);
        CloseHandle(event);
        break;
      }
    } else if (!connected && error != ERROR_PIPE_CONNECTED) {
      Say("ConnectNamedPipe failed (err=" + std::to_string(static_cast<unsigned long>(error)) + ")");
      CloseHandle(pipe);
      CloseHandle(event);
      continue;
    }
    CloseHandle(event);
    std::unique_lock<std::mutex> lock(g_mu);
    // With 8 clients active, the accepted client waits here unserved until a thread ends or stop
    // is requested.
    g_cv.wait(lock, [] { return g_stopping.load() || g_active < 8; });
    // On stop, the accepted connection is closed without being served.
    if (g_stopping.load()) {
      CloseHandle(pipe);
      break;
    }
    ++g_active;
    // The thread takes ownership of the pipe handle, and ServeClient closes it. The decrement and
    // notify happen under g_mu, so neither the listener nor wmain misses the wakeup.
    std::thread([pipe] {
      ServeClient(pipe);
      std::lock_guard<std::mutex> inner(g_mu);
      --g_active;
      g_cv.notify_all();
    }).detach();
  }
  // Freed only after the loop, because every instance is created from this descriptor.
  LocalFree(sd);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fputs("usage: pipe_server <pipe path> [--probe-create]\n", stderr);
    return 2;
  }
  // Probe mode creates a single instance with no descriptor and no console handler, and exits
  // after one client. g_stop exists only because ReadRequest and WriteReply wait on it.
  if (argc > 2 && std::wstring(argv[2]) == L"--probe-create") {
    g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE pipe = CreateInstance(argv[1], nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
      Say("create failed err=" + std::to_string(static_cast<unsigned long>(GetLastError())));
      return 1;
    }
    Say("created");
    // A squatter's instance: whoever connects to it talks to this process.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov = {};
    ov.hEvent = event;
    DWORD ignored;
    // This is true when the connect completed at once, when the client was already connected, or
    // when the pending connect finished after waiting for it.
    BOOL connected = ConnectNamedPipe(pipe, &ov) || GetLastError() == ERROR_PIPE_CONNECTED ||
                     (GetLastError() == ERROR_IO_PENDING && GetOverlappedResult(pipe, &ov, &ignored, TRUE));
    CloseHandle(event);
    if (connected) {
      std::string request;
      ReadStats stats;
      if (ReadRequest(pipe, &request, &stats) == 0) {
        WriteReply(pipe, "{\"squatter\":true}");
        FlushFileBuffers(pipe);
      }
    }
    CloseHandle(pipe);
    return 0;
  }
  std::wstring sddl = L"D:P(A;;GA;;;SY)(A;;GRGW;;;WD)";
  // --sddl is recognised only as the second argument, and it needs a value after it.
  if (argc > 3 && std::wstring(argv[2]) == L"--sddl") sddl = argv[3];
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_stop == nullptr) return 1;
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  std::wstring name = argv[1];
  // name and sddl are captured by reference. They outlive the thread because it is joined below.
  std::thread listener([&name, &sddl] { Listen(name.c_str(), sddl.c_str()); });
  WaitForSingleObject(g_stop, INFINITE);
  // Order matters. The flag and the notify release an admission wait, the listener's connect wait
  // has already woken on g_stop, and the join comes before waiting for client threads, whose reads
  // also wake on g_stop.
  g_stopping.store(true);
  g_cv.notify_all();
  listener.join();
  {
    std::unique_lock<std::mutex> lock(g_mu);
    g_cv.wait(lock, [] { return g_active == 0; });
  }
  // Closed only once no thread remains that could wait on it.
  CloseHandle(g_stop);
  Say("stopped");
  return 0;
}
