#pragma once

// Shared pieces of the rule library's tests: the get- and set-local-policy hooks on a real
// LocalPolicyStore, answering as the service host's handlers do, and small catalogue builders.

#include <atomic>
#include <mutex>
#include <string>

#include <rapidjson/document.h>

#include "core/local_policy_store.h"
#include "service/pipeline/policy_validation_win.h"
#include "service/rulelib/rule_library_policy.h"

namespace keelstone::rule_library::test {

class StorePolicyHooks {
 public:
  explicit StorePolicyHooks(const std::string& native_path) : store_(native_path) {}

  std::string Get() {
    if (get_reply_override_) return get_override_;
    auto snapshot = store_.GetSnapshot();
    return "{\"ok\":true,\"version\":" + std::to_string(snapshot->version) +
           ",\"policy\":" + applist::LocalPolicyStore::Serialize(*snapshot) + "}";
  }

  std::string Set(const std::string& request) {
    ++set_calls;
    rapidjson::Document doc;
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
    if (!windows::ValidateLocalPolicyForSaveWin(policy, error)) {
      return Failure("E_RULE_INVALID", error);
    }
    if (conflicts > 0) {
      // Someone else saves first: the real store then answers a real conflict.
      --conflicts;
      auto current = store_.GetSnapshot();
      store_.Apply(*current, current->version);
    }
    const int32_t expected = doc["expected_version"].GetInt();
    const auto result = store_.Apply(policy, expected);
    if (result.status == applist::LocalPolicyStore::ApplyStatus::VersionConflict) {
      return "{\"ok\":false,\"code\":\"E_VERSION_CONFLICT\",\"detail\":\"expected_version " +
             std::to_string(expected) + " does not match current version " +
             std::to_string(result.version) + "\",\"current_version\":" +
             std::to_string(result.version) + "}";
    }
    if (result.status != applist::LocalPolicyStore::ApplyStatus::Ok) {
      return Failure(result.code.empty() ? "E_APPLY_FAILED" : result.code, result.message);
    }
    ++writes;
    return "{\"ok\":true,\"new_version\":" + std::to_string(result.version) +
           ",\"pushed\":false,\"push\":{}}";
  }

  // Makes Get answer `reply` from now on.
  void OverrideGet(const std::string& reply) {
    get_override_ = reply;
    get_reply_override_ = true;
  }

  applist::LocalPolicyStore& store() { return store_; }
  std::string PolicyText() { return applist::LocalPolicyStore::Serialize(*store_.GetSnapshot()); }

  std::atomic<int> set_calls{0};
  std::atomic<int> writes{0};
  std::atomic<int> conflicts{0};

 private:
  static std::string Failure(const std::string& code, const std::string& detail) {
    rapidjson::Document doc;
    doc.SetObject();
    auto& alloc = doc.GetAllocator();
    doc.AddMember("ok", false, alloc);
    doc.AddMember("code", rapidjson::Value(code.c_str(), alloc), alloc);
    doc.AddMember("detail", rapidjson::Value(detail.c_str(), alloc), alloc);
    return windows::rule_library_win::JsonToString(doc);
  }

  applist::LocalPolicyStore store_;
  bool get_reply_override_ = false;
  std::string get_override_;
};

inline std::string ProcessRule(const std::string& id, const std::string& app = "node.exe",
                               const std::string& extra = "") {
  return "{\"id\":\"" + id + "\",\"app\":\"" + app + "\",\"action\":\"deny\"" + extra + "}";
}

inline std::string CatalogGroupText(const std::string& key, const std::string& list,
                                    const std::string& rules) {
  return "{\"key\":\"" + key + "\",\"label\":\"Label " + key +
         "\",\"description\":\"about " + key +
         "\",\"updated_at\":\"2026-12-01\",\"min_client_version\":\"1.0.0\",\"list\":\"" + list +
         "\",\"rules\":[" + rules + "]}";
}

inline std::string CatalogText(const std::string& groups) {
  return "{\"schema\":1,\"published_at\":\"2026-12-01T00:00:00Z\",\"groups\":[" + groups + "]}";
}

}  // namespace keelstone::rule_library::test
