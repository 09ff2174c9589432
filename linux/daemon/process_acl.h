#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "linux/daemon/enforcement_backend.h"

// The organisation's process rules: for a parent program, which child programs it may run.
// Loaded from the `process_acl` text of a policy sync as a whole document or not at all.

// Writer statistics of a rule set's exclusive lock, shared by the process and the file rules:
// updated while the lock is held and read without it.
class AclWriterCounters {
 public:
  // A wait of this many nanoseconds or more counts as slow.
  static constexpr uint64_t kSlowWaitNs = 100000000;

  void Record(uint64_t wait_ns);
  AclWriterStats Snapshot() const;

 private:
  std::atomic<uint64_t> acquisitions_{0};
  std::atomic<uint64_t> slow_{0};
  std::atomic<uint64_t> max_wait_ns_{0};
};

// Takes `mutex` exclusively and records how long that took in `counters`.
std::unique_lock<std::shared_mutex> LockTimed(std::shared_mutex& mutex, AclWriterCounters& counters);

// At most this many `*` and bytes in one pattern of either rule set.
inline constexpr size_t kAclPatternMaxBytes = 512;
inline constexpr int kAclPatternMaxStars = 8;
// 1..512 bytes and at most 8 `*`.
bool AclPatternValid(const std::string& pattern);

struct ProcessACLChildEntry {
  std::string path;    // glob; empty = any
  std::string sha256;  // empty = any; compared byte for byte
  std::string signer;  // empty = any; compared ignoring ASCII case
};

struct ProcessACLRule {
  int32_t id = 0;
  bool enabled = true;
  std::string parent_path;
  std::string parent_signer;
  std::vector<ProcessACLChildEntry> children;
};

struct ProcessACLResult {
  bool parent_matched = false;
  bool child_allowed = false;
  int32_t rule_id = 0;
  bool child_signer_used = false;
};

class CProcessACL {
 public:
  static constexpr size_t kMaxRules = 200;
  static constexpr size_t kMaxChildren = 50;

  CProcessACL() = default;
  CProcessACL(const CProcessACL&) = delete;
  CProcessACL& operator=(const CProcessACL&) = delete;

  // Parses and validates `json`; on success replaces the rules and the raw text. False (with the
  // reason in the log) leaves everything as it was.
  bool LoadFromJSON(const char* json);
  bool LoadFromJSON(const std::string& json) { return LoadFromJSON(json.c_str()); }

  // Any argument may be null. The first rule (document order) whose children allow the child
  // decides; otherwise the first matching rule with a non-zero id is named.
  ProcessACLResult Evaluate(const char* parent_path, const char* parent_signer, const char* child_path,
                            const char* child_sha256, const char* child_signer) const;
  static bool MatchParent(const ProcessACLRule& rule, const char* parent_path, const char* parent_signer);
  static bool MatchChild(const ProcessACLRule& rule, const char* child_path, const char* child_sha256,
                         const char* child_signer);

  size_t RuleCount() const;
  std::string RawJSON() const;
  void Clear();
  // Exchanges the rule sets and raw texts of the two objects.
  void ReplaceFrom(CProcessACL& other);
  static bool ValidatePattern(const std::string& pattern) { return AclPatternValid(pattern); }

  AclWriterStats WriterStats() const { return writer_.Snapshot(); }

 private:
  mutable std::shared_mutex lock_;
  std::vector<ProcessACLRule> rules_;
  std::string raw_json_;
  AclWriterCounters writer_;
};

// True when `path` holds `*` or `?`; false for null or empty.
bool PathHasWildcard(const char* path);

extern CProcessACL g_process_acl;
