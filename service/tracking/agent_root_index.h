#pragma once

// The service's own picture of the process trees rooted at AI-agent processes. The meta records
// of the three drivers teach it the trees, exec exit records end processes, and the event
// decoders ask it for the owner, root name and command line of the process behind an event. A
// process is known by (pid, create time); every answer is for an event time, so that a pid that
// was reused is never attributed to its earlier instance.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "driver/include/ks_abi.h"

namespace keelstone::windows {

// One admission into (or refusal from) an agent tree, as one driver reported it. The image key
// of the record is {path hash 0, identity}; the image-facts code fills the hash.
struct AgentScopeRecord {
  uint8_t driver = 0;  // DriverId value
  uint64_t pid = 0;
  uint64_t create_time = 0;
  uint64_t parent_pid = 0;  // 0: the driver had none (a record following a scope mark)
  uint64_t root_pid = 0;
  uint64_t root_create_time = 0;
  uint64_t timestamp = 0;  // FILETIME
  uint8_t scope_type = 0;  // 1 root, 2 member; anything else: refused
  uint8_t facts = 0;       // 0xFF none, 0xFE stale, else the trust verdict
  uint8_t refusal_reason = 0;
  uint8_t provisional = 0;
  std::u16string image_path;  // at most 260 units; empty in network records
  FileIdentity identity{};
};

// Scope types 1 (root) and 2 (member) admit; any other value is a refusal.
bool IsAdmittedScopeType(uint8_t scope_type);

// A process instance: (pid, create time).
struct ProcessKey {
  uint64_t pid = 0;
  uint64_t create_time = 0;
  bool operator==(const ProcessKey&) const = default;
};

// FNV-1a 64 over the 8 little-endian bytes of a value.
uint64_t Fnv1a64Of(uint64_t value);

struct PidHash {
  size_t operator()(uint64_t pid) const { return static_cast<size_t>(Fnv1a64Of(pid)); }
};
struct RootIndexKeyHash {
  size_t operator()(const ProcessKey& key) const {
    return static_cast<size_t>(Fnv1a64Of(key.pid) ^ (Fnv1a64Of(key.create_time) * 0x9e3779b97f4a7c15ull));
  }
};

// A bounded first-in-first-out ring of keys; pushing onto a full ring overwrites the oldest.
class KeyRing {
 public:
  explicit KeyRing(size_t capacity) : slots_(capacity) {}
  bool Full() const { return count_ == slots_.size(); }
  bool Empty() const { return count_ == 0; }
  size_t Size() const { return count_; }
  uint64_t Overwritten() const { return overwritten_; }
  void Push(const ProcessKey& key);
  ProcessKey PopOldest();
  // Keeps, in their order, only the keys for which `keep` is true.
  void Compact(const std::function<bool(const ProcessKey&)>& keep);

 private:
  std::vector<ProcessKey> slots_;
  size_t oldest_ = 0;
  size_t count_ = 0;
  uint64_t overwritten_ = 0;
};

// The last path component of an image path, lower-case ASCII, ".exe" dropped, at most 64 bytes
// of UTF-8: the agent's name as events carry it.
std::string ImageBaseName(const std::u16string& image_path);
// "claude.exe" -> "claude", "tool.exe.old.12.3" -> "tool"; anything else unchanged.
std::string StripExeSuffix(const std::string& name);

struct LiveSample {
  uint64_t now = 0;          // precise system time of the sample
  uint64_t create_time = 0;  // 0: not obtained
  bool definitive = false;   // the process provably does not exist
};
struct CmdlineResult {
  int32_t status = 2;  // 0 read, 1 permanent failure, 2 transient failure
  std::string text;    // UTF-8
};
struct ClockSample {
  uint64_t wall = 0;       // precise system time
  uint64_t monotonic = 0;  // milliseconds since boot x 10,000
};
struct RootInfo {
  std::string name;
  std::string owner_sid;
};
struct SeedRoot {
  uint64_t pid = 0;
  uint64_t create_time = 0;
  std::string name;
  std::string owner_sid;
};

// Default callbacks: the live system's answers.
LiveSample SampleProcessLiveness(uint64_t pid);
ClockSample SampleClocks();

class AgentRootIndex {
 public:
  using OwnerSidFn = std::function<std::string(uint64_t pid, uint64_t create_time)>;
  using LiveSampleFn = std::function<LiveSample(uint64_t pid)>;
  using CmdlineFn = std::function<CmdlineResult(uint64_t pid, uint64_t create_time)>;
  using ClockSampleFn = std::function<ClockSample()>;
  using SteadyMillisFn = std::function<uint64_t()>;

  static constexpr size_t kMaxMembers = 8192;
  static constexpr size_t kMemberRing = 16384;
  static constexpr size_t kExitedRing = 32768;
  static constexpr size_t kMaxRoots = 4096;
  static constexpr size_t kMaxCommandLines = 1024;
  static constexpr size_t kMaxNameBytes = 64;
  static constexpr size_t kMaxCommandLineBytes = 512;

  // Empty, enabled, with the default callbacks.
  AgentRootIndex();
  AgentRootIndex(const AgentRootIndex&) = delete;
  AgentRootIndex& operator=(const AgentRootIndex&) = delete;

  // Replace a callback (an empty function removes it); call before the index is shared.
  void SetOwnerSidCallback(OwnerSidFn fn);
  void SetLiveSampleCallback(LiveSampleFn fn);
  void SetCmdlineCallback(CmdlineFn fn);
  void SetClockSampleCallback(ClockSampleFn fn);
  // The steady clock (milliseconds) behind the command-line expiry; a test seam.
  void SetSteadyClockForTesting(SteadyMillisFn fn);

  void OnScopeRecord(const AgentScopeRecord& record);
  void OnProcessExit(uint64_t pid);
  std::string OwnerSidFor(uint64_t pid, uint64_t event_time);
  std::string AncestorChainFor(uint64_t pid, uint64_t event_time);
  std::string CommandLineFor(uint64_t pid, uint64_t event_time);
  RootInfo RootInfoFor(uint64_t root_pid, uint64_t root_create_time);
  std::optional<ProcessKey> RootOf(uint64_t pid, uint64_t create_time);
  void Seed(const std::vector<AgentTreeRow>& members, const std::vector<SeedRoot>& roots, uint64_t now);
  void SetEnabled(bool enabled);

 private:
  struct Member {
    uint64_t create_time = 0;
    uint64_t root_pid = 0;
    uint64_t root_create_time = 0;
    int32_t live_count = 0;
    bool conflict = false;
    bool has_parent = false;
    uint64_t valid_until = 0;
    bool exited = false;
    uint64_t first_seen = 0;
  };
  struct CommandLine {
    std::string text;
    uint64_t expiry = 0;  // steady ms; 0: a successful read, never expires
  };
  // A table keyed by ProcessKey with its FIFO bound.
  template <typename V>
  struct BoundedTable {
    std::unordered_map<ProcessKey, V, RootIndexKeyHash> map;
    KeyRing ring;
    size_t limit;
    BoundedTable(size_t bound) : ring(bound + 1), limit(bound) {}
    bool Contains(const ProcessKey& key) const { return map.count(key) != 0; }
    void Insert(const ProcessKey& key, V value);
  };

  Member* FindMemberLocked(uint64_t pid, uint64_t t);
  bool StillSameLocked(uint64_t pid, uint64_t create_time);
  void ClockCheckLocked();
  bool LivenessLocked(std::unique_lock<std::mutex>& lock, uint64_t pid, uint64_t t);
  bool IsLiveAtLocked(std::unique_lock<std::mutex>& lock, uint64_t pid, uint64_t create_time, uint64_t t);
  void InsertMemberLocked(uint64_t pid, const Member& entry);
  void RememberExitLocked(uint64_t pid, uint64_t create_time);
  uint64_t SteadyNowMs() const;

  std::mutex mutex_;
  std::unordered_map<uint64_t, Member, PidHash> members_;
  KeyRing member_ring_{kMemberRing};
  std::unordered_map<uint64_t, uint64_t, PidHash> exited_;
  KeyRing exited_ring_{kExitedRing};
  BoundedTable<std::string> root_names_{kMaxRoots};
  BoundedTable<std::string> owner_sids_{kMaxRoots};
  BoundedTable<CommandLine> command_lines_{kMaxCommandLines};
  bool enabled_ = true;
  bool baseline_set_ = false;
  int64_t baseline_ = 0;

  OwnerSidFn owner_sid_;
  LiveSampleFn live_sample_;
  CmdlineFn cmdline_;
  ClockSampleFn clock_sample_;
  SteadyMillisFn steady_ms_;
};

}  // namespace keelstone::windows
