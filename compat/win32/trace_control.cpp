// Trace session control of the ETW stand-in: StartTraceW, ControlTraceW, EnableTraceEx2, and the
// test producer that writes events into the sessions.

#include <windows.h>
#include <evntrace.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "compat/win32/event_tracing.h"
#include "compat/win32/fault_injection.h"
#include "compat/win32/trace_sessions.h"

namespace keelstone::win32 {

namespace {

// When set, EnableTraceEx2 returns ERROR_NOT_SUPPORTED for any request carrying filter
// descriptors, once their version and pointer have been checked.
std::atomic<bool> refuse_filters{false};

// Limit in UTF-16 code units on the session name passed to StartTraceW.
constexpr size_t kMaxSessionNameUnits = 1024;

// The buffer must cover the whole structure. A nonzero LoggerNameOffset must point past the
// structure and inside the buffer: with BufferSize = sizeof + 256, an offset of sizeof passes and
// an offset equal to BufferSize fails. Whether the name fits is checked later, by FillProperties.
ULONG CheckProperties(const EVENT_TRACE_PROPERTIES* p) {
  if (p == nullptr) return ERROR_INVALID_PARAMETER;
  if (p->Wnode.BufferSize < sizeof(EVENT_TRACE_PROPERTIES)) return ERROR_BAD_LENGTH;
  if (p->LoggerNameOffset != 0 && (p->LoggerNameOffset < sizeof(EVENT_TRACE_PROPERTIES) ||
                                   p->LoggerNameOffset >= p->Wnode.BufferSize)) {
    return ERROR_INVALID_PARAMETER;
  }
  return ERROR_SUCCESS;
}

// HistoricalContext receives the instance number, which is also the handle StartTraceW returns.
// NumberOfBuffers reports the maximum. EventsLost saturates at 0xFFFFFFFF. The name and its
// terminator are copied only if they fit completely: "abc" needs 8 bytes from LoggerNameOffset.
// Otherwise the buffer is left as it was.
void FillProperties(EVENT_TRACE_PROPERTIES* p, const etw::SessionState& s) {
  p->Wnode.HistoricalContext = s.instance;
  p->Wnode.ClientContext = s.clock_type;
  p->Wnode.Flags |= WNODE_FLAG_TRACED_GUID;
  p->BufferSize = s.buffer_kb;
  p->MinimumBuffers = s.minimum_buffers;
  p->MaximumBuffers = s.maximum_buffers;
  p->NumberOfBuffers = s.maximum_buffers;
  p->LogFileMode = s.log_file_mode;
  p->FlushTimer = s.flush_timer_s;
  p->EventsLost = static_cast<ULONG>(std::min<uint64_t>(s.events_lost, 0xFFFFFFFFu));
  if (p->LoggerNameOffset != 0) {
    size_t bytes = (s.name.size() + 1) * sizeof(WCHAR);
    if (p->LoggerNameOffset + bytes <= p->Wnode.BufferSize) {
      std::memcpy(reinterpret_cast<char*>(p) + p->LoggerNameOffset, s.name.c_str(), bytes);
    }
  }
}

// The GUIDs must match exactly. A level of 0 on either side passes; otherwise the event's level
// must not exceed the enabled level, so with enable level 3 an event at 4 is dropped and one at 2
// is kept. With an ID filter, filter_in keeps only the listed IDs and its absence drops them.
bool Enabled(const etw::ProviderEnable& p, const TraceEventForTesting& e) {
  if (std::memcmp(&p.provider, &e.provider, sizeof(GUID)) != 0) return false;
  if (p.level != 0 && e.level != 0 && e.level > p.level) return false;
  if (p.has_id_filter) {
    bool listed = std::find(p.ids.begin(), p.ids.end(), e.id) != p.ids.end();
    if (listed != p.filter_in) return false;
  }
  return true;
}

// O_APPEND makes each write land at the file's current end. Short writes are retried, and the
// result is true only when every byte was written.
bool AppendAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return done == bytes.size();
}

}  // namespace

// Copies the string's code units plus the terminating null, (size + 1) * sizeof(WCHAR) bytes.
TraceEventProperty WideStringProperty(std::wstring name, std::wstring_view value) {
  TraceEventProperty p{std::move(name), {}};
  std::wstring text(value);
  const auto* raw = reinterpret_cast<const uint8_t*>(text.c_str());
  p.bytes.assign(raw, raw + (text.size() + 1) * sizeof(WCHAR));
  return p;
}

// The four bytes are stored in host byte order.
TraceEventProperty UInt32Property(std::wstring name, uint32_t value) {
  TraceEventProperty p{std::move(name), std::vector<uint8_t>(4)};
  std::memcpy(p.bytes.data(), &value, 4);
  return p;
}

TraceEventProperty RawProperty(std::wstring name, std::vector<uint8_t> bytes) {
  return TraceEventProperty{std::move(name), std::move(bytes)};
}

// Encodes the record once and appends it to every running session whose enable list matches. A
// full session counts a lost event instead. Example: 4 buffers of 64 KB give a capacity of 262144
// bytes, so with 262100 bytes pending a 60-byte record is dropped and events_lost rises. Returns
// the number of sessions that took the record.
int WriteTraceEvent(const TraceEventForTesting& event) {
  std::vector<std::pair<std::wstring, std::vector<uint8_t>>> props;
  for (const TraceEventProperty& p : event.properties) props.emplace_back(p.name, p.bytes);
  etw::StoredEvent stored;
  stored.provider = event.provider;
  stored.pid = event.pid;
  stored.thread_id = event.thread_id;
  stored.time_stamp = event.time_stamp;
  stored.id = event.id;
  stored.version = event.version;
  stored.level = event.level;
  stored.user_data = etw::EncodeProperties(props);
  std::vector<uint8_t> bytes = etw::SerializeEvent(stored);

  int buffered = 0;
  for (const std::string& dir : etw::AllSessionDirectories()) {
    // The lock is held across the flush, the append and the state write, so delivered and the
    // events file size stay consistent for consumers.
    etw::SessionLock lock(dir, false);
    etw::SessionState state;
    if (!lock.ok() || !etw::ReadState(dir, &state) || !state.running) continue;
    bool wanted = std::any_of(state.providers.begin(), state.providers.end(),
                              [&](const etw::ProviderEnable& p) { return Enabled(p, event); });
    if (!wanted) continue;
    etw::FlushOnTimer(dir, &state);
    uint64_t pending = etw::EventsSize(dir, state) - state.delivered;
    uint64_t capacity = static_cast<uint64_t>(state.maximum_buffers) * state.buffer_kb * 1024;
    if (pending + bytes.size() > capacity || !AppendAll(etw::EventsPath(dir, state.instance), bytes)) {
      ++state.events_lost;
    } else {
      ++buffered;
    }
    // Written in both branches, so the timer flush and the loss count persist.
    etw::WriteState(dir, state);
  }
  return buffered;
}

void RefuseTraceEventFilters(bool refuse) { refuse_filters.store(refuse); }

}  // namespace keelstone::win32

using namespace keelstone::win32;

// Validates the arguments before fault injection. The session lock is taken with create set, which
// makes the directory first. Returns the new instance number as the handle.
ULONG WINAPI StartTraceW(PTRACEHANDLE TraceHandle, LPCWSTR InstanceName,
                         PEVENT_TRACE_PROPERTIES Properties) {
  if (TraceHandle == nullptr || InstanceName == nullptr || InstanceName[0] == L'\0') {
    return ERROR_INVALID_PARAMETER;
  }
  ULONG check = CheckProperties(Properties);
  if (check != ERROR_SUCCESS) return check;
  std::wstring name(InstanceName);
  if (name.size() > kMaxSessionNameUnits) return ERROR_INVALID_PARAMETER;
  // Only real-time sessions of manifest-style providers exist here.
  if ((Properties->Wnode.Flags & WNODE_FLAG_TRACED_GUID) == 0 ||
      (Properties->LogFileMode & EVENT_TRACE_REAL_TIME_MODE) == 0 ||
      Properties->LogFileNameOffset != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  DWORD injected = 0;
  if (TakeInjectedFailure("StartTraceW", &injected)) return injected;

  std::string dir = etw::SessionDirectory(name);
  etw::SessionLock lock(dir, true);
  if (!lock.ok()) return ERROR_ACCESS_DENIED;
  etw::SessionState state;
  // A running session of the same name blocks a start. A stopped one only leaves an old events
  // file, which is removed.
  if (etw::ReadState(dir, &state)) {
    if (state.running) return ERROR_ALREADY_EXISTS;
    ::unlink(etw::EventsPath(dir, state.instance).c_str());
  }
  etw::SessionState fresh;
  fresh.instance = etw::NewInstanceNumber();
  fresh.running = true;
  fresh.name = name;
  // Zero fields take defaults of 64 KB buffers, 2 minimum buffers and clock type 1. The maximum is
  // raised to the minimum when it is smaller.
  fresh.buffer_kb = Properties->BufferSize != 0 ? Properties->BufferSize : 64;
  fresh.minimum_buffers = Properties->MinimumBuffers != 0 ? Properties->MinimumBuffers : 2;
  fresh.maximum_buffers = std::max(Properties->MaximumBuffers, fresh.minimum_buffers);
  fresh.flush_timer_s = Properties->FlushTimer;
  fresh.clock_type = Properties->Wnode.ClientContext != 0 ? Properties->Wnode.ClientContext : 1;
  fresh.log_file_mode = Properties->LogFileMode;
  // Starting the timer now means the first timed flush comes flush_timer_s seconds after the
  // start.
  fresh.last_flush_ns = etw::MonotonicNs();
  // The empty events file exists before the state says running, so a consumer that sees the
  // running state can open it.
  int fd = ::open(etw::EventsPath(dir, fresh.instance).c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return ERROR_ACCESS_DENIED;
  ::close(fd);
  if (!etw::WriteState(dir, fresh)) return ERROR_ACCESS_DENIED;
  FillProperties(Properties, fresh);
  *TraceHandle = fresh.instance;
  return ERROR_SUCCESS;
}

// Finds the session by handle or by name. A handle must still match the instance under the lock,
// because FindByHandle released its own lock. QUERY only reports, FLUSH hands over everything
// written so far, and STOP does the same and then ends the session.
ULONG WINAPI ControlTraceW(TRACEHANDLE TraceHandle, LPCWSTR InstanceName,
                           PEVENT_TRACE_PROPERTIES Properties, ULONG ControlCode) {
  ULONG check = CheckProperties(Properties);
  if (check != ERROR_SUCCESS) return check;
  if (ControlCode != EVENT_TRACE_CONTROL_QUERY && ControlCode != EVENT_TRACE_CONTROL_STOP &&
      ControlCode != EVENT_TRACE_CONTROL_FLUSH) {
    return ERROR_INVALID_PARAMETER;
  }
  std::string dir;
  if (TraceHandle != 0) {
    if (!etw::FindByHandle(TraceHandle, &dir)) return ERROR_WMI_INSTANCE_NOT_FOUND;
  } else {
    if (InstanceName == nullptr || InstanceName[0] == L'\0') return ERROR_INVALID_PARAMETER;
    dir = etw::SessionDirectory(InstanceName);
  }
  etw::SessionLock lock(dir, false);
  etw::SessionState state;
  if (!lock.ok() || !etw::ReadState(dir, &state) || !state.running ||
      (TraceHandle != 0 && state.instance != TraceHandle)) {
    return ERROR_WMI_INSTANCE_NOT_FOUND;
  }
  if (ControlCode == EVENT_TRACE_CONTROL_STOP) {
    // The last buffers go to the consumers, which read them through the file they hold open.
    etw::Flush(dir, &state);
    // running is written as false before the unlink, so polling consumers read up to the final
    // delivered count through their open descriptor and then return.
    state.running = false;
    if (!etw::WriteState(dir, state)) return ERROR_ACCESS_DENIED;
    ::unlink(etw::EventsPath(dir, state.instance).c_str());
  } else if (ControlCode == EVENT_TRACE_CONTROL_FLUSH) {
    etw::Flush(dir, &state);
    if (!etw::WriteState(dir, state)) return ERROR_ACCESS_DENIED;
  }
  FillProperties(Properties, state);
  return ERROR_SUCCESS;
}

// Filter descriptors are checked before fault injection and the session lookup. Any existing entry
// for the provider is removed, then enable appends a new entry and disable leaves it removed.
// Re-enabling therefore replaces the level and filter rather than adding to them.
ULONG WINAPI EnableTraceEx2(TRACEHANDLE TraceHandle, LPCGUID ProviderId, ULONG ControlCode,
                            UCHAR Level, ULONGLONG MatchAnyKeyword, ULONGLONG MatchAllKeyword,
                            ULONG Timeout, PENABLE_TRACE_PARAMETERS EnableParameters) {
  if (ProviderId == nullptr) return ERROR_INVALID_PARAMETER;
  if (ControlCode != EVENT_CONTROL_CODE_ENABLE_PROVIDER &&
      ControlCode != EVENT_CONTROL_CODE_DISABLE_PROVIDER) {
    return ERROR_INVALID_PARAMETER;
  }
  etw::ProviderEnable enable;
  enable.provider = *ProviderId;
  enable.level = Level;
  if (EnableParameters != nullptr && EnableParameters->FilterDescCount != 0) {
    if (EnableParameters->Version != ENABLE_TRACE_PARAMETERS_VERSION_2 ||
        EnableParameters->EnableFilterDesc == nullptr) {
      return ERROR_INVALID_PARAMETER;
    }
    if (refuse_filters.load()) return ERROR_NOT_SUPPORTED;
    for (ULONG i = 0; i < EnableParameters->FilterDescCount; ++i) {
      const EVENT_FILTER_DESCRIPTOR& d = EnableParameters->EnableFilterDesc[i];
      if (d.Type != EVENT_FILTER_TYPE_EVENT_ID) return ERROR_NOT_SUPPORTED;
      // Size must cover the header plus Count IDs: Count 3 needs header + 6 bytes.
      const size_t header = offsetof(EVENT_FILTER_EVENT_ID, Events);
      if (d.Ptr == 0 || d.Size < header) return ERROR_INVALID_PARAMETER;
      const auto* ids = reinterpret_cast<const EVENT_FILTER_EVENT_ID*>(d.Ptr);
      if (ids->Count == 0 || ids->Count > MAX_EVENT_FILTER_EVENT_ID_COUNT ||
          d.Size < header + ids->Count * sizeof(USHORT)) {
        return ERROR_INVALID_PARAMETER;
      }
      // With several descriptors, each one overwrites the IDs and the direction set by the one
      // before it.
      enable.has_id_filter = true;
      enable.filter_in = ids->FilterIn != 0;
      enable.ids.resize(ids->Count);
      std::memcpy(enable.ids.data(), reinterpret_cast<const char*>(d.Ptr) + header,
                  ids->Count * sizeof(USHORT));
    }
  }
  DWORD injected = 0;
  if (TakeInjectedFailure("EnableTraceEx2", &injected)) return injected;
  std::string dir;
  // Any lookup failure here is reported as ERROR_INVALID_PARAMETER, not as a missing instance.
  if (!etw::FindByHandle(TraceHandle, &dir)) return ERROR_INVALID_PARAMETER;
  etw::SessionLock lock(dir, false);
  etw::SessionState state;
  if (!lock.ok() || !etw::ReadState(dir, &state) || !state.running ||
      state.instance != TraceHandle) {
    return ERROR_INVALID_PARAMETER;
  }
  auto& providers = state.providers;
  providers.erase(std::remove_if(providers.begin(), providers.end(),
                                 [&](const etw::ProviderEnable& p) {
                                   return std::memcmp(&p.provider, ProviderId, sizeof(GUID)) == 0;
                                 }),
                  providers.end());
  if (ControlCode == EVENT_CONTROL_CODE_ENABLE_PROVIDER) providers.push_back(enable);
  return etw::WriteState(dir, state) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}
