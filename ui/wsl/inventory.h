#pragma once

// The list of the user's WSL distributions with their protection state, from wsl.exe's listings
// and, for each running WSL 2 distribution, the agent's status reply. Names only: no registry.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace keelstone::ui::wsl {

enum class DistroState { kProtected, kObserving, kUnprotected, kStopped, kUnsupported };
std::string_view StateName(DistroState state);

struct DistroStatus {
  std::string name;
  uint8_t version = 0;
  bool running = false;
  DistroState state = DistroState::kStopped;
  std::string reason;
  std::string ToJson() const;  // keys: name, version, running, state, reason
};

struct ListingEntry {
  std::string name;
  bool running = false;
  uint8_t version = 0;
};

// The verbose listing's distributions, in order; lines that do not parse are skipped.
std::vector<ListingEntry> parse_listing(std::string_view text);

struct Verdict {
  DistroState state;
  std::string reason;
};
// The state of a running WSL 2 distribution from the agent's status output (bytes).
Verdict classify_status_reply(std::string_view status_bytes);

// The state of one listed distribution: a running WSL 2 distribution is probed (`probe`), the
// others are classified by version and running flag alone.
Verdict classify_entry(uint8_t version, bool running, const std::function<Verdict()>& probe);

// Docker, Rancher and Podman machines: left out of the whole integration.
bool is_utility_distro(std::string_view name);

struct InventoryResult {
  bool ok = false;
  std::vector<DistroStatus> distros;
  std::string error;
};
InventoryResult inventory();
std::string InventoryJson(const std::vector<DistroStatus>& distros);

}  // namespace keelstone::ui::wsl
