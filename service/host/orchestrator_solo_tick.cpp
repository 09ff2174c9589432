// The solo edition's hourly tick: re-checks the enforcement gate and runs the announcement check,
// which reaches the feed at most once a day and hands an offered release to the updater.

#include <cstdio>
#include <ctime>

#include "core/announcements.h"
#include "core/install_id.h"
#include "service/host/installer_updater.h"
#include "service/host/orchestrator.h"
#include "service/host/program_data.h"
#include "service/host/service_config.h"
#include "service/host/trusted_roots.h"
#include "service/host/update_check.h"

#ifndef _WIN32
// Core's file code opens files by their host path; built on the Win32 stand-in that is the
// prefix's Linux path of the Windows one.
#include "compat/win32/machine_prefix.h"
#endif

namespace keelstone::windows {

namespace {
constexpr DWORD kTickIntervalMs = 3600000;
constexpr int64_t kCheckIntervalSeconds = 86400;
}  // namespace

// The path core's portable file code takes for a file of the data folder.
std::string CoreFilePath(const std::wstring& path) {
  if (path.empty()) return std::string();
#ifdef _WIN32
  return WideToUtf8(path);
#else
  return keelstone::win32::ResolvePath(path).native;
#endif
}

void Orchestrator::TickPass() {
  const int64_t now = tick_clock_ ? tick_clock_() : static_cast<int64_t>(std::time(nullptr));
  if (stopping_.load()) return;
  // Without driver components a re-check could only resolve the rule hosts and then find nothing
  // to push to, so it is left out.
  if (policy_pusher_.load() != nullptr && (!reconciled() || pushed_gate() != (GateIsOn() ? 1 : 0))) {
    (void)ReconcileDriversToGate();
  }
  solo_tick_gate_checks_.fetch_add(1);
  RunAnnouncementCheck(now);
}

void Orchestrator::SoloTickThread() {
  HANDLE events[2] = {tick_stop_event_, tick_wake_event_.load()};
  const DWORD count = events[1] != nullptr ? 2 : 1;
  while (!stopping_.load()) {
    TickPass();
    const DWORD w = WaitForMultipleObjects(count, events, FALSE, kTickIntervalMs);
    if (w == WAIT_OBJECT_0) return;
    if (w == WAIT_TIMEOUT || (count == 2 && w == WAIT_OBJECT_0 + 1)) continue;
    std::fprintf(stderr, "orchestrator: solo tick wait failed (rc=%lu err=%lu) \u2014 hourly passes stop\n",
                 static_cast<unsigned long>(w), static_cast<unsigned long>(GetLastError()));
    return;
  }
}

void Orchestrator::RunAnnouncementCheck(int64_t now) {
  if (!updater_ || !update_settings_.Get().update_check_enabled || stopping_.load()) return;
  const int64_t last = last_update_check_time_.load();
  // A clock set back behind the last check also waits.
  if (last != 0 && now - last < kCheckIntervalSeconds) return;
  if (update_check_running_.exchange(true)) return;
  // Counted before the network is touched: a failed fetch is the day's check too.
  last_update_check_time_.store(now);

  FeedRequestOptions options;
  options.user_agent = BuildFeedUserAgent(kServiceVersion);
  options.ca_file = TrustedRootsCaFile();
  if (update_settings_.Get().usage_ping_enabled && !install_id_path_.empty()) {
    options.install_id = GetOrCreateInstallId(CoreFilePath(Utf8ToWide(install_id_path_)));
  }
  const std::wstring cache_path = DataFilePath(program_data_dir_, L"announcements_cache.json");
  AnnouncementClient client;
  std::string error;
  if (!client.FetchAndCache(announcements_url_, CoreFilePath(cache_path), error, options)) {
    std::fprintf(stderr, "orchestrator: announcement fetch failed (%s) \u2014 will retry next 24h tick\n",
                 error.c_str());
  } else {
    std::string text;
    if (!ReadFileToString(cache_path, &text, 1u << 20) || text.empty()) {
      std::fprintf(stderr, "orchestrator: announcement cache empty/unreadable after fetch \u2014 skipping eval\n");
    } else {
      AnnouncementSnapshot snapshot;
      if (!ParseAnnouncementJson(text, snapshot, error)) {
        std::fprintf(stderr, "orchestrator: announcement parse failed (%s) \u2014 skipping eval\n", error.c_str());
      } else if (snapshot.solo_update.has_value()) {
        ReleaseManifest manifest;
        if (!ParseReleaseManifest(*snapshot.solo_update, manifest)) {
          std::fprintf(stderr, "orchestrator: solo_update parse failed \u2014 fail-closed, no download\n");
        } else if (!stopping_.load()) {
          updater_->OnManifest(manifest, snapshot.latest_version);
        }
      }
    }
  }
  update_check_running_.store(false, std::memory_order_release);
}

}  // namespace keelstone::windows
