// Armed failures for the stand-in's routines, so tests reach the drivers' error paths.
#include <map>
#include <mutex>
#include <vector>

#include "compat/wdk/kernel_internal.h"

namespace keelstone::wdk {
namespace {

// One armed failure: the next skip calls at its point pass untouched, then the following count
// calls fail with status.
struct Armed {
  NTSTATUS status;
  int skip;
  int count;
};

std::mutex g_mutex;
// Each point keeps a queue, and only the front entry is consulted, so a later entry takes over
// once the one before it is spent.
std::map<std::string, std::vector<Armed>> g_points;

}  // namespace

void InjectFailure(const std::string& point, NTSTATUS status, int skip, int count) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_points[point].push_back({status, skip, count});
}

void InjectPoolFailure(ULONG tag, int skip, int count) {
  InjectFailure("pool:" + std::to_string(tag), STATUS_INSUFFICIENT_RESOURCES, skip, count);
}

void ClearInjectedFailures() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_points.clear();
}

// Example: skip 2, count 1 makes calls one and two return nothing, and call three returns the
// status and drops the entry; a count of zero or less still fails once.
std::optional<NTSTATUS> TakeInjectedFailure(const std::string& point) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_points.find(point);
  if (it == g_points.end() || it->second.empty()) return std::nullopt;
  Armed& armed = it->second.front();
  if (armed.skip > 0) {
    armed.skip--;
    return std::nullopt;
  }
  NTSTATUS status = armed.status;
  if (--armed.count <= 0) it->second.erase(it->second.begin());
  return status;
}

}  // namespace keelstone::wdk
