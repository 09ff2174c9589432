/*
 * Maps each tracked process instance (pid, creation time) to the root of its agent tree, so that
 * queries at an event time t can attribute a pid to that root's name, owner SID and command line.
 * Driver scope records add or update members under one mutex. Exits lower a live count and move
 * the instance into a bounded exited table, so late records for it are ignored. Each table is
 * capped and evicts oldest-first through a KeyRing. The owner-SID, liveness and command-line
 * callbacks run unlocked, after which the code rechecks that the pid still names the same
 * instance.
 */
#include "service/tracking/agent_root_index.h"

#include <windows.h>

#include <algorithm>
#include <chrono>

#include "service/tracking/process_command_line.h"
#include "service/tracking/process_owner.h"
#include "service/tracking/utf16_text.h"

namespace keelstone::windows {

namespace {

constexpr uint64_t kOneMs = 10000;  // FILETIME units
constexpr int64_t kClockBackLimit = 1000000;  // 100 ms in FILETIME units
constexpr uint64_t kPermanentRetryMs = 60000;
constexpr uint64_t kTransientRetryMs = 5000;

uint64_t FileTimeValue(const FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// ".exe.old.<digits>.<digits>" at the end, at least one byte before it: where it starts.
std::optional<size_t> OldExeSuffix(const std::string& name) {
  // Scans backward over digits, a dot, digits, then the marker. For "agent.exe.old.12.34" (19
  // bytes), i moves 19→17, then 16, then 14; the marker then sits at 5..13, so 5 is returned.
  size_t i = name.size();
  auto digits_back = [&](size_t& pos) {
    size_t start = pos;
    while (pos > 0 && name[pos - 1] >= '0' && name[pos - 1] <= '9') --pos;
    return pos < start;
  };
  if (!digits_back(i)) return std::nullopt;
  if (i == 0 || name[i - 1] != '.') return std::nullopt;
  --i;
  if (!digits_back(i)) return std::nullopt;
  static const std::string kMarker = ".exe.old.";
  if (i < kMarker.size() || name.compare(i - kMarker.size(), kMarker.size(), kMarker) != 0) return std::nullopt;
  size_t start = i - kMarker.size();
  // For example, ".exe.old.1.2" gives nullopt here; it also lacks a trailing ".exe", so
  // StripExeSuffix returns it whole.
  if (start == 0) return std::nullopt;
  return start;
}

}  // namespace

bool IsAdmittedScopeType(uint8_t scope_type) {
  return scope_type == KS_SCOPE_ROOT || scope_type == KS_SCOPE_MEMBER;
}

// Folds the value's eight bytes, lowest first, FNV-1a style: xor the byte, then multiply.
uint64_t Fnv1a64Of(uint64_t value) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (int i = 0; i < 8; ++i) {
    hash ^= (value >> (8 * i)) & 0xff;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// A ring with no slots ignores pushes. A full ring overwrites its oldest slot with the new key,
// advances oldest_, and counts the loss in overwritten_.
void KeyRing::Push(const ProcessKey& key) {
  if (slots_.empty()) return;
  if (Full()) {
    slots_[oldest_] = key;
    oldest_ = (oldest_ + 1) % slots_.size();
    ++overwritten_;
    return;
  }
  slots_[(oldest_ + count_) % slots_.size()] = key;
  ++count_;
}

// Precondition: the ring is not empty. Callers here test Empty or Full before popping.
ProcessKey KeyRing::PopOldest() {
  ProcessKey key = slots_[oldest_];
  oldest_ = (oldest_ + 1) % slots_.size();
  --count_;
  return key;
}

// Moves the kept keys to slot 0 in their original oldest-first order, so eviction order survives
// dropping stale keys.
void KeyRing::Compact(const std::function<bool(const ProcessKey&)>& keep) {
  std::vector<ProcessKey> kept;
  kept.reserve(count_);
  for (size_t i = 0; i < count_; ++i) {
    const ProcessKey& key = slots_[(oldest_ + i) % slots_.size()];
    if (keep(key)) kept.push_back(key);
  }
  std::copy(kept.begin(), kept.end(), slots_.begin());
  oldest_ = 0;
  count_ = kept.size();
}

std::string StripExeSuffix(const std::string& name) {
  if (auto start = OldExeSuffix(name)) return name.substr(0, *start);
  // The size > 4 test leaves a bare ".exe" unchanged.
  if (name.size() > 4 && EndsWith(name, ".exe")) return name.substr(0, name.size() - 4);
  return name;
}

std::string ImageBaseName(const std::u16string& image_path) {
  if (image_path.empty()) return {};
  std::string text;
  // Paths that are not valid UTF-16 give an empty name, and an empty name is never stored as a
  // root name.
  std::optional<std::string> converted = Utf16ToUtf8Strict(image_path);
  if (!converted || converted->empty()) return {};
  text = std::move(*converted);
  const size_t slash = text.find_last_of("\\/");
  if (slash != std::string::npos) text.erase(0, slash + 1);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The name is stripped of its exe suffix before CutUtf8 caps it to kMaxNameBytes.
  return CutUtf8(StripExeSuffix(text), AgentRootIndex::kMaxNameBytes);
}

LiveSample SampleProcessLiveness(uint64_t pid) {
  LiveSample sample;
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  sample.now = FileTimeValue(now);
  // For pid 0 or an out-of-range pid, the sample has no creation time and is not definitive, so
  // liveness checks neither extend nor close the member.
  if (pid == 0 || pid > 0xffffffffull) return sample;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) {
    // Only invalid-parameter proves the pid has no process; other open failures leave the answer
    // undecided.
    sample.definitive = GetLastError() == ERROR_INVALID_PARAMETER;
    return sample;
  }
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    sample.create_time = FileTimeValue(created);
    sample.definitive = true;
  }
  CloseHandle(process);
  return sample;
}

ClockSample SampleClocks() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  // Wall time and tick count are both in FILETIME units, so their difference is an offset that
  // moves only when the wall clock is changed.
  return {FileTimeValue(now), GetTickCount64() * kOneMs};
}

template <typename V>
void AgentRootIndex::BoundedTable<V>::Insert(const ProcessKey& key, V value) {
  // A re-inserted key is pushed again, and each pop erases whatever map entry currently has that
  // key.
  map[key] = std::move(value);
  ring.Push(key);
  while (map.size() > limit && !ring.Empty()) map.erase(ring.PopOldest());
}

// Defaults are the live-system functions. Each setter can replace one, and every call site skips
// an empty function.
AgentRootIndex::AgentRootIndex()
    : owner_sid_(ProcessOwnerSid),
      live_sample_(SampleProcessLiveness),
      cmdline_(ReadProcessCommandLine),
      clock_sample_(SampleClocks) {}

void AgentRootIndex::SetOwnerSidCallback(OwnerSidFn fn) { owner_sid_ = std::move(fn); }
void AgentRootIndex::SetLiveSampleCallback(LiveSampleFn fn) { live_sample_ = std::move(fn); }
void AgentRootIndex::SetCmdlineCallback(CmdlineFn fn) { cmdline_ = std::move(fn); }
void AgentRootIndex::SetClockSampleCallback(ClockSampleFn fn) { clock_sample_ = std::move(fn); }
void AgentRootIndex::SetSteadyClockForTesting(SteadyMillisFn fn) { steady_ms_ = std::move(fn); }

// Tests can substitute the steady clock; otherwise it is steady_clock milliseconds, used only for
// command-line retry expiry.
uint64_t AgentRootIndex::SteadyNowMs() const {
  if (steady_ms_) return steady_ms_();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void AgentRootIndex::SetEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  enabled_ = enabled;
}

void AgentRootIndex::OnScopeRecord(const AgentScopeRecord& r) {
  // Records of other scope types are dropped before any state changes.
  if (!IsAdmittedScopeType(r.scope_type)) return;
  const ProcessKey root{r.root_pid, r.root_create_time};
  std::string name;
  // Only the root's own record, whose pid and creation time equal the root's, gives the root its
  // name.
  if (r.pid == r.root_pid && r.create_time == r.root_create_time) name = ImageBaseName(r.image_path);
  const bool has_parent = r.parent_pid != 0;

  std::unique_lock<std::mutex> lock(mutex_);
  bool suppress = false;
  bool fetch = false;
  auto it = members_.find(r.pid);
  // A parentless record for an instance already placed under a different root through a parent is
  // suppressed. It neither names a root nor fetches a SID, but it still reaches the member update
  // below, which leaves the root unchanged.
  if (!has_parent && it != members_.end() && it->second.create_time == r.create_time &&
      it->second.has_parent &&
      (it->second.root_pid != root.pid || it->second.root_create_time != root.create_time)) {
    suppress = true;
  } else {
    // The owner SID is fetched at most once per stored root, and only while the index is enabled.
    fetch = enabled_ && !owner_sids_.Contains(root) && owner_sid_;
  }
  std::string sid;
  if (fetch) {
    OwnerSidFn callback = owner_sid_;
    // While unlocked, another record may store this root's SID; the Contains test below keeps the
    // first stored value.
    lock.unlock();
    sid = callback(root.pid, root.create_time);
    lock.lock();
  }
  if (suppress) name.clear();
  if (fetch && !owner_sids_.Contains(root)) owner_sids_.Insert(root, sid);
  if (!name.empty() && !root_names_.Contains(root)) root_names_.Insert(root, name);

  auto gone = exited_.find(r.pid);
  // A record for an instance no newer than the last remembered exit of this pid is stale and adds
  // no member.
  if (gone != exited_.end() && gone->second >= r.create_time) return;

  Member fresh;
  fresh.create_time = r.create_time;
  fresh.root_pid = root.pid;
  fresh.root_create_time = root.create_time;
  fresh.live_count = 1;
  fresh.has_parent = has_parent;
  // The record makes the instance count as live without sampling until one millisecond after its
  // timestamp; a zero timestamp gives no such window.
  fresh.valid_until = r.timestamp != 0 ? r.timestamp + kOneMs : 0;
  fresh.first_seen = r.timestamp;

  // Looked up again because the lock was released for the SID callback.
  it = members_.find(r.pid);
  if (it == members_.end()) {
    InsertMemberLocked(r.pid, fresh);
    return;
  }
  Member& m = it->second;
  // When the same instance is seen again, a parented record can re-root a parentless member. Two
  // records with equal parentage but different roots mark it conflicted, so it is never
  // attributed. A parentless record never overrides a parented root.
  if (m.create_time == r.create_time) {
    const bool same_root = m.root_pid == root.pid && m.root_create_time == root.create_time;
    if (same_root) {
      if (has_parent) m.has_parent = true;
    } else if (has_parent && !m.has_parent) {
      m.root_pid = root.pid;
      m.root_create_time = root.create_time;
      m.has_parent = true;
    } else if (has_parent == m.has_parent) {
      m.conflict = true;
    }
    if (r.timestamp != 0) {
      // first_seen keeps the earliest timestamp seen and valid_until the latest horizon.
      if (m.first_seen == 0 || m.first_seen > r.timestamp) m.first_seen = r.timestamp;
      m.valid_until = std::max(m.valid_until, r.timestamp + kOneMs);
    }
  } else if (r.create_time > m.create_time) {
    // The pid was reused before the old instance's exit arrived: until it does, neither
    // instance is attributed.
    fresh.live_count = m.live_count + 1;
    // A record whose creation time is older than the stored instance changes nothing.
    InsertMemberLocked(r.pid, fresh);
  }
}

// When the ring is full, keys whose member was replaced or erased are compacted out first. Members
// beyond kMaxMembers are then evicted oldest-first and remembered as exited, so their late records
// are ignored.
void AgentRootIndex::InsertMemberLocked(uint64_t pid, const Member& entry) {
  members_[pid] = entry;
  if (member_ring_.Full()) {
    member_ring_.Compact([this](const ProcessKey& key) {
      auto it = members_.find(key.pid);
      return it != members_.end() && it->second.create_time == key.create_time;
    });
  }
  member_ring_.Push({pid, entry.create_time});
  while (members_.size() > kMaxMembers && !member_ring_.Empty()) {
    const ProcessKey oldest = member_ring_.PopOldest();
    auto it = members_.find(oldest.pid);
    // A ring key whose pid now holds a different instance is skipped, not evicted.
    if (it != members_.end() && it->second.create_time == oldest.create_time) {
      RememberExitLocked(oldest.pid, oldest.create_time);
      members_.erase(it);
    }
  }
}

void AgentRootIndex::RememberExitLocked(uint64_t pid, uint64_t create_time) {
  auto it = exited_.find(pid);
  // exited_ holds one creation time per pid, and an exit no newer than the stored one is ignored.
  if (it != exited_.end() && it->second >= create_time) return;
  if (exited_ring_.Full()) {
    // On a full ring, the oldest key is dropped; its map entry is erased only if the pid was not
    // recorded again since.
    const ProcessKey oldest = exited_ring_.PopOldest();
    auto old = exited_.find(oldest.pid);
    if (old != exited_.end() && old->second == oldest.create_time) exited_.erase(old);
  }
  exited_[pid] = create_time;
  exited_ring_.Push({pid, create_time});
}

void AgentRootIndex::OnProcessExit(uint64_t pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = members_.find(pid);
  if (it == members_.end()) return;
  // Each exit lowers live_count, and the member is erased only at zero. For example, a reused pid
  // with count 2 drops to 1 on the old instance's exit and becomes attributable.
  if (--it->second.live_count <= 0) {
    RememberExitLocked(pid, it->second.create_time);
    members_.erase(it);
  }
}

AgentRootIndex::Member* AgentRootIndex::FindMemberLocked(uint64_t pid, uint64_t t) {
  auto it = members_.find(pid);
  if (it == members_.end()) return nullptr;
  Member& m = it->second;
  // A pid is attributed only when exactly one instance is tracked, it is not conflicted, and t is
  // not before its creation or its first record.
  if (m.live_count != 1 || m.conflict || t < m.create_time) return nullptr;
  if (m.first_seen != 0 && t < m.first_seen) return nullptr;
  return &m;
}

bool AgentRootIndex::StillSameLocked(uint64_t pid, uint64_t create_time) {
  auto it = members_.find(pid);
  return it != members_.end() && it->second.create_time == create_time;
}

// The offset is wall minus tick. For example, with baseline 1,000,000,000 a new offset of
// 998,000,000 is 2,000,000 back, past the 1,000,000 limit, so every horizon is reset to 0 and
// later queries sample again. Forward jumps only move the baseline.
void AgentRootIndex::ClockCheckLocked() {
  if (!clock_sample_) return;
  const ClockSample sample = clock_sample_();
  const int64_t offset = static_cast<int64_t>(sample.wall - sample.monotonic);
  if (baseline_set_ && offset < baseline_ - kClockBackLimit) {
    // The wall clock went back: every known-alive horizon is in the wrong time frame now.
    for (auto& [pid, m] : members_) m.valid_until = 0;
  }
  baseline_ = offset;
  baseline_set_ = true;
}

bool AgentRootIndex::LivenessLocked(std::unique_lock<std::mutex>& lock, uint64_t pid, uint64_t t) {
  Member* e = FindMemberLocked(pid, t);
  if (e == nullptr) return false;
  // Without a sampler, or with t inside the known-alive horizon, the member counts as live.
  if (!live_sample_ || t <= e->valid_until) return true;
  if (e->exited) return false;
  const uint64_t create_time = e->create_time;
  LiveSampleFn callback = live_sample_;
  lock.unlock();
  const LiveSample sample = callback(pid);
  lock.lock();
  // The member may have been replaced or erased while the lock was released.
  if (!StillSameLocked(pid, create_time)) return false;
  Member& m = members_[pid];
  // A matching creation time extends the horizon to the sample's wall time, and a definitive
  // mismatch marks the member exited for good. An undecided sample changes nothing, so the final
  // test fails whenever t lies past the horizon.
  if (sample.create_time == m.create_time) {
    m.valid_until = std::max(m.valid_until, sample.now);
  } else if (sample.definitive) {
    m.exited = true;
  }
  Member* again = FindMemberLocked(pid, t);
  return again != nullptr && !again->exited && again->valid_until >= t;
}

bool AgentRootIndex::IsLiveAtLocked(std::unique_lock<std::mutex>& lock, uint64_t pid, uint64_t create_time,
                                    uint64_t t) {
  ClockCheckLocked();
  Member* e = FindMemberLocked(pid, t);
  // This also requires the caller's creation time to match the tracked instance.
  if (e == nullptr || e->create_time != create_time) return false;
  return LivenessLocked(lock, pid, t);
}

std::string AgentRootIndex::OwnerSidFor(uint64_t pid, uint64_t t) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Empty while disabled. Otherwise it is the SID of the member's root, given only when the member
  // is live at t and a SID was stored.
  if (!enabled_) return {};
  ClockCheckLocked();
  Member* e = FindMemberLocked(pid, t);
  if (e == nullptr) return {};
  const uint64_t create_time = e->create_time;
  if (!LivenessLocked(lock, pid, t)) return {};
  // Rechecked because LivenessLocked may have released the lock.
  if (!StillSameLocked(pid, create_time)) return {};
  const Member& m = members_[pid];
  auto sid = owner_sids_.map.find({m.root_pid, m.root_create_time});
  return sid == owner_sids_.map.end() ? std::string() : sid->second;
}

// No liveness check is made: any attributable member at t yields its root's stored name, or empty.
std::string AgentRootIndex::AncestorChainFor(uint64_t pid, uint64_t t) {
  std::lock_guard<std::mutex> lock(mutex_);
  Member* e = FindMemberLocked(pid, t);
  if (e == nullptr) return {};
  auto name = root_names_.map.find({e->root_pid, e->root_create_time});
  return name == root_names_.map.end() ? std::string() : name->second;
}

RootInfo AgentRootIndex::RootInfoFor(uint64_t root_pid, uint64_t root_create_time) {
  std::lock_guard<std::mutex> lock(mutex_);
  RootInfo info;
  const ProcessKey key{root_pid, root_create_time};
  if (auto it = root_names_.map.find(key); it != root_names_.map.end()) info.name = it->second;
  if (auto it = owner_sids_.map.find(key); it != owner_sids_.map.end()) info.owner_sid = it->second;
  return info;
}

std::optional<ProcessKey> AgentRootIndex::RootOf(uint64_t pid, uint64_t create_time) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = members_.find(pid);
  // Conflicted members have no root; live_count and time are not consulted.
  if (it == members_.end() || it->second.create_time != create_time || it->second.conflict) return std::nullopt;
  return ProcessKey{it->second.root_pid, it->second.root_create_time};
}

std::string AgentRootIndex::CommandLineFor(uint64_t pid, uint64_t t) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!cmdline_) return {};
  Member* e = FindMemberLocked(pid, t);
  if (e == nullptr) return {};
  const uint64_t c = e->create_time;
  // The member's own creation time is passed, so this adds the clock check and liveness sampling.
  if (!IsLiveAtLocked(lock, pid, c, t)) return {};
  auto same_instance = [&] {
    Member* again = FindMemberLocked(pid, t);
    return again != nullptr && again->create_time == c;
  };
  if (!same_instance()) return {};
  const ProcessKey key{pid, c};
  if (auto it = command_lines_.map.find(key); it != command_lines_.map.end()) {
    // Expiry 0 marks a successful read that is cached indefinitely. A failure entry serves its
    // empty text until its retry time passes.
    if (it->second.expiry == 0 || it->second.expiry > SteadyNowMs()) return it->second.text;
  }
  CmdlineFn callback = cmdline_;
  lock.unlock();
  const CmdlineResult result = callback(pid, c);
  lock.lock();
  if (!same_instance()) return {};
  CommandLine entry;
  if (result.status == 0) {
    entry.text = CutUtf8(result.text, kMaxCommandLineBytes);
  } else {
    // Status 0 is success; status 1 retries after 60 s and any other status after 5 s.
    entry.expiry = SteadyNowMs() + (result.status == 1 ? kPermanentRetryMs : kTransientRetryMs);
  }
  auto it = command_lines_.map.find(key);
  if (it != command_lines_.map.end()) {
    // A successful read is never replaced by a later failure.
    if (it->second.expiry == 0 && result.status != 0) return it->second.text;
    it->second = entry;
  } else {
    command_lines_.Insert(key, entry);
  }
  return entry.text;
}

// Root names and SIDs are added only when absent, and SIDs only while enabled. A member row is
// skipped when its pid is already tracked or a same-or-newer exit is recorded.
void AgentRootIndex::Seed(const std::vector<AgentTreeRow>& members, const std::vector<SeedRoot>& roots,
                          uint64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const SeedRoot& root : roots) {
    const ProcessKey key{root.pid, root.create_time};
    const std::string name = CutUtf8(root.name, kMaxNameBytes);
    if (!name.empty() && !root_names_.Contains(key)) root_names_.Insert(key, name);
    if (enabled_ && !root.owner_sid.empty() && !owner_sids_.Contains(key)) owner_sids_.Insert(key, root.owner_sid);
  }
  for (const AgentTreeRow& row : members) {
    if (members_.count(row.pid)) continue;
    auto gone = exited_.find(row.pid);
    if (gone != exited_.end() && gone->second >= row.create_time) continue;
    Member m;
    m.create_time = row.create_time;
    m.root_pid = row.root_pid;
    m.root_create_time = row.root_create_time;
    m.live_count = 1;
    // Seeded members count as parented, so a later parentless record cannot re-root them.
    // first_seen is the seed time, so queries before it are not attributed.
    m.has_parent = true;
    m.first_seen = now;
    InsertMemberLocked(row.pid, m);
  }
}

}  // namespace keelstone::windows
