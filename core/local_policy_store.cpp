#include "core/local_policy_store.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "core/atomic_write.h"
#include "core/local_policy_seed.h"
#include "core/local_policy_validation.h"

namespace keelstone::applist {
namespace {

enum class ReadOutcome { Ok, Failed };

// The whole of an open file, read in 64 KiB pieces; interrupted reads are retried. Closes `fd`.
ReadOutcome ReadWholeFile(int fd, std::string& content) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return ReadOutcome::Failed;
    }
    if (got == 0) break;
    content.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return ReadOutcome::Ok;
}

bool SameMacos(const AppListEntry& a, const AppListEntry& b) {
  if (a.macos.has_value() != b.macos.has_value()) return false;
  if (!a.macos.has_value()) return true;
  return a.macos->team_id == b.macos->team_id && a.macos->signing_id == b.macos->signing_id;
}

// Whether the catalogue the daemon built from the old rows would differ; the Windows and Linux
// blocks are not part of local rows and are not compared.
bool AgentsDiffer(const std::vector<AppListEntry>& before, const std::vector<AppListEntry>& after) {
  if (before.size() != after.size()) return true;
  for (size_t i = 0; i < before.size(); ++i) {
    const AppListEntry& a = before[i];
    const AppListEntry& b = after[i];
    if (a.name != b.name || a.display_name != b.display_name || a.enabled != b.enabled || a.block != b.block ||
        a.source != b.source || !SameMacos(a, b)) {
      return true;
    }
  }
  return false;
}

}  // namespace

LocalPolicyStore::LocalPolicyStore(std::string path) : path_(std::move(path)) {
  Publish(std::make_shared<LocalPolicy>());
  (void)LoadFromDisk();
}

// The free atomic shared-pointer functions are used rather than std::atomic<std::shared_ptr>:
// the latter's lock-bit implementation in the C++ library we build with is reported as a data
// race by ThreadSanitizer, which would hide real races in the readers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::shared_ptr<const LocalPolicy> LocalPolicyStore::LoadSnapshot() const { return std::atomic_load(&snapshot_); }

void LocalPolicyStore::StoreSnapshot(std::shared_ptr<const LocalPolicy> policy) {
  std::atomic_store(&snapshot_, std::move(policy));
}
#pragma GCC diagnostic pop

std::shared_ptr<const LocalPolicy> LocalPolicyStore::GetSnapshot() const { return LoadSnapshot(); }

std::string LocalPolicyStore::LastLoadError() const {
  std::lock_guard<std::mutex> lock(error_mutex_);
  return last_load_error_;
}

LocalPolicyStore::LoadFailure LocalPolicyStore::LastLoadFailure() const {
  std::lock_guard<std::mutex> lock(error_mutex_);
  return last_load_failure_;
}

void LocalPolicyStore::Publish(std::shared_ptr<LocalPolicy> policy) {
  // Forms are compiled on the very object that is published, so that its forms_owner names it
  // and readers never compile patterns.
  PublishRuleForms(*policy);
  StoreSnapshot(std::shared_ptr<const LocalPolicy>(std::move(policy)));
}

void LocalPolicyStore::RecordLoad(LoadFailure failure, std::string message) {
  std::lock_guard<std::mutex> lock(error_mutex_);
  last_load_failure_ = failure;
  last_load_error_ = std::move(message);
}

bool LocalPolicyStore::LoadFromDisk() {
  LoadFailure failure = LoadFailure::Invalid;
  std::string message;
  do {
    struct stat st {};
    if (lstat(path_.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        failure = LoadFailure::Missing;
        message = "file is missing";
      } else {
        message = std::string("lstat: ") + std::strerror(errno);
      }
      break;
    }
    // Opened without following a link and judged on the descriptor, so the file read is the one
    // examined: a link planted at the path is never served as the local policy.
    const int fd = S_ISREG(st.st_mode) ? open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) close(fd);
      message = "not a regular file";
      break;
    }
    std::string text;
    if (ReadWholeFile(fd, text) != ReadOutcome::Ok) {
      message = "read error";
      break;
    }
    if (text.empty()) {
      message = "file is empty";
      break;
    }
    LocalPolicy policy;
    std::string error;
    if (!Deserialize(text, policy, error)) {
      message = "deserialize: " + error;
      break;
    }
    const ValidationResult valid = ValidateLocalPolicy(policy);
    if (!valid.ok) {
      message = "validation: " + valid.code + " \xE2\x80\x94 " + valid.message;
      break;
    }
    Publish(std::make_shared<LocalPolicy>(UpgradeShippedOriginals(std::move(policy))));
    RecordLoad(LoadFailure::None, std::string());
    return true;
  } while (false);

  RecordLoad(failure, message);
  std::fprintf(stderr, "keelstone: local policy load failed (path=%s): %s\n", path_.c_str(), message.c_str());
  return false;
}

LocalPolicyStore::ApplyResult LocalPolicyStore::Apply(const LocalPolicy& policy, int32_t expected_version) {
  ApplyResult result;
  const ValidationResult valid = ValidateLocalPolicyForSave(policy);
  if (!valid.ok) {
    result.status = ApplyStatus::Invalid;
    result.code = valid.code;
    result.message = valid.message;
    return result;
  }

  std::lock_guard<std::mutex> lock(apply_mutex_);
  const std::shared_ptr<const LocalPolicy> current = LoadSnapshot();
  if (current->version != expected_version) {
    result.status = ApplyStatus::VersionConflict;
    result.code = "E_VERSION_CONFLICT";
    result.message =
        "expected " + std::to_string(expected_version) + ", current " + std::to_string(current->version);
    result.version = current->version;
    return result;
  }
  // The counter only grows; at its maximum the next version would wrap to a negative number
  // that every later expected-version test would trip over, so the document is refused instead.
  if (current->version == INT32_MAX) {
    result.status = ApplyStatus::Invalid;
    result.code = "E_VERSION_OVERFLOW";
    result.message = "version counter exhausted";
    return result;
  }

  auto next = std::make_shared<LocalPolicy>(UpgradeShippedOriginals(LocalPolicy(policy)));
  next->version = current->version + 1;
  if (!AtomicWrite(path_, Serialize(*next))) {
    result.status = ApplyStatus::IoError;
    result.code = "E_IO";
    result.message = "write failed";
    return result;
  }
  Publish(std::move(next));
  RecordLoad(LoadFailure::None, std::string());

  result.status = ApplyStatus::Ok;
  result.version = LoadSnapshot()->version;
  result.agents_changed = AgentsDiffer(current->agents, policy.agents);
  return result;
}

}  // namespace keelstone::applist
