#pragma once

// The package updater of the other platform's agent (installer packages, launchd). The shared
// source carries it so that it stays whole; the Linux daemon compiles it but never constructs it,
// and in this build no package can reach Ready (no platform digest, a verifier that refuses).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "linux/daemon/pkg_verify.h"
#include "linux/daemon/updater_linux.h"

namespace keelstone {

struct UpdaterConfig {
  std::string pending_dir;
  uint64_t max_pkg_bytes = 524288000;
  std::string expected_signer;
};

class Updater {
 public:
  enum State : int { Idle = 0, Announced = 1, Downloading = 2, Verifying = 3, Ready = 4, Failed = 5 };

  Updater(UpdaterConfig config, std::unique_ptr<HttpDownloader> downloader, std::unique_ptr<PkgVerifier> verifier);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // 0 accepted, 1 ignored (same version in hand), 2 unsafe version, 3 size zero.
  int OnAnnouncement(const std::string& target_version, const std::string& download_url, const std::string& sha256,
                     uint64_t size_bytes, int32_t jitter_seconds);
  void Tick();
  void StartWorker();
  void Stop();
  void ResetToIdle();
  int GetState() const { return state_.load(); }
  std::string TargetVersion() const;
  std::string PendingPkgPath() const;
  std::string LastError() const;
  std::string Sha256Expected() const;

 private:
  void WorkerMain();
  std::thread TakeWorkerLocked() { return std::move(worker_); }

  UpdaterConfig config_;
  std::unique_ptr<HttpDownloader> downloader_;
  std::unique_ptr<PkgVerifier> verifier_;
  mutable std::mutex mutex_;
  std::atomic<int> state_{Idle};
  std::string target_version_;
  std::string download_url_;
  std::string sha256_;
  uint64_t size_bytes_ = 0;
  int32_t jitter_seconds_ = 0;
  std::chrono::steady_clock::time_point announced_at_{};
  std::string pending_pkg_path_;
  std::string last_error_;
  std::thread worker_;
  std::atomic<bool> stop_requested_{false};
};

}  // namespace keelstone
