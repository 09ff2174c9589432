#pragma once

// The service's event path as the event benchmarks drive it: the event producer with its coalescer
// off (every record becomes a row) and the event pump on the overlapped device backend, and the
// reading back of what the store holds.

#include <cstdint>
#include <vector>

#include "core/sentrion_config.h"
#include "service/drivers/device_io.h"
#include "service/drivers/driver_event_pump.h"
#include "service/recording/enforce_producer_wire.h"

namespace keelstone::windows::bench {

inline EventCoalescer::Config NoCoalescing() {
  EventCoalescer::Config config;
  config.enabled = false;
  return config;
}

// Members in the order of their use: the pump is stopped and destroyed before the producer.
struct EventPath {
  // `index`: the agent root index that attributes events (null: none).
  EventPath(SentrionConfig* store, AgentRootIndex* index)
      : wire(store, 1'000'000, EventStoreRetentionOverride{}, 30, NoCoalescing()),
        pump(&backend, &wire, {100, 1000, 5000, 30000}, nullptr, [](DriverId) { return true; }, nullptr, 3'600'000,
             index, nullptr) {}

  EnforceProducerWire wire;
  OverlappedDeviceIo backend;
  DriverEventPump pump;
};

// Every row of the store's event table, oldest first.
inline std::vector<EventRecord> ReadAllEvents(SentrionConfig& store) {
  std::vector<EventRecord> rows;
  SentrionConfig::EventSyncEnvelope envelope;
  int64_t after = 0;
  for (;;) {
    std::vector<EventRecord> page;
    if (store.QueryEventsAfterId(after, 500, page, envelope) != 0 || page.empty()) break;
    after = page.back().id;
    for (auto& row : page) rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace keelstone::windows::bench
