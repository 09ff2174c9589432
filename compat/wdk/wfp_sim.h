// The filtering-platform stand-in as the harness sees it: connect attempts that run the callout
// of the filter on their layer, a listing of the engine's objects, and callouts held "in use".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "compat/wdk/include/fwpmk.h"

namespace keelstone::wdk {

struct ConnectAttempt {
  int family = 4;                      // 4 or 6
  uint32_t v4 = 0;                     // host order: first octet most significant
  std::array<uint8_t, 16> v6{};        // network order
  uint16_t port = 0;
  uint8_t protocol = 6;
  std::optional<uint64_t> pid;         // none: no process-id metadata
  bool v6_array_missing = false;       // the V6 address value without its array
  bool write_right = true;             // FWPS_RIGHT_ACTION_WRITE in the classify output
};

struct ConnectOutcome {
  std::string answer;                  // "permit", "block" or "unclassified"
  bool classified = false;             // a callout ran
  FWPS_CLASSIFY_OUT0 out{};            // the classify output as the callout left it
};

// Runs the callout of the first callout filter on the attempt's layer at DISPATCH_LEVEL, or
// passes the attempt unclassified when the layer has no filter. A callout filter whose callout
// is not registered blocks, as the platform does.
ConnectOutcome Connect(const ConnectAttempt& attempt);

// One line per engine object: "sublayer|callout|filter|registered <layer or id> <name> ...".
std::vector<std::string> WfpObjects();
size_t WfpFilterCount();
size_t WfpOpenEngines();

// Holds the registered callout of a layer (4 or 6) in use, as a running classify would:
// unregistering it answers STATUS_DEVICE_BUSY until it is released.
bool HoldCallout(int family, bool hold);

// Forgets every object (ResetMachine).
void ResetWfp();

}  // namespace keelstone::wdk
