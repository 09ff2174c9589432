#include "service/pipeline/local_policy_holder.h"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "core/local_policy_json.h"
#include "core/local_policy_seed.h"
#include "service/pipeline/policy_validation_win.h"

namespace keelstone::windows {
namespace {

using applist::LocalPolicy;

std::wstring WidePath(const std::string& path) {
  if (path.empty()) return std::wstring();
  const int length = MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(length), L'\0');
  if (MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(), length) != length) {
    return std::wstring();
  }
  return wide;
}

// Interim stand-in for the program-data folder's AtomicWrite until the service host provides
// it: a new temporary beside the target, written and flushed, then moved over the target.
bool AtomicWrite(const std::string& path, const std::string& content) {
  const std::wstring target = WidePath(path);
  if (target.empty()) return false;
  const std::wstring temporary = target + L".tmp";
  DeleteFileW(temporary.c_str());
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const auto discard = [&](bool close) {
    if (close) CloseHandle(file);
    DeleteFileW(temporary.c_str());
    return false;
  };
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return discard(true);
  }
  if (content.size() > 0xFFFFFFFFull) return discard(true);
  size_t written = 0;
  while (written < content.size()) {
    DWORD chunk = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(content.size() - written, 1u << 20));
    if (!WriteFile(file, content.data() + written, want, &chunk, nullptr) || chunk == 0) return discard(true);
    written += chunk;
  }
  if (!FlushFileBuffers(file)) return discard(true);
  if (!CloseHandle(file)) return discard(false);
  const bool exists = GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES;
  const BOOL moved = exists ? ReplaceFileW(target.c_str(), temporary.c_str(), nullptr, REPLACEFILE_WRITE_THROUGH,
                                           nullptr, nullptr)
                            : MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
  if (!moved) return discard(false);
  return true;
}

}  // namespace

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

bool LocalPolicyHolder::FailLoad(std::string text, LocalPolicyLoadStatus status, std::string* error) {
  last_load_error_ = std::move(text);
  status_ = status;
  if (error != nullptr) *error = last_load_error_;
  return false;
}

bool LocalPolicyHolder::LoadFromDisk(std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::wstring wide = WidePath(path_);
  HANDLE file = wide.empty() ? INVALID_HANDLE_VALUE
                             : CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = wide.empty() ? ERROR_FILE_NOT_FOUND : GetLastError();
    const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    return FailLoad("LocalPolicyHolder: could not open '" + path_ + "'",
                    missing ? LocalPolicyLoadStatus::missing : LocalPolicyLoadStatus::invalid, error);
  }
  std::string text;
  char chunk[4096];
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
