// The second process of the DNS trace tests, on the machine prefix named by OSTRIK_WIN_ROOT:
//   dns_event_writer answer <pid> <time> <query name> <results>
//       writes one DNS client "query completed" event and prints "written <sessions>";
//   dns_event_writer leave-session <session name>
//       starts a real-time session, prints "started" and waits to be killed, as a crashed
//       service leaves its session behind.
#include <windows.h>
#include <evntrace.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "compat/win32/event_tracing.h"
#include "compat/win32/text.h"

namespace {

const GUID kDnsClientProvider = {
    0x1C95126E, 0x7EEA, 0x49A9, {0xA3, 0xFE, 0xA3, 0x78, 0xB0, 0x3D, 0xDB, 0x4D}};

int WriteAnswer(char** argv) {
  keelstone::win32::TraceEventForTesting event;
  event.provider = kDnsClientProvider;
  event.pid = static_cast<uint32_t>(std::strtoul(argv[0], nullptr, 10));
  event.time_stamp = std::strtoull(argv[1], nullptr, 10);
  event.id = 3008;
  event.version = 0;
  event.level = 4;
  event.properties = {
      keelstone::win32::WideStringProperty(L"QueryName", keelstone::win32::ToWide(argv[2])),
      keelstone::win32::UInt32Property(L"QueryType", 1),
      keelstone::win32::UInt32Property(L"QueryStatus", 0),
      keelstone::win32::WideStringProperty(L"QueryResults", keelstone::win32::ToWide(argv[3]))};
  std::printf("written %d\n", keelstone::win32::WriteTraceEvent(event));
  return 0;
}

int LeaveSession(const char* name) {
  std::vector<uint64_t> storage((sizeof(EVENT_TRACE_PROPERTIES) + 64 * sizeof(WCHAR) + 7) / 8);
  auto* p = reinterpret_cast<EVENT_TRACE_PROPERTIES*>(storage.data());
  p->Wnode.BufferSize = static_cast<ULONG>(storage.size() * 8);
  p->Wnode.Flags = WNODE_FLAG_TRACED_GUID;
  p->Wnode.ClientContext = 2;
  p->BufferSize = 16;
  p->MaximumBuffers = 16;
  p->LogFileMode = EVENT_TRACE_REAL_TIME_MODE;
  p->FlushTimer = 1;
  p->LoggerNameOffset = sizeof(EVENT_TRACE_PROPERTIES);
  TRACEHANDLE handle = 0;
  ULONG status = StartTraceW(&handle, keelstone::win32::ToWide(name).c_str(), p);
  if (status != ERROR_SUCCESS) {
    std::printf("failed %lu\n", static_cast<unsigned long>(status));
    return 1;
  }
  std::printf("started\n");
  std::fflush(stdout);
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "answer" && argc == 6) return WriteAnswer(argv + 2);
  if (command == "leave-session" && argc == 3) return LeaveSession(argv[2]);
  std::fprintf(stderr, "dns_event_writer: usage: answer <pid> <time> <name> <results> | leave-session <name>\n");
  return 2;
}
