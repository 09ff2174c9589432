// get-local-policy, get-merged-policy and set-local-policy. A new policy is checked against the
// organisation's network rules before it is saved, and pushed at once after; the policy mutex
// makes merge, version check, save and push one step, with host names resolved outside it.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstring>

#include "core/local_policy_json.h"
#include "core/local_policy_seed.h"
#include "service/host/local_policy_replies.h"
#include "service/host/orchestrator.h"
#include "service/pipeline/local_policy_holder.h"
#include "service/pipeline/policy_validation_win.h"

namespace keelstone::windows {

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// This is the most host-name resolutions set-local-policy runs while the network policy generation
// keeps moving, before it answers E_BUSY.
constexpr int kSetPolicyAttempts = 3;

// The reply carries current_version so the client can re-read and retry. For example, expected 4
// against current 6 gives the detail "expected_version 4 does not match current version 6".
std::string VersionConflictJson(int32_t expected, int32_t current) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  w.Key("ok");
  w.Bool(false);
  w.Key("code");
  w.String("E_VERSION_CONFLICT");
  w.Key("detail");
  const std::string detail = "expected_version " + std::to_string(expected) + " does not match current version " +
                             std::to_string(current);
  w.String(detail.c_str(), static_cast<rapidjson::SizeType>(detail.size()));
  w.Key("current_version");
  w.Int(current);
  w.EndObject();
  return buffer.GetString();
}

// The push object appears only when pushed is true. It holds each driver's last push status and
// all_ok.
std::string SetPolicySuccessJson(int32_t new_version, bool pushed, const PolicyPushResult& result) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  w.Key("ok");
  w.Bool(true);
  w.Key("new_version");
  w.Int(new_version);
  w.Key("pushed");
  w.Bool(pushed);
  if (pushed) {
    w.Key("push");
    w.StartObject();
    // Drivers are reported in a fixed order: exec, fs, net.
    const std::pair<const char*, const DriverPushReport*> reports[] = {
        {"exec", &result.exec}, {"fs", &result.fs}, {"net", &result.net}};
    for (const auto& [name, report] : reports) {
      w.Key(name);
      w.StartObject();
      w.Key("status");
      w.Uint(report->last_push_status);
      w.EndObject();
    }
    w.Key("all_ok");
    w.Bool(result.AllOk());
    w.EndObject();
  }
  w.EndObject();
  return buffer.GetString();
}

}  // namespace

// Code and detail are passed with explicit lengths, and the rapidjson writer escapes them, so any
// text yields a valid reply.
std::string MakeCodedErrorJson(const std::string& code, const std::string& detail) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  w.Key("ok");
  w.Bool(false);
  w.Key("code");
  w.String(code.c_str(), static_cast<rapidjson::SizeType>(code.size()));
  w.Key("detail");
  w.String(detail.c_str(), static_cast<rapidjson::SizeType>(detail.size()));
  w.EndObject();
  return buffer.GetString();
}

// The serialized policy is spliced in as raw text, so the reply is valid JSON only if
// SerializeLocalPolicy produces one complete JSON value.
std::string MakeLocalPolicyReplyJson(const applist::LocalPolicy& policy) {
  return "{\"ok\":true,\"version\":" + std::to_string(policy.version) +
         ",\"policy\":" + applist::SerializeLocalPolicy(policy, applist::PolicyBuild::Service) + "}";
}

// The Value constructors given the allocator copy both the name and the text into the document, so
// the member stays valid after text is gone.
void AddStringMember(rapidjson::Document& document, rapidjson::Value& object, const char* name,
                     const std::string& text) {
  auto& allocator = document.GetAllocator();
  object.AddMember(rapidjson::Value(name, allocator),
                   rapidjson::Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), allocator), allocator);
}

// The reply is E_NOT_READY until the holder exists; after that, it is the holder's current
// snapshot.
std::string Orchestrator::GetLocalPolicyJson() {
  if (local_policy_holder_ == nullptr) return MakeCodedErrorJson("E_NOT_READY", "LocalPolicyHolder not constructed yet");
  return MakeLocalPolicyReplyJson(*local_policy_holder_->GetSnapshot());
}

// The request is parsed, its body deserialized, upgraded and validated. Next, network rules are
// checked and host names resolved until the generation holds still. Then, under the policy mutex,
// the handler re-checks, compares versions, saves, bumps the generation and pushes. The reports
// run after the mutex is released.
std::string Orchestrator::HandleSetLocalPolicy(const std::string& request) {
  LocalPolicyHolder* holder = local_policy_holder_.get();
  if (holder == nullptr) return MakeCodedErrorJson("E_NOT_READY", "LocalPolicyHolder not constructed yet");

  size_t skip = 0;
  // A leading UTF-8 byte order mark is skipped, so the parser starts at the first brace.
  if (request.size() >= 3 && std::memcmp(request.data(), "\xEF\xBB\xBF", 3) == 0) skip = 3;
  rapidjson::Document doc;
  // Iterative: a deeply nested request cannot exhaust the connection thread's stack.
  doc.Parse<rapidjson::kParseIterativeFlag>(request.c_str() + skip, request.size() - skip);
  if (doc.HasParseError() || !doc.IsObject()) return MakeCodedErrorJson("E_BAD_REQUEST", "request JSON parse error");
  const auto body = doc.FindMember("body");
  if (body == doc.MemberEnd() || !body->value.IsObject()) {
    return MakeCodedErrorJson("E_BAD_REQUEST", "missing or non-object 'body' field");
  }
  std::optional<int32_t> expected_version;
  const auto expected = doc.FindMember("expected_version");
  // Only a JSON integer counts. A missing expected_version, or one of any other type, means no
  // version check is made.
  if (expected != doc.MemberEnd() && expected->value.IsInt()) expected_version = expected->value.GetInt();

  // The body object is written back out as text because DeserializeLocalPolicy takes text.
  rapidjson::StringBuffer body_text;
  JsonWriter body_writer(body_text);
  body->value.Accept(body_writer);
  applist::LocalPolicy policy;
  std::string error;
  if (!applist::DeserializeLocalPolicy(body_text.GetString(), policy, error, applist::PolicyBuild::Service)) {
    return MakeCodedErrorJson("E_RULE_INVALID", "policy deserialize failed: " + error);
  }
  // Upgrading runs before validation, so validation judges the policy that will actually be saved.
  policy = applist::UpgradeShippedOriginalsOf(std::move(policy), applist::PolicyBuild::Service);
  if (!ValidateLocalPolicyForSaveWin(policy, error)) {
    return MakeCodedErrorJson("E_RULE_INVALID", "policy validate failed: " + error);
  }

  // The prefix reads org_network_policy_ when the error is built. Both places that build it hold
  // the policy mutex at that point.
  auto over_cap = [this](const std::string& problem) {
    const char* prefix = org_network_policy_ != nullptr ? "merged with org network policy: " : "local network rules: ";
    return MakeCodedErrorJson("E_RULE_LIST_OVER_CAP", prefix + problem);
  };
  // The lock is deferred so the loop can take and drop the mutex around name resolution.
  std::unique_lock<std::mutex> lock(policy_mu_, std::defer_lock);
  HostAddressMap hosts;
  for (int attempt = 0;; ++attempt) {
    lock.lock();
    // ApplyOrgNetworkAcl and a successful save both bump the generation. If the value differs
    // after resolution, the resolved host map may belong to different rules.
    const uint64_t generation = policy_generation_.load();
    const MergedNetworkPolicy merged = MergeNetworkPolicy(policy);
    const std::string problem = CheckMergedNetworkPolicy(merged);
    // Returning while the lock is held is fine: the unique_lock releases the mutex on the way out.
    if (!problem.empty()) return over_cap(problem);
    lock.unlock();
    // Name resolution can block for long: never under the policy mutex.
    hosts = rule_host_resolver_->Resolve(merged.rules);
    lock.lock();
    // An unchanged generation breaks out with the mutex still held. The final merge, save and push
    // therefore see the inputs whose hosts were just resolved.
    if (policy_generation_.load() == generation) break;
    // Attempts 0 and 1 retry. If the generation moved again on attempt 2, the reply is E_BUSY, so
    // at most three resolutions run.
    if (attempt + 1 >= kSetPolicyAttempts) {
      return MakeCodedErrorJson("E_BUSY", "org network policy kept changing during hostname resolution; retry");
    }
    std::fprintf(stderr,
                 "orchestrator: set-local-policy redoing \u2014 org network policy committed during hostname "
                 "resolution (attempt %d)\n",
                 attempt);
    lock.unlock();
  }

  // The loop's merged value was scoped to its body. This merge runs under the held mutex with an
  // unchanged generation, so it yields the same rules the host map was resolved for.
  const MergedNetworkPolicy merged = MergeNetworkPolicy(policy);
  const std::string problem = CheckMergedNetworkPolicy(merged);
  if (!problem.empty()) return over_cap(problem);

  // The version is read and compared under the policy mutex. Of two saves sent with the same
  // expected_version, the second sees the first's new version and gets a conflict.
  const int32_t current = holder->GetSnapshot()->version;
  if (expected_version && *expected_version != current) return VersionConflictJson(*expected_version, current);
  // A version at the top of its range has nowhere to go: the save would wrap.
  if (current == INT32_MAX) return MakeCodedErrorJson("E_APPLY_FAILED", "Holder.Apply failed: version exhausted");
  // For example, a current version of 6 saves as 7, and 7 is returned as new_version.
  policy.version = current + 1;
  if (!holder->Save(policy, &error)) return MakeCodedErrorJson("E_APPLY_FAILED", "Holder.Apply failed: " + error);
  // The bump comes only after a successful save. A reconcile that snapshotted the older generation
  // then finds it moved and redoes its work.
  policy_generation_.fetch_add(1);

  std::string drop_message;
  AppListBlockReport block_report;
  AppListBackfillTrigger backfill_trigger;
  bool pushed = false;
  PolicyPushResult result;
  // Without a pusher or driver client, the policy is saved but not pushed. The reply is still ok,
  // with pushed false and no push object.
  if (policy_pusher_.load() != nullptr && driver_client_.load() != nullptr) {
    pushed = PushMergedPolicy(GateIsOn(), policy, hosts, merged, &drop_message, &block_report, &backfill_trigger);
    // The result is copied while the mutex is still held, since PushMergedPolicy writes
    // last_push_result_ under it.
    if (pushed) result = last_push_result_;
  }
  // The reports below write to logs and the store, and ReattributeCachedImages takes its own
  // mutex. None of this runs under the policy mutex.
  lock.unlock();

  if (!drop_message.empty()) ReportOrgNetworkAclRejected("compile", drop_message);
  if (pushed) {
    ReportAppListBlockUnsupported(block_report);
    ReattributeCachedImages();
    RunAppListBackfillPass(backfill_trigger);
  }
  // The saved version is returned even when a driver push failed. The per-driver statuses and
  // all_ok show that case.
  return SetPolicySuccessJson(policy.version, pushed, result);
}

}  // namespace keelstone::windows
