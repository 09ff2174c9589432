// Real-time trace consumers of the ETW stand-in: OpenTraceW, ProcessTrace and CloseTrace. A
// consumer holds the session's events file open and reads what the session has handed over
// (flush timer, FLUSH, STOP), delivering each event on the thread that calls ProcessTrace.

#include <windows.h>
#include <evntcons.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "compat/win32/trace_sessions.h"

namespace keelstone::win32 {

namespace {

// Per-handle state shared through shared_ptr by the handle table, ProcessTrace and CloseTrace. mu
// guards closed and processing, and cv wakes a polling ProcessTrace once CloseTrace sets closed.
// offset is the byte position in the events file up to which whole records have been parsed. fd
// stays open for the consumer's lifetime, so reads still work after STOP unlinks the file.
struct Consumer {
  std::string dir;
  uint64_t instance = 0;
  int fd = -1;
  uint64_t offset = 0;
  PEVENT_RECORD_CALLBACK callback = nullptr;
  PVOID context = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  bool processing = false;
  // Runs when the last shared_ptr goes away, which can be after CloseTrace has erased the table
  // entry while a ProcessTrace call still holds a copy.
  ~Consumer() {
    if (fd >= 0) ::close(fd);
  }
};

// table_mu guards both next_handle and the table; handles start at 0x1000, rise by one per
// OpenTraceW and are not reused.
std::mutex table_mu;
TRACEHANDLE next_handle = 0x1000;
// The map is heap-allocated and never deleted, so its destructor never runs at process exit.
std::map<TRACEHANDLE, std::shared_ptr<Consumer>>& Table() {
  static auto* table = new std::map<TRACEHANDLE, std::shared_ptr<Consumer>>();
  return *table;
}

// Longest wait between polls of the session state; CloseTrace can end a wait early through cv.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// Reads [offset, end) of the events file.
std::vector<uint8_t> ReadRange(int fd, uint64_t offset, uint64_t end) {
  // An empty or inverted range gives an empty vector. Short reads are retried, and an error or EOF
  // stops the loop and truncates the result, so a caller can get fewer bytes than it asked for.
  std::vector<uint8_t> bytes(end > offset ? end - offset : 0);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done,
                        static_cast<off_t>(offset + done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

// Every header field not set below stays zero from the memset. UserData points into e's vector, so
// it is valid only during the callback. The length is clamped, so 70000 bytes of user data are
// reported as 65535.
void Deliver(Consumer& c, const etw::StoredEvent& e) {
  EVENT_RECORD record;
  std::memset(&record, 0, sizeof record);
  record.EventHeader.Size = sizeof(EVENT_HEADER);
  record.EventHeader.Flags = EVENT_HEADER_FLAG_64_BIT_HEADER;
  record.EventHeader.ThreadId = e.thread_id;
  record.EventHeader.ProcessId = e.pid;
  record.EventHeader.TimeStamp.QuadPart = static_cast<LONGLONG>(e.time_stamp);
  record.EventHeader.ProviderId = e.provider;
  record.EventHeader.EventDescriptor.Id = e.id;
  record.EventHeader.EventDescriptor.Version = e.version;
  record.EventHeader.EventDescriptor.Level = e.level;
  record.UserDataLength = static_cast<USHORT>(std::min<size_t>(e.user_data.size(), 0xFFFF));
  record.UserData = const_cast<uint8_t*>(e.user_data.data());
  record.UserContext = c.context;
  c.callback(&record);
}

}  // namespace

}  // namespace keelstone::win32

using namespace keelstone::win32;

// Accepts only real-time, event-record-callback consumers of a running session. The first event it
// sees is the first one handed over after it connects, not earlier ones.
TRACEHANDLE WINAPI OpenTraceW(PEVENT_TRACE_LOGFILEW Logfile) {
  if (Logfile == nullptr || Logfile->LoggerName == nullptr || Logfile->LoggerName[0] == L'\0' ||
      Logfile->EventRecordCallback == nullptr ||
      (Logfile->ProcessTraceMode & PROCESS_TRACE_MODE_REAL_TIME) == 0 ||
      (Logfile->ProcessTraceMode & PROCESS_TRACE_MODE_EVENT_RECORD) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_PROCESSTRACE_HANDLE;
  }
  auto consumer = std::make_shared<Consumer>();
  consumer->dir = etw::SessionDirectory(Logfile->LoggerName);
  {
    // The lock keeps a concurrent StartTraceW or STOP from replacing the instance between reading
    // the state and opening that instance's events file.
    etw::SessionLock lock(consumer->dir, false);
    etw::SessionState state;
    if (!lock.ok() || !etw::ReadState(consumer->dir, &state) || !state.running) {
      SetLastError(ERROR_WMI_INSTANCE_NOT_FOUND);
      return INVALID_PROCESSTRACE_HANDLE;
    }
    consumer->instance = state.instance;
    consumer->fd = ::open(etw::EventsPath(consumer->dir, state.instance).c_str(),
                          O_RDONLY | O_CLOEXEC);
    if (consumer->fd < 0) {
      SetLastError(ERROR_WMI_INSTANCE_NOT_FOUND);
      return INVALID_PROCESSTRACE_HANDLE;
    }
    // A real-time consumer sees what is handed over after it connected.
    consumer->offset = state.delivered;
  }
  consumer->callback = Logfile->EventRecordCallback;
  consumer->context = Logfile->Context;
  std::lock_guard<std::mutex> lock(table_mu);
  TRACEHANDLE handle = next_handle++;
  Table()[handle] = consumer;
  return handle;
}

// Only one handle per call is accepted. Each pass polls the session state, delivers newly
// handed-over records, then returns or waits. The loop ends on CloseTrace, on STOP after the final
// records, or when another instance has replaced this one.
ULONG WINAPI ProcessTrace(PTRACEHANDLE HandleArray, ULONG HandleCount, LPFILETIME StartTime,
                          LPFILETIME EndTime) {
  // One real-time trace per call is all this system uses.
  if (HandleArray == nullptr || HandleCount != 1) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Consumer> c;
  {
    std::lock_guard<std::mutex> lock(table_mu);
    auto it = Table().find(HandleArray[0]);
    if (it == Table().end()) return ERROR_INVALID_HANDLE;
    c = it->second;
  }
  {
    std::lock_guard<std::mutex> lock(c->mu);
    // A second concurrent ProcessTrace on the same handle is refused with ERROR_BUSY.
    if (c->processing) return ERROR_BUSY;
    c->processing = true;
  }
  for (;;) {
    uint64_t end = 0;
    bool session_ended = false;
    {
      etw::SessionLock lock(c->dir, false);
      etw::SessionState state;
      // A missing state or a new instance number means this consumer's instance is gone, so
      // nothing more is read: end equals offset.
      if (!lock.ok() || !etw::ReadState(c->dir, &state) || state.instance != c->instance) {
        session_ended = true;  // replaced by a newer session of the same name
        end = c->offset;
      } else {
        if (state.running) {
          uint64_t before = state.delivered;
          // A running session's flush timer is driven by consumer polling as well as by producers.
          // The state is rewritten only when delivered actually moved.
          etw::FlushOnTimer(c->dir, &state);
          if (state.delivered != before) etw::WriteState(c->dir, state);
        } else {
          session_ended = true;
        }
        end = state.delivered;
      }
    }
    // ParseEvents returns only the bytes of complete records, so a record cut by end waits for a
    // later pass. Example: offset 100, end 180, records of 50 and 40 bytes; only the first fits,
    // so offset becomes 150.
    if (end > c->offset) {
      std::vector<uint8_t> bytes = ReadRange(c->fd, c->offset, end);
      std::vector<etw::StoredEvent> events;
      c->offset += etw::ParseEvents(bytes, &events);
      for (const etw::StoredEvent& e : events) {
        {
          std::lock_guard<std::mutex> lock(c->mu);
          // Checked before each callback, so after CloseTrace the remaining parsed events are not
          // delivered, even though offset has already moved past them.
          if (c->closed) break;
        }
        Deliver(*c, e);
      }
    }
    std::unique_lock<std::mutex> lock(c->mu);
    // Clearing processing lets a later ProcessTrace on a handle that is still open run again.
    if (c->closed || session_ended) {
      c->processing = false;
      c->cv.notify_all();
      return ERROR_SUCCESS;
    }
    // Waits up to kPollInterval, or less if CloseTrace sets closed.
    c->cv.wait_for(lock, kPollInterval, [&] { return c->closed; });
  }
}

// Erasing the handle first means no new ProcessTrace can find it. If one is still running,
// ERROR_CTX_CLOSE_PENDING is returned and that call stops before its next callback.
ULONG WINAPI CloseTrace(TRACEHANDLE TraceHandle) {
  std::shared_ptr<Consumer> c;
  {
    std::lock_guard<std::mutex> lock(table_mu);
    auto it = Table().find(TraceHandle);
    if (it == Table().end()) return ERROR_INVALID_HANDLE;
    c = it->second;
    Table().erase(it);
  }
  std::lock_guard<std::mutex> lock(c->mu);
  c->closed = true;
  c->cv.notify_all();
  return c->processing ? ERROR_CTX_CLOSE_PENDING : ERROR_SUCCESS;
}
