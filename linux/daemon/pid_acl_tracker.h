#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace keelstone {

// Every per-process file rule entry the daemon wrote into the kernel, by pid and task cookie: the
// path hashes of one program instance, in the order first written, without repeats. A hash may
// stand for an entry in any of the allow, deny and rename-guard maps (deletion tries all three).
// Each operation is atomic under the tracker's mutex.
class PidAclTracker {
 public:
  void RecordPid(uint32_t pid, uint64_t cookie);
  void Record(uint32_t pid, uint64_t cookie, uint32_t hash);
  std::vector<uint32_t> GetEntriesByCookie(uint32_t pid, uint64_t cookie) const;
  std::vector<uint64_t> CookiesForPid(uint32_t pid) const;
  std::vector<uint32_t> TrackedPids() const;
  std::vector<uint32_t> RemovePidCookie(uint32_t pid, uint64_t cookie);
  // (cookie, hash) pairs, cookie by cookie ascending.
  std::vector<std::pair<uint64_t, uint32_t>> RemovePidAllCookies(uint32_t pid);
  size_t Size() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::map<uint32_t, std::map<uint64_t, std::vector<uint32_t>>> pids_;
};

}  // namespace keelstone
