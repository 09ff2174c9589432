#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "linux/daemon/process_acl.h"

// The organisation's file rules: for a program, which paths it may or may not touch and how.
// Loaded from the `file_acl` text of a policy sync as a whole document or not at all; entries
// with access words this agent does not know are dropped and counted.

// Access bits of a path entry or a request.
inline constexpr uint8_t kFileAccessRead = 1;
inline constexpr uint8_t kFileAccessWrite = 2;
inline constexpr uint8_t kFileAccessDelete = 4;
inline constexpr uint8_t kFileAccessRename = 8;
inline constexpr uint8_t kFileAccessTruncate = 16;

enum class FileDefaultAction : uint8_t { kDeny = 0, kLog = 1, kAllow = 2 };

struct FileACLPathEntry {
  std::string path;
  uint8_t access = 0;
};

struct FileACLRule {
  int32_t id = 0;
  bool enabled = true;
  std::string process_path;
  std::vector<FileACLPathEntry> allowed_paths;
  std::vector<FileACLPathEntry> denied_paths;
};

struct FileACLResult {
  bool matched = false;
  bool hit = false;
  int32_t rule_id = 0;
};

struct FileACLDecision {
  bool process_matched = false;
  bool denied = false;
  bool allowed = false;
  int32_t deny_rule_id = 0;
  int32_t allow_rule_id = 0;
  int32_t first_rule_id = 0;
  // The rule set's default action at the time of this evaluation (same lock), for a matched
  // process that neither a denied nor an allowed entry covers.
  FileDefaultAction default_action = FileDefaultAction::kDeny;
};

struct FileACLPairResult {
  bool denied = false;
  std::string path;
  std::string other_path;
  int32_t rule_id = 0;
  int32_t first_rule_id = 0;
  bool process_matched = false;
  bool source_allowed = false;
  bool destination_allowed = false;
  uint64_t generation = 0;
};

class CFileACL {
 public:
  static constexpr size_t kMaxRules = 200;
  static constexpr size_t kMaxPathsPerList = 200;

  CFileACL() = default;
  CFileACL(const CFileACL&) = delete;
  CFileACL& operator=(const CFileACL&) = delete;

  bool LoadFromJSON(const char* json);
  bool LoadFromJSON(const std::string& json) { return LoadFromJSON(json.c_str()); }

  // Access bits of an access text; 0 for null, empty or unreadable.
  static uint8_t ParseAccessMode(const char* mode);
  static bool ValidatePattern(const std::string& pattern) { return AclPatternValid(pattern); }

  // Allowed entries only: a hit needs every requested bit.
  FileACLResult Evaluate(const char* process, const char* path, uint8_t access) const;
  // Denied entries only: a hit needs any one requested bit.
  FileACLResult EvaluateDenied(const char* process, const char* path, uint8_t access) const;
  FileACLDecision EvaluateDenyThenAllow(const char* process, const char* path, uint8_t access) const;
  FileACLPairResult EvaluateDenyThenAllowPair(const char* process, const char* source, const char* destination,
                                              uint8_t access) const;
  bool MatchesProcess(const char* process, int* rule_id) const;

  std::string DefaultAction() const;
  std::string RawJSON() const;
  size_t RuleCount() const;
  uint64_t GetGeneration() const;
  int64_t LastDroppedEntries() const { return last_dropped_entries_.load(); }
  int64_t LastDroppedRules() const { return last_dropped_rules_.load(); }
  void Clear();

  AclWriterStats WriterStats() const { return writer_.Snapshot(); }

 private:
  // One deny-then-allow pass over the rules for `path`, under the caller's shared lock.
  FileACLDecision DenyThenAllowLocked(const char* process, const char* path, uint8_t access) const;

  mutable std::shared_mutex lock_;
  FileDefaultAction default_action_ = FileDefaultAction::kDeny;
  std::vector<FileACLRule> rules_;
  uint64_t generation_ = 0;
  std::string raw_json_;
  std::atomic<int64_t> last_dropped_entries_{0};
  std::atomic<int64_t> last_dropped_rules_{0};
  AclWriterCounters writer_;
};

extern CFileACL g_file_acl;
