// Small routines that several orchestrator handlers share.
#include "service/host/orchestrator.h"

namespace keelstone::windows {

uint8_t ParseAllowDeny(const std::string& text) {
  if (text == "allow") return 0;
  if (text == "deny") return 1;
  return 2;
}

}  // namespace keelstone::windows
