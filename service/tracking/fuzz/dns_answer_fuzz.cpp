// Fuzzes the DNS observer's handling of one answer: the bytes become the query name, the results
// text and the header fields of a DnsQueryEvent, applied to a small observer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "service/tracking/dns_answer.h"
#include "service/tracking/dns_observer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace keelstone::windows;
  static DnsObserver* observer = [] {
    DnsObserverConfig config;
    config.max_keys = 64;
    config.names_per_key = 2;
    config.max_held = 4;
    return new DnsObserver(config, [](keelstone::EventRecord) {}, [] { return uint64_t{1}; },
                           nullptr);
  }();
  if (size < 4) return 0;
  DnsQueryEvent event;
  event.version = data[0] & 1;
  event.status = data[1] & 1;
  event.pid = data[2] & 7;
  event.time = data[3];
  data += 4;
  size -= 4;
  // Two-byte units, split at the first 0xFFFF unit into name and results.
  std::wstring* target = &event.name;
  for (size_t i = 0; i + 1 < size; i += 2) {
    wchar_t unit = static_cast<wchar_t>(data[i] | data[i + 1] << 8);
    if (unit == 0xFFFF && target == &event.name) {
      target = &event.results;
      continue;
    }
    target->push_back(unit);
  }
  ParseQueryResults(event.results);
  observer->OnDnsEvent(event);
  keelstone::EventRecord record;
  if (observer->AttributeRemoteHost(record, event.pid, IpKey::FromV4(0x01020304), event.time) == 1) {
    observer->Stop();  // releases what is held
  }
  return 0;
}
