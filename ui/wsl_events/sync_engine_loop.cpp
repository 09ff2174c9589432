// The engine's task, its passes, one distribution's sync and the maintenance step.
#include <windows.h>

#include <chrono>
#include <cstdio>

#include "ui/ipc/os_error_text.h"
#include "ui/wsl/inventory.h"
#include "ui/wsl/text.h"
#include "ui/wsl/wsl.h"
#include "ui/wsl_events/sync_engine.h"

namespace keelstone::ui::sync_engine {
namespace {

using namespace std::chrono_literals;

// Compares the text after the last dot exactly and case-sensitively. "a.db" matches, while "a.DB",
// "db" and "a.db-wal" do not, so WAL and SHM side files are never treated as stores.
bool HasDbExtension(std::wstring_view name) {
  const size_t dot = name.rfind(L'.');
  return dot != std::wstring_view::npos && name.substr(dot + 1) == L"db";
}

// The folder's entries that are not folders, by their names.
std::vector<std::wstring> ListFolder(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data;
  // The "\*" pattern lists every entry. A folder that cannot be searched, whether missing or
  // unreadable, yields an empty list. The attribute test drops subfolders, including "." and "..".
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    names.emplace_back(data.cFileName);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return names;
}

// True whenever the path's attributes can be read, whether it is a file or a folder. Any failure,
// access denial included, reads as absent.
bool Exists(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  return GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) != FALSE;
}

// Store file name for a registry key name: "{AB-CD}" becomes "ab-cd.db" (braces dropped, letters
// lowered). Comparisons against listed files rely on this exact form.
std::string MirrorFileName(std::string_view guid) { return wsl_identity::guid_from_key_name(guid) + ".db"; }

std::wstring Join(const std::wstring& folder, std::string_view name) { return folder + L"\\" + wsl::text::Widen(name); }

// One file set to remove in maintain. key is set only for a distribution's own mirror, and a
// successful removal then clears that key's engine state. Orphan files have no key. label is the
// text used in the log and in delete_failures_reported.
struct Deletion {
  std::wstring path;
  std::optional<std::string> key;
  std::string label;
};

}  // namespace

// ---- Handle and claims ----

std::shared_ptr<SyncEngineHandle> SyncEngineHandle::create() {
  // The handle must live in a shared_ptr because try_claim hands out shared_from_this().
  return std::shared_ptr<SyncEngineHandle>(new SyncEngineHandle());
}

SyncClaim::SyncClaim(std::string guid, std::shared_ptr<SyncEngineHandle> handle)
    : guid_(std::move(guid)), handle_(std::move(handle)) {}

// Idempotent: handle_ is emptied before anything else, so a second release does nothing. Erasing
// the guid from in_flight lets the next try_claim for it succeed.
void SyncClaim::release() {
  if (!handle_) return;
  std::shared_ptr<SyncEngineHandle> handle = std::move(handle_);
  handle_.reset();
  std::lock_guard<std::mutex> lock(handle->mutex());
  handle->state().in_flight.erase(guid_);
}

// A duplicate insert means a sync for this guid is already running, so at most one claim per guid
// exists at a time. The claim keeps the handle alive through its shared_ptr.
std::optional<SyncClaim> SyncEngineHandle::try_claim(const std::string& guid) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!state_.in_flight.insert(guid).second) return std::nullopt;
  return std::optional<SyncClaim>(std::in_place, guid, shared_from_this());
}

// Does nothing when the engine handle is not registered with the shell. Only the cached agent
// support for the guid is dropped.
void SyncEngineHandle::forget_distro(const AppHandle& app, const std::string& guid) {
  auto handle = app.GetShell().State<SyncEngineHandle>();
  if (!handle) return;
  std::lock_guard<std::mutex> lock(handle->mutex());
  handle->state().agent_support.erase(guid);
}

// The handle must be managed before run looks it up through State; otherwise run logs an error and
// ends without any passes.
void start(const AppHandle& app) {
  app.GetShell().Manage(SyncEngineHandle::create());
  app.GetRuntime().Spawn(run(app));
}

// ---- Blocking helpers ----

mirror_store::Result<MirrorStore> open_store(std::string_view guid) {
  // Fails when the store folder cannot be determined. Otherwise the result is whatever
  // MirrorStore::open returns for that guid's file.
  auto dir = mirror_store::store_dir();
  if (!dir.ok()) return mirror_store::Result<MirrorStore>::Fail(dir.error);
  return MirrorStore::open(mirror_store::store_file_name(*dir.value, guid));
}

void open_all_stores() {
  auto dir = mirror_store::store_dir();
  if (!dir.ok()) return;
  for (const auto& name : ListFolder(*dir.value)) {
    // Each .db file is opened and the result discarded at once. Open failures are ignored.
    if (HasDbExtension(name)) (void)MirrorStore::open(*dir.value + L"\\" + name);
  }
}

// Lists running distributions with `wsl -l -q --running` under the listing limits. The output is
// decoded and split into one name per line.
mirror_store::Result<std::vector<std::string>> running_distros() {
  wsl::WslRun run = wsl::run_wsl(wsl::wsl_command({"-l", "-q", "--running"}), wsl::Limits().listing);
  if (!run.ok) return mirror_store::Result<std::vector<std::string>>::Fail(run.error);
  mirror_store::Result<std::vector<std::string>> out;
  out.value = wsl::name_lines(wsl::decode_output(run.bytes));
  return out;
}

std::set<std::string> list_store_files(const std::wstring& folder) {
  std::set<std::string> names;
  for (const auto& name : ListFolder(folder)) {
    // Names that fail IsValidWide are left out, so they can never become orphan candidates in
    // maintain.
    if (HasDbExtension(name) && wsl::text::IsValidWide(name)) names.insert(wsl::text::Narrow(name));
  }
  return names;
}

// Every input guid gets an entry. The value is none when the file is absent, cannot be opened or
// cannot report last_synced. Existence is checked before any open is attempted.
std::map<std::string, std::optional<int64_t>> last_synced_map(
    const std::vector<std::pair<std::string, std::wstring>>& stores) {
  std::map<std::string, std::optional<int64_t>> out;
  for (const auto& [guid, path] : stores) {
    std::optional<int64_t> value;
    if (Exists(path)) {
      auto store = MirrorStore::open(path);
      if (store.ok()) {
        auto last = store.value->last_synced();
        if (last.ok()) value = *last.value;
      }
    }
    out[guid] = value;
  }
  return out;
}

void sweep_all_stores(int64_t now) {
  auto dir = mirror_store::store_dir();
  if (!dir.ok()) return;
  for (const auto& name : ListFolder(*dir.value)) {
    if (!HasDbExtension(name)) continue;
    auto store = MirrorStore::open(*dir.value + L"\\" + name);
    // Each .db store is swept with the same now; open and sweep failures are ignored.
    if (store.ok()) (void)store.value->sweep(now);
  }
}

// Requires both the same guid and the same name. A rename, an unregistration or a failed walk all
// count as not registered.
bool still_registered(const wsl_identity::EnumerateResult& walk, std::string_view guid, std::string_view name) {
  if (!walk.ok) return false;
  for (const auto& identity : walk.value.identities) {
    if (identity.guid == guid && identity.name == name) return true;
  }
  return false;
}

// Two-pass confirmation. Anything present is first dropped from pending. A candidate not yet
// pending is recorded and withheld; one already pending is returned and unrecorded. Example:
// gone={X} gives [] and pending {X}; the next call with gone={X} gives [X] and pending {}. If X
// shows up in present in between, the count starts over.
std::vector<std::string> confirm_missing(std::set<std::string>& pending, const std::set<std::string>& present,
                                         const std::vector<std::string>& candidates) {
  for (const auto& item : present) pending.erase(item);
  std::vector<std::string> confirmed;
  for (const auto& candidate : candidates) {
    if (pending.insert(candidate).second) continue;
    pending.erase(candidate);
    confirmed.push_back(candidate);
  }
  return confirmed;
}

std::string remove_store_files(const std::wstring& path) {
  const size_t dot = path.rfind(L'.');
  const size_t slash = path.find_last_of(L"\\/");
  // The stem drops the extension only when the last dot comes after the last separator, so
  // "C:\a.b\x.db" gives "C:\a.b\x" and "C:\a.b\x" stays whole.
  const std::wstring stem = dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash) ? path.substr(0, dot) : path;
  for (const wchar_t* extension : {L".db", L".db-wal", L".db-shm"}) {
    const std::wstring file = stem + extension;
    if (DeleteFileW(file.c_str())) continue;
    const DWORD error = GetLastError();
    // "Not found" style errors count as already removed. Any other error stops at that file, and
    // the later extensions are not tried.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_DRIVE ||
        error == ERROR_BAD_NETPATH || error == ERROR_BAD_NET_NAME) {
      continue;
    }
    return "remove " + wsl::text::Narrow(file) + ": " + ipc::OsErrorText(error);
  }
  // An empty string means every one of the three files is gone.
  return {};
}

// ---- The task ----

Task<void> run(AppHandle app) {
  // Opens the stores once off-thread, then runs one pass per five-second tick. Each pass is
  // awaited before the next tick, so passes never overlap. kSkip drops ticks missed during a long
  // pass instead of firing them back to back.
  Runtime& rt = app.GetRuntime();
  auto opening = rt.Blocking([] {
    open_all_stores();
    return 0;
  });
  (void)co_await opening;
  PeriodicTimer timer(rt, 5s, MissedTicks::kSkip);
  std::shared_ptr<SyncEngineHandle> handle = app.GetShell().State<SyncEngineHandle>();
  if (!handle) {
    std::fprintf(stderr, "wsl_events: the sync engine's handle is not registered\n");
    co_return;
  }
  for (;;) {
    Task<void> tick = timer.Tick();
    co_await std::move(tick);
    Task<void> pass = run_pass(app, handle);
    co_await std::move(pass);
  }
}

Task<void> run_pass(AppHandle app, std::shared_ptr<SyncEngineHandle> handle) {
  Runtime& rt = app.GetRuntime();
  // The pass stops outright if either the running list or the registry walk fails. Ok() is the
  // blocking job itself; the inner check is the command's or walk's own result.
  auto listing = rt.Blocking([] { return running_distros(); });
  auto listed = co_await listing;
  if (!listed.Ok() || !listed.value->ok()) co_return;
  auto walking = rt.Blocking([] { return wsl_identity::enumerate(); });
  auto walked = co_await walking;
  if (!walked.Ok() || !walked.value->ok) co_return;
  std::vector<wsl_identity::DistroIdentity> identities;
  for (auto& identity : walked.value->value.identities) {
    // Utility distributions are dropped here, so they are neither synced nor counted among the
    // identities that maintain sees.
    if (!wsl::is_utility_distro(identity.name)) identities.push_back(std::move(identity));
  }
  std::vector<std::string> unnamed = std::move(walked.value->value.unnamed_keys);

  std::set<std::string> running_guids;
  std::vector<std::pair<std::string, std::string>> targets;
  for (const auto& name : *listed.value->value) {
    // Names matching no identity, or several, are skipped and not counted as running.
    auto guid = wsl_identity::guid_for_name(identities, name);
    if (!guid) continue;
    running_guids.insert(*guid);
    targets.emplace_back(*guid, name);
  }
  for (auto& [guid, name] : targets) {
    // Distributions are synced one after another in listing order. One already claimed, for
    // example by an on-demand sync, is skipped this pass.
    std::optional<SyncClaim> claim = handle->try_claim(guid);
    if (!claim) continue;
    Task<void> syncing = sync_distro(app, handle, guid, name, std::move(*claim), false);
    co_await std::move(syncing);
  }
  Task<void> maintaining = maintain(app, handle, std::move(identities), std::move(unnamed), std::move(running_guids));
  co_await std::move(maintaining);
}

// Moves the distribution's store out of the shared map, or opens it if absent, into a blocking
// pull, then puts the returned store back. The claim is released on every exit path.
Task<void> sync_distro(AppHandle app, std::shared_ptr<SyncEngineHandle> handle, std::string guid, std::string name,
                       SyncClaim claim, bool notify_always) {
  Runtime& rt = app.GetRuntime();
  const int64_t now = host_now();
  const std::string now_text = format_utc(now);
  // Must be called with the handle's mutex held. It builds the status from the previous one,
  // stamps guid and name, and emits with notify_always.
  auto set_status = [&](EngineState& state, const std::optional<PullOutcome>& outcome) {
    std::optional<DistroSyncStatus> previous;
    if (auto it = state.statuses.find(guid); it != state.statuses.end()) previous = it->second;
    DistroSyncStatus status = status_text(previous, true, outcome, now, now_text);
    status.guid = guid;
    status.name = name;
    state.statuses[guid] = std::move(status);
    emit_wsl_sync(app, state, notify_always);
  };

  std::optional<MirrorStore> store;
  {
    std::lock_guard<std::mutex> lock(handle->mutex());
    auto& stores = handle->state().stores;
    // Taking the store out of the map leaves this task its sole holder during the pull. Meanwhile
    // maintain is kept off it by the in_flight entry.
    if (auto it = stores.find(guid); it != stores.end()) {
      store.emplace(std::move(it->second));
      stores.erase(it);
    }
  }
  if (!store) {
    auto opened = open_store(guid);
    if (!opened.ok()) {
      {
        std::lock_guard<std::mutex> lock(handle->mutex());
        set_status(handle->state(), PullOutcome::Failed(opened.error));
      }
      claim.release();
      co_return;
    }
    store.emplace(std::move(*opened.value));
  }
  // With nothing cached, the pull starts from kUnknown and zero failures.
  std::pair<AgentSupport, uint8_t> support{AgentSupport::kUnknown, 0};
  {
    std::lock_guard<std::mutex> lock(handle->mutex());
    auto& known = handle->state().agent_support;
    if (auto it = known.find(guid); it != known.end()) support = it->second;
  }
  // The store is moved into the closure, which is mutable so it can move it on into
  // pull_distro_page; the emptied optional is then reset.
  auto pulling = rt.Blocking([s = std::move(*store), name, support, now]() mutable {
    return pull_distro_page(std::move(s), name, support.first, support.second, now);
  });
  store.reset();
  auto pulled = co_await pulling;
  // When the blocking job itself fails, no store comes back to state.stores, so the next sync
  // opens the file afresh.
  if (!pulled.Ok()) {
    {
      std::lock_guard<std::mutex> lock(handle->mutex());
      set_status(handle->state(), PullOutcome::Failed("distro task panicked: " + pulled.failure));
    }
    claim.release();
    co_return;
  }
  // The registry is re-read after the pull. A rename or unregistration during the pull keeps the
  // result from being recorded as this name's status.
  auto walking = rt.Blocking([] { return wsl_identity::enumerate(); });
  auto walked = co_await walking;
  const bool registered = walked.Ok() && still_registered(*walked.value, guid, name);
  {
    std::lock_guard<std::mutex> lock(handle->mutex());
    EngineState& state = handle->state();
    PullResult& result = *pulled.value;
    // The store goes back even when the registration is gone, so maintain can find and delete it
    // later.
    state.stores.insert_or_assign(guid, std::move(result.store));
    if (registered) {
      // An unknown result clears the cache so the next pull starts unknown. Otherwise the support
      // level and failure count are kept.
      if (result.support == AgentSupport::kUnknown) {
        state.agent_support.erase(guid);
      } else {
        state.agent_support[guid] = {result.support, result.failures};
      }
      set_status(state, result.outcome);
    } else if (notify_always) {
      emit_wsl_sync(app, state, true);
    }
  }
  claim.release();
}

Task<void> sync_now_task(AppHandle app, std::string guid, std::string name, SyncClaim claim,
                         std::shared_ptr<SyncEngineHandle> handle) {
  // The caller must already hold the claim; this differs from a pass's sync only by forcing
  // notification.
  Task<void> syncing = sync_distro(app, std::move(handle), std::move(guid), std::move(name), std::move(claim), true);
  co_await std::move(syncing);
}

// Runs after each pass. It lists store files, reads last-synced times off-thread, and then, in one
// locked section, prunes agent support, refreshes statuses of stopped distributions and removes
// confirmed-gone mirrors and orphan files. It also counts passes and sweeps every kSweepEvery-th
// pass, then emits the state.
Task<void> maintain(AppHandle app, std::shared_ptr<SyncEngineHandle> handle,
                    std::vector<wsl_identity::DistroIdentity> identities, std::vector<std::string> unnamed,
                    std::set<std::string> running_guids) {
  Runtime& rt = app.GetRuntime();
  const int64_t now = host_now();
  auto dir = mirror_store::store_dir();
  // Without a store folder, the whole step is skipped, including the sweep and the emit.
  if (!dir.ok()) co_return;
  const std::wstring folder = *dir.value;
  auto listing = rt.Blocking([folder] { return list_store_files(folder); });
  auto listed = co_await listing;
  if (!listed.Ok()) co_return;
  const std::set<std::string>& store_files = *listed.value;

  std::vector<std::pair<std::string, std::wstring>> need;
  {
    std::lock_guard<std::mutex> lock(handle->mutex());
    for (const auto& identity : identities) {
      // Only stopped distributions with no status yet need their last-synced time read from disk.
      if (running_guids.count(identity.guid) == 0 && handle->state().statuses.count(identity.guid) == 0) {
        need.emplace_back(identity.guid, mirror_store::store_file_name(folder, identity.guid));
      }
    }
  }
  std::map<std::string, std::optional<int64_t>> last;
  if (!need.empty()) {
    auto reading = rt.Blocking([need] { return last_synced_map(need); });
    auto read = co_await reading;
    // A failed read leaves last empty, so new statuses simply lack last_synced.
    if (read.Ok()) last = std::move(*read.value);
  }

  bool sweep_due = false;
  {
    std::lock_guard<std::mutex> lock(handle->mutex());
    EngineState& state = handle->state();
    // Agent support is kept only for running distributions; a stopped one relearns it on its next
    // sync.
    for (auto it = state.agent_support.begin(); it != state.agent_support.end();) {
      it = running_guids.count(it->first) == 0 ? state.agent_support.erase(it) : std::next(it);
    }
    // Stopped distributions with a mirror.
    for (const auto& identity : identities) {
      // Running and in-flight distributions are skipped, and a stopped one with no mirror file
      // gets no status.
      if (running_guids.count(identity.guid) != 0 || state.in_flight.count(identity.guid) != 0) continue;
      if (!Exists(mirror_store::store_file_name(folder, identity.guid))) continue;
      std::optional<DistroSyncStatus> previous;
      if (auto it = state.statuses.find(identity.guid); it != state.statuses.end()) previous = it->second;
      DistroSyncStatus status = status_text(previous, false, std::nullopt, now, "");
      status.guid = identity.guid;
      status.name = identity.name;
      if (!previous) {
        // The disk value is used only for a first status; later ones carry over through previous.
        if (auto it = last.find(identity.guid); it != last.end() && it->second) status.last_synced = it->second;
      }
      state.statuses[identity.guid] = std::move(status);
    }
    // Gone distributions.
    std::set<std::string> registered(unnamed.begin(), unnamed.end());
    for (const auto& identity : identities) registered.insert(identity.guid);
    std::set<std::string> known;
    for (const auto& [key, status] : state.statuses) known.insert(key);
    for (const auto& [key, store] : state.stores) known.insert(key);
    std::set<std::wstring> protected_paths;
    std::vector<std::string> gone;
    for (const auto& key : known) {
      if (registered.count(key) != 0) continue;
      // An unregistered key that is still in flight is not deleted. Its file is also shielded from
      // the orphan scan below.
      if (state.in_flight.count(key) != 0) {
        protected_paths.insert(mirror_store::store_file_name(folder, key));
        continue;
      }
      gone.push_back(key);
    }
    std::vector<Deletion> deletions;
    std::set<std::wstring> queued;
    // Removal happens only after two consecutive passes find the key unregistered.
    for (const auto& key : confirm_missing(state.pending_deletes, registered, gone)) {
      const std::wstring path = Join(folder, MirrorFileName(key));
      queued.insert(path);
      deletions.push_back({path, key, key});
    }
    // Files of no known distribution.
    std::set<std::string> expected;
    // Mirror names that are still wanted: every identity, every in-flight key and every unnamed
    // key. Any other listed file that is neither protected nor already queued becomes an orphan
    // candidate, with the same two-pass confirmation.
    for (const auto& identity : identities) expected.insert(MirrorFileName(identity.guid));
    for (const auto& key : state.in_flight) expected.insert(MirrorFileName(key));
    for (const auto& key : unnamed) expected.insert(MirrorFileName(key));
    std::vector<std::string> orphans;
    for (const auto& name : store_files) {
      if (expected.count(name) != 0) continue;
      const std::wstring path = Join(folder, name);
      if (protected_paths.count(path) != 0 || queued.count(path) != 0) continue;
      orphans.push_back(name);
    }
    for (const auto& name : confirm_missing(state.pending_deletes, expected, orphans)) {
      deletions.push_back({Join(folder, name), std::nullopt, name});
    }
    for (const auto& deletion : deletions) {
      // The store must leave the map before its files are removed.
      if (deletion.key) state.stores.erase(*deletion.key);  // closes the handle
      const std::string error = remove_store_files(deletion.path);
      // On success, the key's status, support, failure flag and pending entries, under its file
      // name, are all cleared.
      if (error.empty()) {
        if (deletion.key) {
          state.statuses.erase(*deletion.key);
          state.agent_support.erase(*deletion.key);
          state.delete_failures_reported.erase(MirrorFileName(*deletion.key));
          state.pending_deletes.erase(MirrorFileName(*deletion.key));
        }
        state.delete_failures_reported.erase(deletion.label);
      } else if (state.delete_failures_reported.insert(deletion.label).second) {
        std::fprintf(stderr, "wsl_events: failed to delete mirror (%s): %s\n", deletion.label.c_str(), error.c_str());
        std::fflush(stderr);
      }
    }
    // The sweep runs on the first pass, when pass_count is 0, and then on every kSweepEvery-th
    // pass after it.
    sweep_due = state.pass_count % kSweepEvery == 0;
    state.pass_count += 1;
  }
  if (sweep_due) {
    auto sweeping = rt.Blocking([now] {
      sweep_all_stores(now);
      return 0;
    });
    (void)co_await sweeping;
  }
  std::lock_guard<std::mutex> lock(handle->mutex());
  emit_wsl_sync(app, handle->state(), false);
}

}  // namespace keelstone::ui::sync_engine
