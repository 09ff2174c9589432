/*
 * Holds file access rules parsed from a policy JSON document and answers, for a process path, a
 * file path and access bits, which rule's allowed or denied entry applies. LoadFromJSON checks and
 * builds the whole new rule set first, then swaps it in under the exclusive lock and bumps the
 * generation. Every query holds the shared lock while it scans rules_ in order. Only enabled rules
 * whose process pattern matches take part. ParseAccessMode turns access text into bits; an entry
 * with an unknown word is dropped instead of failing the load.
 */
#include "linux/daemon/file_acl.h"

#include <cctype>
#include <cstring>
#include <mutex>

#include <rapidjson/document.h>

#include "core/json_read.h"
#include "core/wildcard_match.h"
#include "linux/daemon/daemon_log.h"

// One global instance; its lock lets loads and queries from different threads share it.
CFileACL g_file_acl;

namespace {

// Null both when `object` is not an object and when the member is absent, so callers test a single
// pointer.
const rapidjson::Value* Member(const rapidjson::Value& object, const char* name) {
  if (!object.IsObject()) return nullptr;
  const auto it = object.FindMember(name);
  return it == object.MemberEnd() ? nullptr : &it->value;
}

// Whole-word, case-sensitive match; 0 for an unknown word, which makes ParseAccessMode reject the
// whole mode.
uint8_t WordBits(const char* word, size_t length) {
  static const struct {
    const char* word;
    uint8_t bits;
  } kWords[] = {{"r", kFileAccessRead},
                {"w", kFileAccessWrite},
                {"delete", kFileAccessDelete},
                {"rename", kFileAccessRename},
                {"truncate", kFileAccessTruncate}};
  for (const auto& known : kWords) {
    if (strlen(known.word) == length && memcmp(known.word, word, length) == 0) return known.bits;
  }
  return 0;
}

// Commas and any whitespace both split words, so "r, delete" and "r delete" parse alike.
bool IsSeparator(char c) { return c == ',' || isspace(static_cast<unsigned char>(c)) != 0; }

// An allowed entry grants a request only with every requested bit; a denied entry covers a
// request that asks for any of its bits, so a read-write open cannot slip past a read deny.
bool AllowGrants(const FileACLPathEntry& entry, uint8_t access) { return (entry.access & access) == access; }
bool DenyCovers(const FileACLPathEntry& entry, uint8_t access) { return (entry.access & access) != 0; }

// A disabled rule never matches, whatever its pattern says.
bool ProcessMatches(const FileACLRule& rule, const char* process) {
  return rule.enabled && keelstone::WildcardMatchI(rule.process_path.c_str(), process);
}

// The first entry of one list (allowed or denied) that applies, over the rules whose process
// pattern matches; `rule_id` names the first such rule when no entry applies.
template <typename Applies>
FileACLResult FirstHit(const std::vector<FileACLRule>& rules, const char* process, const char* path,
                       uint8_t access, std::vector<FileACLPathEntry> FileACLRule::*list, Applies applies) {
  FileACLResult result;
  for (const FileACLRule& rule : rules) {
    if (!ProcessMatches(rule, process)) continue;
    // The first matching rule's id stands in when no entry hits; a later rule's id replaces it
    // only while it is still 0.
    if (result.rule_id == 0) result.rule_id = rule.id;
    for (const FileACLPathEntry& entry : rule.*list) {
      if (applies(entry, access) && keelstone::WildcardMatchI(entry.path.c_str(), path)) {
        result.matched = true;
        result.hit = true;
        result.rule_id = rule.id;
        return result;
      }
    }
    // Matched without a hit: some rule named the process, but none of its entries in this list
    // applied.
    result.matched = true;
  }
  return result;
}

// Any value but log or allow, including one outside the enum, reads as "deny".
const char* ActionName(FileDefaultAction action) {
  switch (action) {
    case FileDefaultAction::kLog:
      return "log";
    case FileDefaultAction::kAllow:
      return "allow";
    case FileDefaultAction::kDeny:
      break;
  }
  return "deny";
}

// Reads one of a rule's two path lists; false (after the log line) rejects the document.
bool ReadEntries(const rapidjson::Value* list, int32_t rule_id, const char* kind, std::vector<FileACLPathEntry>& out,
                 int64_t& dropped) {
  // An absent list is fine. LoadFromJSON has already checked that a present list is an array and
  // that the two lists are not both empty.
  if (list == nullptr) return true;
  unsigned index = 0;
  for (const rapidjson::Value& element : list->GetArray()) {
    const rapidjson::Value* path = Member(element, "path");
    if (path == nullptr || !path->IsString()) {
      log_printf("Error: file_acl: rule %d %s %u missing path\n", rule_id, kind, index);
      return false;
    }
    FileACLPathEntry entry;
    entry.path.assign(path->GetString(), path->GetStringLength());
    // A missing path or an invalid pattern rejects the whole document, while an unknown access
    // word drops only this entry.
    if (!AclPatternValid(entry.path)) {
      log_printf("Error: file_acl: rule %d %s %u invalid pattern\n", rule_id, kind, index);
      return false;
    }
    const rapidjson::Value* access = Member(element, "access");
    if (access == nullptr || !access->IsString()) {
      log_printf("Error: file_acl: rule %d %s %u missing access\n", rule_id, kind, index);
      return false;
    }
    entry.access = CFileACL::ParseAccessMode(access->GetString());
    // 0 means the access text was empty or held an unrecognised word. The entry is skipped and
    // counted for the forward-compat log line.
    if (entry.access == 0) {
      log_printf("file_acl: rule %d %s %u dropped (unknown access '%s')\n", rule_id, kind, index, access->GetString());
      ++dropped;
    } else {
      out.push_back(std::move(entry));
    }
    // index counts dropped entries too, so the logged numbers match positions in the document's
    // array.
    ++index;
  }
  return true;
}

}  // namespace

uint8_t CFileACL::ParseAccessMode(const char* mode) {
  if (mode == nullptr || *mode == '\0') return 0;
  if (strcmp(mode, "r") == 0) return kFileAccessRead;
  if (strcmp(mode, "w") == 0) return kFileAccessWrite;
  // The three common forms match whole; any other text is split into words whose bits are ORed.
  // Example: "w,delete" gives write|delete; "r,x" gives 0 because x is unknown; "r rw" also gives
  // 0, since "rw" is accepted only as the whole text.
  if (strcmp(mode, "rw") == 0) return kFileAccessRead | kFileAccessWrite;
  uint8_t bits = 0;
  const char* at = mode;
  while (*at != '\0') {
    while (*at != '\0' && IsSeparator(*at)) ++at;
    const char* start = at;
    while (*at != '\0' && !IsSeparator(*at)) ++at;
    // Reached only when trailing separators run to the end; the outer loop then stops.
    if (at == start) continue;
    const uint8_t word = WordBits(start, static_cast<size_t>(at - start));
    if (word == 0) return 0;
    bits |= word;
  }
  return bits;
}

bool CFileACL::LoadFromJSON(const char* json) {
  rapidjson::Document doc;
  // A null pointer and a parse failure both reject the document and leave the rules in force
  // unchanged.
  if (json == nullptr || !keelstone::ParseJsonStrict(doc, json)) {
    log_printf("Error: file_acl: JSON parse error\n");
    return false;
  }
  // An absent or non-string default_action keeps deny; any string other than the three names
  // rejects the document.
  FileDefaultAction default_action = FileDefaultAction::kDeny;
  if (const rapidjson::Value* action = Member(doc, "default_action"); action != nullptr && action->IsString()) {
    const std::string text(action->GetString(), action->GetStringLength());
    if (text == "deny") {
      default_action = FileDefaultAction::kDeny;
    } else if (text == "log") {
      default_action = FileDefaultAction::kLog;
    } else if (text == "allow") {
      default_action = FileDefaultAction::kAllow;
    } else {
      log_printf("Error: file_acl: invalid default_action '%s'\n", text.c_str());
      return false;
    }
  }
  const rapidjson::Value* rules = Member(doc, "rules");
  if (rules == nullptr || !rules->IsArray()) {
    log_printf("Error: file_acl: missing 'rules' array\n");
    return false;
  }
  // The count is checked before any rule is built.
  if (rules->Size() > kMaxRules) {
    log_printf("Error: file_acl: %u rules exceeds limit %u\n", rules->Size(), static_cast<unsigned>(kMaxRules));
    return false;
  }

  int64_t dropped_entries = 0;
  int64_t dropped_rules = 0;
  std::vector<FileACLRule> loaded;
  loaded.reserve(rules->Size());
  for (const rapidjson::Value& element : rules->GetArray()) {
    FileACLRule rule;
    // A missing or non-integer id keeps FileACLRule's own default, which the error lines below
    // then print.
    if (const rapidjson::Value* id = Member(element, "id"); id != nullptr && id->IsInt()) rule.id = id->GetInt();
    if (const rapidjson::Value* enabled = Member(element, "enabled"); enabled != nullptr && enabled->IsBool()) {
      rule.enabled = enabled->GetBool();
    }
    const rapidjson::Value* process = Member(element, "process");
    if (process == nullptr || !process->IsObject()) {
      log_printf("Error: file_acl: rule %d missing process object\n", rule.id);
      return false;
    }
    const rapidjson::Value* process_path = Member(*process, "path");
    if (process_path == nullptr || !process_path->IsString()) {
      log_printf("Error: file_acl: rule %d process missing path\n", rule.id);
      return false;
    }
    rule.process_path.assign(process_path->GetString(), process_path->GetStringLength());
    if (!AclPatternValid(rule.process_path)) {
      log_printf("Error: file_acl: rule %d invalid process path\n", rule.id);
      return false;
    }
    const rapidjson::Value* allowed = Member(element, "allowed_paths");
    const rapidjson::Value* denied = Member(element, "denied_paths");
    if (allowed != nullptr && !allowed->IsArray()) {
      log_printf("Error: file_acl: rule %d allowed_paths is not an array\n", rule.id);
      return false;
    }
    if (denied != nullptr && !denied->IsArray()) {
      log_printf("Error: file_acl: rule %d denied_paths is not an array\n", rule.id);
      return false;
    }
    const size_t allowed_count = allowed != nullptr ? allowed->Size() : 0;
    const size_t denied_count = denied != nullptr ? denied->Size() : 0;
    // Empty arrays count as absent, so a rule needs at least one entry across its two lists.
    if (allowed_count == 0 && denied_count == 0) {
      log_printf("Error: file_acl: rule %d has neither allowed_paths nor denied_paths\n", rule.id);
      return false;
    }
    if (allowed_count > kMaxPathsPerList || denied_count > kMaxPathsPerList) {
      log_printf("Error: file_acl: rule %d exceeds %u paths per rule (allow=%zu deny=%zu)\n", rule.id,
                 static_cast<unsigned>(kMaxPathsPerList), allowed_count, denied_count);
      return false;
    }
    // A hard error in either list rejects the whole document; no rule built so far is kept.
    if (!ReadEntries(allowed, rule.id, "allowed_paths", rule.allowed_paths, dropped_entries) ||
        !ReadEntries(denied, rule.id, "denied_paths", rule.denied_paths, dropped_entries)) {
      return false;
    }
    // A rule is dropped only when every one of its entries was dropped.
    if (rule.allowed_paths.empty() && rule.denied_paths.empty()) {
      log_printf("file_acl: rule %d dropped (all path entries had unknown access tokens)\n", rule.id);
      ++dropped_rules;
      continue;
    }
    loaded.push_back(std::move(rule));
  }

  if (dropped_entries > 0 || dropped_rules > 0) {
    log_printf("file_acl: policy loaded with forward-compat skips: %d path entries and %d rules dropped (unknown "
               "access tokens)\n",
               static_cast<int>(dropped_entries), static_cast<int>(dropped_rules));
    // A server newer than this agent must not wipe the rules in force with a document this agent
    // cannot read a single rule of.
    if (loaded.empty() && RuleCount() != 0) {
      log_printf("file_acl: REFUSING policy update — all %u rules would be dropped due to %d unknown access tokens; "
                 "keeping cached policy (this agent is out of date vs server). Update operator-facing alert "
                 "expected.\n",
                 rules->Size(), static_cast<int>(dropped_entries));
      last_dropped_entries_ = dropped_entries;
      last_dropped_rules_ = dropped_rules;
      return false;
    }
  }

  {
    // All checks are done before the lock, and the writer holds it only for the swap, so readers
    // never see a half-built rule set. The old rules, now in `loaded`, are freed after the lock is
    // released.
    std::unique_lock<std::shared_mutex> lock = LockTimed(lock_, writer_);
    rules_.swap(loaded);
    default_action_ = default_action;
    raw_json_ = json;
    // Callers comparing GetGeneration values can tell that the rules changed, including after
    // Clear.
    ++generation_;
  }
  last_dropped_entries_ = dropped_entries;
  last_dropped_rules_ = dropped_rules;
  return true;
}

FileACLResult CFileACL::Evaluate(const char* process, const char* path, uint8_t access) const {
  // A null input gives a default result that matches nothing.
  if (process == nullptr || path == nullptr) return {};
  std::shared_lock<std::shared_mutex> lock(lock_);
  // An allowed entry must grant every requested bit.
  return FirstHit(rules_, process, path, access, &FileACLRule::allowed_paths, AllowGrants);
}

FileACLResult CFileACL::EvaluateDenied(const char* process, const char* path, uint8_t access) const {
  if (process == nullptr || path == nullptr) return {};
  std::shared_lock<std::shared_mutex> lock(lock_);
  // A denied entry applies when it covers any requested bit.
  return FirstHit(rules_, process, path, access, &FileACLRule::denied_paths, DenyCovers);
}

// The caller must hold lock_. The first matching rule with a covering deny ends the walk as
// denied; allowed records only the first granting rule. Example: rule 3 allows the path and rule 5
// denies it; the result has allowed with allow_rule_id 3 and denied with deny_rule_id 5, so
// callers must test denied first.
FileACLDecision CFileACL::DenyThenAllowLocked(const char* process, const char* path, uint8_t access) const {
  FileACLDecision decision;
  decision.default_action = default_action_;
  for (const FileACLRule& rule : rules_) {
    if (!ProcessMatches(rule, process)) continue;
    decision.process_matched = true;
    if (decision.first_rule_id == 0) decision.first_rule_id = rule.id;
    bool denies = false;
    for (const FileACLPathEntry& entry : rule.denied_paths) {
      if (DenyCovers(entry, access) && keelstone::WildcardMatchI(entry.path.c_str(), path)) {
        denies = true;
        break;
      }
    }
    // Once an allow is found, later rules are scanned for denies only.
    if (!decision.allowed) {
      for (const FileACLPathEntry& entry : rule.allowed_paths) {
        if (AllowGrants(entry, access) && keelstone::WildcardMatchI(entry.path.c_str(), path)) {
          decision.allowed = true;
          decision.allow_rule_id = rule.id;
          break;
        }
      }
    }
    if (denies) {
      decision.denied = true;
      decision.deny_rule_id = rule.id;
      return decision;
    }
  }
  return decision;
}

FileACLDecision CFileACL::EvaluateDenyThenAllow(const char* process, const char* path, uint8_t access) const {
  if (process == nullptr || path == nullptr) return FileACLDecision{};
  std::shared_lock<std::shared_mutex> lock(lock_);
  return DenyThenAllowLocked(process, path, access);
}

FileACLPairResult CFileACL::EvaluateDenyThenAllowPair(const char* process, const char* source,
                                                      const char* destination, uint8_t access) const {
  FileACLPairResult result;
  if (process == nullptr || source == nullptr || destination == nullptr) return result;
  std::shared_lock<std::shared_mutex> lock(lock_);
  // Both paths are judged under one shared lock, so they see the same rules, and the returned
  // generation is the one those rules belong to.
  result.generation = generation_;
  const FileACLDecision from = DenyThenAllowLocked(process, source, access);
  const FileACLDecision to = DenyThenAllowLocked(process, destination, access);
  result.process_matched = from.process_matched;
  result.first_rule_id = from.first_rule_id;
  // A deny on the source wins over one on the destination; path names the denied side, other_path
  // the other.
  if (from.denied) {
    result.denied = true;
    result.path = source;
    result.other_path = destination;
    result.rule_id = from.deny_rule_id;
  } else if (to.denied) {
    result.denied = true;
    result.path = destination;
    result.other_path = source;
    result.rule_id = to.deny_rule_id;
  } else {
    // With no deny, path keeps its default, and both allow results are passed on for the caller to
    // combine.
    result.other_path = destination;
    result.source_allowed = from.allowed;
    result.destination_allowed = to.allowed;
  }
  return result;
}

bool CFileACL::MatchesProcess(const char* process, int* rule_id) const {
  if (process == nullptr) return false;
  std::shared_lock<std::shared_mutex> lock(lock_);
  for (const FileACLRule& rule : rules_) {
    if (!ProcessMatches(rule, process)) continue;
    // Reports the first matching rule in order.
    if (rule_id != nullptr) *rule_id = rule.id;
    return true;
  }
  return false;
}

std::string CFileACL::DefaultAction() const {
  std::shared_lock<std::shared_mutex> lock(lock_);
  return ActionName(default_action_);
}

std::string CFileACL::RawJSON() const {
  std::shared_lock<std::shared_mutex> lock(lock_);
  return raw_json_;
}

size_t CFileACL::RuleCount() const {
  std::shared_lock<std::shared_mutex> lock(lock_);
  return rules_.size();
}

uint64_t CFileACL::GetGeneration() const {
  std::shared_lock<std::shared_mutex> lock(lock_);
  return generation_;
}

void CFileACL::Clear() {
  // `old` is declared before the lock, so the old rules are freed only after the lock is released.
  std::vector<FileACLRule> old;
  std::unique_lock<std::shared_mutex> lock(lock_);
  rules_.swap(old);
  // Reset to deny, the same default LoadFromJSON uses when a document names none.
  default_action_ = FileDefaultAction::kDeny;
  raw_json_.clear();
  ++generation_;
}
