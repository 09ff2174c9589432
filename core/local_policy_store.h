#pragma once

// The local policy file and its one published copy. The file is loaded once, at construction;
// every later change goes through Apply, which proves the caller saw the current version, writes
// the new document atomically and only then publishes it. Readers take immutable snapshots
// without ever blocking on a writer.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/local_policy_schema.h"

namespace keelstone::applist {

class LocalPolicyStore {
 public:
  enum class LoadFailure : int32_t {
    None = 0,
    Missing = 1,  // nothing exists at the path
    Invalid = 2,  // every other reason: unreadable, not a regular file, empty, bad JSON, refused
  };

  enum class ApplyStatus : int32_t {
    Ok = 0,
    Invalid = 1,          // the validator (or the version counter) refused the document
    VersionConflict = 2,  // "E_VERSION_CONFLICT"
    IoError = 3,          // "E_IO", "write failed"
  };

  struct ApplyResult {
    ApplyStatus status = ApplyStatus::Ok;
    std::string code;
    std::string message;
    int32_t version = 0;  // the new version, or on a conflict the current one
    bool agents_changed = false;
  };

  explicit LocalPolicyStore(std::string path);
  LocalPolicyStore(const LocalPolicyStore&) = delete;
  LocalPolicyStore& operator=(const LocalPolicyStore&) = delete;

  // The current published policy; never null, never changed after publication.
  std::shared_ptr<const LocalPolicy> GetSnapshot() const;

  std::string LastLoadError() const;
  LoadFailure LastLoadFailure() const;

  // Replaces the document when `expected_version` is the published version. The saved and
  // published version is always the previous one plus one, whatever `policy` says.
  ApplyResult Apply(const LocalPolicy& policy, int32_t expected_version);

  // The JSON form (bodies in local_policy_json.cpp). Deserialize fills a default-constructed
  // policy and reports the first problem in `error`.
  static bool Deserialize(const std::string& text, LocalPolicy& policy, std::string& error);
  static bool Deserialize(const std::string& text, LocalPolicy& policy);
  static std::string Serialize(const LocalPolicy& policy);

 private:
  bool LoadFromDisk();
  void Publish(std::shared_ptr<LocalPolicy> policy);
  void RecordLoad(LoadFailure failure, std::string message);
  std::shared_ptr<const LocalPolicy> LoadSnapshot() const;
  void StoreSnapshot(std::shared_ptr<const LocalPolicy> policy);

  const std::string path_;
  std::mutex apply_mutex_;
  // Read and replaced only through LoadSnapshot and StoreSnapshot (atomic shared-pointer operations).
  std::shared_ptr<const LocalPolicy> snapshot_;
  mutable std::mutex error_mutex_;
  std::string last_load_error_;
  LoadFailure last_load_failure_ = LoadFailure::None;
};

}  // namespace keelstone::applist
