// Small routines that several orchestrator handlers share.
#include "service/host/orchestrator.h"

namespace keelstone::windows {

uint8_t ParseAllowDeny(const std::string& text) {
  if (text == "allow") return 0;
  if (text == "deny") return 1;
  return 2;
}

bool Orchestrator::WslExecSlotReserved() {
  DriverClient* client = driver_client_.load();
  if (config_.allow_unprotected_wsl || client == nullptr) return false;
  // Exec drivers before 0.2 have no slot to keep.
  const auto version = client->QueryExecVersion();
  if (!version) return false;
  return version->major != 0 || version->minor >= 2;
}

}  // namespace keelstone::windows
