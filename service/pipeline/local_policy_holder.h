#pragma once

// The service's copy of the user's local policy: local_policy.json in the program-data folder and
// the policy last loaded from it or saved to it. Readers take an immutable snapshot; only Save
// replaces it after boot.

#include <memory>
#include <mutex>
#include <string>

#include "core/local_policy_schema.h"

namespace keelstone::windows {

enum class LocalPolicyLoadStatus : int {
  ok = 0,
  missing = 1,
  invalid = 2,
};

// "ok", "missing", or "invalid" for any other value.
const char* LocalPolicyLoadStatusName(LocalPolicyLoadStatus status);

inline constexpr size_t kLocalPolicyFileCap = 1048576;

class LocalPolicyHolder {
 public:
  // `path` is the file's full UTF-8 path. Starts with an empty policy, status missing and the
  // last load error "(never loaded)"; the file is not touched.
  explicit LocalPolicyHolder(std::string path);

  LocalPolicyHolder(const LocalPolicyHolder&) = delete;
  LocalPolicyHolder& operator=(const LocalPolicyHolder&) = delete;

  // Reads, checks (load-time check) and publishes the file. On failure the snapshot stays and
  // `error`, when given, receives the last load error.
  bool LoadFromDisk(std::string* error = nullptr);
  // Checks (save-time check), writes and publishes exactly `policy`. A failure changes nothing.
  bool Save(const applist::LocalPolicy& policy, std::string* error = nullptr);

  std::shared_ptr<const applist::LocalPolicy> GetSnapshot() const;
  std::string LastLoadError() const;
  LocalPolicyLoadStatus LastLoadFailure() const;

  const std::string& Path() const { return path_; }

 private:
  bool FailLoad(std::string text, LocalPolicyLoadStatus status, std::string* error);

  const std::string path_;
  mutable std::mutex mutex_;
  std::shared_ptr<const applist::LocalPolicy> snapshot_;
  std::string last_load_error_;
  LocalPolicyLoadStatus status_ = LocalPolicyLoadStatus::missing;
};

}  // namespace keelstone::windows
