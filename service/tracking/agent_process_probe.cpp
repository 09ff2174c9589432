/*
 * Checks whether a recorded pid and creation time still name the same running process. It opens
 * the process with limited query rights, then compares the creation time and the exit code before
 * reading the image path and the owner SID. AgentAttributionCache stores each probe answer by key
 * and records keys that came back reused or gone as exited roots; PruneExitedRoots trims those to
 * a kept set. BuildRootIndexSeed probes the agent-tree rows, keeps the live ones, and turns
 * self-rooted rows into named roots.
 */
#include "service/tracking/agent_process_probe.h"

#include <windows.h>

#include <vector>

#include "service/host/program_data.h"
#include "service/tracking/process_owner.h"

namespace keelstone::windows {

namespace {

constexpr DWORD kLongestImagePath = 32767;

}  // namespace

ProbeResult Win32AgentProcessProbe::Probe(uint64_t pid, uint64_t expected_create_time) {
  ProbeResult result;
  // Pids above 32 bits cannot be Win32 pids, so they are reported gone instead of being cast to
  // DWORD.
  if (pid > 0xffffffffull) {
    result.code = kProbeGone;
    return result;
  }
  OwnedProcessHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (process.get() == nullptr) {
    // An invalid-parameter failure means no process has that pid; any other open failure stays an
    // error.
    result.code = GetLastError() == ERROR_INVALID_PARAMETER ? kProbeGone : kProbeError;
    return result;
  }
  FILETIME created, exited, kernel, user;
  // This and each later failed query return the default code, kProbeError.
  if (!GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return result;
  // The creation time is packed high:low into one 64-bit FILETIME value; a mismatch means the pid
  // now names a different process.
  if (((static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime) != expected_create_time) {
    result.code = kProbeReused;
    return result;
  }
  DWORD exit_code = 0;
  if (!GetExitCodeProcess(process.get(), &exit_code)) return result;
  if (exit_code != STILL_ACTIVE) {
    result.code = kProbeGone;
    return result;
  }
  std::vector<WCHAR> path(kLongestImagePath + 1);
  DWORD length = kLongestImagePath;
  BOOL ok = QueryFullProcessImageNameW(process.get(), 0, path.data(), &length);
  // On an insufficient-buffer failure the query is tried once more with the same length.
  if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    length = kLongestImagePath;
    ok = QueryFullProcessImageNameW(process.get(), 0, path.data(), &length);
  }
  if (!ok) return result;
  result.code = kProbeAlive;
  // The kept path is cut to kProbeMaxPathUnits, although up to 32767 units can be read.
  result.image_path.assign(path.data(), std::min<size_t>(length, kProbeMaxPathUnits));
  result.owner_sid = QueryProcessUserSid(process.get());
  return result;
}

bool AgentAttributionCache::Resolve(uint64_t pid, uint64_t create_time, AgentProcessProbe& probe) {
  const ProcessKey key{pid, create_time};
  // Known exits are answered without probing. Alive and error answers are probed again on each
  // call and overwrite probe_results.
  if (exited_roots.count(key)) return true;
  const ProbeResult result = probe.Probe(pid, create_time);
  probe_results[key] = Entry{result.code, result.image_path, result.owner_sid};
  if (result.code == kProbeReused || result.code == kProbeGone) {
    exited_roots.insert(key);
    return true;
  }
  return false;
}

void AgentAttributionCache::PruneExitedRoots(const std::unordered_set<ProcessKey, RootIndexKeyHash>& keep) {
  for (auto it = exited_roots.begin(); it != exited_roots.end();) {
    // erase returns the following iterator, so both branches advance exactly once.
    it = keep.count(*it) ? std::next(it) : exited_roots.erase(it);
  }
}

std::string LowerBaseName(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

RootIndexSeed BuildRootIndexSeed(const std::vector<AgentTreeRow>& rows, AgentProcessProbe& probe) {
  RootIndexSeed seed;
  for (const AgentTreeRow& row : rows) {
    const ProbeResult result = probe.Probe(row.pid, row.create_time);
    if (result.code != kProbeAlive) continue;
    seed.members.push_back(row);
    // A row is its own root when both pid and creation time equal the root's; for example,
    // "C:\Tools\Agent.EXE" yields root name "agent".
    if (row.pid == row.root_pid && row.create_time == row.root_create_time) {
      seed.roots.push_back(
          {row.pid, row.create_time, StripExeSuffix(LowerBaseName(WideToUtf8(result.image_path))), result.owner_sid});
    }
  }
  return seed;
}

}  // namespace keelstone::windows
