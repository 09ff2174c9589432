#pragma once

// Whether a recorded (pid, creation time) is still the same running process, with its image
// path and owner; the orchestrator's cache of those answers; and the root-index seed built from
// the exec driver's agent-tree dump.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "driver/include/ks_abi.h"
#include "service/tracking/agent_root_index.h"

namespace keelstone::windows {

inline constexpr int32_t kProbeAlive = 0;
inline constexpr int32_t kProbeError = 1;
inline constexpr int32_t kProbeReused = 2;
inline constexpr int32_t kProbeGone = 3;
inline constexpr size_t kProbeMaxPathUnits = 1024;

struct ProbeResult {
  int32_t code = kProbeError;
  std::wstring image_path;  // code 0 only, at most 1024 units
  std::string owner_sid;    // code 0 only; empty when the token query failed
};

class AgentProcessProbe {
 public:
  virtual ~AgentProcessProbe() = default;
  virtual ProbeResult Probe(uint64_t pid, uint64_t expected_create_time) = 0;
};

// The live system's answer. Stateless; never leaves a handle open.
class Win32AgentProcessProbe : public AgentProcessProbe {
 public:
  ProbeResult Probe(uint64_t pid, uint64_t expected_create_time) override;
};

// Probe results and roots known to have exited, for the watch-list reply (one build at a time,
// so no lock of its own).
class AgentAttributionCache {
 public:
  struct Entry {
    int32_t code = kProbeError;
    std::wstring image_path;
    std::string owner_sid;
  };
  // True when (pid, creation time) is known to have exited; a probe answering reused or gone
  // makes it known. Alive and error answers are never remembered as exits.
  bool Resolve(uint64_t pid, uint64_t create_time, AgentProcessProbe& probe);
  // Drops every exited root that is not among `keep`.
  void PruneExitedRoots(const std::unordered_set<ProcessKey, RootIndexKeyHash>& keep);

  std::unordered_map<ProcessKey, Entry, RootIndexKeyHash> probe_results;
  std::unordered_set<ProcessKey, RootIndexKeyHash> exited_roots;
};

struct RootIndexSeed {
  std::vector<AgentTreeRow> members;
  std::vector<SeedRoot> roots;
};

// The part after the last '\' or '/', ASCII letters lower-cased.
std::string LowerBaseName(const std::string& path);

// Keeps the rows whose process the probe finds alive; those that are their own root also
// become root rows named after their image.
RootIndexSeed BuildRootIndexSeed(const std::vector<AgentTreeRow>& rows, AgentProcessProbe& probe);

}  // namespace keelstone::windows
