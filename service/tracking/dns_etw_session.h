#pragma once

// The system DNS client's trace: a real-time ETW session on the DNS client provider that hands
// each completed query (event 3008) to a callback as a DnsQueryEvent. IDnsEtwSession lets the DNS
// observer run without ETW in tests.

#include <windows.h>
#include <evntrace.h>
#include <evntcons.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace keelstone::windows {

struct DnsQueryEvent {
  uint32_t pid = 0;
  uint8_t version = 0;
  uint64_t time = 0;    // event time stamp, 100-ns system time
  uint32_t status = 0;  // QueryStatus; 13 when the properties could not be read
  std::wstring name;     // QueryName
  std::wstring results;  // QueryResults
};

// Status given to events whose properties could not be read (ERROR_INVALID_DATA).
inline constexpr uint32_t kDnsUnreadableStatus = 13;
inline constexpr unsigned short kDnsQueryCompletedEventId = 3008;

class IDnsEtwSession {
 public:
  using Callback = std::function<void(const DnsQueryEvent&)>;
  virtual ~IDnsEtwSession() = default;
  virtual bool Start(Callback callback) = 0;
  // Delivers events on the calling thread until the session stops.
  virtual ULONG Run() = 0;
  virtual void Stop() = 0;
  virtual uint64_t EventsLost() = 0;
  virtual void Flush() = 0;
};

class DnsEtwSession : public IDnsEtwSession {
 public:
  explicit DnsEtwSession(std::wstring session_name);
  ~DnsEtwSession() override;
  DnsEtwSession(const DnsEtwSession&) = delete;
  DnsEtwSession& operator=(const DnsEtwSession&) = delete;

  bool Start(Callback callback) override;
  ULONG Run() override;
  void Stop() override;
  uint64_t EventsLost() override;
  void Flush() override;

 private:
  static void WINAPI OnEventRecord(PEVENT_RECORD record);
  void StopLocked();
  void Deliver(const DnsQueryEvent& event);

  std::mutex mu_;
  TRACEHANDLE session_handle_ = 0;
  TRACEHANDLE trace_handle_ = INVALID_PROCESSTRACE_HANDLE;
  uint64_t events_lost_ = 0;
  std::mutex callback_mu_;  // the trace thread reads the callback while Start may replace it
  std::shared_ptr<Callback> callback_;
  const std::wstring name_;
};

// The session the service uses: "Ostrik-DnsClient".
std::unique_ptr<IDnsEtwSession> DefaultDnsEtwSessionFactory();

}  // namespace keelstone::windows
