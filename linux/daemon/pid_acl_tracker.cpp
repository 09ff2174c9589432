/*
 * Records, under one mutex, a two-level ordered map from pid to cookie to the hashes recorded for
 * that pair. Record appends a hash only if it is not already listed. RecordPid creates an empty
 * entry, so the pair appears in CookiesForPid and TrackedPids before any hash exists. The two
 * Remove methods hand back what was held and drop a pid once its last cookie is gone, while Clear
 * drops everything. Every getter returns a copy, so callers never see the map change under them.
 */
#include "linux/daemon/pid_acl_tracker.h"

#include <algorithm>

namespace keelstone {

void PidAclTracker::RecordPid(uint32_t pid, uint64_t cookie) {
  std::lock_guard<std::mutex> lock(mutex_);
  (void)pids_[pid][cookie];
}

void PidAclTracker::Record(uint32_t pid, uint64_t cookie, uint32_t hash) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint32_t>& hashes = pids_[pid][cookie];
  // The linear search keeps the list free of repeats. Recording 7, 9, 7 leaves [7, 9].
  if (std::find(hashes.begin(), hashes.end(), hash) == hashes.end()) hashes.push_back(hash);
}

std::vector<uint32_t> PidAclTracker::GetEntriesByCookie(uint32_t pid, uint64_t cookie) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto p = pids_.find(pid);
  if (p == pids_.end()) return {};
  const auto c = p->second.find(cookie);
  if (c == p->second.end()) return {};
  return c->second;
}

std::vector<uint64_t> PidAclTracker::CookiesForPid(uint32_t pid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint64_t> cookies;
  const auto p = pids_.find(pid);
  if (p == pids_.end()) return cookies;
  for (const auto& [cookie, hashes] : p->second) cookies.push_back(cookie);
  return cookies;
}

std::vector<uint32_t> PidAclTracker::TrackedPids() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint32_t> out;
  out.reserve(pids_.size());
  for (const auto& [pid, cookies] : pids_) out.push_back(pid);
  return out;
}

std::vector<uint32_t> PidAclTracker::RemovePidCookie(uint32_t pid, uint64_t cookie) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto p = pids_.find(pid);
  if (p == pids_.end()) return {};
  const auto c = p->second.find(cookie);
  if (c == p->second.end()) return {};
  std::vector<uint32_t> hashes = std::move(c->second);
  p->second.erase(c);
  // Dropping an emptied pid means Size counts only pids that still hold a cookie.
  if (p->second.empty()) pids_.erase(p);
  return hashes;
}

std::vector<std::pair<uint64_t, uint32_t>> PidAclTracker::RemovePidAllCookies(uint32_t pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<uint64_t, uint32_t>> out;
  const auto p = pids_.find(pid);
  if (p == pids_.end()) return out;
  // Map iteration yields cookies in ascending order, with hashes in recorded order within each.
  for (const auto& [cookie, hashes] : p->second) {
    for (uint32_t hash : hashes) out.emplace_back(cookie, hash);
  }
  pids_.erase(p);
  return out;
}

size_t PidAclTracker::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pids_.size();
}

void PidAclTracker::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  pids_.clear();
}

}  // namespace keelstone
