/*
 * Backs the local-policy hooks with a real LocalPolicyHolder loaded from disk when the hooks are
 * built. Get reports the holder's current snapshot and version, or a fixed reply once OverrideGet
 * has been called. Set parses the request, deserializes its body, and then, under a mutex, checks
 * expected_version against the stored version before saving with the version raised by one. Public
 * atomic counters let a test count calls and saves and inject version conflicts. The inline
 * builders assemble catalogue JSON from text fragments without escaping.
 */
#pragma once

// Shared pieces of the rule library's tests: the get- and set-local-policy hooks on the service's
// real local policy holder, answering as the service host's handlers do (version check, save-time
// check, the reply forms), and small catalogue builders.

#include <atomic>
#include <mutex>
#include <string>

#include <rapidjson/document.h>

#include "core/local_policy_store.h"
#include "service/pipeline/local_policy_holder.h"
#include "service/pipeline/policy_validation_win.h"
#include "service/rulelib/rule_library_policy.h"

namespace keelstone::rule_library::test {

class StorePolicyHooks {
 public:
  // `path` is the Windows path of the policy file inside the machine prefix.
  explicit StorePolicyHooks(const std::string& path) : store_(path) { store_.LoadFromDisk(); }

  std::string Get() {
    // The override is checked first, so after OverrideGet the store is not read at all.
    if (get_reply_override_) return get_override_;
    auto snapshot = store_.GetSnapshot();
    return "{\"ok\":true,\"version\":" + std::to_string(snapshot->version) +
           ",\"policy\":" + applist::LocalPolicyStore::Serialize(*snapshot) + "}";
  }

  std::string Set(const std::string& request) {
    // Counted before any check, so refused and conflicting calls are counted too.
    ++set_calls;
    rapidjson::Document doc;
    // RapidJSON's iterative flag parses without recursion, so deeply nested request text cannot
    // exhaust the stack.
    doc.Parse<rapidjson::kParseIterativeFlag>(request.data(), request.size());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("body") ||
        !doc["body"].IsObject() || !doc.HasMember("expected_version") ||
        !doc["expected_version"].IsInt()) {
      return Failure("E_BAD_REQUEST", "bad request");
    }
    applist::LocalPolicy policy;
    std::string error;
    if (!applist::LocalPolicyStore::Deserialize(
            windows::rule_library_win::JsonToString(doc["body"]), policy, error)) {
      return Failure("E_BAD_REQUEST", error);
    }
    // Holding the mutex across the version check and the save stops two concurrent Sets from both
    // passing the check against the same version.
    std::lock_guard<std::mutex> lock(mutex_);
    // Each injected conflict uses up one Set. For example, if the store is at 3 and the request
    // expects 3, the extra save moves the store to 4, and the reply is E_VERSION_CONFLICT with
    // current_version 4.
    if (conflicts > 0) {
      // Someone else saves first, so the version check below meets a real conflict.
      --conflicts;
      applist::LocalPolicy other = *store_.GetSnapshot();
      ++other.version;
      store_.Save(other);
    }
    const int32_t expected = doc["expected_version"].GetInt();
    const int32_t current = store_.GetSnapshot()->version;
    if (expected != current) {
      return "{\"ok\":false,\"code\":\"E_VERSION_CONFLICT\",\"detail\":\"expected_version " +
             std::to_string(expected) + " does not match current version " +
             std::to_string(current) + "\",\"current_version\":" + std::to_string(current) + "}";
    }
    // For example, expected_version 4 is saved as version 5 and answered with new_version 5.
    policy.version = expected + 1;
    if (!store_.Save(policy, &error)) return Failure("E_RULE_INVALID", error);
    // Counts only saves that succeeded, so set_calls minus writes gives the refused calls.
    ++writes;
    return "{\"ok\":true,\"new_version\":" + std::to_string(policy.version) +
           ",\"pushed\":false,\"push\":{}}";
  }

  // Makes Get answer `reply` from now on.
  void OverrideGet(const std::string& reply) {
    get_override_ = reply;
    get_reply_override_ = true;
  }

  windows::LocalPolicyHolder& store() { return store_; }
  std::string PolicyText() { return applist::LocalPolicyStore::Serialize(*store_.GetSnapshot()); }

  std::atomic<int> set_calls{0};
  std::atomic<int> writes{0};
  std::atomic<int> conflicts{0};

 private:
  // Built through RapidJSON so that detail text from a deserialization error is escaped in the
  // reply.
  static std::string Failure(const std::string& code, const std::string& detail) {
    rapidjson::Document doc;
    doc.SetObject();
    auto& alloc = doc.GetAllocator();
    doc.AddMember("ok", false, alloc);
    doc.AddMember("code", rapidjson::Value(code.c_str(), alloc), alloc);
    doc.AddMember("detail", rapidjson::Value(detail.c_str(), alloc), alloc);
    return windows::rule_library_win::JsonToString(doc);
  }

  std::mutex mutex_;
  windows::LocalPolicyHolder store_;
  bool get_reply_override_ = false;
  std::string get_override_;
};

// extra is inserted raw just before the closing brace, so it must start with a comma, as in
// ",\"x\":1"; id and app are inserted without escaping.
inline std::string ProcessRule(const std::string& id, const std::string& app = "node.exe",
                               const std::string& extra = "") {
  return "{\"id\":\"" + id + "\",\"app\":\"" + app + "\",\"action\":\"deny\"" + extra + "}";
}

// rules is a comma-joined list of rule texts, such as those from ProcessRule.
inline std::string CatalogGroupText(const std::string& key, const std::string& list,
                                    const std::string& rules) {
  return "{\"key\":\"" + key + "\",\"label\":\"Label " + key +
         "\",\"description\":\"about " + key +
         "\",\"updated_at\":\"2026-12-01\",\"min_client_version\":\"1.0.0\",\"list\":\"" + list +
         "\",\"rules\":[" + rules + "]}";
}

// groups is a comma-joined list of texts from CatalogGroupText.
inline std::string CatalogText(const std::string& groups) {
  return "{\"schema\":1,\"published_at\":\"2026-12-01T00:00:00Z\",\"groups\":[" + groups + "]}";
}

}  // namespace keelstone::rule_library::test
