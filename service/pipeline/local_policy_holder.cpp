/*
 * Keeps the service's in-memory copy of the local policy file under one mutex. LoadFromDisk reads
 * the file, deserializes it, runs the Windows load-time check and publishes an upgraded form of
 * the policy as a new shared snapshot. Save runs the save-time check, writes through AtomicWrite
 * and publishes the caller's policy. Both set the status and error text that LastLoadFailure and
 * LastLoadError report, and a failed load keeps the previous snapshot, so GetSnapshot readers hold
 * the last good policy.
 */
#include "service/pipeline/local_policy_holder.h"

#include <windows.h>

#include <utility>

#include "core/local_policy_json.h"
#include "core/local_policy_seed.h"
#include "service/host/atomic_write.h"
#include "service/host/program_data.h"
#include "service/pipeline/policy_validation_win.h"

namespace keelstone::windows {

using applist::LocalPolicy;

// Any value other than ok and missing, including one cast from an out-of-range int, reports as
// "invalid".
const char* LocalPolicyLoadStatusName(LocalPolicyLoadStatus status) {
  switch (status) {
    case LocalPolicyLoadStatus::ok:
      return "ok";
    case LocalPolicyLoadStatus::missing:
      return "missing";
    default:
      return "invalid";
  }
}

LocalPolicyHolder::LocalPolicyHolder(std::string path)
    : path_(std::move(path)), snapshot_(std::make_shared<const LocalPolicy>()), last_load_error_("(never loaded)") {}

// Records the failure for LastLoadError and LastLoadFailure but leaves snapshot_ untouched;
// callers hold mutex_ and return its false directly.
bool LocalPolicyHolder::FailLoad(std::string text, LocalPolicyLoadStatus status, std::string* error) {
  last_load_error_ = std::move(text);
  status_ = status;
  if (error != nullptr) *error = last_load_error_;
  return false;
}

bool LocalPolicyHolder::LoadFromDisk(std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::wstring wide = Utf8ToWide(path_);
  HANDLE file = wide.empty() ? INVALID_HANDLE_VALUE
                             : CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr);
  // An empty wide path, from an empty or unconvertible path_, counts as a missing file. Only
  // file-not-found and path-not-found map to missing; any other open error, such as access denied,
  // maps to invalid.
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = wide.empty() ? ERROR_FILE_NOT_FOUND : GetLastError();
    const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    return FailLoad("LocalPolicyHolder: could not open '" + path_ + "'",
                    missing ? LocalPolicyLoadStatus::missing : LocalPolicyLoadStatus::invalid, error);
  }
  std::string text;
  char chunk[4096];
  // Reads in 4 KiB chunks until a short read. The size test runs after each append, so a file of
  // exactly kLocalPolicyFileCap bytes loads and one byte more fails.
  while (true) {
    DWORD got = 0;
    if (!ReadFile(file, chunk, sizeof chunk, &got, nullptr)) {
      CloseHandle(file);
      return FailLoad("LocalPolicyHolder: fread error on '" + path_ + "'", LocalPolicyLoadStatus::invalid, error);
    }
    text.append(chunk, got);
    if (text.size() > kLocalPolicyFileCap) {
      CloseHandle(file);
      return FailLoad("LocalPolicyHolder: file exceeds 1 MiB cap", LocalPolicyLoadStatus::invalid, error);
    }
    if (got != sizeof chunk) break;
  }
  CloseHandle(file);

  LocalPolicy policy;
  std::string reason;
  if (!applist::DeserializeLocalPolicy(text, policy, reason, applist::PolicyBuild::Service)) {
    return FailLoad("LocalPolicyHolder: deserialize failed: " + reason, LocalPolicyLoadStatus::invalid, error);
  }
  if (!ValidateLocalPolicyWin(policy, reason)) {
    return FailLoad("LocalPolicyHolder: validate failed: " + reason, LocalPolicyLoadStatus::invalid, error);
  }
  snapshot_ = std::make_shared<const LocalPolicy>(
      applist::UpgradeShippedOriginalsOf(std::move(policy), applist::PolicyBuild::Service));
  last_load_error_.clear();
  status_ = LocalPolicyLoadStatus::ok;
  return true;
}

bool LocalPolicyHolder::Save(const LocalPolicy& policy, std::string* error) {
  std::string reason;
  if (!ValidateLocalPolicyForSaveWin(policy, reason)) {
    if (error != nullptr) *error = "validate failed: " + reason;
    return false;
  }
  const std::string text = applist::SerializeLocalPolicy(policy, applist::PolicyBuild::Service);
  // Validation, serialization and the copy happen before the lock, so mutex_ is held only for the
  // write and the swap. A failed write leaves snapshot_ and the status unchanged, while success
  // also clears an earlier load failure.
  auto copy = std::make_shared<const LocalPolicy>(policy);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!AtomicWrite(path_, text)) {
    if (error != nullptr) *error = "AtomicWrite failed for '" + path_ + "'";
    return false;
  }
  snapshot_ = std::move(copy);
  last_load_error_.clear();
  status_ = LocalPolicyLoadStatus::ok;
  return true;
}

std::shared_ptr<const LocalPolicy> LocalPolicyHolder::GetSnapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return snapshot_;
}

std::string LocalPolicyHolder::LastLoadError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_load_error_;
}

LocalPolicyLoadStatus LocalPolicyHolder::LastLoadFailure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

}  // namespace keelstone::windows
