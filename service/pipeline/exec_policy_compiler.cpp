/*
 * Compiles process rules into the exec driver's version-2 blob. ExecBlobBuilder collects rows, a
 * contiguous pattern index, a deduplicated UTF-16LE string pool and prefilter entries.
 * CompileExecPolicyBlob checks limits, then adds rows in order: an optional WSL deny row first,
 * one row per operator rule, and an optional observe floor last. It then lays the sections out
 * behind the header and runs the drivers' own validation over the bytes. DriverPatternForm,
 * ZeroFolderTwins and ExecRulePatterns turn one app glob into a row's pattern texts.
 * CompileExecPolicy decides whether the twin pass should attempt a second compile with twins.
 */
#include "service/pipeline/exec_policy_compiler.h"

#include <cstring>
#include <unordered_map>
#include <utility>

#include "driver/include/ks_abi.h"
#include "service/pipeline/blob_validation.h"
#include "service/pipeline/policy_validation_win.h"

namespace keelstone::windows {
namespace {

using applist::ProcessRule;

// Real rows are numbered 1, 2, 3 in order, and the floor takes the largest 32-bit value, so no
// counted row can share its number.
constexpr uint32_t kObserveFloorRuleNumber = 0xFFFFFFFFu;
constexpr char kParentPlaceholder[] = "**";
constexpr char kObserveFloorParent[] = "\\??\\<ostrik-observe-floor>";
// These three texts become the child patterns of the WSL deny row.
constexpr const char* kWslHostPrograms[] = {"**\\wsl.exe", "**\\wslg.exe", "**\\bash.exe"};
constexpr size_t kMaxPatternUnits = KS_PATTERN_MAX_UNITS;

// Compares ASCII letters without regard to case, so "APP.EXE" and "app.Exe" both match. Text
// shorter than four characters never matches.
bool EndsWithExeAnyCase(std::string_view text) {
  if (text.size() < 4) return false;
  const std::string_view tail = text.substr(text.size() - 4);
  const char* exe = ".exe";
  for (size_t i = 0; i < 4; ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != exe[i]) return false;
  }
  return true;
}

class ExecBlobBuilder {
 public:
  // The pool opens with one zero UTF-16 unit at offset 0, so the first interned text gets offset
  // 2.
  ExecBlobBuilder() { pool_.resize(2, 0); }

  // Byte offset of the text in the pool; a text met before keeps its first offset.
  uint32_t Intern(const std::string& text) {
    const auto found = interned_.find(text);
    if (found != interned_.end()) return found->second;
    const auto offset = static_cast<uint32_t>(pool_.size());
    std::u16string wide;
    // Units are written low byte first; for example 'A' (0x0041) becomes the bytes 41 00. On a
    // failed conversion only the terminator is written and the sticky flag makes the compile fail
    // later.
    if (Utf8ToUtf16Le(text, wide)) {
      for (const char16_t unit : wide) {
        pool_.push_back(static_cast<uint8_t>(unit & 0xFF));
        pool_.push_back(static_cast<uint8_t>(unit >> 8));
      }
    } else {
      conversion_failed_ = true;
    }
    pool_.push_back(0);
    pool_.push_back(0);
    interned_.emplace(text, offset);
    return offset;
  }

  // Interns every text and appends one index entry per text; returns the first entry's index.
  uint32_t AddGroup(const std::vector<std::string>& texts) {
    // A group's entries are appended back to back, so a row can name it by first index plus count.
    // A repeated text still gets its own index entry, even though it shares a pool offset.
    const auto first = static_cast<uint32_t>(index_.size());
    for (const auto& text : texts) index_.push_back(ExecPatternEntry{Intern(text)});
    return first;
  }

  void AddRow(uint32_t number, bool enabled, uint8_t action, const std::vector<std::string>& parents,
              const std::vector<std::string>& images) {
    ExecPolicyRule row;
    // The row is zeroed first because it is later copied byte for byte into the blob, so padding
    // and unset fields go out as zeros.
    std::memset(&row, 0, sizeof row);
    row.rule_id = number;
    row.enabled = enabled ? 1 : 0;
    row.action = action;
    row.flags = KS_EXEC_RULE_TREE_SCOPED;
    row.parent_first = AddGroup(parents);
    row.parent_count = static_cast<uint32_t>(parents.size());
    row.child_first = AddGroup(images);
    row.child_count = static_cast<uint32_t>(images.size());
    rows_.push_back(row);
  }

  std::vector<uint8_t> pool_;
  std::unordered_map<std::string, uint32_t> interned_;
  std::vector<ExecPatternEntry> index_;
  std::vector<ExecPolicyRule> rows_;
  std::vector<PrefilterEntry> prefilter_;
  bool conversion_failed_ = false;
};

// The capacity flag lets CompileWithTwinPass tell a size overflow in the twin compile apart from
// other errors.
CompiledPolicyBlob Fail(std::string text, bool capacity = false) {
  CompiledPolicyBlob result;
  result.error = std::move(text);
  result.capacity_failure = capacity;
  return result;
}

template <typename T>
void CopyRows(std::vector<uint8_t>& blob, size_t offset, const std::vector<T>& rows) {
  // Empty vectors are skipped because data() may be null, and passing null to memcpy is undefined
  // even with a length of 0.
  if (!rows.empty()) std::memcpy(blob.data() + offset, rows.data(), rows.size() * sizeof(T));
}

}  // namespace

// Example: the bare name "cmd.exe" becomes "**\" followed by its normalized form, when that fits
// the limits. Text whose normalized form already reaches the unit limit comes back only cut at the
// NUL. A prefixed form that does not fit falls back to the normalized form.
std::string DriverPatternForm(std::string_view text) {
  const std::string t = TruncateAtNul(text);
  if (t.empty()) return t;
  const std::string n = NormalizeDriverPath(t);
  if (Utf16Length(n) >= kDriverPatternUnitLimit) return t;
  if (IsBareFileName(t) && t != "**") {
    std::string prefixed = "**\\" + n;
    if (FitsDriverPatternLimits(prefixed)) return prefixed;
  }
  return n;
}

// Example: "C:\a\**\b\**\c.exe" splits into C:, a, **, b, **, c.exe. The candidates are indices 2
// and 4, giving the twins "C:\a\b\**\c.exe", "C:\a\**\b\c.exe" and "C:\a\b\c.exe". Only interior
// segments made solely of two or more stars count, so a lone "*" never qualifies.
std::vector<std::string> ZeroFolderTwins(std::string_view pattern) {
  std::vector<std::string> twins;
  if (!FitsDriverPatternLimits(pattern)) return twins;
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (true) {
    const size_t slash = pattern.find('\\', start);
    if (slash == std::string_view::npos) {
      segments.push_back(pattern.substr(start));
      break;
    }
    segments.push_back(pattern.substr(start, slash - start));
    start = slash + 1;
  }
  // With fewer than three segments there is no interior segment to remove.
  if (segments.size() < 3) return twins;
  std::vector<size_t> candidates;
  for (size_t i = 1; i + 1 < segments.size(); ++i) {
    const std::string_view segment = segments[i];
    if (segment.size() >= 2 && segment.find_first_not_of('*') == std::string_view::npos) candidates.push_back(i);
  }
  if (candidates.empty() || candidates.size() > 2) return twins;
  std::vector<std::vector<size_t>> choices;
  if (candidates.size() == 1) {
    choices = {{candidates[0]}};
  } else {
    choices = {{candidates[0]}, {candidates[1]}, {candidates[0], candidates[1]}};
  }
  for (const auto& removed : choices) {
    std::string twin;
    bool first = true;
    for (size_t i = 0; i < segments.size(); ++i) {
      bool skip = false;
      for (const size_t r : removed) skip = skip || r == i;
      if (skip) continue;
      if (!first) twin += '\\';
      twin += segments[i];
      first = false;
    }
    // A twin is skipped if it equals the input or breaks the star or unit limit. The loop below
    // keeps only the first copy of each distinct twin.
    if (twin == pattern || CountStars(twin) > kDriverPatternMaxStars || Utf16Length(twin) > kMaxPatternUnits) continue;
    bool seen = false;
    for (const auto& earlier : twins) seen = seen || earlier == twin;
    if (!seen) twins.push_back(std::move(twin));
  }
  return twins;
}

// Example: the bare app "node" has the driver form "**\node". That differs from "node", has no
// ".exe" ending and no trailing star, so the patterns are "**\node" and "**\node.exe". "node.exe"
// yields only its driver form.
std::vector<std::string> ExecRulePatterns(std::string_view app, bool twins) {
  const std::string t = TruncateAtNul(app);
  const std::string f = DriverPatternForm(t);
  std::vector<std::string> patterns{f};
  if (IsBareFileName(t) && (f != t || HasLeadingDoubleStar(t))) {
    if (!(t.size() > 3 && EndsWithExeAnyCase(t)) && t.back() != '*') {
      std::string exe = f + ".exe";
      if (FitsDriverPatternLimits(exe)) patterns.push_back(std::move(exe));
    }
  }
  if (twins) {
    // Twins come from the driver form alone, never from the ".exe" variant.
    for (auto& twin : ZeroFolderTwins(f)) patterns.push_back(std::move(twin));
  }
  return patterns;
}

CompiledPolicyBlob CompileExecPolicyBlob(const std::vector<ProcessRule>& rules, bool wsl_rule,
                                         const PrefilterTable* prefilter, bool observe_floor, bool twins) {
  // This is not a capacity failure, so the twin pass returns it as is, with its rule index
  // cleared.
  if (prefilter == nullptr) return Fail("tree-scoped rules require wire v2 (driver lacks agent-tree support)");
  const size_t operator_rules = rules.size();
  const size_t wsl = wsl_rule ? 1 : 0;
  // The WSL row counts toward the same row cap as operator rules. Exceeding the cap is reported as
  // a capacity failure.
  if (operator_rules + wsl > KS_EXEC_POLICY_MAX_RULES) {
    return Fail("compiled rule count " + std::to_string(operator_rules + wsl) +
                    " exceeds KS_EXEC_MAX_RULES=200 (operator=" + std::to_string(operator_rules) +
                    " wsl=" + std::to_string(wsl) + ")",
                true);
  }
  // Length and stars are checked on the NUL-cut text before anything is built, so the error names
  // the offending rule. An empty app skips the star check.
  for (const auto& rule : rules) {
    const std::string app = TruncateAtNul(rule.app);
    if (Utf16Length(app) > kMaxPatternUnits) {
      return Fail("rule app glob exceeds 259 UTF-16 units (rule_id=" + OneLineText(rule.id) + ")");
    }
    if (!app.empty() && CountStars(app) > kDriverPatternMaxStars) {
      return Fail("rule app glob '" + OneLineText(rule.app) + "' has > 4 stars (rule_id=" + OneLineText(rule.id) + ")");
    }
  }

  ExecBlobBuilder builder;
  CompiledPolicyBlob result;
  result.rule_index.reserve(rules.size());
  // When wsl_rule is set, the WSL row takes number 1 and the first operator rule becomes row 2.
  // rule_index maps each operator rule's id to its row number.
  uint32_t number = 1;
  if (wsl_rule) {
    builder.AddRow(number++, true, KS_VERDICT_DENY, {kParentPlaceholder},
                   {std::begin(kWslHostPrograms), std::end(kWslHostPrograms)});
  }
  for (const auto& rule : rules) {
    std::vector<std::string> images;
    // An empty app gives a row with zero child patterns. Twins are requested only for enabled
    // rules.
    if (!rule.app.empty()) images = ExecRulePatterns(rule.app, twins && rule.enabled);
    result.rule_index.push_back(RuleIndexEntry{number, rule.id, static_cast<uint8_t>(rule.source),
                                               static_cast<uint8_t>(rule.action == applist::RuleAction::deny ? 1 : 0)});
    builder.AddRow(number++, rule.enabled, RuleActionByte(rule.action, rule.no_event), {kParentPlaceholder}, images);
  }
  // The floor has the highest number, so it is the row that applies inside an agent tree when no
  // other row matches; with the rows full it is left out.
  if (observe_floor && builder.rows_.size() < KS_EXEC_POLICY_MAX_RULES) {
    builder.AddRow(kObserveFloorRuleNumber, true, KS_VERDICT_LOG, {kObserveFloorParent}, {"**"});
  }
  // This runs after all rows, twins included, so a twin compile can fail here as a capacity
  // failure even when the plain compile passed.
  if (builder.index_.size() > KS_EXEC_POLICY_MAX_PATTERNS) {
    return Fail("pattern_table_count " + std::to_string(builder.index_.size()) +
                    " exceeds KS_EXEC_MAX_PATTERN_ENTRIES=800",
                true);
  }
  if (builder.conversion_failed_) {
    return Fail("UTF-8 to UTF-16 conversion failed for at least one path glob — refusing to ship a blob with "
                "degenerate string pool entries (a Deny rule with such a glob would silently match nothing)");
  }
  if (prefilter->groups.size() > KS_PREFILTER_MAX_ROWS) {
    return Fail("prefilter row count " + std::to_string(prefilter->groups.size()) +
                " exceeds KS_EXEC_PREFILTER_MAX_STRINGS=16");
  }
  builder.prefilter_.reserve(prefilter->groups.size());
  for (const auto& group : prefilter->groups) {
    const size_t units = group.text.size();
    if (units < 1 || units > KS_PREFILTER_MAX_UNITS) {
      return Fail("prefilter string length " + std::to_string(units) + " out of bounds (1..64)");
    }
    std::string narrow;
    narrow.reserve(units);
    // Only the low byte of each UTF-16 unit is kept before interning through UTF-8. A unit above
    // 0x7F can give a byte that is not valid UTF-8, and that trips the conversion check below.
    for (const char16_t unit : group.text) narrow.push_back(static_cast<char>(unit & 0xFF));
    // The stored length is the source's UTF-16 unit count.
    builder.prefilter_.push_back(PrefilterEntry{builder.Intern(narrow), static_cast<uint32_t>(units)});
  }
  if (builder.conversion_failed_) {
    return Fail("UTF-8 to UTF-16 conversion failed for a prefilter string — refusing to ship a blob with a "
                "degenerate prefilter entry");
  }

  // Sections follow one another as header, rows, pattern index, pool, prefilter, each offset being
  // the previous offset plus that section's size. The sums are 64-bit so they cannot wrap before
  // the size check.
  const uint64_t rules_offset = KS_EXEC_POLICY_HEADER_V2_BYTES;
  const uint64_t index_offset = rules_offset + builder.rows_.size() * sizeof(ExecPolicyRule);
  const uint64_t pool_offset = index_offset + builder.index_.size() * sizeof(ExecPatternEntry);
  const uint64_t prefilter_offset = pool_offset + builder.pool_.size();
  const uint64_t total = prefilter_offset + builder.prefilter_.size() * sizeof(PrefilterEntry);
  if (total > KS_POLICY_BLOB_MAX_BYTES) {
    return Fail("compiled blob size " + std::to_string(total) + " exceeds KS_EXEC_MAX_BLOB_BYTES=1048576", true);
  }

  std::vector<uint8_t> blob(static_cast<size_t>(total), 0);
  ExecPolicyBlobHeader header;
  std::memset(&header, 0, sizeof header);
  header.magic = KS_EXEC_POLICY_MAGIC;
  header.version = KS_POLICY_VERSION_2;
  header.rule_count = static_cast<uint32_t>(builder.rows_.size());
  header.rules_offset = static_cast<uint32_t>(rules_offset);
  header.pattern_count = static_cast<uint32_t>(builder.index_.size());
  header.patterns_offset = static_cast<uint32_t>(index_offset);
  header.string_pool_bytes = static_cast<uint32_t>(builder.pool_.size());
  header.string_pool_offset = static_cast<uint32_t>(pool_offset);
  header.default_action = KS_VERDICT_LOG;
  header.untracked_action = KS_VERDICT_ALLOW;
  header.prefilter_count = static_cast<uint32_t>(builder.prefilter_.size());
  header.prefilter_offset = static_cast<uint32_t>(prefilter_offset);
  std::memcpy(blob.data(), &header, sizeof header);
  CopyRows(blob, static_cast<size_t>(rules_offset), builder.rows_);
  CopyRows(blob, static_cast<size_t>(index_offset), builder.index_);
  CopyRows(blob, static_cast<size_t>(pool_offset), builder.pool_);
  CopyRows(blob, static_cast<size_t>(prefilter_offset), builder.prefilter_);

  // The drivers' own checks run on the final bytes. Any nonzero code discards the blob.
  const int code = ValidateExecPolicyBlob(blob.data(), blob.size());
  if (code != 0) return Fail("compiled blob failed self-validation (compiler bug): code=" + std::to_string(code));
  result.blob = std::move(blob);
  return result;
}

CompiledPolicyBlob CompileExecPolicy(const std::vector<ProcessRule>& rules, bool wsl_rule,
                                     const PrefilterTable* prefilter, bool observe_floor) {
  // This looks at the driver form of each enabled rule's app, the same text ExecRulePatterns takes
  // twins from, so the second compile is attempted only when it can add something.
  bool wants_twins = false;
  for (const auto& rule : rules) {
    if (rule.enabled && !ZeroFolderTwins(DriverPatternForm(rule.app)).empty()) {
      wants_twins = true;
      break;
    }
  }
  return detail::CompileWithTwinPass(
      [&](bool twins) { return CompileExecPolicyBlob(rules, wsl_rule, prefilter, observe_floor, twins); },
      wants_twins);
}

}  // namespace keelstone::windows
