// Control verbs that read and write policy, the write authorisation of the gated verbs, and the
// network-state document.
#include <memory>
#include <string>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/base64.h"
#include "core/json_read.h"
#include "core/log_text.h"
#include "core/local_policy_validation.h"
#include "core/network_rule_host_set.h"
#include "core/network_state_compiler.h"
#include "core/utf8_text.h"
#include "linux/daemon/applist_bpf_compiler.h"
#include "linux/daemon/daemon_log.h"
#include "linux/daemon/daemon_verb_json.h"
#include "linux/daemon/file_acl.h"
#include "linux/daemon/process_acl.h"
#include "linux/daemon/sentrion_daemon.h"
#include "linux/daemon/validated_agents.h"

using PolicyDoc = keelstone::applist::LocalPolicy;
using keelstone::daemon_json::ErrorReply;
using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

namespace {

// Deeper than this a "policy" member is refused before it is written back to text: writing a
// value recurses once per level, and no policy document nests more than a few levels.
constexpr unsigned kPolicyDepthLimit = keelstone::kMaxJsonDepth;

// Passing the length keeps embedded NUL bytes.
void WriteString(JsonWriter& writer, const std::string& text) {
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

void WriteStringArray(JsonWriter& writer, const std::vector<std::string>& items) {
  writer.StartArray();
  for (const std::string& item : items) WriteString(writer, item);
  writer.EndArray();
}

// Compiles the policy again only to report what the compiler refused: the rejected patterns, plus
// the rejected rule ids grouped under process_rules and file_rules.
void WriteApplistRejections(JsonWriter& writer, const PolicyDoc& policy) {
  const keelstone::applist::CompiledApplist compiled = keelstone::applist::CompileApplist(policy);
  writer.Key("rejected_patterns");
  WriteStringArray(writer, compiled.rejected_patterns);
  writer.Key("rejected_rule_ids");
  writer.StartObject();
  writer.Key("process_rules");
  WriteStringArray(writer, compiled.rejected_process_ids);
  writer.Key("file_rules");
  WriteStringArray(writer, compiled.rejected_file_ids);
  writer.EndObject();
}

std::string Text(const rapidjson::StringBuffer& buffer) { return std::string(buffer.GetString(), buffer.GetSize()); }

// Stands in whenever there is no policy store or no snapshot. Its only setting is the "log"
// default action. It is built once on first use, and C++ static initialisation makes that first
// use thread-safe.
const PolicyDoc& EmptyLogPolicy() {
  static const PolicyDoc policy = [] {
    PolicyDoc p;
    p.default_action = "log";
    return p;
  }();
  return policy;
}

}  // namespace

// The verb comes from "cmd" and is used only for logging and for the Solo exception. Root passes
// on any edition but Solo, where root passes only for "reload". Every other caller needs a
// non-empty base64 auth_ref, and even a valid one ends in E_AUTH_FAILED. For example, uid 0 on
// Solo sending set_local_policy is refused.
bool SentrionDaemon::RequireWriteAuth(const rapidjson::Value& request, const CtlContext& caller,
                                      std::string& reply) const {
  const bool solo = config_.edition == keelstone::Edition::Solo;
  std::string verb = "?";
  if (request.IsObject()) {
    const auto cmd = request.FindMember("cmd");
    if (cmd != request.MemberEnd() && cmd->value.IsString()) {
      verb.assign(cmd->value.GetString(), cmd->value.GetStringLength());
    }
  }
  if (caller.uid == 0 && (!solo || verb == "reload")) return true;

  const rapidjson::Value* auth_ref = nullptr;
  if (request.IsObject()) {
    const auto member = request.FindMember("auth_ref");
    if (member != request.MemberEnd()) auth_ref = &member->value;
  }
  if (auth_ref == nullptr || !auth_ref->IsString() || auth_ref->GetStringLength() == 0) {
    log_printf("ctl: %s rejected: E_AUTH_REQUIRED (peer_uid=%d, edition=%s)\n", keelstone::LogText(verb).c_str(),
               static_cast<int>(caller.uid), solo ? "solo" : "fleet");
    reply = "{\"ok\":false,\"code\":\"E_AUTH_REQUIRED\",\"error\":\"auth_ref required for write operations\"}";
    return false;
  }
  std::string decoded;
  if (!base64::Decode(std::string(auth_ref->GetString(), auth_ref->GetStringLength()), decoded)) {
    log_printf("ctl: %s rejected: E_BAD_REQUEST auth_ref not base64 (peer_uid=%d)\n", keelstone::LogText(verb).c_str(),
               static_cast<int>(caller.uid));
    reply = "{\"ok\":false,\"code\":\"E_BAD_REQUEST\",\"error\":\"auth_ref is not valid base64\"}";
    return false;
  }
  log_printf("ctl: %s rejected: E_AUTH_FAILED (no AuthorizationValidator on this platform)\n",
             keelstone::LogText(verb).c_str());
  reply = "{\"ok\":false,\"code\":\"E_AUTH_FAILED\",\"error\":\"auth_ref validation not supported on this platform\"}";
  return false;
}

std::string SentrionDaemon::OnGetLocalPolicy() {
  std::shared_ptr<const PolicyDoc> snapshot;
  if (local_policy_store_) snapshot = local_policy_store_->GetSnapshot();
  // Reads the snapshot once, so the version, the document and the rejections all describe the same
  // policy.
  const PolicyDoc& current = snapshot ? *snapshot : EmptyLogPolicy();
  PolicyDoc shown = current;
  // Only the shown copy gets the validated agent list; version and rejections still come from the
  // unfiltered current policy.
  shown.agents = keelstone::applist::ValidatedLocalAgents(current, /*quiet=*/true);
  const std::string document = keelstone::applist::LocalPolicyStore::Serialize(shown);

  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("ok");
  writer.Bool(true);
  writer.Key("version");
  writer.Int(current.version);
  writer.Key("standalone");
  writer.Bool(config_.edition == keelstone::Edition::Solo);
  writer.Key("policy");
  // Serialize has to produce exactly one JSON object, because RawValue inserts it without any
  // check.
  writer.RawValue(document.data(), document.size(), rapidjson::kObjectType);
  WriteApplistRejections(writer, current);
  writer.EndObject();
  // A policy file written before such texts were refused may still hold some that are not UTF-8.
  return keelstone::ToWellFormedUtf8(Text(buffer));
}

// The steps run in this order: parse, then the shape of the "policy" member, then authorisation,
// depth, UTF-8, schema, agent validation, the merged network cap and Apply. A malformed body
// therefore gets E_BAD_REQUEST even from a caller that could not be authorised.
std::string SentrionDaemon::OnSetLocalPolicy(const std::string& raw, const CtlContext& caller) {
  const int uid = static_cast<int>(caller.uid);
  rapidjson::Document request;
  if (!keelstone::daemon_json::ParseRequestObject(raw, request)) {
    log_printf("ctl: set_local_policy rejected: E_BAD_REQUEST invalid JSON (peer_uid=%d, size=%zu)\n", uid,
               raw.size());
    return ErrorReply("E_BAD_REQUEST", "invalid JSON");
  }
  const auto policy_member = request.FindMember("policy");
  if (policy_member == request.MemberEnd() || !policy_member->value.IsObject()) {
    log_printf("ctl: set_local_policy rejected: E_BAD_REQUEST policy field missing or not an object (peer_uid=%d)\n",
               uid);
    return ErrorReply("E_BAD_REQUEST", "policy field required");
  }
  std::string refusal;
  if (!RequireWriteAuth(request, caller, refusal)) return refusal;

  int32_t expected_version = 0;
  const auto expected = request.FindMember("expected_version");
  // A missing or non-integer expected_version is passed to Apply as 0, and Apply decides what that
  // means.
  if (expected != request.MemberEnd() && expected->value.IsInt()) expected_version = expected->value.GetInt();

  PolicyDoc policy;
  policy.default_action = "log";
  // A member deeper than the limit is never compacted, so it fails as a schema parse error and
  // logs policy_bytes=0.
  bool readable = keelstone::daemon_json::ValueDepth(policy_member->value, kPolicyDepthLimit) <= kPolicyDepthLimit;
  // Texts that are not UTF-8 would be stored and later make every policy reply unreadable to a
  // strict JSON client: refused here, naming the field.
  std::string ill_formed;
  if (readable && keelstone::daemon_json::FindIllFormedUtf8(policy_member->value, "policy", &ill_formed)) {
    log_printf("ctl: set_local_policy rejected: E_RULE_INVALID %s is not valid UTF-8 (peer_uid=%d)\n",
               keelstone::LogText(ill_formed).c_str(), uid);
    return ErrorReply("E_RULE_INVALID", ill_formed + " is not valid UTF-8");
  }
  std::string policy_text;
  if (readable) {
    // Compact turns the member back into text, because the schema parser reads text rather than a
    // DOM.
    policy_text = keelstone::daemon_json::Compact(policy_member->value);
    readable = keelstone::applist::LocalPolicyStore::Deserialize(policy_text, policy);
  }
  if (!readable) {
    log_printf("ctl: set_local_policy rejected: E_RULE_INVALID AppList schema parse failed (peer_uid=%d, "
               "policy_bytes=%zu, expected_version=%d)\n",
               uid, policy_text.size(), expected_version);
    return ErrorReply("E_RULE_INVALID", "policy body failed AppList schema parse");
  }

  // Agents are checked against the bundled init AppList, and the log line records the index of the
  // failing rule.
  const keelstone::applist::ValidationResult agents =
      keelstone::applist::ValidateAgentsAgainstBundled(policy, keelstone::applist::GetBundledInitAppList());
  if (!agents.ok) {
    log_printf("ctl: set_local_policy rejected: %s (peer_uid=%d, rule_index=%d)\n", keelstone::LogText(agents.code).c_str(), uid,
               agents.index);
    return ErrorReply(agents.code.c_str(), agents.message);
  }

  if (!local_policy_store_) return ErrorReply("E_UNKNOWN", "local policy store unavailable");

  keelstone::applist::LocalPolicyStore::ApplyResult result;
  {
    // Holding this lock across the cap check and Apply makes two policy writes run one at a time.
    // network_mutex_ is held only while the org policy pointer is copied.
    std::lock_guard<std::mutex> apply_lock(policy_apply_mutex_);
    std::shared_ptr<const keelstone::applist::OrgNetworkPolicy> org;
    {
      std::lock_guard<std::mutex> network_lock(network_mutex_);
      org = org_network_policy_;
    }
    // A local policy whose rules, together with the org's, exceed the cap is refused before
    // anything is written.
    const keelstone::applist::MergedNetworkRules merged = keelstone::applist::MergeNetworkRules(org.get(), policy);
    if (!merged.ok) {
      log_printf("ctl: set_local_policy rejected: E_RULE_LIST_OVER_CAP merged with org network policy "
                 "(peer_uid=%d): %s\n",
                 uid, keelstone::LogText(merged.error).c_str());
      return ErrorReply("E_RULE_LIST_OVER_CAP", "merged with org network policy: " + merged.error);
    }
    result = local_policy_store_->Apply(policy, expected_version);
  }

  using Status = keelstone::applist::LocalPolicyStore::ApplyStatus;
  if (result.status != Status::Ok) {
    std::string code;
    switch (result.status) {
      case Status::VersionConflict: code = "E_VERSION_CONFLICT"; break;
      case Status::IoError: code = "E_IO"; break;
      // An invalid result keeps the validator's own code when it gives one.
      case Status::Invalid: code = result.code.empty() ? "E_RULE_INVALID" : result.code; break;
      default: code = "E_UNKNOWN"; break;
    }
    // The validator's message quotes the caller's own texts (a duplicate id, say).
    log_printf("ctl: set_local_policy rejected: %s %s (peer_uid=%d)\n", keelstone::LogText(code).c_str(),
               keelstone::LogText(result.message).c_str(), uid);
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("ok");
    writer.Bool(false);
    writer.Key("code");
    WriteString(writer, code);
    writer.Key("error");
    WriteString(writer, result.message);
    // current_version is sent only on a conflict, so the caller can retry with it as
    // expected_version.
    if (result.status == Status::VersionConflict) {
      writer.Key("current_version");
      writer.Int(result.version);
    }
    writer.EndObject();
    // The message can quote stored texts, so the whole reply is made well-formed UTF-8 before it
    // goes out.
    return keelstone::ToWellFormedUtf8(Text(buffer));
  }

  log_printf("ctl: set_local_policy applied version=%d agents_changed=%d (peer_uid=%d)\n", result.version,
             result.agents_changed ? 1 : 0, uid);
  // Host names are refreshed before the network state is rebuilt, so the broadcast state uses the
  // new host set.
  if (hostname_resolver_) RefreshNetworkHosts();
  RecomputeAndBroadcastNetworkState();
  if (result.agents_changed) {
    // The new agent list is read at start-up: reload once the caller has its answer.
    CtlServer::SetPostResponse([this] { RequestReload(); });
  } else if (backend_) {
    backend_->ReapplyApplistPolicy();
  }

  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("ok");
  writer.Bool(true);
  // new_version and version carry the same number.
  writer.Key("new_version");
  writer.Int(result.version);
  writer.Key("version");
  writer.Int(result.version);
  // Rejections come from the document just applied, not from a fresh read of the store.
  WriteApplistRejections(writer, policy);
  writer.EndObject();
  return Text(buffer);
}

// Each of the three stored raw texts is parsed strictly. Empty or unparseable texts are left out,
// so the reply can be a bare {}.
std::string SentrionDaemon::OnGetOrgPolicy() {
  std::string agent_settings;
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    agent_settings = settings_.raw_json;
  }
  // The organisation's rule texts in force: the last ones the rule sets accepted.
  const std::string process_acl = g_process_acl.RawJSON();
  const std::string file_acl = g_file_acl.RawJSON();

  rapidjson::Document reply(rapidjson::kObjectType);
  auto& allocator = reply.GetAllocator();
  const std::pair<const char*, const std::string*> parts[] = {
      {"agent_settings", &agent_settings}, {"file_acl", &file_acl}, {"process_acl", &process_acl}};
  for (const auto& [name, text] : parts) {
    if (text->empty()) continue;
    rapidjson::Document parsed;
    if (!keelstone::ParseJsonStrict(parsed, text->data(), text->size())) {
      log_printf("get_org_policy: component '%s' has unparseable raw JSON, skipped\n", name);
      continue;
    }
    // Deep-copies the parsed value into the reply's allocator, because parsed is destroyed at the
    // end of each iteration.
    rapidjson::Value value(parsed, allocator);
    // StringRef is enough here because the names are string literals that outlive the reply.
    reply.AddMember(rapidjson::StringRef(name), value, allocator);
  }
  return keelstone::daemon_json::Compact(reply);
}

// The caller must hold network_mutex_, since org_network_policy_ and resolved_addresses_ are read
// here. The version goes up on every build, reads included, so a counter at 5 yields 6. An
// over-cap merge is logged but still compiled. The result is empty only when there is no store.
std::string SentrionDaemon::BuildNetworkStatePayloadLocked() {
  if (!local_policy_store_) return std::string();
  std::shared_ptr<const PolicyDoc> snapshot = local_policy_store_->GetSnapshot();
  const PolicyDoc& policy = snapshot ? *snapshot : EmptyLogPolicy();
  // Used when the watch list has no snapshot yet.
  static const keelstone::applist::WatchAppListSnapshot kEmptyWatch;
  std::shared_ptr<const keelstone::applist::WatchAppListSnapshot> watch = watch_list_.GetSnapshot();
  const uint64_t version = network_state_version_.fetch_add(1) + 1;
  const keelstone::applist::MergedNetworkRules merged =
      keelstone::applist::MergeNetworkRules(org_network_policy_.get(), policy);
  if (!merged.ok) {
    log_printf("BuildNetworkStatePayloadLocked: BUG — merged network rules exceed cap post-admission "
               "(org_count=%zu total=%zu): %s\n",
               static_cast<size_t>(merged.org_count), merged.rules.size(), merged.error.c_str());
  }
  // The trailing newline ends the payload as one line.
  return keelstone::applist::NetworkStateCompiler::Compile(merged, resolved_addresses_, watch ? *watch : kEmptyWatch,
                                                          version) +
         "\n";
}

std::string SentrionDaemon::BuildNetworkStatePayload() {
  std::lock_guard<std::mutex> lock(network_mutex_);
  return BuildNetworkStatePayloadLocked();
}

std::string SentrionDaemon::OnGetNetworkState() { return BuildNetworkStatePayload(); }

// Returns before taking the lock when there is no store, and broadcasts only a non-empty payload.
void SentrionDaemon::RecomputeAndBroadcastNetworkState() {
  if (!local_policy_store_) return;
  std::lock_guard<std::mutex> lock(network_mutex_);
  const std::string text = BuildNetworkStatePayloadLocked();
  if (!text.empty()) ctl_server_.BroadcastNetworkState(text);
}

// The org pointer is copied under network_mutex_, while the merge and the hand-over to the
// resolver run without it. The resolver receives only the host names found in the merged rules.
void SentrionDaemon::RefreshNetworkHosts() {
  if (!hostname_resolver_) return;
  std::shared_ptr<const keelstone::applist::OrgNetworkPolicy> org;
  {
    std::lock_guard<std::mutex> lock(network_mutex_);
    org = org_network_policy_;
  }
  std::shared_ptr<const PolicyDoc> snapshot;
  if (local_policy_store_) snapshot = local_policy_store_->GetSnapshot();
  const keelstone::applist::MergedNetworkRules merged =
      keelstone::applist::MergeNetworkRules(org.get(), snapshot ? *snapshot : EmptyLogPolicy());
  hostname_resolver_->SetHosts(keelstone::applist::ExtractHostsFromRules(merged.rules));
}

// Authorisation comes first, so even offline mode refuses an unauthorised caller. A non-zero
// DoSync result is returned in the error text.
std::string SentrionDaemon::ForceReload(const std::string& raw, const CtlContext& caller) {
  rapidjson::Document request;
  if (!keelstone::daemon_json::ParseRequestObject(raw, request)) return ErrorReply("E_BAD_REQUEST", "invalid JSON");
  std::string refusal;
  if (!RequireWriteAuth(request, caller, refusal)) return refusal;
  if (config_.offline_mode) return "{\"ok\":true,\"message\":\"offline mode \xE2\x80\x94 no-op, policy unchanged\"}";
  const int rc = DoSync(0);
  if (rc != 0) return "{\"ok\":false,\"error\":\"sync failed (rc=" + std::to_string(rc) + ")\"}";
  return "{\"ok\":true,\"message\":\"policy reloaded\"}";
}
