#pragma once

// The Linux package updater: takes an agent_update announcement, waits its jitter, then on one
// worker thread downloads the new Debian package and its detached signature (and the previous
// package, which the update helper needs for a rollback) into a private pending folder and checks
// size, SHA-256 and the release key's signature. The daemon polls the state and, once it is Ready,
// hands the files to the update helper.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "linux/daemon/self_updater.h"

namespace keelstone {

// One HTTP(S) download to a file, streamed, with a byte cap and an abort flag.
class HttpDownloader {
 public:
  virtual ~HttpDownloader() = default;
  // 0 with `bytes_written` set; -1 with `error` set (and `bytes_written` 0). Nothing is left at
  // `dest_path` on failure.
  virtual int Download(const std::string& url, const std::string& dest_path, uint64_t max_bytes,
                       const std::atomic<bool>* abort_flag, uint64_t& bytes_written, std::string& error) = 0;
};

// The libcurl downloader. It fetches over https only, also after a redirect, and follows at most
// 10 redirects. `ca_file` non-empty replaces the system's trusted certificates (tests).
class CurlDownloader : public HttpDownloader {
 public:
  CurlDownloader() = default;
  explicit CurlDownloader(std::string ca_file) : ca_file_(std::move(ca_file)) {}
  int Download(const std::string& url, const std::string& dest_path, uint64_t max_bytes,
               const std::atomic<bool>* abort_flag, uint64_t& bytes_written, std::string& error) override;

 private:
  std::string ca_file_;
};

// The lowercase hex SHA-256 of a file, read in 64 KiB blocks.
bool sha256_of_file(const std::string& path, std::string& digest, std::string& error);

// A URL fit for logs and events: scheme, host, port and path, without user-info, query or
// fragment, which may carry credentials of a signed download link.
std::string RedactUrl(const std::string& url);

struct UpdaterLinuxConfig {
  std::string pending_dir;
  uint64_t max_pkg_bytes = 524288000;
};

class UpdaterLinux : public SelfUpdater {
 public:
  enum State : int {
    Idle = 0,
    Announced = 1,
    Downloading = 2,
    DownloadingPrevious = 3,
    Verifying = 4,
    Ready = 5,
    Failed = 6,
  };

  UpdaterLinux(UpdaterLinuxConfig config, std::unique_ptr<HttpDownloader> downloader);
  ~UpdaterLinux() override;
  UpdaterLinux(const UpdaterLinux&) = delete;
  UpdaterLinux& operator=(const UpdaterLinux&) = delete;

  int OnAnnouncement(const std::string& target_version, int32_t target_artifact_id, const std::string& download_url,
                     const std::string& sig_url, const std::string& sha256, uint64_t size_bytes,
                     const std::string& previous_url, const std::string& previous_sig_url,
                     const std::string& previous_sha256, uint64_t previous_size_bytes, int32_t jitter_seconds);
  int OnAnnouncement(const AgentUpdateAnnouncement& a) override;
  void Tick() override;
  void StartWorker();
  void Stop() override;
  void ResetToIdle() override;
  int GetState() const override { return state_.load(); }

  std::string TargetVersion() const override;
  int32_t TargetArtifactId() const override;
  std::string TargetSha256() const override;
  std::string PreviousSha256() const override;
  std::string PendingPkgPath() const override;
  std::string PreviousPkgPath() const override;
  std::string LastError() const override;

  bool DownloadAndVerifyOne(const std::string& url, const std::string& sig_url, const std::string& pkg_path,
                            const std::string& sig_path, const std::string& expected_sha256,
                            uint64_t expected_size, std::string& error);

 private:
  void WorkerMain();
  // Takes the worker thread object out under the mutex (the caller holds it) so that exactly one
  // caller joins it, outside the mutex.
  std::thread TakeWorkerLocked();
  static void JoinTaken(std::thread& worker);

  const std::string pending_dir_;
  const uint64_t max_pkg_bytes_;
  std::unique_ptr<HttpDownloader> downloader_;

  mutable std::mutex mutex_;
  std::atomic<int> state_{Idle};
  std::string target_version_;
  int32_t target_artifact_id_ = 0;
  std::string download_url_;
  std::string sig_url_;
  std::string sha256_;
  uint64_t size_bytes_ = 0;
  std::string previous_url_;
  std::string previous_sig_url_;
  std::string previous_sha256_;
  uint64_t previous_size_bytes_ = 0;
  int32_t jitter_seconds_ = 0;
  std::chrono::steady_clock::time_point announced_at_{};
  std::string pending_pkg_path_;
  std::string pending_sig_path_;
  std::string previous_pkg_path_;
  std::string previous_sig_path_;
  std::string last_error_;
  std::thread worker_;
  std::atomic<bool> stop_requested_{false};
};

}  // namespace keelstone
