// The verbs over what the service recorded and enforces: get-events pages through the event table,
// delete-event-history wipes it and leaves one audit row, set-event-retention changes how long
// events are kept (solo edition), get-network-state shows the network rules in force with the
// addresses of the last push. Each answers a complete JSON body and never throws.
#include <windows.h>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <ctime>
#include <map>

#include "core/network_state_compiler.h"
#include "core/platform_posix.h"
#include "core/sentrion_config.h"
#include "service/host/orchestrator.h"
#include "service/pipe/event_stream_hub.h"
#include "service/pipeline/local_policy_holder.h"
#include "service/recording/enforce_producer_wire.h"

namespace keelstone::windows {

namespace {

std::string EmptyPage(const char* error) {
  return std::string("{\"error\":\"") + error + "\",\"events\":[],\"total\":0,\"has_more\":false}";
}

// The request's JSON after any of the UTF-8 byte-order mark's bytes at its start (each tested in
// turn, so a lone BB or BF goes too). Parsed iteratively: nesting depth costs no stack.
bool ParseRequest(const std::string& text, rapidjson::Document* document) {
  size_t at = 0;
  for (unsigned char byte : {0xEFu, 0xBBu, 0xBFu}) {
    if (at < text.size() && static_cast<unsigned char>(text[at]) == byte) ++at;
  }
  document->Parse<rapidjson::kParseIterativeFlag>(text.data() + at, text.size() - at);
  return !document->HasParseError() && document->IsObject();
}

std::string MemberString(const rapidjson::Value& object, const char* name) {
  auto it = object.FindMember(name);
  if (it == object.MemberEnd() || !it->value.IsString()) return std::string();
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

}  // namespace

// The audit row a history wipe leaves behind.
EventRecord EventHistoryDeletedRecord(uint64_t deleted) {
  EventRecord record;
  record.event_type = "event_history_deleted";
  record.source = "event_history_deleted";
  record.action = "log";
  record.target_path = "{\"deleted\":" + std::to_string(deleted) + "}";
  char buffer[32];
  if (FormatTimeUTC(static_cast<int64_t>(std::time(nullptr)), buffer, sizeof(buffer))) record.timestamp = buffer;
  return record;
}

std::string Orchestrator::GetEventsJson(const std::string& request, const EventViewScope& scope) {
  SentrionConfig* store = store_.get();
  if (store == nullptr) return EmptyPage("SentrionConfig not constructed yet");
  rapidjson::Document document;
  if (!ParseRequest(request, &document)) return EmptyPage("invalid request JSON");

  const rapidjson::Value* members = &document;
  auto body = document.FindMember("body");
  if (body != document.MemberEnd() && body->value.IsObject()) members = &body->value;

  int32_t limit = 50;
  auto it = members->FindMember("limit");
  if (it != members->MemberEnd() && it->value.IsInt()) limit = it->value.GetInt();
  if (limit > 500) limit = 500;
  if (limit < 1) limit = 1;
  int32_t offset = 0;
  it = members->FindMember("offset");
  if (it != members->MemberEnd() && it->value.IsInt()) offset = it->value.GetInt();
  if (offset < 0) offset = 0;
  const std::string event_type = MemberString(*members, "event_type");
  const std::string action = MemberString(*members, "action");
  const std::string since = MemberString(*members, "since_timestamp");
  const std::string search = MemberString(*members, "search");
  int64_t before_id = 0;
  it = members->FindMember("before_id");
  if (it != members->MemberEnd() && it->value.IsInt64() && it->value.GetInt64() > 0) before_id = it->value.GetInt64();
  it = members->FindMember("significant");
  const bool significant = it != members->MemberEnd() && it->value.IsBool() && it->value.GetBool();

  // Mode 1 without a SID would pass no owner filter and show every owner's rows: it sees nothing.
  if (scope.mode == 2 || (scope.mode == 1 && scope.sid.empty()) || (scope.mode != 0 && scope.mode != 1)) {
    return EmptyPage("scope_unavailable");
  }
  const std::string owner = scope.mode == 1 ? scope.sid : std::string();

  std::vector<EventRecord> rows;
  const int rc = store->QueryEvents(limit, offset, event_type, action, since, rows, search, "", before_id, owner,
                                    significant);
  if (rc != 0) {
    std::fprintf(stderr, "orchestrator: GetEventsJson QueryEvents failed rc=%d\n", rc);
    return EmptyPage("query_failed");
  }
  const int32_t total = store->CountEvents(event_type, action, since, search, "", owner, significant);
  if (total < 0) {
    std::fprintf(stderr, "orchestrator: GetEventsJson CountEvents failed\n");
    return EmptyPage("count_failed");
  }

  std::string out = "{\"events\":[";
  for (size_t i = 0; i < rows.size(); ++i) {
    // The pipe's row writer; the coalescing group is a stream-only member.
    rows[i].coalesce_id = 0;
    if (i != 0) out += ',';
    std::string row = FormatTailEventJson(rows[i]);
    while (!row.empty() && row.back() == '\n') row.pop_back();  // the stream's line end
    out += row;
  }
  const bool has_more = static_cast<int64_t>(offset) + static_cast<int64_t>(rows.size()) < total;
  out += "],\"total\":" + std::to_string(total) + ",\"has_more\":" + (has_more ? "true" : "false") + "}";
  return out;
}

std::string Orchestrator::HandleDeleteEventHistory() {
  if (config_.edition != Edition::Solo) return "{\"ok\":false,\"error\":\"managed_by_org\"}";
  if (stopping_.load()) return "{\"ok\":false,\"error\":\"stopping\"}";
  EnforceProducerWire* producer = producer_.get();
  if (producer == nullptr) return "{\"ok\":false,\"error\":\"not_ready\"}";
  uint64_t deleted = 0;
  if (producer->DeleteAllEvents(&deleted) != 0) return "{\"ok\":false,\"error\":\"delete_failed\"}";
  // Past the coalescer and the queue: the audit row reaches the stream and the table at once.
  if (producer->WriteNow(EventHistoryDeletedRecord(deleted)) != 0) {
    std::fprintf(stderr, "orchestrator: event_history_deleted audit row insert failed\n");
  }
  return "{\"ok\":true,\"deleted\":" + std::to_string(deleted) + "}";
}

std::string Orchestrator::HandleSetEventRetention(const std::string& request) {
  if (config_.edition != Edition::Solo) return "{\"ok\":false,\"error\":\"managed_by_org\"}";
  rapidjson::Document document;
  if (!ParseRequest(request, &document)) return "{\"ok\":false,\"error\":\"invalid_request\"}";
  auto body = document.FindMember("body");
  if (body == document.MemberEnd() || !body->value.IsObject()) return "{\"ok\":false,\"error\":\"invalid_request\"}";
  auto days_member = body->value.FindMember("days");
  if (days_member == body->value.MemberEnd() || !days_member->value.IsInt()) {
    return "{\"ok\":false,\"error\":\"invalid_request\"}";
  }
  const int32_t days = days_member->value.GetInt();
  if (days < 1 || days > 365) return "{\"ok\":false,\"error\":\"days_out_of_range\"}";
  SentrionConfig* store = store_.get();
  EnforceProducerWire* producer = producer_.get();
  if (store == nullptr || producer == nullptr) return "{\"ok\":false,\"error\":\"not_ready\"}";

  // The stored value and the producer's change together, so concurrent calls leave them equal.
  std::lock_guard<std::mutex> lock(retention_mu_);
  if (store->SetConfig("event_retention_days", std::to_string(days)) != 0) {
    return "{\"ok\":false,\"error\":\"persist_failed\"}";
  }
  producer->SetRetentionDays(days);
  return "{\"ok\":true,\"days\":" + std::to_string(days) + "}";
}

std::string Orchestrator::GetNetworkStateJson() {
  std::shared_ptr<const applist::LocalPolicy> snapshot;
  HostAddressMap hosts;
  applist::MergedNetworkRules rules;
  {
    std::lock_guard<std::mutex> lock(policy_mu_);
    if (local_policy_holder_) snapshot = local_policy_holder_->GetSnapshot();
    hosts = last_host_map_;
    static const applist::LocalPolicy kEmpty;
    // The merge the push road makes (MergeNetworkPolicy), kept whole: the document also shows the
    // organisation's default action.
    rules = applist::MergeNetworkRules(org_network_policy_.get(), snapshot ? *snapshot : kEmpty);
  }
  // The service's resolver fills the address bytes only; the document shows them as text.
  std::map<std::string, std::vector<applist::Ip>> resolved(hosts.begin(), hosts.end());
  for (auto& [host, addresses] : resolved) {
    for (applist::Ip& ip : addresses) {
      if (ip.text.empty() && !ip.bytes.empty()) ip.text = FormatIpAddress(ip);
    }
  }
  // The service has no watch list of its own to show: the document's list stays empty.
  const applist::WatchAppListSnapshot no_watch_list;
  const uint64_t version = snapshot ? static_cast<uint64_t>(snapshot->version) : 0;
  return applist::NetworkStateCompiler::Compile(rules, resolved, no_watch_list, version);
}

}  // namespace keelstone::windows
