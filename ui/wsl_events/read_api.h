#pragma once

// The read side of the WSL event mirror: for every mirror file in the store folder, the newest
// events, the history markers, the engine's status of that distribution and the error met while
// reading. It only reads (the store folder itself is created when missing); it never starts
// wsl.exe. Blocking: it runs on the blocking pool.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/wsl_events/mirror_store.h"
#include "ui/wsl_events/sync_engine.h"
#include "ui/wsl_events/wsl_identity.h"

namespace keelstone::ui::read_api {

struct DistroEvents {
  std::string guid;
  std::optional<std::string> name;
  std::optional<sync_engine::DistroSyncStatus> sync;
  std::vector<mirror_store::MirroredEvent> events;
  std::vector<mirror_store::MirrorMarker> markers;
  std::optional<std::string> read_error;
  std::string ToJson() const;  // guid, name, sync, events, markers, readError
};
std::string DistroEventsJson(const std::vector<DistroEvents>& list);

struct ReadResult {
  std::string key;
  std::vector<mirror_store::MirroredEvent> events;
  std::vector<mirror_store::MirrorMarker> markers;
  std::optional<std::string> error;
};

mirror_store::Result<std::vector<DistroEvents>> read_all_distros(const std::shared_ptr<sync_engine::SyncEngineHandle>& handle,
                                                                 uint32_t limit);
// The stem of a store file's name (extension exactly "db"), or nothing.
std::optional<std::string> store_stem(const std::wstring& entry_name);
std::optional<ReadResult> read_distro(const std::string& stem, const std::vector<wsl_identity::DistroIdentity>& identities,
                                      const std::wstring& dir, uint32_t limit);
DistroEvents build_distro_events(ReadResult read, uint32_t limit,
                                 const std::vector<wsl_identity::DistroIdentity>& identities,
                                 const std::map<std::string, sync_engine::DistroSyncStatus>& statuses);
// The page's order: live-like first, then by name (else guid) without ASCII case; stable.
void sort_records(std::vector<DistroEvents>& records);

}  // namespace keelstone::ui::read_api
