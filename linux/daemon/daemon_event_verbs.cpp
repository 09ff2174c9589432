// Control verbs over the event store, and two small event producers beside them.
#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/log_text.h"
#include "core/noise_analyzer.h"
#include "linux/daemon/daemon_log.h"
#include "linux/daemon/daemon_verb_json.h"
#include "linux/daemon/event_line.h"
#include "linux/daemon/sentrion_daemon.h"

using keelstone::EventRecord;
using keelstone::daemon_json::ErrorReply;
using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

namespace {

// Used when "limit" is absent or not an integer.
constexpr int32_t kDefaultLimit = 50;
// Requested limits are clamped to [1, 500], so 0 becomes 1 and 1000 becomes 500.
constexpr int32_t kMaxLimit = 500;

// Passing the length keeps embedded NUL bytes.
void WriteString(JsonWriter& writer, const std::string& text) {
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// One stored event as the get_events reply carries it: the same object as the tail stream's line.
void EmitEvent(JsonWriter& writer, const EventRecord& record) { WriteEventLineObject(writer, record); }

// Writes at most count events. The before_id path relies on this to drop the one extra row it
// fetched to detect more data.
void WriteEvents(JsonWriter& writer, const std::vector<EventRecord>& events, size_t count) {
  writer.Key("events");
  writer.StartArray();
  for (size_t i = 0; i < count && i < events.size(); ++i) EmitEvent(writer, events[i]);
  writer.EndArray();
}

std::string Text(const rapidjson::StringBuffer& buffer) { return std::string(buffer.GetString(), buffer.GetSize()); }

// The error reply keeps the shape of a success reply, with an empty events list and has_more
// false. For example, ("query_failed", true) gives
// {"error":"query_failed","events":[],"total":0,"has_more":false}.
std::string EventsError(const char* error, bool with_total) {
  std::string reply = std::string("{\"error\":\"") + error + "\",\"events\":[]";
  if (with_total) reply += ",\"total\":0";
  return reply + ",\"has_more\":false}";
}

// A missing member and a non-string member both give an empty string, so the two cases look the
// same to every check below.
std::string StringMember(const rapidjson::Value& request, const char* name) {
  const auto member = request.FindMember(name);
  if (member == request.MemberEnd() || !member->value.IsString()) return std::string();
  return std::string(member->value.GetString(), member->value.GetStringLength());
}

}  // namespace

// The mode depends on the request: before_id pages backwards, after_id reads forwards for sync
// with a store envelope, and neither gives offset paging with a total. Invalid combinations are
// refused before any query runs.
std::string SentrionDaemon::OnGetEvents(const std::string& raw) {
  rapidjson::Document request;
  if (!keelstone::daemon_json::ParseRequestObject(raw, request)) return "{\"error\":\"invalid request JSON\"}";

  int32_t limit = kDefaultLimit;
  if (const auto m = request.FindMember("limit"); m != request.MemberEnd() && m->value.IsInt()) {
    limit = std::clamp(m->value.GetInt(), 1, kMaxLimit);
  }
  int32_t offset = 0;
  if (const auto m = request.FindMember("offset"); m != request.MemberEnd() && m->value.IsInt()) {
    // A negative offset is treated as 0.
    offset = std::max(m->value.GetInt(), 0);
  }
  const std::string event_type = StringMember(request, "event_type");
  const std::string action = StringMember(request, "action");
  const std::string since = StringMember(request, "since_timestamp");
  const std::string search = StringMember(request, "search");
  const std::string source_prefix = StringMember(request, "source_prefix");
  bool significant = false;
  if (const auto m = request.FindMember("significant"); m != request.MemberEnd() && m->value.IsBool()) {
    significant = m->value.GetBool();
  }
  const auto after = request.FindMember("after_id");
  const auto before = request.FindMember("before_id");
  const bool has_after = after != request.MemberEnd();
  const bool has_before = before != request.MemberEnd();

  // after_id is type-checked first, so a request with a non-integer after_id and any before_id
  // reports the after_id error.
  if (has_after && !after->value.IsInt64()) return "{\"error\":\"after_id must be an integer\"}";
  if (has_before) {
    if (!before->value.IsInt64()) return "{\"error\":\"before_id must be an integer\"}";
    const int64_t before_id = before->value.GetInt64();
    if (before_id < 1) return "{\"error\":\"before_id must be positive\"}";
    if (has_after) return "{\"error\":\"before_id cannot be combined with after_id\"}";
    if (offset != 0) return "{\"error\":\"before_id cannot be combined with offset\"}";

    std::vector<EventRecord> events;
    // One row beyond the limit is fetched so that has_more needs no count query. For example,
    // limit 50 returning 51 rows gives has_more true and writes 50 events.
    const int rc = store_.QueryEvents(limit + 1, 0, event_type, action, since, events, search, source_prefix,
                                      before_id, std::string(), significant);
    if (rc != 0) {
      log_printf("OnGetEvents: QueryEvents(before_id) failed rc=%d\n", rc);
      return EventsError("query_failed", false);
    }
    const bool has_more = events.size() > static_cast<size_t>(limit);
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    WriteEvents(writer, events, static_cast<size_t>(limit));
    writer.Key("has_more");
    writer.Bool(has_more);
    writer.EndObject();
    return Text(buffer);
  }

  if (has_after) {
    // Filters are refused here because the forward read takes only a starting id and a limit.
    if (offset != 0 || !event_type.empty() || !action.empty() || !since.empty() || !search.empty() ||
        !source_prefix.empty() || significant) {
      return "{\"error\":\"after_id cannot be combined with offset or filters\"}";
    }
    // A negative after_id reads from the beginning, the same as 0.
    const int64_t after_id = std::max<int64_t>(after->value.GetInt64(), 0);
    std::vector<EventRecord> events;
    keelstone::SentrionConfig::EventSyncEnvelope envelope;
    const int rc = store_.QueryEventsAfterId(after_id, limit, events, envelope);
    if (rc != 0) {
      log_printf("OnGetEvents: QueryEventsAfterId failed rc=%d\n", rc);
      return EventsError("query_failed", false);
    }
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    WriteEvents(writer, events, events.size());
    writer.Key("has_more");
    // has_more is inferred from a full page without a further query. For example, limit 50 with 50
    // rows gives true, even when those were the last rows.
    writer.Bool(events.size() == static_cast<size_t>(limit));
    writer.Key("db_generation");
    WriteString(writer, envelope.db_generation);
    writer.Key("min_available_id");
    writer.Int64(envelope.min_available_id);
    writer.Key("max_allocated_id");
    writer.Int64(envelope.max_allocated_id);
    writer.EndObject();
    return Text(buffer);
  }

  std::vector<EventRecord> events;
  // The offset mode is the only one that passes the offset through and reports a total.
  const int rc = store_.QueryEvents(limit, offset, event_type, action, since, events, search, source_prefix, 0,
                                    std::string(), significant);
  if (rc != 0) {
    log_printf("OnGetEvents: QueryEvents failed rc=%d\n", rc);
    return EventsError("query_failed", true);
  }
  // The count runs as a separate call with the same filters, and a negative result means it
  // failed.
  const int32_t total = store_.CountEvents(event_type, action, since, search, source_prefix, std::string(), significant);
  if (total < 0) {
    log_printf("OnGetEvents: CountEvents failed (rc=-1)\n");
    return EventsError("count_failed", true);
  }
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  WriteEvents(writer, events, events.size());
  writer.Key("total");
  writer.Int(total);
  writer.Key("has_more");
  // For example, offset 100 with 50 rows and a total of 170 gives 150 < 170, so has_more is true.
  writer.Bool(static_cast<int64_t>(events.size()) + offset < total);
  writer.EndObject();
  return Text(buffer);
}

// A body that does not parse, or has no string "domain", falls back to "file". An unknown domain
// gets a reply with total 0 and no entries, without touching the store.
std::string SentrionDaemon::OnAnalyzeNoise(const std::string& raw) {
  std::string domain = "file";
  {
    rapidjson::Document request;
    // The iterative flag makes the parser avoid recursion on deeply nested input.
    request.Parse<rapidjson::kParseIterativeFlag>(raw.c_str());
    if (!request.HasParseError() && request.IsObject()) {
      const auto member = request.FindMember("domain");
      if (member != request.MemberEnd() && member->value.IsString()) {
        domain.assign(member->value.GetString(), member->value.GetStringLength());
      }
    }
  }
  std::vector<std::string> types;
  if (domain == "network") {
    types = {"network_default"};
  } else if (domain == "process") {
    types = {"process_log", "process_allowed"};
  } else if (domain == "file") {
    types = {"file_log", "file_allowed"};
  } else {
    return keelstone::SerializeAnalyzeNoiseReply(domain, 0, {});
  }
  keelstone::NoisePathCounts counts;
  int64_t total = 0;
  (void)store_.AggregateNoisePaths(types, counts, total, /*unmatched_only=*/true,
                                   keelstone::SentrionConfig::NoiseAggregateOptions{});
  // The network and process domains use the flat analysis. Only file noise is also weighed against
  // the local policy's enabled deny-rule paths.
  if (domain != "file") {
    return keelstone::SerializeAnalyzeNoiseReply(domain, total, keelstone::AnalyzeFlatNoise(counts, total));
  }
  std::vector<std::string> deny_paths;
  if (local_policy_store_) {
    if (const auto snapshot = local_policy_store_->GetSnapshot()) {
      for (const auto& entry : snapshot->file_rules) {
        // file_rules holds variants, and only the FileRule alternative contributes a path.
        const auto* rule = std::get_if<keelstone::applist::FileRule>(&entry);
        if (rule != nullptr && rule->enabled && rule->action == keelstone::applist::RuleAction::deny) {
          deny_paths.push_back(rule->path);
        }
      }
    }
  }
  return keelstone::SerializeAnalyzeNoiseReply(domain, total, keelstone::AnalyzeFileNoise(counts, total, deny_paths));
}

// Days are clamped to [1, 365], so 0 becomes 1 and 1000 becomes 365. When the event writer has a
// non-zero override, the reply reports that value with managed true; without a writer, the clamped
// request is echoed.
std::string SentrionDaemon::OnSetEventRetention(const std::string& raw, const CtlContext&) {
  rapidjson::Document request;
  if (!keelstone::daemon_json::ParseRequestObject(raw, request)) return ErrorReply("E_BAD_REQUEST", "invalid JSON");
  const auto member = request.FindMember("days");
  if (member == request.MemberEnd() || !member->value.IsInt()) {
    return ErrorReply("E_BAD_REQUEST", "days field required (integer)");
  }
  const int32_t days = std::clamp(member->value.GetInt(), 1, 365);
  int32_t in_force = days;
  bool managed = false;
  if (event_writer_) {
    event_writer_->SetRetentionDays(days);
    const int32_t override_days = event_writer_->RetentionOverrideDays();
    managed = override_days != 0;
    in_force = managed ? override_days : days;
  }
  log_printf("ctl: set_event_retention days=%d applied\n", days);
  return "{\"ok\":true,\"days\":" + std::to_string(in_force) + ",\"managed\":" + (managed ? "true" : "false") + "}";
}

std::string SentrionDaemon::OnDeleteAllEvents(const std::string& raw, const CtlContext& caller) {
  rapidjson::Document request;
  if (!keelstone::daemon_json::ParseRequestObject(raw, request)) return ErrorReply("E_BAD_REQUEST", "invalid JSON");
  std::string refusal;
  if (!RequireWriteAuth(request, caller, refusal)) return refusal;
  // Events still queued are stored first, so that they go too.
  if (event_writer_) event_writer_->Flush();
  int64_t deleted = 0;
  const int rc = store_.DeleteAllEvents(deleted);
  if (rc != 0) {
    log_printf("ctl: delete_all_events failed rc=%d\n", rc);
    return "{\"ok\":false,\"code\":\"E_STORE_ERROR\",\"error\":\"event store delete failed\"}";
  }
  // Resets the writer's row count so that it matches the now empty store.
  if (event_writer_) event_writer_->ResetStoredRowCount();
  log_printf("ctl: delete_all_events removed %lld rows\n", static_cast<long long>(deleted));
  return "{\"ok\":true,\"deleted\":" + std::to_string(deleted) + "}";
}

// The detail appears only in the log line, passed through LogText; the stored record keeps just
// the code as its action. The row is inserted directly, with no broadcast.
void SentrionDaemon::EmitOrgNetworkPolicyRejected(const std::string& code, const std::string& detail) {
  log_printf("org network_acl rejected: code=%s detail=%s\n", keelstone::LogText(code).c_str(),
             keelstone::LogText(detail).c_str());
  EventRecord record;
  record.event_type = "network_policy_rejected";
  record.source = "org_network_policy_rejected";
  record.action = code;
  record.working_mode = 0;
  record.timestamp = keelstone::daemon_json::UtcNow();
  record.uploaded = UploadStateForSource(record.source) == 2 ? 2 : 0;
  (void)store_.InsertEvent(record);
}

// The pending text is taken and the flag cleared under catch_up_mutex_, so later calls return at
// once until new text is posted. The text taken here goes no further.
void SentrionDaemon::MaybeEmitNetfilterCatchUpRow() {
  std::string pending;
  {
    std::lock_guard<std::mutex> lock(catch_up_mutex_);
    if (!catch_up_pending_) return;
    pending = std::move(catch_up_text_);
    catch_up_text_.clear();
    catch_up_pending_ = false;
  }
  // This daemon has no network event reader to hand the catch-up to.
}
