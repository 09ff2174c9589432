#pragma once

// The index of process trees rooted at AI-agent processes, as the driver event decoders reach it:
// the meta records of the three drivers teach it the trees, exec exit records end processes, and
// the decoders ask it for the owner, ancestors and command line of the process behind an event.
// Until the index itself is built here, these calls answer nothing and the decoders are handed a
// null index.

#include <cstdint>
#include <string>

#include "driver/include/ks_abi.h"

namespace keelstone::windows {

// One admission into (or refusal from) an agent tree, as one driver reported it.
struct AgentScopeRecord {
  uint8_t driver = 0;  // DriverId value
  uint64_t pid = 0;
  uint64_t create_time = 0;
  uint64_t parent_pid = 0;
  uint64_t root_pid = 0;
  uint64_t root_create_time = 0;
  uint64_t timestamp = 0;  // FILETIME
  uint8_t scope_type = 0;
  uint8_t facts = 0;
  uint8_t refusal_reason = 0;
  uint8_t provisional = 0;
  std::u16string image_path;
  FileIdentity identity{};
};

class AgentRootIndex {
 public:
  virtual ~AgentRootIndex() = default;
  virtual void OnScopeRecord(const AgentScopeRecord& /*record*/) {}
  virtual void OnProcessExit(uint64_t /*pid*/) {}
  virtual std::string OwnerSidFor(uint32_t /*pid*/, uint64_t /*event_time*/) { return {}; }
  virtual std::string AncestorChainFor(uint32_t /*pid*/, uint64_t /*event_time*/) { return {}; }
  virtual std::string CommandLineFor(uint32_t /*pid*/, uint64_t /*event_time*/) { return {}; }
};

}  // namespace keelstone::windows
