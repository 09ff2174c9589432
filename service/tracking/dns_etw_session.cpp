/*
 * Runs a real-time ETW session for the DNS client provider. Start stops any session left with the
 * same name, creates a new one, enables the provider with an event-id filter (or without it if the
 * filter is refused) and opens a trace handle. Run then blocks in ProcessTrace, which calls
 * OnEventRecord for each event. OnEventRecord checks the provider and event id, reads QueryName,
 * QueryStatus and QueryResults through TDH, and passes the event to Deliver, which calls the
 * stored callback. mu_ guards the handles; callback_mu_ guards the callback, which the trace
 * thread reads.
 */
#include "service/tracking/dns_etw_session.h"

#include <tdh.h>

#include <climits>
#include <cstring>
#include <vector>

#ifndef EVENT_FILTER_TYPE_EVENT_ID
// Some SDK headers (mingw-w64's) predate the event-id filter of Windows 8.1; its layout is fixed.
#define EVENT_FILTER_TYPE_EVENT_ID 0x80000200
// This is used only when the SDK headers lack the event-id filter type, so the filter code builds
// either way.
typedef struct _EVENT_FILTER_EVENT_ID {
  BOOLEAN FilterIn;
  UCHAR Reserved;
  USHORT Count;
  USHORT Events[ANYSIZE_ARRAY];
} EVENT_FILTER_EVENT_ID, *PEVENT_FILTER_EVENT_ID;
#endif

namespace keelstone::windows {

namespace {

// Microsoft-Windows-DNS-Client.
const GUID kDnsClientProvider = {
    0x1C95126E, 0x7EEA, 0x49A9, {0xA3, 0xFE, 0xA3, 0x78, 0xB0, 0x3D, 0xDB, 0x4D}};

// The limit is 63 units, one less than the 64 units of name room, so the terminating NUL still
// fits.
constexpr size_t kMaxSessionNameUnits = 63;
constexpr size_t kNameRoomUnits = 64;
// Properties larger than 64 KiB are rejected, not read.
constexpr ULONG kMaxPropertyBytes = 65536;
constexpr ULONG kSystemTimeClock = 2;

// The properties block every control call uses: the structure, then room for the session name.
class TraceProperties {
 public:
  // The storage is a vector of uint64_t, so the structure is 8-byte aligned. The byte count is
  // rounded up to whole words and zero-filled, which also zeroes the name area.
  TraceProperties() : storage_((kBytes + 7) / 8, 0) {
    EVENT_TRACE_PROPERTIES* p = get();
    p->Wnode.BufferSize = static_cast<ULONG>(kBytes);
    p->Wnode.Flags = WNODE_FLAG_TRACED_GUID;
    p->Wnode.ClientContext = kSystemTimeClock;
    p->BufferSize = 16;
    p->MinimumBuffers = 4;
    p->MaximumBuffers = 16;
    p->LogFileMode = EVENT_TRACE_REAL_TIME_MODE;
    p->FlushTimer = 1;
    p->LogFileNameOffset = 0;
    // The session name area starts right after the structure, inside the same block.
    p->LoggerNameOffset = sizeof(EVENT_TRACE_PROPERTIES);
  }
  EVENT_TRACE_PROPERTIES* get() { return reinterpret_cast<EVENT_TRACE_PROPERTIES*>(storage_.data()); }

 private:
  // WCHAR is two bytes on Windows (248 bytes in all) and four here.
  static constexpr size_t kBytes = sizeof(EVENT_TRACE_PROPERTIES) + kNameRoomUnits * sizeof(WCHAR);
  std::vector<uint64_t> storage_;
};

bool ReadProperty(PEVENT_RECORD record, const wchar_t* name, std::vector<BYTE>* out) {
  PROPERTY_DATA_DESCRIPTOR descriptor;
  std::memset(&descriptor, 0, sizeof descriptor);
  descriptor.PropertyName = static_cast<ULONGLONG>(reinterpret_cast<ULONG_PTR>(name));
  // 0xFFFFFFFFu asks for the whole property instead of one element of an array.
  descriptor.ArrayIndex = 0xFFFFFFFFu;  // ULONG_MAX of Windows: not an array element
  ULONG size = 0;
  if (TdhGetPropertySize(record, 0, nullptr, 1, &descriptor, &size) != ERROR_SUCCESS) return false;
  if (size > kMaxPropertyBytes) return false;
  out->assign(size, 0);
  // A zero-size property is a successful empty read, and TdhGetProperty is not called.
  if (size == 0) return true;
  return TdhGetProperty(record, 0, nullptr, 1, &descriptor, size, out->data()) == ERROR_SUCCESS;
}

bool ReadStringProperty(PEVENT_RECORD record, const wchar_t* name, std::wstring* out) {
  std::vector<BYTE> bytes;
  if (!ReadProperty(record, name, &bytes)) return false;
  // The bytes are read as WCHAR units. An odd trailing byte is dropped.
  std::wstring text(bytes.size() / sizeof(WCHAR), L'\0');
  if (!text.empty()) std::memcpy(text.data(), bytes.data(), text.size() * sizeof(WCHAR));
  size_t nul = text.find(L'\0');
  // The text is cut at its first NUL, which also drops the string's terminator.
  if (nul != std::wstring::npos) text.resize(nul);
  *out = std::move(text);
  return true;
}

}  // namespace

DnsEtwSession::DnsEtwSession(std::wstring session_name) : name_(std::move(session_name)) {}

DnsEtwSession::~DnsEtwSession() { Stop(); }

bool DnsEtwSession::Start(Callback callback) {
  std::lock_guard<std::mutex> lock(mu_);
  // A session this object already holds is stopped before the new one starts, so a repeated Start
  // replaces it.
  StopLocked();
  if (name_.empty() || name_.size() > kMaxSessionNameUnits) return false;

  // A session of this name left running by an earlier run (a crashed service) would make the
  // start fail; it is ours, so it is stopped first.
  {
    TraceProperties leftover;
    // The result of this stop is ignored, because usually no such session exists.
    ControlTraceW(0, name_.c_str(), leftover.get(), EVENT_TRACE_CONTROL_STOP);
  }
  TraceProperties properties;
  TRACEHANDLE session = 0;
  if (StartTraceW(&session, name_.c_str(), properties.get()) != ERROR_SUCCESS) return false;

  alignas(EVENT_FILTER_EVENT_ID) BYTE filter_storage[sizeof(EVENT_FILTER_EVENT_ID)] = {};
  auto* ids = reinterpret_cast<EVENT_FILTER_EVENT_ID*>(filter_storage);
  ids->FilterIn = TRUE;
  ids->Count = 1;
  ids->Events[0] = kDnsQueryCompletedEventId;
  EVENT_FILTER_DESCRIPTOR filter;
  std::memset(&filter, 0, sizeof filter);
  filter.Ptr = static_cast<ULONGLONG>(reinterpret_cast<ULONG_PTR>(ids));
  filter.Size = sizeof(EVENT_FILTER_EVENT_ID);
  filter.Type = EVENT_FILTER_TYPE_EVENT_ID;
  ENABLE_TRACE_PARAMETERS parameters;
  std::memset(&parameters, 0, sizeof parameters);
  parameters.Version = ENABLE_TRACE_PARAMETERS_VERSION_2;
  parameters.EnableFilterDesc = &filter;
  parameters.FilterDescCount = 1;
  ULONG enabled = EnableTraceEx2(session, &kDnsClientProvider, EVENT_CONTROL_CODE_ENABLE_PROVIDER,
                                 TRACE_LEVEL_VERBOSE, 0, 0, 0, &parameters);
  // If the filtered enable fails, the enable is tried again without a filter. If both fail, the
  // new session is stopped so none is left behind.
  if (enabled != ERROR_SUCCESS) {
    // Systems without event-id filters take the provider unfiltered; the callback checks ids.
    ENABLE_TRACE_PARAMETERS plain;
    std::memset(&plain, 0, sizeof plain);
    plain.Version = ENABLE_TRACE_PARAMETERS_VERSION_2;
    enabled = EnableTraceEx2(session, &kDnsClientProvider, EVENT_CONTROL_CODE_ENABLE_PROVIDER,
                             TRACE_LEVEL_VERBOSE, 0, 0, 0, &plain);
  }
  if (enabled != ERROR_SUCCESS) {
    TraceProperties stop;
    ControlTraceW(session, nullptr, stop.get(), EVENT_TRACE_CONTROL_STOP);
    return false;
  }

  {
    std::lock_guard<std::mutex> callback_lock(callback_mu_);
    // The callback is stored before OpenTraceW, so it is in place before events can be delivered.
    callback_ = std::make_shared<Callback>(std::move(callback));
  }
  // LoggerName takes a non-const pointer, so it gets a copy instead of name_.
  std::wstring logger_name = name_;
  EVENT_TRACE_LOGFILEW logfile;
  std::memset(&logfile, 0, sizeof logfile);
  logfile.LoggerName = logger_name.data();
  logfile.ProcessTraceMode = PROCESS_TRACE_MODE_REAL_TIME | PROCESS_TRACE_MODE_EVENT_RECORD;
  logfile.EventRecordCallback = &DnsEtwSession::OnEventRecord;
  // Context comes back as UserContext in each event record, which is how the static callback finds
  // this object.
  logfile.Context = this;
  TRACEHANDLE trace = OpenTraceW(&logfile);
  if (trace == INVALID_PROCESSTRACE_HANDLE) {
    TraceProperties stop;
    ControlTraceW(session, nullptr, stop.get(), EVENT_TRACE_CONTROL_STOP);
    return false;
  }
  session_handle_ = session;
  trace_handle_ = trace;
  events_lost_ = 0;
  return true;
}

// The handle is copied under mu_ and ProcessTrace runs without the lock, so Stop can take mu_ and
// close the trace, which ends Run.
ULONG DnsEtwSession::Run() {
  TRACEHANDLE trace;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Before Start succeeds, or after Stop, Run returns ERROR_INVALID_HANDLE at once.
    if (trace_handle_ == INVALID_PROCESSTRACE_HANDLE) return ERROR_INVALID_HANDLE;
    trace = trace_handle_;
  }
  return ProcessTrace(&trace, 1, nullptr, nullptr);
}

void DnsEtwSession::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  StopLocked();
}

void DnsEtwSession::StopLocked() {
  if (session_handle_ != 0) {
    TraceProperties properties;
    if (ControlTraceW(session_handle_, nullptr, properties.get(), EVENT_TRACE_CONTROL_STOP) ==
        ERROR_SUCCESS) {
      // The lost-event count from the final stop is saved, so EventsLost still reports it after
      // the session ends.
      events_lost_ = properties.get()->EventsLost;
    }
    session_handle_ = 0;
  }
  if (trace_handle_ != INVALID_PROCESSTRACE_HANDLE) {
    CloseTrace(trace_handle_);
    trace_handle_ = INVALID_PROCESSTRACE_HANDLE;
  }
}

// A live session is queried for its current count. Without one, the last saved count is returned.
uint64_t DnsEtwSession::EventsLost() {
  std::lock_guard<std::mutex> lock(mu_);
  if (session_handle_ != 0) {
    TraceProperties properties;
    if (ControlTraceW(session_handle_, nullptr, properties.get(), EVENT_TRACE_CONTROL_QUERY) ==
        ERROR_SUCCESS) {
      events_lost_ = properties.get()->EventsLost;
    }
  }
  return events_lost_;
}

void DnsEtwSession::Flush() {
  std::lock_guard<std::mutex> lock(mu_);
  if (session_handle_ == 0) return;
  TraceProperties properties;
  ControlTraceW(session_handle_, nullptr, properties.get(), EVENT_TRACE_CONTROL_FLUSH);
}

void WINAPI DnsEtwSession::OnEventRecord(PEVENT_RECORD record) {
  if (record == nullptr || record->UserContext == nullptr) return;
  auto* self = static_cast<DnsEtwSession*>(record->UserContext);
  const EVENT_HEADER& header = record->EventHeader;
  // The id filter may have been refused, so other events of the provider can arrive.
  if (std::memcmp(&header.ProviderId, &kDnsClientProvider, sizeof(GUID)) != 0 ||
      header.EventDescriptor.Id != kDnsQueryCompletedEventId) {
    return;
  }
  DnsQueryEvent event;
  event.pid = header.ProcessId;
  event.version = header.EventDescriptor.Version;
  event.time = static_cast<uint64_t>(header.TimeStamp.QuadPart);
  // Properties are read only for version 0 events. Events of other versions are delivered with
  // status 0 and an empty name and results.
  if (event.version == 0) {
    std::vector<BYTE> status;
    bool ok = ReadStringProperty(record, L"QueryName", &event.name) &&
              ReadProperty(record, L"QueryStatus", &status) && status.size() == sizeof(uint32_t) &&
              ReadStringProperty(record, L"QueryResults", &event.results);
    if (ok) {
      std::memcpy(&event.status, status.data(), sizeof(uint32_t));
    } else {
      // Any failed read, or a status that is not exactly 4 bytes, marks the event unreadable. A
      // name read before the failure stays in the event.
      event.status = kDnsUnreadableStatus;
    }
  }
  self->Deliver(event);
}

// The shared_ptr is copied under the lock and called outside it. The callback can then run for a
// long time without blocking Start, and a Start that replaces it does not destroy one still in
// use.
void DnsEtwSession::Deliver(const DnsQueryEvent& event) {
  std::shared_ptr<Callback> callback;
  {
    std::lock_guard<std::mutex> lock(callback_mu_);
    callback = callback_;
  }
  if (callback && *callback) (*callback)(event);
}

std::unique_ptr<IDnsEtwSession> DefaultDnsEtwSessionFactory() {
  return std::make_unique<DnsEtwSession>(L"Ostrik-DnsClient");
}

}  // namespace keelstone::windows
