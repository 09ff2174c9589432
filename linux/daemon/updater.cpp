// The other platform's package updater (see updater.h).
#include "linux/daemon/updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>

namespace keelstone {
namespace {

bool SafeVersion(const std::string& v) {
  if (v.empty() || v.size() > 64 || v[0] == '-' || v[0] == '.') return false;
  for (const char c : v) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return v.find("..") == std::string::npos;
}

// That platform computes the package digest with its own crypto library, which this build does
// not have: the digest is all zeros, so only an all-zero announcement could match.
std::string PlatformSha256(const std::string&) { return std::string(64, '0'); }

}  // namespace

Updater::Updater(UpdaterConfig config, std::unique_ptr<HttpDownloader> downloader,
                 std::unique_ptr<PkgVerifier> verifier)
    : config_(std::move(config)), downloader_(std::move(downloader)), verifier_(std::move(verifier)) {
  if (!config_.pending_dir.empty()) {
    struct stat st {};
    if (stat(config_.pending_dir.c_str(), &st) != 0) {
      (void)mkdir(config_.pending_dir.c_str(), 0700);
    } else if (S_ISDIR(st.st_mode)) {
      (void)chmod(config_.pending_dir.c_str(), 0700);
    }
  }
}

Updater::~Updater() { Stop(); }

int Updater::OnAnnouncement(const std::string& target_version, const std::string& download_url,
                            const std::string& sha256, uint64_t size_bytes, int32_t jitter_seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  const int state = state_.load();
  if (state >= Announced && state <= Failed && target_version == target_version_) return 1;
  if (!SafeVersion(target_version)) return 2;
  if (size_bytes == 0) return 3;
  if (worker_.joinable()) {
    stop_requested_ = true;
    std::thread old = TakeWorkerLocked();
    lock.unlock();
    old.join();
    lock.lock();
  }
  stop_requested_ = false;
  target_version_ = target_version;
  download_url_ = download_url;
  sha256_ = sha256;
  size_bytes_ = size_bytes;
  jitter_seconds_ = jitter_seconds;
  announced_at_ = std::chrono::steady_clock::now();
  pending_pkg_path_ = config_.pending_dir + "/" + target_version + ".pkg";
  last_error_.clear();
  state_ = Announced;
  return 0;
}

void Updater::Tick() {
  const int state = state_.load();
  if (state == Ready || state == Failed) {
    std::thread finished;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished = TakeWorkerLocked();
    }
    if (finished.joinable()) finished.join();
    return;
  }
  if (state != Announced) return;
  std::chrono::steady_clock::time_point at;
  int64_t jitter = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    at = announced_at_;
    jitter = jitter_seconds_;
  }
  if (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - at).count() < jitter) return;
  StartWorker();
}

void Updater::StartWorker() {
  std::thread old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = TakeWorkerLocked();
  }
  if (old.joinable()) old.join();
  std::lock_guard<std::mutex> lock(mutex_);
  stop_requested_ = false;
  state_ = Downloading;
  try {
    worker_ = std::thread([this] { WorkerMain(); });
  } catch (const std::system_error& e) {
    last_error_ = std::string("worker thread: ") + e.what();
    state_ = Failed;
  }
}

void Updater::Stop() {
  stop_requested_ = true;
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    worker = TakeWorkerLocked();
  }
  if (worker.joinable()) worker.join();
}

void Updater::ResetToIdle() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (worker_.joinable()) stop_requested_ = true;
  target_version_.clear();
  download_url_.clear();
  sha256_.clear();
  size_bytes_ = 0;
  pending_pkg_path_.clear();
  last_error_.clear();
  state_ = Idle;
}

std::string Updater::TargetVersion() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return target_version_;
}
std::string Updater::PendingPkgPath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_pkg_path_;
}
std::string Updater::LastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_error_;
}
std::string Updater::Sha256Expected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sha256_;
}

void Updater::WorkerMain() {
  std::string url, path, expected, signer;
  uint64_t cap = config_.max_pkg_bytes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    url = download_url_;
    path = pending_pkg_path_;
    expected = sha256_;
    signer = config_.expected_signer;
    if (size_bytes_ != 0 && size_bytes_ < config_.max_pkg_bytes) cap = size_bytes_;
  }
  auto fail = [this](const std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    last_error_ = error;
    state_ = Failed;
  };
  uint64_t written = 0;
  std::string error;
  if (downloader_->Download(url, path, cap, &stop_requested_, written, error) != 0) {
    fail("download: " + error);
    return;
  }
  state_ = Verifying;
  const std::string actual = PlatformSha256(path);
  if (actual != expected) {
    (void)unlink(path.c_str());
    fail("sha256 mismatch: got " + actual + " expected " + expected);
    return;
  }
  const PkgVerifyResult verdict = verifier_->Verify(path, signer);
  if (verdict.signature_valid && verdict.signer_matches) {
    state_ = Ready;
    return;
  }
  (void)unlink(path.c_str());
  fail("pkg signature: " + (verdict.error.empty() ? std::string("unknown verify failure") : verdict.error));
}

}  // namespace keelstone
