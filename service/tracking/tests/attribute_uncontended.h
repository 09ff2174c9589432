#pragma once

// AttributeRemoteHost as a test wants it while the observer's threads run: the prune thread holds
// the map lock now and then, and the observer then answers 0 at once by design (counted as
// contention); such a call is simply made again.

#include "service/tracking/dns_observer.h"

namespace keelstone::windows::test {

inline int AttributeUncontended(DnsObserver& observer, EventRecord& record, uint32_t pid,
                                const IpKey& ip, uint64_t record_time) {
  for (;;) {
    uint64_t before = observer.GetStatus().lookup_contention;
    int result = observer.AttributeRemoteHost(record, pid, ip, record_time);
    if (result == 1 || observer.GetStatus().lookup_contention == before) return result;
  }
}

}  // namespace keelstone::windows::test
