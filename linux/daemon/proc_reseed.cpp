/*
 * Parses /proc/<pid>/stat text and decides which already-running processes join tracked trees.
 * ComputeReseed indexes the snapshot by parent pid and makes each process whose exe is a candidate
 * a root. It then walks breadth-first through children, giving each descendant the pid and hash of
 * its nearest candidate ancestor. StaleSeeds checks previously written seeds against a later
 * snapshot by pid and start time.
 */
#include "linux/daemon/proc_reseed.h"

#include <cctype>
#include <cstdlib>
#include <unordered_set>

namespace keelstone::applist {

bool ParseProcStat(const std::string& text, ProcStat* out) {
  // The command name in parentheses may hold any byte, ')' and blanks included.
  const size_t close = text.rfind(')');
  // out is left untouched on every false return.
  if (close == std::string::npos || out == nullptr) return false;
  ProcStat stat;
  // Fields 1 and 2 (pid and command name) lie before the last ')', so the first token after it is
  // field 3, the state.
  int field = 2;
  size_t at = close + 1;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n')) ++at;
    if (at >= text.size()) break;
    const size_t start = at;
    while (at < text.size() && text[at] != ' ' && text[at] != '\t' && text[at] != '\n') ++at;
    const std::string token = text.substr(start, at - start);
    ++field;
    if (field == 3) {
      stat.state = token[0];
      continue;
    }
    bool numeric = !token.empty();
    for (char c : token) numeric = numeric && isdigit(static_cast<unsigned char>(c)) != 0;
    // Non-numeric tokens are skipped but still counted, so field numbers stay aligned. A "-1" in
    // field 4 leaves ppid at 0.
    if (!numeric) continue;
    const unsigned long long value = strtoull(token.c_str(), nullptr, 10);
    if (field == 4) stat.ppid = static_cast<uint32_t>(value);
    if (field == 20) stat.num_threads = static_cast<uint32_t>(value);
    // The parse stops as soon as field 22 is read. Text ending earlier returns false.
    if (field == 22) {
      stat.start_time = value;
      *out = stat;
      return true;
    }
  }
  return false;
}

bool ProcStatGroupLive(const ProcStat& stat) {
  if (stat.state == 'X') return false;
  // A zombie with more than one thread counts as live, since its other threads are still running.
  if (stat.state == 'Z' && stat.num_threads <= 1) return false;
  return true;
}

std::vector<SeedRow> ComputeReseed(const std::vector<ProcSnapshotRow>& rows,
                                   const std::unordered_map<std::string, uint32_t>& candidates) {
  std::unordered_map<uint32_t, std::vector<const ProcSnapshotRow*>> children;
  for (const ProcSnapshotRow& row : rows) children[row.ppid].push_back(&row);

  std::unordered_map<uint32_t, SeedRow> seeds;
  std::vector<uint32_t> work;
  for (const ProcSnapshotRow& row : rows) {
    const auto candidate = candidates.find(row.exe);
    // A repeated pid in the snapshot is seeded once, from its first row.
    if (candidate == candidates.end() || seeds.count(row.pid) != 0) continue;
    seeds[row.pid] = SeedRow{row.pid, row.pid, candidate->second, row.start_time};
    work.push_back(row.pid);
  }
  // work grows during the loop, so it is walked by index. The parent is copied because inserting
  // into seeds may rehash the map.
  for (size_t i = 0; i < work.size(); ++i) {
    const SeedRow parent = seeds[work[i]];
    const auto kids = children.find(parent.pid);
    if (kids == children.end()) continue;
    for (const ProcSnapshotRow* child : kids->second) {
      // Skipping pids already seeded keeps a nested candidate as its own root. It also stops rows
      // whose pid equals their ppid from looping.
      if (child->pid == parent.pid || seeds.count(child->pid) != 0) continue;
      seeds[child->pid] = SeedRow{child->pid, parent.root_pid, parent.root_hash, child->start_time};
      work.push_back(child->pid);
    }
  }

  std::vector<SeedRow> out;
  std::unordered_set<uint32_t> emitted;
  // Output follows snapshot order, and each pid appears once even if it repeats in rows.
  for (const ProcSnapshotRow& row : rows) {
    const auto seed = seeds.find(row.pid);
    if (seed != seeds.end() && emitted.insert(row.pid).second) out.push_back(seed->second);
  }
  return out;
}

std::vector<SeedRow> StaleSeeds(const std::vector<SeedRow>& written, const std::vector<ProcSnapshotRow>& live) {
  std::unordered_map<uint32_t, uint64_t> first_start;
  // emplace keeps the first row for each pid. A later duplicate with another start time is
  // ignored.
  for (const ProcSnapshotRow& row : live) first_start.emplace(row.pid, row.start_time);
  std::vector<SeedRow> stale;
  for (const SeedRow& seed : written) {
    const auto found = first_start.find(seed.pid);
    if (found == first_start.end() || found->second != seed.start_time) stale.push_back(seed);
  }
  return stale;
}

}  // namespace keelstone::applist
