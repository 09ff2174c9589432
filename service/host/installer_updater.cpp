/*
 * Runs self-update. OnManifest vets an offered release under mu_ and, when it accepts one, sets
 * the downloading state and starts DownloadThreadMain on a service thread. That thread downloads
 * into a .partial file, renames it, has the InstallerVerifier check it, and leaves the state ready
 * or failed. evaluating_ is claimed by a compare-exchange in OnManifest and released when an
 * evaluation ends early or the thread finishes, so only one evaluation or download runs at a time.
 * cancel_ and stopping_ are atomics seen by the download and by OnManifest, and GetInfo copies
 * info_ under the lock.
 */
#include "service/host/installer_updater.h"

#include <curl/curl.h>

#include <cstdio>
#include <system_error>

#include "service/host/dotted_version.h"
#include "service/host/installer_file_checks.h"
#include "service/host/program_data.h"
#include "service/host/service_thread.h"
#include "service/host/trusted_roots.h"

namespace keelstone::windows {
namespace {

// ASCII-only lowering, used for hex digests and file suffixes.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerAscii(std::string text) {
  for (char& c : text) c = Lower(c);
  return text;
}

// Needs more than four characters, so a bare ".exe" is refused; Verify treats any path without
// this suffix as an installer package.
bool EndsWithExeIgnoringCase(const std::wstring& path) {
  if (path.size() <= 4) return false;
  static const wchar_t kExe[] = L".exe";
  for (size_t i = 0; i < 4; ++i) {
    wchar_t c = path[path.size() - 4 + i];
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    if (c != kExe[i]) return false;
  }
  return true;
}

// Shared by Download and the libcurl write callback through CURLOPT_WRITEDATA; over_cap and
// write_failed record why the callback stopped.
struct DownloadSink {
  HANDLE file = INVALID_HANDLE_VALUE;
  int64_t written = 0;
  int64_t cap = 0;
  bool over_cap = false;
  bool write_failed = false;
};

// Returning fewer bytes than given, 0 here, makes libcurl abort the transfer with a write error.
// For example, with cap 100, written 90 and 20 bytes arriving, 110 > 100, so none of that piece is
// written.
size_t WriteToFile(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<DownloadSink*>(user);
  const size_t bytes = size * count;
  // Counted here, not by libcurl's size limit: that one only looks at an announced length, so a
  // chunked reply or one without a length would otherwise have no cap at all.
  if (sink->written + static_cast<int64_t>(bytes) > sink->cap) {
    sink->over_cap = true;
    return 0;
  }
  size_t done = 0;
  while (done < bytes) {
    DWORD wrote = 0;
    // WriteFile takes a DWORD count, so a large piece is written in slices of at most 1 GiB, and
    // short writes loop until the piece is done.
    const DWORD chunk = static_cast<DWORD>(bytes - done > 0x40000000 ? 0x40000000 : bytes - done);
    if (!WriteFile(sink->file, data + done, chunk, &wrote, nullptr) || wrote == 0) {
      sink->write_failed = true;
      return 0;
    }
    done += wrote;
  }
  // `written` grows only once the whole piece has reached the file.
  sink->written += static_cast<int64_t>(bytes);
  return bytes;
}

// Progress callback: a nonzero return aborts the transfer, so a null flag never cancels.
int AbortWhenCancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const std::atomic<bool>*>(user);
  return (cancel != nullptr && cancel->load()) ? 1 : 0;
}

}  // namespace

// The default case catches values outside the enum, so they read "idle".
const char* UpdaterStateName(UpdaterState state) {
  switch (state) {
    case UpdaterState::kDownloading:
      return "downloading";
    case UpdaterState::kVerifying:
      return "verifying";
    case UpdaterState::kReady:
      return "ready";
    case UpdaterState::kFailed:
      return "failed";
    case UpdaterState::kFailedInstall:
      return "failed_install";
    case UpdaterState::kStagedRebootPending:
      return "staged_reboot_pending";
    case UpdaterState::kIdle:
    default:
      return "idle";
  }
}

std::wstring InstallerFileName(const std::string& version) {
  return L"ostrik-setup-" + Utf8ToWide(version) + L".exe";
}

// Returns 0 only for CURLE_OK together with HTTP 200, -1 when the file cannot be created and -2
// when libcurl cannot start. Otherwise it returns the libcurl code, else the HTTP status (404
// stays 404), or -3 when no status arrived. CREATE_ALWAYS truncates an earlier file, and share
// mode 0 keeps other openers out while writing.
int32_t CurlInstallerDownloader::Download(const std::string& url, const std::wstring& target,
                                          const std::atomic<bool>* cancel) {
  HANDLE file = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  CURL* handle = curl_easy_init();
  if (handle == nullptr) {
    CloseHandle(file);
    DeleteFileW(target.c_str());
    return -2;
  }
  DownloadSink sink;
  sink.file = file;
  sink.cap = cap_;
  // An empty path leaves libcurl's own CA source in place.
  const std::string ca_file = TrustedRootsCaFile();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // Only https, also for redirects; since redirects are not followed, a 3xx reply ends as a
  // non-200 failure.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &WriteToFile);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // Rejects a reply whose announced length is over the cap before any body arrives; the write
  // callback covers replies without a length.
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap_));
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 15L);
  // Aborts when the speed stays under 1024 bytes a second for 60 seconds.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 60L);
  // Progress must be on, or libcurl never calls the cancel callback.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &AbortWhenCancelled);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancel));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  const CURLcode rc = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(handle);
  // Closed before the delete, because share mode 0 would make DeleteFileW fail on the still-open
  // file.
  CloseHandle(file);
  if (rc == CURLE_OK && status == 200) return 0;
  DeleteFileW(target.c_str());
  return rc != CURLE_OK ? static_cast<int32_t>(rc) : static_cast<int32_t>(status == 0 ? -3 : status);
}

// For example, "12345" with build 19045 passes. An empty text, a sign, a blank or a value over
// 0xFFFFFFFF fails; the check after each digit keeps the 64-bit total from overflowing.
bool WindowsBuildSufficient(const std::string& min_build, uint32_t os_build) {
  if (min_build.empty()) return false;
  uint64_t value = 0;
  for (char c : min_build) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return false;
  }
  return value <= os_build;
}

// Returns the first failing check's word, or empty. The hash comparison ignores hex letter case,
// while the version must equal expected_version exactly.
std::string AuthenticodeInstallerVerifier::Verify(const std::wstring& path, const std::string& expected_sha256,
                                                  const std::string& expected_version,
                                                  const std::string& min_windows_build) {
  const std::string actual = FileSha256Hex(path);
  if (actual.empty() || expected_sha256.empty() || LowerAscii(actual) != LowerAscii(expected_sha256)) {
    return "sha_mismatch";
  }
  // An .exe is read from its version resource, anything else as an installer package.
  const std::string version = EndsWithExeIgnoringCase(path) ? FileProductVersion(path) : MsiPackageProductVersion(path);
  if (version != expected_version) return "version_mismatch";
  if (!AuthenticodeVerifies(path)) return "authenticode_fail";
  if (!SignerCommonNameMatches(path, expected_publisher_)) return "untrusted_cert";
  if (!WindowsBuildSufficient(min_windows_build, os_build_)) return "os_too_old";
  return std::string();
}

// info_ starts idle, holding only the settings and the current version.
InstallerUpdater::InstallerUpdater(InstallerUpdaterConfig config, InstallerDownloader* downloader,
                                   InstallerVerifier* verifier)
    : config_(std::move(config)), downloader_(downloader), verifier_(verifier) {
  info_.settings = config_.settings;
  info_.current_version = config_.current_version;
}

// Raises both flags before joining, so a running download aborts through its cancel callback and
// the thread never outlives the object.
InstallerUpdater::~InstallerUpdater() {
  stopping_.store(true);
  cancel_.store(true);
  if (download_thread_.joinable()) download_thread_.join();
}

void InstallerUpdater::OnManifest(const ReleaseManifest& m, const std::string& latest) {
  if (stopping_.load()) return;
  std::unique_lock<std::mutex> lock(mu_);
  // Returns quietly while a staged reboot is pending, or when another evaluation or download holds
  // evaluating_; neither early return touches evaluating_.
  if (info_.state == UpdaterState::kStagedRebootPending) return;
  bool expected = false;
  if (!evaluating_.compare_exchange_strong(expected, true)) return;

  const char* refusal = nullptr;
  bool clears_driver_fields = true;
  if (!IsTrustedReleaseUrl(m.msi_url)) {
    refusal = "bad_url";
  } else if (!IsVersionNewer(latest, config_.current_version)) {
    info_.latest_version = latest;
    if (info_.state == UpdaterState::kIdle) info_.failed_reason.clear();
    evaluating_.store(false);
    return;
  } else if (m.bundle_url.empty() || m.bundle_sha256.empty() || m.driver_msi_version.empty()) {
    refusal = "bundle_required";
  } else if (!IsTrustedReleaseUrl(m.bundle_url)) {
    refusal = "bad_url";
  } else if (DottedVersion v; !ParseDottedVersion(m.driver_msi_version, v)) {
    refusal = "bad_driver_version";
  } else if (DottedVersion v; !m.min_driver_msi_version.empty() && !ParseDottedVersion(m.min_driver_msi_version, v)) {
    refusal = "bad_min_driver_version";
  } else if (!SameNameIgnoringCaseAndEnds(config_.expected_publisher, m.publisher_cn) ||
             SameNameIgnoringCaseAndEnds(config_.expected_publisher, std::string())) {
    // An empty expected publisher refuses every release.
    refusal = "publisher_cn_mismatch";
    // A publisher refusal keeps the driver fields of the previous offer.
    clears_driver_fields = false;
  }
  if (refusal != nullptr) {
    info_.state = UpdaterState::kFailed;
    info_.failed_reason = refusal;
    info_.latest_version = latest;
    info_.release_notes_url = m.release_notes_url;
    if (clears_driver_fields) {
      info_.driver_msi_version.clear();
      info_.min_driver_msi_version.clear();
      info_.restart_expected = false;
    }
    // The lock is released before evaluating_, so a caller that sees it false also finds info_
    // settled.
    lock.unlock();
    evaluating_.store(false);
    return;
  }
  // Unlocked before joining, because the previous download thread takes mu_ in Fail and at its
  // end, and joining while holding the lock could deadlock.
  lock.unlock();

  if (download_thread_.joinable()) download_thread_.join();
  // Resets cancel for the new download; otherwise a cancel left from earlier would abort it at
  // once.
  cancel_.store(false);
  lock.lock();
  info_.latest_version = latest;
  info_.release_notes_url = m.release_notes_url;
  info_.msi_path.clear();
  info_.msi_sha256.clear();
  // A restart is expected when the installed driver is not up to date with the offered driver
  // version.
  info_.restart_expected = !DriverMsiUpToDate(config_.installed_driver_version, m.driver_msi_version);
  info_.driver_msi_version = m.driver_msi_version;
  info_.min_driver_msi_version = m.min_driver_msi_version;
  info_.state = UpdaterState::kDownloading;
  info_.failed_reason.clear();
  lock.unlock();
  try {
    // The lambda copies `latest` and `m`, so the thread keeps its own values after OnManifest
    // returns.
    download_thread_ = StartServiceThread([this, latest, m] { DownloadThreadMain(latest, m); });
  } catch (const std::system_error& e) {
    // Nothing was fetched and nothing will be: fail the offer like a download that did not
    // start, so the next check may try again.
    std::fprintf(stderr, "installer_updater: download thread could not start (%s)\n", e.what());
    // Fail takes the lock itself; releasing evaluating_ lets the next check evaluate again.
    Fail("download_failed");
    evaluating_.store(false);
  }
}

void InstallerUpdater::Fail(const char* reason) {
  std::lock_guard<std::mutex> lock(mu_);
  info_.state = UpdaterState::kFailed;
  info_.failed_reason = reason;
}

// Downloads under a .partial name and renames only a complete download, so the final name never
// holds a partial file. Without a downloader the result is -1, which reports download_failed.
void InstallerUpdater::DownloadThreadMain(std::string latest, ReleaseManifest m) {
  const std::wstring final_path = config_.updates_folder + L"\\" + InstallerFileName(latest);
  const std::wstring partial_path = final_path + L".partial";
  const int32_t result = downloader_ != nullptr ? downloader_->Download(m.bundle_url, partial_path, &cancel_) : -1;
  if (result != 0) {
    DeleteFileW(partial_path.c_str());
    // The cancel flag separates a cancelled transfer from a failed one.
    Fail(cancel_.load() ? "cancelled" : "download_failed");
  } else if (cancel_.load()) {
    DeleteFileW(partial_path.c_str());
    Fail("cancelled");
  } else if (!MoveFileExW(partial_path.c_str(), final_path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DeleteFileW(partial_path.c_str());
    Fail("rename_failed");
  } else {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Set before Verify runs, so GetInfo shows verifying; the lock is not held during
      // verification.
      info_.state = UpdaterState::kVerifying;
      info_.failed_reason.clear();
    }
    const std::string reason = verifier_ != nullptr
                                   ? verifier_->Verify(final_path, m.bundle_sha256, latest, m.min_windows_build)
                                   : std::string("authenticode_fail");
    if (!reason.empty()) {
      DeleteFileW(final_path.c_str());
      std::lock_guard<std::mutex> lock(mu_);
      info_.state = UpdaterState::kFailed;
      info_.failed_reason = reason;
    } else {
      std::lock_guard<std::mutex> lock(mu_);
      info_.msi_path = WideToUtf8(final_path);
      info_.msi_sha256 = m.bundle_sha256;
      info_.release_notes_url = m.release_notes_url;
      info_.state = UpdaterState::kReady;
      info_.failed_reason.clear();
    }
  }
  // Released last, after every update to info_.
  evaluating_.store(false);
}

UpdateInfo InstallerUpdater::GetInfo() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy, so callers read it without holding the lock.
  return info_;
}

void InstallerUpdater::SetSettings(const UpdateSettings& settings) {
  std::lock_guard<std::mutex> lock(mu_);
  info_.settings = settings;
}

void InstallerUpdater::RecordInstallResult(bool ok, const std::string& reason) {
  // Success leaves the state unchanged; the two reboot reasons stage a pending reboot, and any
  // other reason marks the install failed.
  if (ok) return;
  std::lock_guard<std::mutex> lock(mu_);
  info_.state = (reason == "reboot_required_service_locked" || reason == "reboot_pending")
                    ? UpdaterState::kStagedRebootPending
                    : UpdaterState::kFailedInstall;
  info_.failed_reason = reason;
}

void InstallerUpdater::MarkStagedRebootPending(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only from idle, so a download, ready file or failure already recorded is never overwritten.
  if (info_.state != UpdaterState::kIdle) return;
  info_.state = UpdaterState::kStagedRebootPending;
  info_.failed_reason = reason;
}

void InstallerUpdater::RequestCancel() {
  // Also sets stopping_, so later OnManifest calls return at once; it does not wait for the
  // thread.
  stopping_.store(true);
  cancel_.store(true);
}

void InstallerUpdater::JoinDownloadThread() {
  // Must not be called from the download thread itself, since a thread joining itself throws.
  if (download_thread_.joinable()) download_thread_.join();
}

// Scans top-level files only. Any .partial file goes. Setup and third-prefix files go when their
// version is not newer than the running one, and driver files when theirs is not newer than the
// installed driver, which keeps them when that version is unknown. Names whose version does not
// parse stay. For example, with 2.1.0 running, a setup file for 2.0.0 or 2.1.0 is removed and one
// for 2.2.0 is kept.
void InstallerUpdater::CleanupUpdatesFolder() {
  const std::wstring pattern = config_.updates_folder + L"\\*";
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW(pattern.c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    const std::wstring name = entry.cFileName;
    const std::wstring path = config_.updates_folder + L"\\" + name;
    bool remove = false;
    // Case-insensitive check of the last eight characters.
    if (name.size() >= 8 && LowerAscii(WideToUtf8(name.substr(name.size() - 8))) == ".partial") {
      remove = true;
    } else if (name.rfind(L"ostrik-setup-", 0) == 0) {
      const std::string v = ExtractFileVersion(name, L"ostrik-setup-");
      remove = !v.empty() && !IsVersionNewer(v, config_.current_version);
    } else if (name.rfind(L"ostrik-drivers-win-", 0) == 0) {
      const std::string v = ExtractFileVersion(name, L"ostrik-drivers-win-");
      remove = !config_.installed_driver_version.empty() && !v.empty() &&
               !IsVersionNewer(v, config_.installed_driver_version);
    } else {
      const std::string v = ExtractFileVersion(name, L"ostrik-solo-win-");
      remove = !v.empty() && !IsVersionNewer(v, config_.current_version);
    }
    // A failed delete is ignored, and the scan goes on.
    if (remove) DeleteFileW(path.c_str());
  } while (FindNextFileW(find, &entry));
  FindClose(find);
}

}  // namespace keelstone::windows
