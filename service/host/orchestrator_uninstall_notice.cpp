/*
 * Decides whether an uninstall notice is due, sends it, and turns the outcome into a control
 * reply. UninstallNoticeSkipReason gives a result code. When skip is true, that code is already
 * the reply code. Otherwise the caller posts with PostUninstallNotice, whose 0 or 5 then goes to
 * UninstallNoticeReply together with the HTTP status it captured.
 */
#include "service/host/orchestrator_uninstall_notice.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "service/host/http_client.h"

namespace keelstone::windows {

// The checks run in a fixed order, so fleet and offline mode win over enrolment. Fleet, online and
// not enrolled gives {3, true}; enrolled with an empty instance id gives {4, true}.
UninstallNoticeDecision UninstallNoticeSkipReason(const UninstallNoticeInputs& inputs) {
  if (!inputs.fleet) return {1, true};
  if (inputs.offline_mode) return {2, true};
  if (inputs.enrolled && inputs.instance_id.empty()) return {4, true};
  if (inputs.enrolled) return {0, false};
  return {3, true};
}

std::string BuildUninstallNoticeBody(const std::string& instance_id) {
  // The id is written with its explicit length and escaped by the writer. For example, "abc"
  // becomes {"instance_id":"abc"}.
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("instance_id");
  writer.String(instance_id.data(), static_cast<rapidjson::SizeType>(instance_id.size()));
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

int PostUninstallNotice(IHttpClient* client, const std::string& server_url, const std::string& agent_token,
                        const std::string& instance_id, long* http_status) {
  // Zeroed first, so a null client or a transfer the client never reports on leaves 0.
  if (http_status != nullptr) *http_status = 0;
  if (client == nullptr) return 5;
  int status = 0;
  HttpPostOptions options;
  options.timeout_seconds = kUninstallNoticeTimeoutSeconds;
  options.status = &status;
  std::string response;
  const int rc = client->PostWithOptions(server_url + "/api/agent/uninstalling", BuildUninstallNoticeBody(instance_id),
                                         agent_token, &response, options);
  if (http_status != nullptr) *http_status = status;
  // Any nonzero client result folds into 5, whatever the captured status.
  return rc == 0 ? 0 : 5;
}

std::string UninstallNoticeReply(int code, long http_status) {
  switch (code) {
    case 0:
      return R"({"ok":true,"sent":true})";
    case 1:
      return R"({"ok":true,"sent":false,"reason":"not_fleet"})";
    case 2:
      return R"({"ok":true,"sent":false,"reason":"offline_mode"})";
    case 3:
      return R"({"ok":true,"sent":false,"reason":"not_enrolled"})";
    case 4:
      return R"({"ok":true,"sent":false,"reason":"no_instance"})";
    default:
      // Any code outside 0 to 4 ends here, 5 included. For example, code 5 with status 503 ends in
      // "http_status":503}.
      return R"({"ok":false,"sent":false,"reason":"failed","http_status":)" + std::to_string(http_status) + "}";
  }
}

}  // namespace keelstone::windows
