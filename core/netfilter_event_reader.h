#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/event_broadcaster.h"
#include "core/event_record.h"
#include "core/iclock.h"
#include "core/sentrion_config.h"

namespace keelstone::netfilter {

// Consumes the event files that an external network filter drops into "<container>/events":
// every 60 seconds it stores all completed files in one batch, publishes each stored event on the
// live stream and deletes the files; it also sweeps abandoned temporary files, and records
// "network filter unavailable" rows when the directory cannot be used.
//
// The directory is opened once at Start (no symbolic links, owned by this process's user) and
// every pass works relative to that descriptor, so swapping the path later cannot redirect reads
// or deletions elsewhere.
class NetfilterEventReader {
 public:
  // Shared with queued passes: a pass runs only while `reader` is set, and the destructor clears
  // it under `mutex`, waiting for a running pass.
  struct CallbackControl {
    std::mutex mutex;
    NetfilterEventReader* reader = nullptr;
  };

  NetfilterEventReader(IClock& clock, SentrionConfig& store, IEventBroadcaster& server,
                       std::function<std::optional<std::string>()> container_url_provider,
                       std::function<void(EventRecord&)> record_decorator);
  ~NetfilterEventReader();
  NetfilterEventReader(const NetfilterEventReader&) = delete;
  NetfilterEventReader& operator=(const NetfilterEventReader&) = delete;

  // Optional hooks, assigned before Start.
  std::function<bool()> has_org_network_policy;
  std::function<void(const std::string& reason)> defer_org_unavailable_row;

  // 0 running; -1 no container; -2 the events directory cannot be used; -3 its mode cannot be set.
  int Start();
  void Stop();
  void EmitOrgUnavailableRowForCatchUp(const std::string& reason);

  static std::optional<std::string> DefaultContainerUrl();
  static std::string BoundUnavailableAction(const std::string& reason);

  const std::string& events_dir() const { return events_dir_; }

  // One backstop pass, as the timer runs it; exposed so tests need not wait a minute.
  void RunPassForTesting() { RunPass(); }

  static constexpr int64_t kPassIntervalSeconds = 60;
  static constexpr int64_t kMaxFileBytes = 1048576;
  static constexpr int64_t kTempFileMaxAgeSeconds = 300;

 private:
  void EmitUnavailableEvent(const std::string& reason);
  void InsertOrgUnavailableRow(const std::string& reason, const std::string& timestamp);
  void StartBackstop();
  void RunPass();
  void JanitorPass();
  void FullRescanEventsDir();

  IClock& clock_;
  SentrionConfig& store_;
  IEventBroadcaster& server_;
  std::function<std::optional<std::string>()> container_url_provider_;
  std::function<void(EventRecord&)> record_decorator_;
  std::string events_dir_;
  int dir_fd_ = -1;
  std::atomic<bool> running_{false};
  std::shared_ptr<CallbackControl> control_;
  std::mutex mutex_;
  bool stopped_ = false;
};

// Opens `path` as a directory without following a symbolic link, checks that it is a directory
// owned by this process's user, and sets its mode to 0700. 0 with the descriptor in `fd_out`,
// -2 when it cannot be used, -3 when its mode cannot be set.
int VerifyAndChmodDirByFd(const std::string& path, int* fd_out);
// Creates or repairs the events directory; same results as VerifyAndChmodDirByFd.
int BootstrapEventsDir(const std::string& path, int* fd_out);

}  // namespace keelstone::netfilter
