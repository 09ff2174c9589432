#pragma once

// The pieces every scripted pump test needs: a machine prefix of its own (the Event Log lands
// there), a real SQLite store behind the event producer, and the scripted backend.

#include <memory>
#include <utility>
#include <vector>

#include "compat/win32/machine_prefix.h"
#include "core/sentrion_config.h"
#include "service/drivers/driver_event_pump.h"
#include "service/drivers/tests/scripted_event_backend.h"
#include "service/recording/enforce_producer_wire.h"
#include "tests/support/temp_dir.h"

namespace keelstone::windows::test {

class ScriptedPumpHarness {
 public:
  ScriptedPumpHarness() {
    win32::SetMachineRootForTesting(root.Path().string());
    store_ok = store.Init((root.Path() / "events.db").string()) == 0;
    EventCoalescer::Config config;
    config.enabled = false;
    wire = std::make_unique<EnforceProducerWire>(&store, 100000, EventStoreRetentionOverride{}, 7, config);
  }
  ~ScriptedPumpHarness() {
    pump.reset();
    wire->Shutdown();
    win32::SetMachineRootForTesting("");
  }
  DriverEventPump& MakePump(std::vector<uint32_t> backoff, uint64_t report_interval_ms = 3'600'000,
                            EventsV2Probe probe = nullptr, NetAttributionHook net = nullptr,
                            ScopeHook scope = nullptr) {
    pump = std::make_unique<DriverEventPump>(&backend, wire.get(), std::move(backoff), std::move(net),
                                             std::move(probe), std::move(scope), report_interval_ms, nullptr,
                                             nullptr);
    return *pump;
  }

  keelstone::test::TempDir root;
  SentrionConfig store;
  bool store_ok = false;
  std::unique_ptr<EnforceProducerWire> wire;
  ScriptedEventBackend backend;
  std::unique_ptr<DriverEventPump> pump;
};

}  // namespace keelstone::windows::test
