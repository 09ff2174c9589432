// The Linux package updater's state machine and its worker (see updater_linux.h).
#include "linux/daemon/updater_linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include "linux/daemon/gpg_verify.h"

namespace keelstone {
namespace {

// Accepts 1 to 64 characters drawn from letters, digits, '_', '-' and '.', refuses a leading '-'
// or '.', and refuses any "..". For example "1.4.2-rc1" passes, ".hidden" fails on its first
// character, and "1..2" passes the character loop but fails the final find.
bool SafeVersion(const std::string& v) {
  if (v.empty() || v.size() > 64) return false;
  if (v[0] == '-' || v[0] == '.') return false;
  for (const char c : v) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return v.find("..") == std::string::npos;
}

// Only exactly 64 lowercase hex digits pass, so an uppercase digest is refused here rather than
// failing the plain string compare with the computed digest in DownloadAndVerifyOne.
bool LowerHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Empty paths are skipped because the previous-package paths are cleared when no previous package
// is announced; unlink errors are ignored.
void RemoveQuietly(const std::string& path) {
  if (!path.empty()) (void)unlink(path.c_str());
}

}  // namespace

// An absent pending folder is created with mode 0700, and an existing directory is narrowed to
// 0700; mkdir and chmod failures are ignored, and a path that exists but is not a directory is
// left alone. With an empty folder the package paths later become "/<digest prefix>.deb".
UpdaterLinux::UpdaterLinux(UpdaterLinuxConfig config, std::unique_ptr<HttpDownloader> downloader)
    : pending_dir_(std::move(config.pending_dir)),
      max_pkg_bytes_(config.max_pkg_bytes),
      downloader_(std::move(downloader)) {
  if (!pending_dir_.empty()) {
    struct stat st {};
    if (stat(pending_dir_.c_str(), &st) != 0) {
      (void)mkdir(pending_dir_.c_str(), 0700);
    } else if (S_ISDIR(st.st_mode)) {
      (void)chmod(pending_dir_.c_str(), 0700);
    }
  }
}

// The stop flag is raised before joining because the downloader receives &stop_requested_ as its
// abort flag, so a running transfer can end early instead of holding the destructor until it
// completes.
UpdaterLinux::~UpdaterLinux() {
  stop_requested_ = true;
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    worker = TakeWorkerLocked();
  }
  JoinTaken(worker);
}

// After the move worker_ is no longer joinable, so a second caller gets an empty thread and
// JoinTaken does nothing for it.
std::thread UpdaterLinux::TakeWorkerLocked() { return std::move(worker_); }

void UpdaterLinux::JoinTaken(std::thread& worker) {
  if (worker.joinable()) worker.join();
}

int UpdaterLinux::OnAnnouncement(const AgentUpdateAnnouncement& a) {
  return OnAnnouncement(a.target_version, a.target_artifact_id, a.download_url, a.sig_url, a.sha256, a.size_bytes,
                        a.previous_url, a.previous_sig_url, a.previous_sha256, a.previous_size_bytes,
                        a.jitter_seconds);
}

int UpdaterLinux::OnAnnouncement(const std::string& target_version, int32_t target_artifact_id,
                                 const std::string& download_url, const std::string& sig_url,
                                 const std::string& sha256, uint64_t size_bytes, const std::string& previous_url,
                                 const std::string& previous_sig_url, const std::string& previous_sha256,
                                 uint64_t previous_size_bytes, int32_t jitter_seconds) {
  // A unique_lock is used because the lock must be released while an old worker is joined below.
  std::unique_lock<std::mutex> lock(mutex_);
  const int state = state_.load();
  // A version that failed is not tried again while the process lives, and one in progress is not
  // restarted.
  if (state >= Announced && state <= Failed && target_version == target_version_) return 1;
  // Checks run in this order, so a bad version with size zero returns 2, not 3; the previous
  // package's digest and size are checked only when a previous URL is given.
  if (!SafeVersion(target_version)) return 2;
  if (!LowerHex64(sha256)) return 2;
  if (size_bytes == 0) return 3;
  if (!previous_url.empty()) {
    if (!LowerHex64(previous_sha256)) return 2;
    if (previous_size_bytes == 0) return 3;
  }

  // An earlier worker, running or finished but not yet joined, is stopped and joined with the
  // mutex released, because WorkerMain locks the mutex to copy its inputs and to record a failure,
  // and joining while holding it could deadlock.
  if (worker_.joinable()) {
    stop_requested_ = true;
    std::thread old = TakeWorkerLocked();
    lock.unlock();
    JoinTaken(old);
    lock.lock();
  }
  // The flag is cleared only after the join, so the next worker does not start with a stale stop
  // request.
  stop_requested_ = false;

  target_version_ = target_version;
  target_artifact_id_ = target_artifact_id;
  download_url_ = download_url;
  sig_url_ = sig_url.empty() ? download_url + ".asc" : sig_url;
  sha256_ = sha256;
  size_bytes_ = size_bytes;
  previous_url_ = previous_url;
  if (previous_url.empty()) {
    previous_sig_url_.clear();
  } else {
    previous_sig_url_ = previous_sig_url.empty() ? previous_url + ".asc" : previous_sig_url;
  }
  previous_sha256_ = previous_sha256;
  previous_size_bytes_ = previous_size_bytes;
  jitter_seconds_ = jitter_seconds;
  // The steady clock keeps the jitter wait unaffected by wall-clock changes.
  announced_at_ = std::chrono::steady_clock::now();

  // LowerHex64 has already guaranteed 64 characters, so substr is safe; a digest starting
  // "abcdef0123456789" gives "<pending_dir>/abcdef0123456789.deb", with the signature beside it at
  // the same name plus ".asc".
  pending_pkg_path_ = pending_dir_ + "/" + sha256.substr(0, 16) + ".deb";
  pending_sig_path_ = pending_pkg_path_ + ".asc";
  if (previous_url.empty()) {
    previous_pkg_path_.clear();
    previous_sig_path_.clear();
  } else {
    previous_pkg_path_ = pending_dir_ + "/" + previous_sha256.substr(0, 16) + ".deb";
    previous_sig_path_ = previous_pkg_path_ + ".asc";
  }
  last_error_.clear();
  // The state is published last, after every field is written under the mutex.
  state_ = Announced;
  return 0;
}

// In Ready or Failed the worker has finished or is finishing, so this join is short and only reaps
// the thread. Downloading and other busy states do nothing.
void UpdaterLinux::Tick() {
  const int state = state_.load();
  if (state == Ready || state == Failed) {
    std::thread finished;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished = TakeWorkerLocked();
    }
    JoinTaken(finished);
    return;
  }
  if (state != Announced) return;
  // Jitter and start time are read under the mutex because OnAnnouncement rewrites them; for
  // example, with 30 s of jitter and 12 s elapsed Tick returns, and from 30 s on it starts the
  // worker. A zero or negative jitter starts it on the first Tick.
  int64_t jitter = 0;
  std::chrono::steady_clock::time_point at;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jitter = jitter_seconds_;
    at = announced_at_;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - at);
  if (elapsed.count() < jitter) return;
  StartWorker();
}

// Any earlier thread is joined outside the mutex first. Setting Downloading before the thread
// exists keeps a later Tick, which acts only in Announced, from starting a second worker.
void UpdaterLinux::StartWorker() {
  std::thread old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = TakeWorkerLocked();
  }
  JoinTaken(old);

  std::lock_guard<std::mutex> lock(mutex_);
  stop_requested_ = false;
  state_ = Downloading;
  try {
    // The lambda captures this, so the updater must outlive the thread; the destructor joins it.
    worker_ = std::thread([this] { WorkerMain(); });
  } catch (const std::system_error& e) {
    // No thread, no download: report it like any other failure instead of ending the process.
    last_error_ = std::string("worker thread: ") + e.what();
    state_ = Failed;
  }
}

// The state is left as the worker leaves it; only the thread is signalled and joined.
void UpdaterLinux::Stop() {
  stop_requested_ = true;
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    worker = TakeWorkerLocked();
  }
  JoinTaken(worker);
}

// Returning to Idle makes the same version acceptable again, since the repeat check in
// OnAnnouncement applies only from Announced to Failed. A still-running thread is only signalled
// here; a later StartWorker, OnAnnouncement, Stop or the destructor joins it.
void UpdaterLinux::ResetToIdle() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (worker_.joinable()) stop_requested_ = true;
  target_version_.clear();
  target_artifact_id_ = 0;
  download_url_.clear();
  sig_url_.clear();
  sha256_.clear();
  size_bytes_ = 0;
  previous_url_.clear();
  previous_sig_url_.clear();
  previous_sha256_.clear();
  previous_size_bytes_ = 0;
  jitter_seconds_ = 0;
  pending_pkg_path_.clear();
  pending_sig_path_.clear();
  previous_pkg_path_.clear();
  previous_sig_path_.clear();
  last_error_.clear();
  state_ = Idle;
}

// Each getter copies under the mutex because OnAnnouncement and ResetToIdle rewrite these fields
// from other threads.
std::string UpdaterLinux::TargetVersion() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return target_version_;
}
int32_t UpdaterLinux::TargetArtifactId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return target_artifact_id_;
}
std::string UpdaterLinux::TargetSha256() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sha256_;
}
std::string UpdaterLinux::PreviousSha256() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return previous_sha256_;
}
std::string UpdaterLinux::PendingPkgPath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_pkg_path_;
}
std::string UpdaterLinux::PreviousPkgPath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return previous_pkg_path_;
}
std::string UpdaterLinux::LastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_error_;
}

// All inputs are copied once under the mutex, and the long transfers then run on the copies
// without the lock, so getters and Tick are not blocked meanwhile.
void UpdaterLinux::WorkerMain() {
  std::string url, sig_url, pkg_path, sig_path, sha, prev_url, prev_sig_url, prev_pkg, prev_sig, prev_sha;
  uint64_t size = 0, prev_size = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    url = download_url_;
    sig_url = sig_url_;
    pkg_path = pending_pkg_path_;
    sig_path = pending_sig_path_;
    sha = sha256_;
    size = size_bytes_;
    prev_url = previous_url_;
    prev_sig_url = previous_sig_url_;
    prev_pkg = previous_pkg_path_;
    prev_sig = previous_sig_path_;
    prev_sha = previous_sha256_;
    prev_size = previous_size_bytes_;
  }
  state_ = Downloading;

  std::string error;
  bool ok = DownloadAndVerifyOne(url, sig_url, pkg_path, sig_path, sha, size, error);
  // The previous package is fetched only after the target succeeded. If it fails, the target's
  // files are removed as well, and since DownloadAndVerifyOne removes its own files on failure, a
  // failed run leaves neither package in the folder.
  if (ok && !prev_url.empty()) {
    state_ = DownloadingPrevious;
    ok = DownloadAndVerifyOne(prev_url, prev_sig_url, prev_pkg, prev_sig, prev_sha, prev_size, error);
    if (!ok) {
      RemoveQuietly(pkg_path);
      RemoveQuietly(sig_path);
    }
  }
  if (ok) {
    state_ = Verifying;
    state_ = Ready;
    return;
  }
  // last_error_ is written under the mutex because LastError reads it from other threads.
  std::lock_guard<std::mutex> lock(mutex_);
  last_error_ = error;
  state_ = Failed;
}

bool UpdaterLinux::DownloadAndVerifyOne(const std::string& url, const std::string& sig_url,
                                        const std::string& pkg_path, const std::string& sig_path,
                                        const std::string& expected_sha256, uint64_t expected_size,
                                        std::string& error) {
  // The cap is the smaller of the announced size and max_pkg_bytes_, and a zero size falls back to
  // the maximum: an 80 MB package gets an 80 MB cap, and a 600 MB one gets 524288000.
  const uint64_t cap = (expected_size != 0 && expected_size < max_pkg_bytes_) ? expected_size : max_pkg_bytes_;
  uint64_t written = 0;
  std::string dl_error;
  if (downloader_->Download(url, pkg_path, cap, &stop_requested_, written, dl_error) != 0) {
    // RedactUrl keeps a signed link's query and user-info out of the stored error text.
    error = "download " + RedactUrl(url) + ": " + dl_error;
    return false;
  }
  // The signature is capped at 64 KiB, and `written` is simply overwritten. On failure the package
  // is removed here, because the downloader has already cleaned up only the signature file.
  if (downloader_->Download(sig_url, sig_path, 65536, &stop_requested_, written, dl_error) != 0) {
    RemoveQuietly(pkg_path);
    error = "download sig " + RedactUrl(sig_url) + ": " + dl_error;
    return false;
  }
  std::string digest;
  std::string hash_error;
  if (!sha256_of_file(pkg_path, digest, hash_error)) {
    RemoveQuietly(pkg_path);
    RemoveQuietly(sig_path);
    error = "sha256 read: " + hash_error;
    return false;
  }
  // Both sides are lowercase hex, so a plain string compare is exact.
  if (digest != expected_sha256) {
    RemoveQuietly(pkg_path);
    RemoveQuietly(sig_path);
    error = "sha256 mismatch on " + pkg_path + ": got " + digest + " expected " + expected_sha256;
    return false;
  }
  std::string verify_error;
  // The signature is checked only for a file whose digest already matches the announcement.
  if (!VerifyDetachedSig(pkg_path, sig_path, verify_error)) {
    RemoveQuietly(pkg_path);
    RemoveQuietly(sig_path);
    error = "gpg verify on " + pkg_path + ": " + (verify_error.empty() ? std::string("unknown") : verify_error);
    return false;
  }
  return true;
}

}  // namespace keelstone
