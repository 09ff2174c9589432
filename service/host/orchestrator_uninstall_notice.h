#pragma once

// The uninstall notice of the fleet edition: whether one is due, its body, its POST to
// "/api/agent/uninstalling" with a short time-out, and the control reply that says whether the
// server recorded it.

#include <string>

namespace keelstone::windows {

class IHttpClient;

inline constexpr int kUninstallNoticeTimeoutSeconds = 3;

// Result codes: 0 recorded, 1 not fleet, 2 offline mode, 3 not enrolled, 4 no instance id,
// 5 not recorded.
struct UninstallNoticeInputs {
  bool fleet = false;
  bool offline_mode = false;
  bool enrolled = false;
  std::string instance_id;
};
struct UninstallNoticeDecision {
  int code = 0;
  bool skip = false;  // false: the notice is to be sent
};

UninstallNoticeDecision UninstallNoticeSkipReason(const UninstallNoticeInputs& inputs);
// 0 when the server answered 200, else 5; *http_status (may be null) gets the status, 0 when no
// transfer completed.
int PostUninstallNotice(IHttpClient* client, const std::string& server_url, const std::string& agent_token,
                        const std::string& instance_id, long* http_status);
std::string BuildUninstallNoticeBody(const std::string& instance_id);
std::string UninstallNoticeReply(int code, long http_status);

}  // namespace keelstone::windows
