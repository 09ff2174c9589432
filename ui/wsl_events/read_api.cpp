/*
 * Builds the page's per-distribution event records from the mirror files in the store folder.
 * read_all_distros lists the .db files and maps each stem back to a registered GUID. It reads each
 * file read-only in read_distro, then merges the rows with a snapshot of the engine's statuses in
 * build_distro_events. sort_records orders the records, and ToJson renders each one. A file with
 * no matching registration is still shown, keyed by its stem in braces. Files of utility
 * distributions and files that no longer exist are dropped.
 */
#include "ui/wsl_events/read_api.h"

#include <windows.h>

#include <algorithm>

#include "ui/json/json.h"
#include "ui/wsl/inventory.h"
#include "ui/wsl/text.h"

namespace keelstone::ui::read_api {
namespace {

// Live-like means the engine reported any state other than "stopped". A distribution with no
// status sorts with the stopped ones.
bool LiveLike(const DistroEvents& r) { return r.sync.has_value() && r.sync->state != "stopped"; }

// Returns the registered name when known, else the GUID key.
const std::string& Label(const DistroEvents& r) { return r.name ? *r.name : r.guid; }

}  // namespace

// Absent optionals are written as JSON null rather than left out, so every record carries the same
// six keys. sync is embedded as its own raw JSON.
std::string DistroEvents::ToJson() const {
  std::string events_json = "[";
  for (size_t i = 0; i < events.size(); ++i) {
    if (i > 0) events_json += ",";
    const auto& e = events[i];
    events_json += json::RecordWriter().Field("gen", e.gen).Field("id", e.id).Field("ts", e.ts).Field("payload", e.payload).Finish();
  }
  events_json += "]";
  std::string markers_json = "[";
  for (size_t i = 0; i < markers.size(); ++i) {
    if (i > 0) markers_json += ",";
    const auto& m = markers[i];
    json::RecordWriter w;
    w.Field("gen", m.gen).Field("beforeId", m.before_id).Field("kind", m.kind);
    if (m.missing_count) w.Field("missingCount", *m.missing_count); else w.Null("missingCount");
    markers_json += w.Finish();
  }
  markers_json += "]";
  json::RecordWriter w;
  w.Field("guid", guid);
  if (name) w.Field("name", *name); else w.Null("name");
  if (sync) w.RawField("sync", sync->ToJson()); else w.Null("sync");
  w.RawField("events", events_json).RawField("markers", markers_json);
  if (read_error) w.Field("readError", *read_error); else w.Null("readError");
  return w.Finish();
}

std::string DistroEventsJson(const std::vector<DistroEvents>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ",";
    out += list[i].ToJson();
  }
  return out + "]";
}

// rfind takes the last dot, so "a.b.db" gives "a.b". The comparison is case-sensitive, so "x.DB"
// is rejected.
std::optional<std::string> store_stem(const std::wstring& entry_name) {
  const size_t dot = entry_name.rfind(L'.');
  if (dot == std::wstring::npos || entry_name.substr(dot + 1) != L"db") return std::nullopt;
  const std::wstring stem = entry_name.substr(0, dot);
  if (!wsl::text::IsValidWide(stem)) return std::nullopt;
  return wsl::text::Narrow(stem);
}

// An empty return means skip the file: it belongs to a utility distribution or no longer exists. A
// ReadResult with an error means show the distribution with that error. Events and markers are
// both read, and only the first error is kept.
std::optional<ReadResult> read_distro(const std::string& stem, const std::vector<wsl_identity::DistroIdentity>& identities,
                                      const std::wstring& dir, uint32_t limit) {
  ReadResult result;
  // Without a matching registration, the key puts the braces back around the stem.
  result.key = "{" + stem + "}";
  for (const auto& identity : identities) {
    if (wsl_identity::guid_from_key_name(identity.guid) == stem) {
      result.key = identity.guid;
      break;
    }
  }
  for (const auto& identity : identities) {
    if (identity.guid == result.key && wsl::is_utility_distro(identity.name)) return std::nullopt;
  }
  auto opened = mirror_store::MirrorStore::open_read_only(dir + L"\\" + wsl::text::Widen(stem) + L".db");
  if (!opened.ok()) {
    result.error = opened.error;
    return result;
  }
  if (!opened.value->has_value()) return std::nullopt;
  mirror_store::MirrorStore& store = **opened.value;
  auto events = store.read_recent(static_cast<int64_t>(limit));
  auto markers = store.read_markers();
  if (!events.ok()) {
    result.error = events.error;
  } else if (!markers.ok()) {
    result.error = markers.error;
  } else {
    result.events = std::move(*events.value);
    result.markers = std::move(*markers.value);
  }
  return result;
}

// After a read error, events and markers stay empty. Events are cut to limit here, whatever
// read_recent returned.
DistroEvents build_distro_events(ReadResult read, uint32_t limit,
                                 const std::vector<wsl_identity::DistroIdentity>& identities,
                                 const std::map<std::string, sync_engine::DistroSyncStatus>& statuses) {
  DistroEvents r;
  r.guid = read.key;
  if (!read.error) {
    r.events = std::move(read.events);
    if (r.events.size() > limit) r.events.resize(limit);
    r.markers = std::move(read.markers);
  }
  for (const auto& identity : identities) {
    if (identity.guid == r.guid) {
      r.name = identity.name;
      break;
    }
  }
  if (auto it = statuses.find(r.guid); it != statuses.end()) r.sync = it->second;
  r.read_error = std::move(read.error);
  return r;
}

void sort_records(std::vector<DistroEvents>& records) {
  std::stable_sort(records.begin(), records.end(), [](const DistroEvents& a, const DistroEvents& b) {
    const bool la = LiveLike(a), lb = LiveLike(b);
    if (la != lb) return la;
    return wsl::text::AsciiLower(Label(a)) < wsl::text::AsciiLower(Label(b));
  });
}

mirror_store::Result<std::vector<DistroEvents>> read_all_distros(const std::shared_ptr<sync_engine::SyncEngineHandle>& handle,
                                                                 uint32_t limit) {
  using R = mirror_store::Result<std::vector<DistroEvents>>;
  auto dir = mirror_store::store_dir();
  if (!dir.ok()) return R::Fail(dir.error);
  auto walk = wsl_identity::enumerate();
  if (!walk.ok) return R::Fail(walk.error);
  std::map<std::string, sync_engine::DistroSyncStatus> statuses;
  // Copies the statuses under the engine's lock, so the file reads below run without holding it.
  if (handle) {
    std::lock_guard<std::mutex> lock(handle->mutex());
    statuses = handle->state().statuses;
  }
  std::vector<std::string> stems;
  WIN32_FIND_DATAW data;
  // A failed directory search yields no records rather than an error.
  HANDLE find = FindFirstFileW((*dir.value + L"\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      // Skips folders, including the . and .. entries.
      if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
      if (auto stem = store_stem(data.cFileName)) stems.push_back(std::move(*stem));
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  std::vector<DistroEvents> records;
  for (const auto& stem : stems) {
    auto read = read_distro(stem, walk.value.identities, *dir.value, limit);
    if (!read) continue;
    records.push_back(build_distro_events(std::move(*read), limit, walk.value.identities, statuses));
  }
  sort_records(records);
  R out;
  out.value = std::move(records);
  return out;
}

}  // namespace keelstone::ui::read_api
