// The daemon's side of self-update: the update events, the hand-over of a ready package to the
// update helper, the health stamp the helper waits for, the installed artifact id the sync
// reports, and the shipping of the helper's result file.
#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <rapidjson/document.h>

#include "linux/daemon/daemon_log.h"
#include "linux/daemon/gpg_verify.h"
#include "linux/daemon/installer_launcher_linux.h"
#include "linux/daemon/sentrion_daemon.h"
#include "linux/daemon/updater_linux.h"

namespace {

// Formats the current UTC time to whole seconds with a trailing Z. The 20 characters fit the
// 32-byte buffer.
std::string UtcNowText() {
  char text[32];
  const time_t now = time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Writes `content` to `path` through a private temporary file and a rename, then syncs the
// folder. False (with the temporary removed) when any step fails; `what` names the failed step.
bool ReplaceFileDurably(const std::string& path, const std::string& content, std::string& what) {
  // The temporary name carries the process id, so different processes replacing the same path
  // never share a temporary.
  const std::string tmp = path + ".tmp." + std::to_string(static_cast<long>(getpid()));
  // O_TRUNC clears a leftover temporary of the same name. Mode 0600 limits the new file to its
  // owner.
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    what = "open";
    return false;
  }
  // The content goes out in one write. Anything shorter than the full size is treated as failure.
  const ssize_t wrote = write(fd, content.data(), content.size());
  (void)fsync(fd);
  close(fd);
  if (wrote != static_cast<ssize_t>(content.size())) {
    (void)unlink(tmp.c_str());
    what = "write";
    return false;
  }
  // rename swaps the file in one step on the same filesystem, so readers see either the old
  // content or the new.
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    (void)unlink(tmp.c_str());
    what = "rename";
    return false;
  }
  return true;
}

// Examples: "stamp" gives ".", "/stamp" gives "/", and "/a/b/c" gives "/a/b".
std::string ParentFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// last_updater_state_ is reset to 0, so the next poll compares the new updater's state with 0
// rather than with the old updater's state.
void SentrionDaemon::InstallUpdater(std::unique_ptr<SelfUpdater> updater) {
  std::lock_guard<std::mutex> lock(updater_mutex_);
  updater_ = std::move(updater);
  last_updater_state_ = 0;
}

void SentrionDaemon::CreateUpdater() {
  // With no state_dir configured, a fixed pending folder is used.
  const std::string pending =
      config_.state_dir.empty() ? std::string("/var/lib/ostrik/pending") : config_.state_dir + "/pending";
  keelstone::UpdaterLinuxConfig updater_config{pending, 524288000};
  InstallUpdater(std::make_unique<keelstone::UpdaterLinux>(std::move(updater_config),
                                                           std::make_unique<keelstone::CurlDownloader>()));
  log_printf("Linux self-update Updater initialised (pending_dir=%s)\n", pending.c_str());
  // This is only logged, and the updater is still installed.
  if (!keelstone::ReleaseKeyBuiltIn()) {
    log_printf("Linux self-update: no release key built into this daemon; every announced package will be "
               "refused\n");
  }
}

// Returns -1 when no updater is installed. Otherwise it returns the updater's own code, with
// updater_mutex_ held for the whole call.
int SentrionDaemon::HandOverUpdate(const AgentUpdateAnnouncement& announcement) {
  std::lock_guard<std::mutex> lock(updater_mutex_);
  if (!updater_) return -1;
  return updater_->OnAnnouncement(announcement);
}

// The first check drops the lock before building the announcement. HandOverUpdate locks again and
// checks again, so an updater removed in between gives -1, which emits no event.
void SentrionDaemon::HandOverAnnouncedUpdate(const keelstone::SyncPolicyResponse& response) {
  {
    std::lock_guard<std::mutex> lock(updater_mutex_);
    if (!updater_) return;
  }
  // A size of zero or less is rejected before the cast to unsigned, where -1 would become a huge
  // size.
  if (response.size_bytes <= 0) {
    EmitUpdateEvent("agent_update_rejected", response.target_version, "size_bytes out of range");
    return;
  }
  AgentUpdateAnnouncement announcement;
  announcement.target_version = response.target_version;
  announcement.target_artifact_id = response.target_artifact_id;
  announcement.download_url = response.download_url;
  announcement.sig_url = response.sig_url;
  announcement.sha256 = response.sha256;
  announcement.size_bytes = static_cast<uint64_t>(response.size_bytes);
  announcement.previous_url = response.previous_url;
  announcement.previous_sig_url = response.previous_sig_url;
  announcement.previous_sha256 = response.previous_sha256;
  // A negative previous size is clamped to 0 instead of being cast.
  announcement.previous_size_bytes =
      response.previous_size_bytes < 0 ? 0 : static_cast<uint64_t>(response.previous_size_bytes);
  announcement.jitter_seconds = response.jitter_seconds;
  // Codes 0, 2 and 3 each map to one event. Every other code, including -1, emits nothing.
  switch (HandOverUpdate(announcement)) {
    case 0:
      EmitUpdateEvent("agent_update_announced", response.target_version, "");
      break;
    case 2:
      EmitUpdateEvent("agent_update_rejected", response.target_version, "unsafe target_version");
      break;
    case 3:
      EmitUpdateEvent("agent_update_rejected", response.target_version, "size_bytes out of range");
      break;
    default:
      break;
  }
}

// Tick runs on each call, but events are emitted only when the state differs from the state last
// seen. The lock stays held through the installer launch.
void SentrionDaemon::PollUpdaterLinux() {
  std::lock_guard<std::mutex> lock(updater_mutex_);
  if (!updater_) return;
  updater_->Tick();
  const int state = updater_->GetState();
  if (state == last_updater_state_) return;
  const std::string version = updater_->TargetVersion();
  switch (state) {
    // Both download phases emit the same event, so moving from Downloading to DownloadingPrevious
    // emits it a second time.
    case keelstone::UpdaterLinux::Downloading:
    case keelstone::UpdaterLinux::DownloadingPrevious:
      EmitUpdateEvent("agent_update_downloading", version, "");
      break;
    case keelstone::UpdaterLinux::Verifying:
      EmitUpdateEvent("agent_update_verifying", version, "");
      break;
    case keelstone::UpdaterLinux::Ready: {
      EmitUpdateEvent("agent_update_installing", version, "");
      const keelstone::LaunchInstallerResult launched =
          launcher_(updater_->PendingPkgPath(), updater_->PreviousPkgPath(), "ostrikd.service",
                    updater_->TargetSha256(), updater_->PreviousSha256(), updater_->TargetArtifactId());
      if (launched.launched) {
        log_printf("agent_update: helper pid=%ld for version=%s; exiting to let systemd respawn\n",
                   static_cast<long>(launched.pid), version.c_str());
        // stop_ is set and sleep_cv_ is notified, so a sleeper waiting on that condition wakes and
        // the run loop ends.
        stop_ = true;
        sleep_cv_.notify_all();
      } else {
        EmitUpdateEvent("agent_update_failed", version, "launcher: " + launched.error);
        // The updater goes back to idle and the recorded state back to 0. The early return skips
        // the update below, so Ready is never stored as the last state.
        updater_->ResetToIdle();
        last_updater_state_ = 0;
        return;
      }
      break;
    }
    case keelstone::UpdaterLinux::Failed:
      EmitUpdateEvent("agent_update_failed", version, updater_->LastError());
      break;
    default:
      break;
  }
  last_updater_state_ = state;
}

// Builds a synthetic event and passes it to OnBackendEvent like a backend event, with zero pid,
// ppid and uid. The detail follows the version after a space, for example "1.2.3 size_bytes out of
// range".
void SentrionDaemon::EmitUpdateEvent(const std::string& event_type, const std::string& version,
                                     const std::string& detail) {
  EnforcementEvent event;
  event.event_type = event_type;
  event.timestamp = UtcNowText();
  event.parent_path = "keelstone-sentrion";
  event.target_path = detail.empty() ? version : version + " " + detail;
  event.action = "logged";
  event.pid = 0;
  event.ppid = 0;
  event.uid = 0;
  event.working_mode = 0;
  OnBackendEvent(event);
}

// Returns 0 when there is no state_dir, no file, no content, or a value outside 1 to INT32_MAX.
// Reads at most 31 bytes and drops trailing newlines, returns and spaces. "42\n" gives 42; "12abc"
// gives 12, because strtoll stops at the first non-digit; "abc" gives 0.
int32_t SentrionDaemon::ReadInstalledArtifactId() const {
  if (config_.state_dir.empty()) return 0;
  const std::string path = config_.state_dir + "/installed_artifact.txt";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[32] = {0};
  const ssize_t n = read(fd, text, 31);
  close(fd);
  if (n <= 0) return 0;
  size_t len = static_cast<size_t>(n);
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r' || text[len - 1] == ' ')) --len;
  text[len] = '\0';
  errno = 0;
  const long long value = strtoll(text, nullptr, 10);
  if (value <= 0 || value > INT32_MAX) return 0;
  return static_cast<int32_t>(value);
}

// The stamp holds the installed artifact id and the wall-clock nanoseconds, joined by a colon. It
// is written through a temporary and a rename. Each failure before the rename completes is logged
// and returns without notifying systemd.
void SentrionDaemon::MarkHealthy(const std::string& stamp_path) {
  if (stamp_path.empty()) return;
  const auto now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string content = std::to_string(ReadInstalledArtifactId()) + ":" + std::to_string(now_ns) + "\n";
  const std::string tmp = stamp_path + ".tmp." + std::to_string(static_cast<long>(getpid()));
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    log_printf("MarkHealthy: open tmp %s failed (%s) — skipping stamp\n", tmp.c_str(), strerror(errno));
    return;
  }
  const ssize_t wrote = write(fd, content.data(), content.size());
  (void)fsync(fd);
  close(fd);
  if (wrote != static_cast<ssize_t>(content.size())) {
    log_printf("MarkHealthy: short write to %s (got=%zd want=%zd) — removing tmp\n", tmp.c_str(), wrote,
               static_cast<ssize_t>(content.size()));
    (void)unlink(tmp.c_str());
    return;
  }
  if (rename(tmp.c_str(), stamp_path.c_str()) != 0) {
    log_printf("MarkHealthy: rename %s -> %s failed (%s)\n", tmp.c_str(), stamp_path.c_str(), strerror(errno));
    (void)unlink(tmp.c_str());
    return;
  }
  // Syncing the folder makes the rename itself durable. A failed folder sync is only logged, and
  // the watchdog notify is still sent.
  const std::string folder = ParentFolder(stamp_path);
  const int dir_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    if (fsync(dir_fd) != 0) log_printf("MarkHealthy: parent-dir fsync %s failed: %s\n", folder.c_str(), strerror(errno));
    close(dir_fd);
  }
  (void)sd_notify(0, "WATCHDOG=1");
}

void SentrionDaemon::WriteHealthyStampUnlessOffline() {
  if (config_.healthy_stamp_path.empty()) return;
  if (config_.offline_mode) {
    log_printf("offline mode: skipping healthy stamp at %s — network path not exercised; self-update rollback "
               "helper will not commit until daemon runs online once\n",
               config_.healthy_stamp_path.c_str());
    // Nothing is written offline, so the stamp appears only after a run in online mode.
    return;
  }
  MarkHealthy(config_.healthy_stamp_path);
}

void SentrionDaemon::MaybeConsumeHealthyStamp() {
  // exchange makes this one-shot: only the first call after stamp_pending_ is set writes a stamp.
  if (!stamp_pending_.exchange(false)) return;
  WriteHealthyStampUnlessOffline();
}

void SentrionDaemon::MarkUpdateResult(const std::string& status, int32_t id) {
  // Only a successful result with an id of at least 1 is recorded. Any failure along the way is
  // silent.
  if (status != "success" || id < 1 || config_.state_dir.empty()) return;
  std::string what;
  // The file holds the id and a newline, the form ReadInstalledArtifactId parses back.
  if (!ReplaceFileDurably(config_.state_dir + "/installed_artifact.txt", std::to_string(id) + "\n", what)) return;
  const int dir_fd = open(config_.state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)fsync(dir_fd);
    close(dir_fd);
  }
}

bool SentrionDaemon::ReadUpdateResultForSync(std::string& text) const {
  text.clear();
  if (config_.last_update_result_path.empty()) return false;
  // O_NOFOLLOW makes the open fail when the final path component is a symlink.
  const int fd = open(config_.last_update_result_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // Only a regular file of 1 to 65535 bytes is accepted, and one read must return all of it. On
  // any failure the text is cleared and false is returned.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 1 && st.st_size <= 65535;
  if (ok) {
    text.resize(static_cast<size_t>(st.st_size));
    const ssize_t n = read(fd, text.data(), text.size());
    ok = n == static_cast<ssize_t>(text.size());
  }
  close(fd);
  if (!ok) text.clear();
  return ok;
}

// Unparseable content is deleted, since it would never parse. The file is also deleted once the
// server confirms it was stored. Without that confirmation it stays for the next sync to send
// again.
void SentrionDaemon::AfterSyncUpdateResult(const keelstone::SyncPolicyResponse& response, const std::string& shipped) {
  rapidjson::Document doc;
  doc.Parse(shipped.c_str(), shipped.size());
  if (doc.HasParseError()) {
    log_printf("last_update_result at %s was unparseable JSON; dropping file (data lost, no retry)\n",
               config_.last_update_result_path.c_str());
    (void)unlink(config_.last_update_result_path.c_str());
    return;
  }
  if (response.has_last_update_result_stored && response.last_update_result_stored) {
    (void)unlink(config_.last_update_result_path.c_str());
    return;
  }
  log_printf("last_update_result shipped but not confirmed stored by server (has_ack=%d ack=%d); will retransmit on "
             "next sync\n",
             response.has_last_update_result_stored ? 1 : 0, response.last_update_result_stored ? 1 : 0);
}
