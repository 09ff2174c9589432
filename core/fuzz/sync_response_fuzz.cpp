// Feeds arbitrary bytes to the sync-policy reply parser, the heartbeat reader and the request
// writer's embedded-text path: none may crash, and a reply that parses must give policy parts
// that are themselves compact JSON objects.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <rapidjson/document.h>

#include "core/sync_protocol.h"

namespace {

void CheckObjectText(const std::string& text) {
  if (text.empty()) return;
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  if (doc.HasParseError() || !doc.IsObject()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  keelstone::SyncPolicyResponse response;
  if (response.ParseFromJSON(text.c_str())) {
    CheckObjectText(response.process_acl);
    CheckObjectText(response.file_acl);
    CheckObjectText(response.agent_settings);
    CheckObjectText(response.network_acl);
    CheckObjectText(response.override_json);
    if (response.has_long_poll && response.long_poll_max_wait <= 0) std::abort();
    if (response.has_raw_pull &&
        (response.raw_pull_request_uid.empty() || response.raw_pull_from.empty() ||
         response.raw_pull_to.empty())) {
      std::abort();
    }
  } else if (response.has_policy || response.status != 0) {
    std::abort();  // a failed parse keeps only defaults
  }

  if (keelstone::ParseHeartbeatIntervalSeconds(text.c_str()) < 0) std::abort();

  keelstone::SyncPolicyRequest request;
  request.last_update_result = text;
  request.raw_pull_result = text;
  request.bpf_health = text;
  const std::string body = request.ToJSON();
  rapidjson::Document doc;
  doc.Parse(body.c_str(), body.size());
  if (doc.HasParseError() || !doc.IsObject()) std::abort();
  return 0;
}
