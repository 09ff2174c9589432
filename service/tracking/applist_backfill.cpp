/*
 * Runs one backfill pass in three stages: EnumerateBackfillCandidates takes a Toolhelp snapshot
 * and keeps the processes whose image path and creation time can be read; ResolveBackfillRoots
 * assigns every matched candidate a root; BuildAndSendBackfillMarks ties them together through its
 * callbacks. It matches the pattern table against each normalised path, orders roots before
 * members and sends the same mark list to each driver with a known generation, stamped with that
 * driver's generation. The driver counters are summed into one BackfillResult, which
 * BackfillLanded then judges. Nothing is kept between calls.
 */
#include "service/tracking/applist_backfill.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "service/tracking/process_owner.h"
#include "service/tracking/utf16_text.h"

namespace keelstone::windows {

namespace {

// The first query uses 520 units, which fits most paths; only an insufficient-buffer failure
// retries, once, at the longest Win32 path length.
constexpr DWORD kFirstImagePathUnits = 520;
constexpr DWORD kLongestImagePathUnits = 32767;
// Ancestors outside the pattern table that a root search steps over before it gives up; bounds
// the walk on snapshots whose parent links loop through unmatched processes.
constexpr int kMaxUnmatchedAncestors = 64;

// Drivers receive marks in this order; send_status is still indexed by DriverId.
constexpr DriverId kDriverOrder[] = {DriverId::exec, DriverId::fs, DriverId::net};

// Joins the two 32-bit halves, e.g. high 1, low 2 gives 0x100000002.
uint64_t FileTimeValue(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// The candidate as its own root, with root_index set to its position in the candidate list.
BackfillRoot OwnRoot(const std::vector<BackfillCandidate>& candidates, size_t index) {
  return {static_cast<int64_t>(index), candidates[index].pid, candidates[index].create_time};
}

}  // namespace

// Counts every driver with a known generation, including one whose generation is 0.
uint32_t PolicyGenerationSet::Usable() const {
  uint32_t usable = 0;
  for (const auto& known : generation) usable += known.has_value() ? 1 : 0;
  return usable;
}

const char* BackfillOriginName(BackfillOrigin origin) {
  switch (origin) {
    case BackfillOrigin::reconcile:
      return "reconcile";
    case BackfillOrigin::periodic_sweep:
      return "periodic_sweep";
    case BackfillOrigin::recovery:
      return "recovery";
  }
  return "";
}

bool QueryProcessImagePath(HANDLE process, std::wstring* path) {
  std::vector<WCHAR> buffer(kFirstImagePathUnits);
  DWORD length = kFirstImagePathUnits;
  BOOL ok = QueryFullProcessImageNameW(process, 0, buffer.data(), &length);
  if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    buffer.assign(kLongestImagePathUnits, L'\0');
    length = kLongestImagePathUnits;
    ok = QueryFullProcessImageNameW(process, 0, buffer.data(), &length);
  }
  // On success `length` holds the units written without the terminator, so exactly those are
  // copied.
  if (!ok || length > buffer.size()) return false;
  path->assign(buffer.data(), length);
  return true;
}

std::wstring ExpandLongPath(const std::wstring& path) {
  if (path.empty()) return path;
  // With no buffer the call returns the size including the terminator; a filled buffer returns the
  // length without it, so `written` must be below `needed`. Any other answer falls back to the
  // original path.
  const DWORD needed = GetLongPathNameW(path.c_str(), nullptr, 0);
  if (needed == 0) return path;
  std::vector<WCHAR> buffer(needed);
  const DWORD written = GetLongPathNameW(path.c_str(), buffer.data(), needed);
  if (written == 0 || written >= needed) return path;
  return std::wstring(buffer.data(), written);
}

std::vector<BackfillCandidate> EnumerateBackfillCandidates(BackfillEnumCounters* counters) {
  // Zeroed first, so every early return leaves zero counters.
  if (counters != nullptr) *counters = {};
  FILETIME start_time;
  GetSystemTimeAsFileTime(&start_time);
  // Taken before the snapshot, so any creation time later than this belongs to a process born
  // during the pass.
  const uint64_t pass_start = FileTimeValue(start_time);

  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    std::fprintf(stderr, "applist_backfill: CreateToolhelp32Snapshot failed err=%lu -- no backfill this pass\n",
                 static_cast<unsigned long>(error));
    return {};
  }
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  if (!Process32FirstW(snapshot, &entry)) {
    CloseHandle(snapshot);
    return {};
  }
  BackfillEnumCounters counted;
  std::vector<BackfillCandidate> candidates;
  do {
    ++counted.enumerated;
    const DWORD pid = entry.th32ProcessID;
    // The idle process is counted in `enumerated` but never becomes a candidate; each other
    // process fails at most one counter.
    if (pid == 0) continue;
    OwnedProcessHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (process.get() == nullptr) {
      ++counted.open_denied;
      continue;
    }
    BackfillCandidate candidate;
    if (!QueryProcessImagePath(process.get(), &candidate.image_path)) {
      ++counted.no_path;
      continue;
    }
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
      ++counted.no_time;
      continue;
    }
    candidate.pid = pid;
    candidate.create_time = FileTimeValue(created);
    candidate.parent_pid = entry.th32ParentProcessID;
    candidates.push_back(std::move(candidate));
  } while (Process32NextW(snapshot, &entry));
  CloseHandle(snapshot);

  // A process born while the pass ran may carry the pid of a parent that exited and was reused;
  // it is never linked to one.
  for (BackfillCandidate& candidate : candidates) {
    if (candidate.create_time > pass_start) candidate.parent_pid = 0;
  }
  if (counters != nullptr) *counters = counted;
  return candidates;
}

std::vector<BackfillRoot> ResolveBackfillRoots(const std::vector<BackfillCandidate>& candidates,
                                               const std::vector<bool>& matched, const BackfillClassifier& classifier) {
  const size_t count = candidates.size();
  // Indices past the end of `matched` count as unmatched, so a shorter vector is accepted.
  auto is_matched = [&](size_t index) { return index < matched.size() && matched[index]; };
  std::vector<BackfillRoot> roots(count);
  for (size_t i = 0; i < count; ++i) roots[i] = OwnRoot(candidates, i);

  // kOnChain marks candidates on the chain being resolved, which is how a loop is detected.
  enum : uint8_t { kUnvisited = 0, kOnChain = 1, kDone = 2 };
  std::vector<uint8_t> state(count, kUnvisited);

  // What the root index already knows wins over the snapshot's parent links.
  for (size_t i = 0; i < count; ++i) {
    if (!is_matched(i) || !classifier) continue;
    // Same pid and creation time: the candidate is a known root and is done. Same pid, other time:
    // the answer is ignored and the snapshot decides. Other pid: the root lies outside the
    // candidates (index -1).
    const std::optional<ProcessKey> answer = classifier(candidates[i].pid, candidates[i].create_time);
    if (!answer) continue;
    if (answer->pid == candidates[i].pid) {
      if (answer->create_time == candidates[i].create_time) state[i] = kDone;
      continue;
    }
    roots[i] = {-1, answer->pid, answer->create_time};
    state[i] = kDone;
  }

  constexpr int64_t kAmbiguous = -1;
  // A pid seen twice maps to kAmbiguous, so a walk stops rather than pick one of them.
  std::unordered_map<uint64_t, int64_t> by_pid;
  by_pid.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    auto [it, inserted] = by_pid.emplace(candidates[i].pid, static_cast<int64_t>(i));
    if (!inserted) it->second = kAmbiguous;
  }

  // The nearest matched ancestor of each unresolved matched candidate: its parent in the agent tree.
  std::vector<int64_t> tree_parent(count, -1);
  // The walk stops at no parent, a self-parent, an unknown or ambiguous pid, a parent younger than
  // the child, the first matched ancestor or the 64th unmatched step. E.g. matched A, unmatched
  // parent B, matched grandparent C gives tree_parent[A] = C.
  for (size_t i = 0; i < count; ++i) {
    if (!is_matched(i) || state[i] == kDone) continue;
    size_t current = i;
    int unmatched_steps = 0;
    for (;;) {
      const BackfillCandidate& here = candidates[current];
      if (here.parent_pid == 0 || here.parent_pid == here.pid) break;
      const auto it = by_pid.find(here.parent_pid);
      if (it == by_pid.end() || it->second == kAmbiguous) break;
      const size_t parent = static_cast<size_t>(it->second);
      // A parent younger than its child is a reused pid, not the parent.
      if (candidates[parent].create_time > here.create_time) break;
      if (is_matched(parent)) {
        tree_parent[i] = static_cast<int64_t>(parent);
        break;
      }
      if (++unmatched_steps >= kMaxUnmatchedAncestors) break;
      current = parent;
    }
  }

  // Roots chain by chain; a chain that loops ends at its first repeated candidate.
  std::vector<size_t> chain;
  // Each chain ends at a candidate with no tree parent (it is the root), at a candidate already on
  // the chain (a loop: that one is the root) or at a done candidate (its root is inherited). Every
  // member of the chain then gets that root, e.g. A→B→A gives root A for both.
  for (size_t i = 0; i < count; ++i) {
    if (!is_matched(i) || state[i] != kUnvisited) continue;
    chain.clear();
    BackfillRoot record;
    size_t current = i;
    for (;;) {
      state[current] = kOnChain;
      chain.push_back(current);
      const int64_t next = tree_parent[current];
      if (next < 0) {
        record = OwnRoot(candidates, current);
        break;
      }
      const size_t parent = static_cast<size_t>(next);
      if (state[parent] == kOnChain) {
        record = OwnRoot(candidates, parent);
        break;
      }
      if (state[parent] == kDone) {
        record = roots[parent];
        break;
      }
      current = parent;
    }
    for (size_t member : chain) {
      roots[member] = record;
      state[member] = kDone;
    }
  }

  // A root that shares the candidate's pid but not its creation time is another process.
  for (size_t i = 0; i < count; ++i) {
    if (!is_matched(i)) continue;
    // E.g. a root (pid 40, time 100) inherited by a candidate (pid 40, time 300) is replaced by
    // the candidate itself.
    if (roots[i].root_pid == candidates[i].pid && roots[i].root_create_time != candidates[i].create_time) {
      roots[i] = OwnRoot(candidates, i);
    }
  }
  return roots;
}

BackfillResult BuildAndSendBackfillMarks(const AgentPatternTable& patterns, const PolicyGenerationSet& generations,
                                         const BackfillEnumerator& enumerator, const BackfillSender& sender,
                                         const BackfillNormaliser& normaliser, const BackfillClassifier& classifier) {
  BackfillResult result;
  const uint32_t usable = generations.Usable();
  // Drivers with no known generation are counted as skipped.
  result.skipped_drivers = static_cast<uint32_t>(kDriverCount) - usable;
  // Returns before enumerating, so processes_seen stays 0.
  if (patterns.groups.empty() || usable == 0) return result;

  std::vector<BackfillCandidate> candidates;
  if (enumerator) candidates = enumerator();
  result.processes_seen = static_cast<uint32_t>(candidates.size());

  std::vector<bool> matched(candidates.size(), false);
  for (size_t i = 0; i < candidates.size(); ++i) {
    const std::wstring path = normaliser ? normaliser(candidates[i].image_path) : candidates[i].image_path;
    if (patterns.Matches(WideToUtf16(path))) {
      matched[i] = true;
      ++result.matched;
    }
  }
  if (result.matched == 0) return result;

  const std::vector<BackfillRoot> roots = ResolveBackfillRoots(candidates, matched, classifier);
  // Roots first, so that a driver short of room spends it on roots before their members.
  std::vector<size_t> order;
  order.reserve(result.matched);
  for (size_t i = 0; i < candidates.size(); ++i) {
    // Only candidates that are their own root come first; those given a root outside the
    // candidates (index -1) go with the members.
    if (matched[i] && roots[i].root_index == static_cast<int64_t>(i)) order.push_back(i);
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (matched[i] && roots[i].root_index != static_cast<int64_t>(i)) order.push_back(i);
  }

  // One list is reused; every driver gets the same marks in the same order, and only the
  // generation differs.
  std::vector<ScopeMark> marks(order.size());
  for (const DriverId driver : kDriverOrder) {
    const std::optional<uint64_t>& generation = generations[driver];
    if (!generation) continue;
    for (size_t k = 0; k < order.size(); ++k) {
      const size_t i = order[k];
      marks[k] = ScopeMark{candidates[i].pid, candidates[i].create_time, roots[i].root_pid, roots[i].root_create_time,
                           *generation};
    }
    ScopeMarkCounters counters{};
    // Without a sender the status stays 1 and the counters stay zero.
    uint32_t status = 1;
    if (sender) status = sender(driver, marks, &counters);
    result.send_status[static_cast<size_t>(driver)] = status;
    // Counts every mark handed to a driver whatever its status, e.g. 5 marks to 2 drivers gives
    // 10.
    result.marks_sent += static_cast<uint32_t>(marks.size());
    result.applied += counters.applied;
    result.already_member += counters.already;
    result.refused_capacity += counters.refused;
    result.rejected_token += counters.rejected_token;
    result.rejected_generation += counters.rejected_generation;
    result.alloc_failed += counters.alloc_failed;
    if (counters.refused != 0) result.capacity_hit = true;
  }
  return result;
}

bool BackfillLanded(const PolicyGenerationSet& generations, const BackfillResult& result) {
  if (generations.Usable() == 0) return false;
  for (const DriverId driver : kDriverOrder) {
    // A driver without a generation is skipped; any non-zero status from a usable driver fails the
    // pass.
    if (generations[driver] && result.send_status[static_cast<size_t>(driver)] != 0) return false;
  }
  // Generation rejections are summed over drivers, so one rejected mark on any driver fails the
  // pass.
  return result.rejected_generation == 0;
}

bool HasNewName(const AgentPatternTable* previous, const AgentPatternTable& current) {
  if (previous == nullptr) return !current.groups.empty();
  std::unordered_set<std::u16string> known;
  known.reserve(previous->groups.size());
  // Only the pattern text is compared, so a renamed pattern with unchanged text is not new.
  for (const PrefilterGroup& group : previous->groups) known.insert(group.text);
  for (const PrefilterGroup& group : current.groups) {
    if (!known.count(group.text)) return true;
  }
  return false;
}

}  // namespace keelstone::windows
