#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// Finding the agent process trees that were already running when the kernel programs attached:
// what /proc says about each process, and which processes become tracked-tree members.
namespace keelstone::applist {

// One process seen in /proc: `exe` is the file name of its executable, `start_time` field 22 of
// its stat file (clock ticks since boot).
struct ProcSnapshotRow {
  uint32_t pid = 0;
  uint32_t ppid = 0;
  std::string exe;
  uint64_t start_time = 0;
};

struct ProcStat {
  char state = 0;
  uint32_t ppid = 0;
  uint32_t num_threads = 0;  // field 20
  uint64_t start_time = 0;   // field 22
};

// One process to make a member, under the agent process `root_pid` whose name hashes to `root_hash`.
struct SeedRow {
  uint32_t pid = 0;
  uint32_t root_pid = 0;
  uint32_t root_hash = 0;
  uint64_t start_time = 0;
};

// True when the text of a /proc/<pid>/stat file was read up to field 22 (all fields then set).
bool ParseProcStat(const std::string& text, ProcStat* out);

// Whether the process's thread group still lives: not dead ('X'), not a zombie ('Z') with at most
// one thread.
bool ProcStatGroupLive(const ProcStat& stat);

// The members: every process whose executable name is a candidate is a root; its descendants
// follow it, and an agent under another agent roots its own subtree. In snapshot order, each pid
// once.
std::vector<SeedRow> ComputeReseed(const std::vector<ProcSnapshotRow>& rows,
                                   const std::unordered_map<std::string, uint32_t>& candidates);

// The written seeds that are stale: no liveness row has the pid, or the first one that has it
// shows another start time (the pid was reused).
std::vector<SeedRow> StaleSeeds(const std::vector<SeedRow>& written, const std::vector<ProcSnapshotRow>& live);

}  // namespace keelstone::applist
