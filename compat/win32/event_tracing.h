#pragma once

// Test entries of the Event Tracing for Windows stand-in: a producer that writes one event of a
// provider into every real-time session of the machine prefix that enabled it (callable from any
// process of the prefix), and a switch that makes EnableTraceEx2 refuse event filters, as systems
// without filter support do.

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace keelstone::win32 {

// One named property of an event, as TdhGetProperty hands it out.
struct TraceEventProperty {
  std::wstring name;
  std::vector<uint8_t> bytes;
};

// A string property in this platform's WCHAR units, with its terminating NUL.
TraceEventProperty WideStringProperty(std::wstring name, std::wstring_view value);
TraceEventProperty UInt32Property(std::wstring name, uint32_t value);
TraceEventProperty RawProperty(std::wstring name, std::vector<uint8_t> bytes);

struct TraceEventForTesting {
  GUID provider{};
  uint32_t pid = 0;
  uint32_t thread_id = 0;
  uint64_t time_stamp = 0;  // as the session's clock reports it (FILETIME for system time)
  uint16_t id = 0;
  uint8_t version = 0;
  uint8_t level = 4;
  std::vector<TraceEventProperty> properties;
};

// Buffers the event in every running session that enabled its provider at its level and whose
// event-id filter passes it; a session whose buffers are full counts it as lost instead. Returns
// the number of sessions that buffered it.
int WriteTraceEvent(const TraceEventForTesting& event);

// While set, EnableTraceEx2 of this process refuses any filter descriptor with
// ERROR_NOT_SUPPORTED.
void RefuseTraceEventFilters(bool refuse);

}  // namespace keelstone::win32
