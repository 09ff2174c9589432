/*
 * Holds the process rule set g_process_acl and the timed writer lock whose statistics the file
 * rules share. LoadFromJSON validates the whole document into a local vector first and swaps it in
 * only at the end, under the exclusive timed lock. A rejected document therefore leaves the old
 * rules and text in place. Evaluate reads under a shared lock and walks rules in document order.
 * Clear and ReplaceFrom also swap under the exclusive lock, and Clear and LoadFromJSON free the
 * replaced rules only after the lock is released.
 */
#include "linux/daemon/process_acl.h"

#include <strings.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include <rapidjson/document.h>

#include "core/json_read.h"
#include "core/wildcard_match.h"
#include "linux/daemon/daemon_log.h"

CProcessACL g_process_acl;

void AclWriterCounters::Record(uint64_t wait_ns) {
  acquisitions_.fetch_add(1);
  // kSlowWaitNs is 100000000 ns, that is 0.1 s.
  if (wait_ns >= kSlowWaitNs) slow_.fetch_add(1);
  uint64_t seen = max_wait_ns_.load();
  // The max only ever rises. On a failed exchange, seen is reloaded, and the loop ends once the
  // stored value is at least wait_ns. With a max of 50 and concurrent waits of 70 and 60, it ends
  // at 70 in either order.
  while (wait_ns > seen && !max_wait_ns_.compare_exchange_weak(seen, wait_ns)) {
  }
}

AclWriterStats AclWriterCounters::Snapshot() const {
  AclWriterStats stats;
  stats.slow_writes = slow_.load();
  stats.max_writer_wait_ns = max_wait_ns_.load();
  stats.acquisitions = acquisitions_.load();
  return stats;
}

std::unique_lock<std::shared_mutex> LockTimed(std::shared_mutex& mutex, AclWriterCounters& counters) {
  // Only the wait to acquire is timed, not how long the lock is then held.
  const auto before = std::chrono::steady_clock::now();
  std::unique_lock<std::shared_mutex> lock(mutex);
  const auto waited = std::chrono::steady_clock::now() - before;
  counters.Record(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count()));
  return lock;
}

bool AclPatternValid(const std::string& pattern) {
  // Only '*' is limited; '?' is not. A pattern with nine '*' is rejected on the ninth.
  if (pattern.empty() || pattern.size() > kAclPatternMaxBytes) return false;
  int stars = 0;
  for (const char c : pattern) {
    if (c == '*' && ++stars > kAclPatternMaxStars) return false;
  }
  return true;
}

bool PathHasWildcard(const char* path) {
  if (path == nullptr) return false;
  return strpbrk(path, "*?") != nullptr;
}

namespace {

// Returns null for a non-object as well as a missing member, so callers can chain lookups without
// type checks first.
const rapidjson::Value* Member(const rapidjson::Value& object, const char* name) {
  if (!object.IsObject()) return nullptr;
  const auto it = object.FindMember(name);
  return it == object.MemberEnd() ? nullptr : &it->value;
}

std::string StringOrEmpty(const rapidjson::Value* value) {
  return value != nullptr && value->IsString() ? std::string(value->GetString(), value->GetStringLength())
                                               : std::string();
}

bool SignerEquals(const std::string& wanted, const char* given) {
  // An empty or null given signer never matches. The comparison ignores ASCII case.
  return given != nullptr && *given != '\0' && strcasecmp(wanted.c_str(), given) == 0;
}

}  // namespace

bool CProcessACL::LoadFromJSON(const char* json) {
  rapidjson::Document doc;
  if (json == nullptr || !keelstone::ParseJsonStrict(doc, json)) {
    log_printf("Error: process_acl: JSON parse error\n");
    return false;
  }
  const rapidjson::Value* rules = Member(doc, "rules");
  if (rules == nullptr || !rules->IsArray()) {
    log_printf("Error: process_acl: missing 'rules' array\n");
    return false;
  }
  // The rule count is capped before any rule is read.
  if (rules->Size() > kMaxRules) {
    log_printf("Error: process_acl: %u rules exceeds limit %u, rejecting\n", rules->Size(),
               static_cast<unsigned>(kMaxRules));
    return false;
  }

  std::vector<ProcessACLRule> loaded;
  loaded.reserve(rules->Size());
  for (const rapidjson::Value& element : rules->GetArray()) {
    ProcessACLRule rule;
    // A missing or non-integer id stays 0, and a missing or non-bool enabled stays true.
    if (const rapidjson::Value* id = Member(element, "id"); id != nullptr && id->IsInt()) rule.id = id->GetInt();
    if (const rapidjson::Value* enabled = Member(element, "enabled"); enabled != nullptr && enabled->IsBool()) {
      rule.enabled = enabled->GetBool();
    }
    const rapidjson::Value* parent = Member(element, "parent");
    if (parent == nullptr || !parent->IsObject()) {
      log_printf("Error: process_acl: rule %d missing parent object, rejecting\n", rule.id);
      return false;
    }
    const rapidjson::Value* parent_path = Member(*parent, "path");
    if (parent_path == nullptr || !parent_path->IsString()) {
      log_printf("Error: process_acl: rule %d parent missing path, rejecting\n", rule.id);
      return false;
    }
    rule.parent_path = StringOrEmpty(parent_path);
    if (!AclPatternValid(rule.parent_path)) {
      log_printf("Error: process_acl: rule %d invalid parent path pattern, rejecting\n", rule.id);
      return false;
    }
    // The parent signer is optional. A missing or non-string value becomes empty, which matches
    // any signer.
    rule.parent_signer = StringOrEmpty(Member(*parent, "signer"));

    const rapidjson::Value* children = Member(element, "allowed_children");
    if (children == nullptr || !children->IsArray()) {
      log_printf("Error: process_acl: rule %d missing allowed_children, rejecting\n", rule.id);
      return false;
    }
    if (children->Size() > kMaxChildren) {
      log_printf("Error: process_acl: rule %d has %u children (limit %u), rejecting\n", rule.id, children->Size(),
                 static_cast<unsigned>(kMaxChildren));
      return false;
    }
    unsigned index = 0;
    for (const rapidjson::Value& child_value : children->GetArray()) {
      ProcessACLChildEntry child;
      const rapidjson::Value* path = Member(child_value, "path");
      // Unlike the parent path, a child path may be absent or non-string. It then stays empty and
      // matches any path.
      if (path != nullptr && path->IsString()) {
        child.path = StringOrEmpty(path);
        if (!AclPatternValid(child.path)) {
          log_printf("Error: process_acl: rule %d child %u invalid path, rejecting\n", rule.id, index);
          return false;
        }
      }
      child.sha256 = StringOrEmpty(Member(child_value, "sha256"));
      child.signer = StringOrEmpty(Member(child_value, "signer"));
      // An entry with all three fields empty would allow every child, so it is refused.
      if (child.path.empty() && child.sha256.empty() && child.signer.empty()) {
        log_printf("Error: process_acl: rule %d child %u has no match fields, rejecting\n", rule.id, index);
        return false;
      }
      rule.children.push_back(std::move(child));
      ++index;
    }
    loaded.push_back(std::move(rule));
  }

  {
    // Only the swap happens under the lock. All parsing and validation ran before it without
    // blocking readers.
    std::unique_lock<std::shared_mutex> lock = LockTimed(lock_, writer_);
    rules_.swap(loaded);
    raw_json_ = json;
  }
  // `loaded` now holds the old rules and is freed here, outside the lock.
  return true;
}

bool CProcessACL::MatchParent(const ProcessACLRule& rule, const char* parent_path, const char* parent_signer) {
  // A disabled rule never matches. A rule that names a signer needs a non-empty, equal signer from
  // the caller.
  if (!rule.enabled || !keelstone::WildcardMatchI(rule.parent_path.c_str(), parent_path)) return false;
  return rule.parent_signer.empty() || SignerEquals(rule.parent_signer, parent_signer);
}

bool CProcessACL::MatchChild(const ProcessACLRule& rule, const char* child_path, const char* child_sha256,
                             const char* child_signer) {
  for (const ProcessACLChildEntry& entry : rule.children) {
    // Within one entry every set field must match. Across entries, the first entry that matches
    // allows the child.
    if (!entry.path.empty() && !keelstone::WildcardMatchI(entry.path.c_str(), child_path)) continue;
    if (!entry.sha256.empty() && (child_sha256 == nullptr || entry.sha256 != child_sha256)) continue;
    if (!entry.signer.empty() && !SignerEquals(entry.signer, child_signer)) continue;
    return true;
  }
  return false;
}

ProcessACLResult CProcessACL::Evaluate(const char* parent_path, const char* parent_signer, const char* child_path,
                                       const char* child_sha256, const char* child_signer) const {
  ProcessACLResult result;
  // Many evaluations can run at once; loads, Clear and ReplaceFrom wait for them.
  std::shared_lock<std::shared_mutex> lock(lock_);
  for (const ProcessACLRule& rule : rules_) {
    if (!MatchParent(rule, parent_path, parent_signer)) continue;
    for (const ProcessACLChildEntry& entry : rule.children) {
      // The flag covers only rules whose parent matched, up to and including the deciding one.
      if (!entry.signer.empty()) result.child_signer_used = true;
    }
    if (MatchChild(rule, child_path, child_sha256, child_signer)) {
      result.parent_matched = true;
      result.child_allowed = true;
      result.rule_id = rule.id;
      return result;
    }
    result.parent_matched = true;
    // rule_id 0 is treated as "none yet". Example: rules with ids 0 and 5 both match the parent
    // and neither allows the child, so the result names 5 with child_allowed false.
    if (result.rule_id == 0) result.rule_id = rule.id;
  }
  return result;
}

size_t CProcessACL::RuleCount() const {
  std::shared_lock<std::shared_mutex> lock(lock_);
  return rules_.size();
}

std::string CProcessACL::RawJSON() const {
  std::shared_lock<std::shared_mutex> lock(lock_);
  return raw_json_;
}

void CProcessACL::Clear() {
  // The old rules are destroyed when this function returns, after the lock is released.
  std::vector<ProcessACLRule> old;
  {
    std::unique_lock<std::shared_mutex> lock(lock_);
    rules_.swap(old);
    raw_json_.clear();
  }
}

void CProcessACL::ReplaceFrom(CProcessACL& other) {
  if (&other == this) return;
  // std::lock takes both mutexes without deadlock even if A.ReplaceFrom(B) and B.ReplaceFrom(A)
  // run at once. The self check above avoids locking one mutex twice.
  std::unique_lock<std::shared_mutex> mine(lock_, std::defer_lock);
  std::unique_lock<std::shared_mutex> theirs(other.lock_, std::defer_lock);
  std::lock(mine, theirs);
  // A swap, so other receives this object's previous rules and text.
  rules_.swap(other.rules_);
  raw_json_.swap(other.raw_json_);
}
