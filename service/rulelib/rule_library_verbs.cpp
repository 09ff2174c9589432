// The seven rule-library control verbs: request checks in a fixed order, exact replies.

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "service/rulelib/rule_library_diff.h"
#include "service/rulelib/rule_library_ids.h"
#include "service/rulelib/rule_library_jobs.h"
#include "service/rulelib/rule_library_policy.h"
#include "service/rulelib/rule_library_replies.h"
#include "service/rulelib/rule_library_service.h"

namespace keelstone::rule_library {
namespace {

using windows::rule_library_win::DescribeRule;
using windows::rule_library_win::ReadLocalPolicyRules;
using windows::rule_library_win::RenderPolicyBody;
using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Reply texts shared by every handler that validates a request id or a group key.
constexpr char kBadRequestId[] = "request_id must be 16 lowercase hex characters";
constexpr char kBadGroup[] = "invalid group key";

void String(Writer& writer, const std::string& text) {
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// A present "request_id" must be a valid id; `required` also refuses an absent one.
bool ReadRequestId(const rapidjson::Value& body, bool required, std::string& id) {
  // A false result from GetOptionalStringMember counts as a bad id, the same as an invalid one.
  if (!GetOptionalStringMember(body, "request_id", id)) return false;
  // Presence is checked after the read. An absent id passes only when it is not required, and `id`
  // is left as it was.
  if (!body.HasMember("request_id")) return !required;
  // A present id is accepted only when IsValidRequestId agrees.
  return IsValidRequestId(id);
}

// Writes one catalogue group together with its diff against the local policy. rule_count counts
// the catalogue's rules, and each edited entry appears as its id plus the action and target that
// DescribeRule derives from its text for the group's list.
void WriteGroup(Writer& writer, const CatalogGroup& group, const GroupDiff& diff) {
  writer.StartObject();
  writer.Key("key");
  String(writer, group.key);
  writer.Key("label");
  String(writer, group.label);
  writer.Key("description");
  String(writer, group.description);
  writer.Key("list");
  writer.String(RuleListName(group.list));
  writer.Key("updated_at");
  String(writer, group.updated_at);
  writer.Key("rule_count");
  writer.Uint64(group.rules.size());
  writer.Key("added");
  writer.Bool(diff.added);
  writer.Key("differs");
  writer.Bool(diff.differs);
  writer.Key("missing");
  writer.Uint64(diff.missing);
  writer.Key("edited");
  writer.StartArray();
  for (const RuleEntry& entry : diff.edited) {
    std::string action;
    std::string target;
    // Fresh strings for each entry, so nothing from one edited rule carries over to the next.
    DescribeRule(group.list, entry.text, action, target);
    writer.StartObject();
    writer.Key("id");
    String(writer, entry.id);
    writer.Key("action");
    String(writer, action);
    writer.Key("target");
    String(writer, target);
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
}

}  // namespace

// Returns an empty string when `key` names a group of the current catalogue, otherwise a finished
// error reply. It takes mutex_ itself, so callers must not already hold it. A missing catalogue is
// reported before an unknown key.
std::string RuleLibraryService::CatalogGroupError(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!has_catalog_) return ErrorReply("no_catalog", "Get the latest rules first.");
  if (FindGroup(catalog_, key) == nullptr) {
    return ErrorReply("unknown_group", "No group with this key in the library.");
  }
  return std::string();
}

std::string RuleLibraryService::HandleGet(const std::string& request) {
  // Every handler starts with this check. An unset enabled hook counts as disabled and gets the
  // same reply.
  if (!deps_.enabled || !deps_.enabled()) return ManagedByOrgError();
  rapidjson::Document document;
  const rapidjson::Value* body = nullptr;
  std::string failure;
  rapidjson::Value empty(rapidjson::kObjectType);
  // Get tolerates a missing or unparseable body by using an empty object, so a bare get still
  // answers. Only a present, bad request_id is refused.
  if (!ExtractRequestBody(request, document, body, failure)) body = &empty;
  std::string request_id;
  if (!ReadRequestId(*body, false, request_id)) return ErrorReply("bad_request", kBadRequestId);
  const bool with_job = body->HasMember("request_id");
  // IsRunning is consulted only when an id was given.
  const bool running = with_job && worker_.IsRunning(request_id);
  // The worker flags are read before the snapshot. A job finishing in between may show as running
  // and also be in the recent results; the done check below takes precedence.
  const bool busy = worker_.IsBusy();
  const RuleLibrarySnapshot snapshot = Snapshot();

  bool policy_read = false;
  std::vector<GroupDiff> diffs;
  // Diffs are computed only when there is a catalogue. A failed policy read is logged and leaves
  // policy_read false, which hides the groups below.
  if (snapshot.has_catalog) {
    PolicyRuleSet rules;
    int32_t version = 0;
    std::string error;
    if (ReadLocalPolicyRules(deps_.get_local_policy, rules, version, error)) {
      policy_read = true;
      diffs = DiffAllGroups(snapshot.catalog, rules);
    } else {
      Log(OneLogLine("warn: get could not read the saved rules: " + error));
    }
  }

  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  writer.StartObject();
  writer.Key("ok");
  writer.Bool(true);
  writer.Key("mode");
  writer.String(RuleLibraryModeName(snapshot.state.mode));
  writer.Key("fetched_at");
  String(writer, snapshot.state.fetched_at);
  // groups_unavailable is written only when true. That happens when the catalogue exists but the
  // policy could not be read, or when the snapshot marks the catalogue unusable.
  if ((snapshot.has_catalog && !policy_read) || snapshot.catalog_unusable) {
    writer.Key("groups_unavailable");
    writer.Bool(true);
  }
  writer.Key("groups");
  writer.StartArray();
  if (snapshot.has_catalog && policy_read) {
    // Pairs groups and diffs by index. The bound on both sizes keeps a shorter diffs vector from
    // being read past its end.
    for (size_t i = 0; i < snapshot.catalog.groups.size() && i < diffs.size(); ++i) {
      WriteGroup(writer, snapshot.catalog.groups[i], diffs[i]);
    }
  }
  writer.EndArray();
  writer.Key("unseen_added");
  writer.StartArray();
  for (const std::string& label : snapshot.state.unseen_added) String(writer, label);
  writer.EndArray();
  writer.Key("busy");
  writer.Bool(busy);
  if (with_job) {
    writer.Key("job");
    writer.StartObject();
    writer.Key("request_id");
    String(writer, request_id);
    const ResultEntry* done = FindRecentResult(snapshot.state, request_id);
    writer.Key("state");
    // done outranks running. The state is unknown when neither holds, for example for an id never
    // submitted or one already pushed out of the newest 16 results.
    writer.String(done != nullptr ? "done" : running ? "running" : "unknown");
    if (done != nullptr) {
      writer.Key("ok");
      writer.Bool(done->ok);
      writer.Key("reason");
      String(writer, done->reason);
    }
    writer.EndObject();
  }
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string RuleLibraryService::HandleFetch(const std::string& request) {
  if (!deps_.enabled || !deps_.enabled()) return ManagedByOrgError();
  rapidjson::Document document;
  const rapidjson::Value* body = nullptr;
  std::string failure;
  // Unlike get, the other verbs refuse an unparseable body and reply with the extractor's own
  // message.
  if (!ExtractRequestBody(request, document, body, failure)) {
    return ErrorReply("bad_request", failure);
  }
  std::string request_id;
  if (!ReadRequestId(*body, true, request_id)) return ErrorReply("bad_request", kBadRequestId);
  // Only the fetch job receives the stop flag; the other jobs' lambdas ignore it.
  return SubmitJob(request_id, "fetch",
                   [this](const std::atomic<bool>& stop, CommitSlot& commit) {
                     return RunFetchJob(*this, stop, commit);
                   });
}

std::string RuleLibraryService::HandleAdd(const std::string& request) {
  if (!deps_.enabled || !deps_.enabled()) return ManagedByOrgError();
  rapidjson::Document document;
  const rapidjson::Value* body = nullptr;
  std::string failure;
  if (!ExtractRequestBody(request, document, body, failure)) {
    return ErrorReply("bad_request", failure);
  }
  std::string request_id;
  if (!ReadRequestId(*body, true, request_id)) return ErrorReply("bad_request", kBadRequestId);
  std::string key;
  // The key's format is checked before the catalogue, so a malformed key yields bad_request even
  // when no catalogue is loaded.
  if (!ReadGroupKey(*body, key)) return ErrorReply("bad_request", kBadGroup);
  const std::string error = CatalogGroupError(key);
  if (!error.empty()) return error;
  // `key` is captured by value, so the job does not refer to this handler's locals.
  return SubmitJob(request_id, "add", [this, key](const std::atomic<bool>&, CommitSlot& commit) {
    return RunAddJob(*this, key, commit);
  });
}

std::string RuleLibraryService::HandleRemove(const std::string& request) {
  if (!deps_.enabled || !deps_.enabled()) return ManagedByOrgError();
  rapidjson::Document document;
  const rapidjson::Value* body = nullptr;
  std::string failure;
  if (!ExtractRequestBody(request, document, body, failure)) {
    return ErrorReply("bad_request", failure);
  }
  std::string request_id;
  if (!ReadRequestId(*body, true, request_id)) return ErrorReply("bad_request", kBadRequestId);
  std::string key;
  if (!ReadGroupKey(*body, key)) return ErrorReply("bad_request", kBadGroup);
  bool include_edited = false;
  // include_edited defaults to false when absent. A present non-boolean is refused rather than
  // coerced.
  const auto member = body->FindMember("include_edited");
  if (member != body->MemberEnd()) {
    if (!member->value.IsBool()) {
      return ErrorReply("bad_request", "include_edited must be a boolean");
    }
    include_edited = member->value.GetBool();
  }
  const std::string error = CatalogGroupError(key);
  if (!error.empty()) return error;
  return SubmitJob(request_id, "remove",
                   [this, key, include_edited](const std::atomic<bool>&, CommitSlot& commit) {
                     return RunRemoveJob(*this, key, include_edited, commit);
                   });
}

std::string RuleLibraryService::HandleSetMode(const std::string& request) {
  if (!deps_.enabled || !deps_.enabled()) return ManagedByOrgError();
  rapidjson::Document document;
  const rapidjson::Value* body = nullptr;
  std::string failure;
  if (!ExtractRequestBody(request, document, body, failure)) {
    return ErrorReply("bad_request", failure);
  }
  std::string request_id;
  if (!ReadRequestId(*body, true, request_id)) return ErrorReply("bad_request", kBadRequestId);
  std::string name;
  RuleLibraryMode mode = RuleLibraryMode::add_on;
  // HasMember makes an absent mode a bad request. A present mode must be a string that
  // ParseRuleLibraryMode accepts.
  if (!body->HasMember("mode") || !GetOptionalStringMember(*body, "mode", name) ||
      !ParseRuleLibraryMode(name, mode)) {
    return ErrorReply("bad_request", "mode must be add_on, add_off or ignore");
  }
  return SubmitJob(request_id, "set-mode",
                   [this, mode](const std::atomic<bool>&, CommitSlot& commit) {
                     return RunSetModeJob(*this, mode, commit);
                   });
}

// Reset preview takes no request id and submits no job. It computes the reset group from a
// snapshot and returns the rendered list without saving anything.
std::string RuleLibraryService::HandleResetPreview(const std::string& request) {
  if (!deps_.enabled || !deps_.enabled()) return ManagedByOrgError();
  rapidjson::Document document;
  const rapidjson::Value* body = nullptr;
  std::string failure;
  if (!ExtractRequestBody(request, document, body, failure)) {
    return ErrorReply("bad_request", failure);
  }
  std::string key;
  if (!ReadGroupKey(*body, key)) return ErrorReply("bad_request", kBadGroup);
  const RuleLibrarySnapshot snapshot = Snapshot();
  if (!snapshot.has_catalog) return ErrorReply("no_catalog", "Get the latest rules first.");
  const CatalogGroup* group = FindGroup(snapshot.catalog, key);
  if (group == nullptr) {
    return ErrorReply("unknown_group", "No group with this key in the library.");
  }
  PolicyRuleSet rules;
  int32_t version = 0;
  std::string error;
  if (!ReadLocalPolicyRules(deps_.get_local_policy, rules, version, error)) {
    return ErrorReply("policy_unavailable", error);
  }
  // ResetGroup works on the locally read `rules`, so the stored policy is not changed.
  const GroupEditResult reset = ResetGroup(snapshot.catalog, rules, key, deps_.limits);
  if (reset.status != GroupEditStatus::ok) {
    return ErrorReply(GroupEditStatusName(reset.status), reset.message);
  }
  std::string rendered;
  // The reset rules are rendered into a full policy body and parsed back, so the reply carries the
  // list exactly as the renderer produced it.
  if (!RenderPolicyBody(reset.rules, version, rendered, error)) {
    return ErrorReply("policy_unavailable", error);
  }
  rapidjson::Document preview;
  preview.Parse<rapidjson::kParseIterativeFlag>(rendered.data(), rendered.size());
  const char* list_name = RuleListName(group->list);
  // The rendered body must be an object whose member for this group's list is an array; anything
  // else becomes policy_unavailable.
  const bool usable = !preview.HasParseError() && preview.IsObject() &&
                      preview.HasMember(list_name) && preview[list_name].IsArray();
  if (!usable) return ErrorReply("policy_unavailable", "Could not build the reset rules.");
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  writer.StartObject();
  writer.Key("ok");
  writer.Bool(true);
  writer.Key("version");
  writer.Int(version);
  writer.Key("list");
  writer.String(list_name);
  writer.Key("rules");
  // Accept streams that array through `writer`, embedding it as the value of "rules".
  preview[list_name].Accept(writer);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string RuleLibraryService::HandleAckNotice(const std::string& request) {
  if (!deps_.enabled || !deps_.enabled()) return ManagedByOrgError();
  // The body is neither required nor read; parsing it keeps the common first steps.
  rapidjson::Document document;
  const rapidjson::Value* body = nullptr;
  std::string failure;
  // The result is ignored, so a missing or malformed body still acknowledges.
  ExtractRequestBody(request, document, body, failure);
  // Held across the clear and the save. SaveState runs only when something was cleared, so
  // repeated acks write nothing.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!state_.unseen_added.empty()) {
    state_.unseen_added.clear();
    SaveState();
  }
  return "{\"ok\":true}";
}

}  // namespace keelstone::rule_library
