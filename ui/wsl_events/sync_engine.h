#pragma once

// The WSL event sync engine: one background task for the life of the program pulls the events of
// every running distribution's agent into that distribution's mirror (mirror_store.h), page by
// page through wsl.exe, keeps one status per distribution and sends the list to the page when it
// changes ("ostrik://wsl-sync"), removes the mirrors of distributions that are gone and sweeps
// the mirrors now and then. `wsl_sync_now` asks it for one immediate sync; the read side copies
// its statuses.
//
// Limits this engine accepts:
// - A running name that wsl.exe prints in another letter case than the registration holds is
//   synced (names are looked up without case), but the result is always discarded: the check
//   after the pull compares the printed name byte for byte with the registered one.
// - Two passes that miss a registration (a registry walk that passes over a key for a moment)
//   delete that distribution's mirror; the agent refills it while it still holds the events.
// - An exception under the engine lock releases the lock (RAII) and later holders go on with the
//   state as it was left. A SyncClaim is never released while its holder holds the lock.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>

#include "ui/app_handle.h"
#include "ui/runtime/task.h"
#include "ui/wsl_events/mirror_store.h"
#include "ui/wsl_events/wsl_identity.h"

namespace keelstone::ui::sync_engine {

using mirror_store::MirroredEvent;
using mirror_store::MirrorMarker;
using mirror_store::MirrorStore;

// The message of a failed in-distribution command, from its standard error: the "error" member
// of a JSON object (a non-text one as compact JSON), the whole trimmed text of an object with
// "ok": false and no "error", else the bytes as wsl::decode_output reads them.
std::string reply_error(std::string_view stderr_bytes);

// ---- Times ----

// "YYYY-MM-DDThh:mm:ssZ" in UTC (the year at least four digits).
std::string format_utc(int64_t seconds);
// The strict inverse of format_utc for years 0-9999: exactly that form, no fraction, no offset,
// no leap second; none otherwise.
std::optional<int64_t> parse_utc(std::string_view text);
// The host clock in whole seconds since 1970 (0 before it).
int64_t host_now();

// ---- The page pull ----

enum class AgentSupport : uint8_t { kNoAgent = 0, kUnsupported = 1, kSupported = 2, kUnknown = 3 };

struct PullOutcome {
  enum Kind : uint8_t { kNoAgent = 0, kUnsupportedAgent = 1, kFailed = 2, kCaughtUp = 3, kCatchingUp = 4 };
  Kind kind = kCaughtUp;
  std::string message;                // kFailed
  std::optional<std::string> newest;  // kCaughtUp, kCatchingUp: the ts of the last stored row
  static PullOutcome Failed(std::string text) { return {kFailed, std::move(text), std::nullopt}; }
};

struct EventPage {
  std::string db_generation;
  std::vector<MirroredEvent> rows;
  int64_t min_available_id = 0;
  int64_t max_allocated_id = 0;
  bool has_more = false;
};

struct PageGap {
  enum Kind : uint8_t { kContiguous = 0, kGapBeforeRows = 1, kEmpty = 2, kPurgedOnly = 3 };
  Kind kind = kEmpty;
  int64_t first_expected = 0;
  int64_t missing = 0;
  int64_t new_cursor = 0;
};

// True when one element is the string "get_events_after_id".
bool supports_after_id(const rapidjson::Value& ctl_verbs);
// The reply of `get-events --after-id` as a page, or the text of the first thing that is wrong.
mirror_store::Result<EventPage> decode_page(std::string_view stdout_bytes);
mirror_store::Result<PageGap> check_page_order(int64_t cursor, const EventPage& page);
struct Stored {
  int64_t cursor = 0;
  std::optional<std::string> newest_ts;
};
mirror_store::Result<Stored> store_page(MirrorStore& store, const EventPage& page, const PageGap& gap, int64_t now);

struct PullResult {
  MirrorStore store;
  AgentSupport support = AgentSupport::kUnknown;
  uint8_t failures = 0;
  PullOutcome outcome;
};
inline constexpr int kPageLimit = 500;
inline constexpr int kPagesPerPass = 20;
// One pull pass for the distribution `name` (blocking); never fails as a call.
PullResult pull_distro_page(MirrorStore store, std::string_view name, AgentSupport support, uint8_t failures,
                            int64_t now);

// ---- Statuses ----

struct DistroSyncStatus {
  std::string guid;
  std::string name;
  std::string state;  // live, stopped, no_agent, unsupported_agent, error
  std::optional<int64_t> last_synced;
  std::optional<std::string> error;
  bool skew = false;
  bool operator==(const DistroSyncStatus&) const = default;
  std::string ToJson() const;  // guid, name, state, lastSynced, error, skew
};
inline constexpr std::string_view kCatchingUpNotice = "sync catching up \xE2\x80\x94 resumes next pass";
inline constexpr int64_t kSkewSeconds = 120;

enum class SyncNowResult { kStarted, kAlreadySyncing };
std::string SyncNowJson(SyncNowResult result);

DistroSyncStatus status_text(const std::optional<DistroSyncStatus>& previous, bool running,
                             const std::optional<PullOutcome>& outcome, int64_t now, std::string_view now_text);
// A list of statuses as the page receives it.
std::string StatusListJson(const std::vector<DistroSyncStatus>& list);

// ---- The engine ----

struct EngineState {
  std::optional<std::vector<DistroSyncStatus>> last_emitted;
  std::map<std::string, MirrorStore> stores;
  std::map<std::string, std::pair<AgentSupport, uint8_t>> agent_support;
  std::set<std::string> in_flight;
  std::map<std::string, DistroSyncStatus> statuses;
  std::set<std::string> delete_failures_reported;
  std::set<std::string> pending_deletes;
  uint64_t pass_count = 0;
};

// Every status, copied, in no particular order; sorted: by guid bytes.
std::vector<DistroSyncStatus> status_list(const std::map<std::string, DistroSyncStatus>& statuses);
std::vector<DistroSyncStatus> sorted_status_list(const std::map<std::string, DistroSyncStatus>& statuses);
// Sends the sorted list when it differs from the last one sent, or when forced. The caller holds
// the engine lock.
void emit_wsl_sync(const AppHandle& app, EngineState& state, bool force);

class SyncEngineHandle;

// Proof that its holder may sync one distribution; leaving the engine's in-flight set when it
// goes. Move-only.
class SyncClaim {
 public:
  SyncClaim(std::string guid, std::shared_ptr<SyncEngineHandle> handle);
  ~SyncClaim() { release(); }
  SyncClaim(SyncClaim&& other) noexcept = default;
  SyncClaim& operator=(SyncClaim&&) = delete;
  SyncClaim(const SyncClaim&) = delete;
  SyncClaim& operator=(const SyncClaim&) = delete;
  const std::string& guid() const { return guid_; }
  void release();

 private:
  std::string guid_;
  std::shared_ptr<SyncEngineHandle> handle_;
};

class SyncEngineHandle : public std::enable_shared_from_this<SyncEngineHandle> {
 public:
  static std::shared_ptr<SyncEngineHandle> create();  // the "new" of the engine
  std::optional<SyncClaim> try_claim(const std::string& guid);
  // Forgets what the engine knew of the distribution's agent (it is probed again).
  static void forget_distro(const AppHandle& app, const std::string& guid);

  std::mutex& mutex() { return mu_; }
  EngineState& state() { return state_; }  // under mutex()

 private:
  SyncEngineHandle() = default;
  std::mutex mu_;
  EngineState state_;
};

// The program's start-up hook: creates the handle, registers it as managed state and spawns
// run() for the life of the process.
void start(const AppHandle& app);

Task<void> run(AppHandle app);
Task<void> run_pass(AppHandle app, std::shared_ptr<SyncEngineHandle> handle);
Task<void> sync_distro(AppHandle app, std::shared_ptr<SyncEngineHandle> handle, std::string guid, std::string name,
                       SyncClaim claim, bool notify_always);
Task<void> sync_now_task(AppHandle app, std::string guid, std::string name, SyncClaim claim,
                         std::shared_ptr<SyncEngineHandle> handle);
Task<void> maintain(AppHandle app, std::shared_ptr<SyncEngineHandle> handle,
                    std::vector<wsl_identity::DistroIdentity> identities, std::vector<std::string> unnamed,
                    std::set<std::string> running_guids);

// Blocking helpers.
void open_all_stores();
mirror_store::Result<std::vector<std::string>> running_distros();
std::set<std::string> list_store_files(const std::wstring& folder);
std::map<std::string, std::optional<int64_t>> last_synced_map(
    const std::vector<std::pair<std::string, std::wstring>>& stores);
void sweep_all_stores(int64_t now);
mirror_store::Result<MirrorStore> open_store(std::string_view guid);
bool still_registered(const wsl_identity::EnumerateResult& walk, std::string_view guid, std::string_view name);
std::vector<std::string> confirm_missing(std::set<std::string>& pending, const std::set<std::string>& present,
                                         const std::vector<std::string>& candidates);
// Deletes the .db file and its -wal and -shm companions; empty, or "remove {}: {}".
std::string remove_store_files(const std::wstring& path);

inline constexpr uint64_t kSweepEvery = 720;
inline constexpr const char* kSyncEvent = "ostrik://wsl-sync";

}  // namespace keelstone::ui::sync_engine
