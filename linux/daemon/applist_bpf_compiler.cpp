/*
 * Compiles a LocalPolicy into rows keyed by HashPath for app-list lookup. Enabled process and file
 * rules are classified by ClassifyPattern. Unenforceable patterns go to the rejection lists with
 * their rule ids, and each remaining hash keeps one row, output in ascending hash order. File rows
 * also carry the operation in the high nibble of `kind` and resolve collisions so that a deny
 * beats an allow. Agent names feed the root and block hash lists.
 */
#include "linux/daemon/applist_bpf_compiler.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <variant>

#include "core/path_hash.h"
#include "linux/daemon/applist_enforceability.h"

namespace keelstone::applist {

namespace {

constexpr uint8_t kPatternNibble = 0x0f;

// Any text other than "deny" or "allow", including an empty one, gives code 2.
uint8_t DefaultActionCode(const std::string& text) {
  if (text == "deny") return 0;
  if (text == "allow") return 1;
  return 2;
}

// The row for an enforceable pattern; any hashes the one-character text "*".
applist_rule_row MakeRow(const PatternClass& pattern, RuleAction action, size_t index, const std::string& id) {
  applist_rule_row row{};
  row.hash = HashPath(pattern.kind == PatternKind::any ? "*" : pattern.text.c_str());
  row.kind = static_cast<uint8_t>(pattern.kind);
  // Every action other than deny is stored as allow.
  row.allow = action == RuleAction::deny ? 0 : 1;
  // `index` counts every entry in the rule vector, including disabled rules and other variant
  // types.
  row.rule_index = static_cast<uint16_t>(index);
  row.rule_id = ApplistRuleId(id);
  return row;
}

std::vector<applist_rule_row> Rows(const std::map<uint32_t, applist_rule_row>& by_hash) {
  std::vector<applist_rule_row> rows;
  rows.reserve(by_hash.size());
  for (const auto& [hash, row] : by_hash) rows.push_back(row);
  return rows;
}

}  // namespace

// Returns -1 for an empty id, an id with no leading number, or an id with anything after the
// number. Otherwise the value is reduced modulo 2^32 and read as signed, so "4294967297" gives 1
// and "-5" gives -5.
int32_t ApplistRuleId(const std::string& id) {
  if (id.empty()) return -1;
  const char* begin = id.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  // A NUL inside the id leaves characters after the number the C text does not show.
  if (end == begin || static_cast<size_t>(end - begin) != id.size()) return -1;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(value)));
}

CompiledApplist CompileApplist(const LocalPolicy& policy) {
  CompiledApplist out;
  out.default_action = DefaultActionCode(policy.default_action);

  std::map<uint32_t, applist_rule_row> exec;
  for (size_t index = 0; index < policy.process_rules.size(); ++index) {
    const ProcessRule* rule = std::get_if<ProcessRule>(&policy.process_rules[index]);
    if (rule == nullptr || !rule->enabled) continue;
    const PatternClass pattern = ClassifyPattern(rule->app, rule->action);
    if (pattern.kind == PatternKind::unenforceable) {
      out.rejected_patterns.push_back(rule->app);
      out.rejected_process_ids.push_back(rule->id);
      continue;
    }
    const applist_rule_row row = MakeRow(pattern, rule->action, index, rule->id);
    // emplace does nothing on an existing key, so for process rules the first enabled rule with a
    // given hash is the one kept.
    exec.emplace(row.hash, row);  // the earlier rule keeps its hash
  }

  std::map<uint32_t, applist_rule_row> file;
  std::vector<std::string> rejected_file_patterns;
  for (size_t index = 0; index < policy.file_rules.size(); ++index) {
    const FileRule* rule = std::get_if<FileRule>(&policy.file_rules[index]);
    if (rule == nullptr || !rule->enabled) continue;
    const PatternClass pattern = ClassifyPattern(rule->path, rule->action);
    if (pattern.kind == PatternKind::unenforceable) {
      rejected_file_patterns.push_back(rule->path);
      out.rejected_file_ids.push_back(rule->id);
      continue;
    }
    applist_rule_row row = MakeRow(pattern, rule->action, index, rule->id);
    // The low nibble keeps the pattern kind and the high nibble holds the file operation.
    row.kind = static_cast<uint8_t>(row.kind | (static_cast<uint8_t>(rule->operation) << 4));
    auto [held, inserted] = file.emplace(row.hash, row);
    if (inserted) continue;
    applist_rule_row& kept = held->second;
    if (row.allow == 0 && kept.allow != 0) {
      kept = row;  // deny wins over an earlier allow
    } else if (row.allow == 0 && kept.allow == 0 && (kept.kind >> 4) != (row.kind >> 4)) {
      kept.kind = static_cast<uint8_t>((kept.kind & kPatternNibble) |
                                       (static_cast<uint8_t>(FileOperation::any) << 4));
    }
    // An allow after a deny, or a second allow, leaves the held row as it is.
  }
  // rejected_patterns lists process patterns before file patterns, while the ids stay in their own
  // two lists.
  out.rejected_patterns.insert(out.rejected_patterns.end(), rejected_file_patterns.begin(),
                               rejected_file_patterns.end());
  out.exec_rows = Rows(exec);
  out.file_rows = Rows(file);

  // Each agent name is hashed once. An entry both enabled and blocked goes into both lists, and an
  // entry that is neither is skipped.
  for (const AppListEntry& agent : policy.agents) {
    const uint32_t hash = HashPath(agent.name.c_str());
    if (agent.enabled) out.root_hashes.push_back(hash);
    if (agent.block) out.block_hashes.push_back(hash);
  }
  return out;
}

}  // namespace keelstone::applist
