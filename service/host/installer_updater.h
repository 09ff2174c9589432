#pragma once

// The solo edition's self-update state machine: decides on an offered release, downloads its
// installer bundle into the updates folder on a thread of its own, verifies it, and keeps the
// state the get-update-info verb reports. Installing is the control tool's job; it reports back
// through RecordInstallResult.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "core/update_settings.h"
#include "service/host/update_check.h"

namespace keelstone::windows {

enum class UpdaterState : int {
  kIdle = 0,
  kDownloading = 1,
  kVerifying = 2,
  kReady = 3,
  kFailed = 4,
  kFailedInstall = 5,
  kStagedRebootPending = 6,
};

// "idle", "downloading", ...; any other value reads "idle".
const char* UpdaterStateName(UpdaterState state);

// "ostrik-setup-<version>.exe".
std::wstring InstallerFileName(const std::string& version);

// The largest installer accepted.
inline constexpr int64_t kInstallerDownloadCap = 209715200;

class InstallerDownloader {
 public:
  virtual ~InstallerDownloader() = default;
  // Fetches `url` into `target`; 0 on success. On failure the file is gone.
  virtual int32_t Download(const std::string& url, const std::wstring& target, const std::atomic<bool>* cancel) = 0;
};

class InstallerVerifier {
 public:
  virtual ~InstallerVerifier() = default;
  // Empty when the file passes, else the reason word.
  virtual std::string Verify(const std::wstring& path, const std::string& expected_sha256,
                             const std::string& expected_version, const std::string& min_windows_build) = 0;
};

// libcurl over https only, verified against the machine's trusted roots; the file is streamed to
// disk and the transfer aborted once more than `cap` bytes arrived (also for replies without a
// length) or the cancel flag is raised.
class CurlInstallerDownloader : public InstallerDownloader {
 public:
  explicit CurlInstallerDownloader(int64_t cap = kInstallerDownloadCap) : cap_(cap) {}
  int32_t Download(const std::string& url, const std::wstring& target, const std::atomic<bool>* cancel) override;

 private:
  int64_t cap_;
};

// Hash, product version, Authenticode signature, signer name, minimum Windows build, in this
// order; the first failing step names the reason.
class AuthenticodeInstallerVerifier : public InstallerVerifier {
 public:
  AuthenticodeInstallerVerifier(std::string expected_publisher, uint32_t os_build)
      : expected_publisher_(std::move(expected_publisher)), os_build_(os_build) {}
  std::string Verify(const std::wstring& path, const std::string& expected_sha256, const std::string& expected_version,
                     const std::string& min_windows_build) override;

 private:
  std::string expected_publisher_;
  uint32_t os_build_;
};

// Whether `min_build` is all decimal digits, fits 32 bits unsigned and is at most `os_build`.
bool WindowsBuildSufficient(const std::string& min_build, uint32_t os_build);

struct InstallerUpdaterConfig {
  std::string current_version;
  std::wstring updates_folder;
  std::string expected_publisher;
  uint32_t os_build = 0;
  UpdateSettings settings;
  std::string installed_driver_version;
};

struct UpdateInfo {
  UpdateSettings settings;
  std::string latest_version;
  std::string current_version;
  std::string failed_reason;
  std::string release_notes_url;
  std::string msi_path;
  std::string msi_sha256;
  std::string driver_msi_version;
  bool restart_expected = false;
  std::string min_driver_msi_version;
  UpdaterState state = UpdaterState::kIdle;
};

class InstallerUpdater {
 public:
  InstallerUpdater(InstallerUpdaterConfig config, InstallerDownloader* downloader, InstallerVerifier* verifier);
  ~InstallerUpdater();
  InstallerUpdater(const InstallerUpdater&) = delete;
  InstallerUpdater& operator=(const InstallerUpdater&) = delete;

  // Evaluates one offered release; an accepted one starts the download thread.
  void OnManifest(const ReleaseManifest& manifest, const std::string& latest_version);
  UpdateInfo GetInfo() const;
  void SetSettings(const UpdateSettings& settings);
  void RecordInstallResult(bool ok, const std::string& reason);
  // Only from idle.
  void MarkStagedRebootPending(const std::string& reason);
  void RequestCancel();
  void JoinDownloadThread();
  // Removes partial downloads and installers that are not newer than what runs.
  void CleanupUpdatesFolder();

  // True while an evaluation or a download runs.
  bool evaluating() const { return evaluating_.load(); }

 private:
  void DownloadThreadMain(std::string latest_version, ReleaseManifest manifest);
  void Fail(const char* reason);

  const InstallerUpdaterConfig config_;
  InstallerDownloader* downloader_;
  InstallerVerifier* verifier_;

  mutable std::mutex mu_;
  UpdateInfo info_;  // guarded by mu_

  std::atomic<bool> cancel_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> evaluating_{false};
  std::thread download_thread_;
};

}  // namespace keelstone::windows
