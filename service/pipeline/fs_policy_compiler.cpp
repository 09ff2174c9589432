/*
 * Compiles file rules into the file-system driver's version-2 blob. FsBlobBuilder keeps pattern
 * entries that hold both a pool offset and a unit length, over a deduplicated UTF-16LE pool.
 * CompileFsPolicyBlob numbers rules by position and gives each row one creator pattern followed by
 * its path patterns. It adds an observe floor only when no rule is enabled, then lays out header,
 * rows, patterns, pool and prefilter and validates the bytes with the drivers' checks.
 * CompileFsPolicy reuses the exec compiler's pattern steps and twin pass.
 */
#include "service/pipeline/fs_policy_compiler.h"

#include <cstring>
#include <unordered_map>
#include <utility>

#include "driver/include/ks_abi.h"
#include "service/pipeline/blob_validation.h"
#include "service/pipeline/exec_policy_compiler.h"
#include "service/pipeline/policy_validation_win.h"

namespace keelstone::windows {
namespace {

using applist::FileOperation;
using applist::FileRule;

constexpr uint32_t kObserveFloorRuleNumber = 0xFFFFFFFFu;
constexpr char kCreatorPlaceholder[] = "**";
constexpr char kObserveFloorCreator[] = "\\??\\<ostrik-observe-floor>";
constexpr char kCreatorConversionError[] = "UTF-8 -> UTF-16 conversion failed for creator glob";

// Example: modify gives write, delete and rename together. A value outside the switch returns 0,
// which the compiler rejects per rule.
uint8_t AccessMask(FileOperation operation) {
  switch (operation) {
    case FileOperation::read:
      return KS_FS_OP_READ;
    case FileOperation::modify:
      return KS_FS_OP_WRITE | KS_FS_OP_DELETE | KS_FS_OP_RENAME;
    case FileOperation::any:
      return KS_FS_OP_MASK_VALID;
  }
  return 0;
}

class FsBlobBuilder {
 public:
  FsBlobBuilder() { pool_.resize(2, 0); }

  // The entry of the text in the pool; a text met before gives its first entry. A text that is
  // not UTF-8 is stored as empty and marks the compile as failed.
  FsPatternEntry Intern(const std::string& text) {
    const auto found = interned_.find(text);
    if (found != interned_.end()) return found->second;
    // The length stays 0 unless conversion succeeds, so a failed text points at the terminator
    // alone.
    FsPatternEntry entry{static_cast<uint32_t>(pool_.size()), 0};
    std::u16string wide;
    if (Utf8ToUtf16Le(text, wide)) {
      for (const char16_t unit : wide) {
        pool_.push_back(static_cast<uint8_t>(unit & 0xFF));
        pool_.push_back(static_cast<uint8_t>(unit >> 8));
      }
      entry.length = static_cast<uint32_t>(wide.size());
    } else if (!text.empty()) {
      conversion_failed_ = true;
    }
    pool_.push_back(0);
    pool_.push_back(0);
    interned_.emplace(text, entry);
    return entry;
  }

  // Every call appends a new entry, even for a repeated text; only the pool bytes are shared.
  uint32_t AddPattern(const std::string& text) {
    patterns_.push_back(Intern(text));
    return static_cast<uint32_t>(patterns_.size() - 1);
  }

  std::vector<uint8_t> pool_;
  std::unordered_map<std::string, FsPatternEntry> interned_;
  std::vector<FsPatternEntry> patterns_;
  std::vector<FsPolicyRule> rows_;
  std::vector<PrefilterEntry> prefilter_;
  bool conversion_failed_ = false;
};

CompiledPolicyBlob Fail(std::string text, bool capacity = false) {
  CompiledPolicyBlob result;
  result.error = std::move(text);
  result.capacity_failure = capacity;
  return result;
}

CompiledPolicyBlob PatternCapacityFailure() { return Fail("pattern_count exceeds cap (800)", true); }

template <typename T>
void CopyRows(std::vector<uint8_t>& blob, size_t offset, const std::vector<T>& rows) {
  if (!rows.empty()) std::memcpy(blob.data() + offset, rows.data(), rows.size() * sizeof(T));
}

}  // namespace

std::vector<std::string> FsRulePatterns(std::string_view path, bool twins) {
  std::vector<std::string> patterns{DriverPatternForm(path)};
  if (twins) {
    for (auto& twin : ZeroFolderTwins(patterns.front())) patterns.push_back(std::move(twin));
  }
  return patterns;
}

CompiledPolicyBlob CompileFsPolicyBlob(const std::vector<FileRule>& rules, const PrefilterTable* prefilter,
                                       bool observe_floor, bool twins) {
  if (prefilter == nullptr) return Fail("tree-scoped rules require wire v2 (driver lacks agent-tree support)");
  // Only operator rules are counted here; the floor is added only when there is room left under
  // the cap.
  if (rules.size() > KS_FS_POLICY_MAX_RULES) return Fail("rule_count exceeds cap (200)", true);

  FsBlobBuilder builder;
  CompiledPolicyBlob result;
  result.rule_index.reserve(rules.size());
  bool any_enabled = false;
  for (size_t k = 0; k < rules.size(); ++k) {
    const FileRule& rule = rules[k];
    // Row numbers are position plus one, so rules[0] is row 1, matching its rule_index entry.
    const auto number = static_cast<uint32_t>(k + 1);
    const uint8_t access_mask = AccessMask(rule.operation);
    if (access_mask == 0) return Fail("rule has access_mask == 0 (would match no operation)");
    const std::string path = TruncateAtNul(rule.path);
    if (Utf16Length(path) > KS_PATTERN_MAX_UNITS) return Fail("rule.path exceeds 259 UTF-16 units");
    if (CountStars(path) > kDriverPatternMaxStars) return Fail("rule.path has > 4 wildcard stars");
    result.rule_index.push_back(RuleIndexEntry{number, rule.id, static_cast<uint8_t>(rule.source),
                                               static_cast<uint8_t>(rule.action == applist::RuleAction::deny ? 1 : 0)});
    FsPolicyRule row;
    std::memset(&row, 0, sizeof row);
    row.rule_id = number;
    // Each row gets its own creator entry, while the "**" text itself is stored in the pool once.
    // The sticky flag is checked right after each step so the error names what failed.
    row.creator_first = builder.AddPattern(kCreatorPlaceholder);
    row.creator_count = 1;
    if (builder.conversion_failed_) return Fail(kCreatorConversionError);
    const std::vector<std::string> paths = FsRulePatterns(rule.path, twins && rule.enabled);
    // Taken before the paths are appended, so a row's entries sit as creator at i and paths at
    // i+1..i+n.
    row.path_first = static_cast<uint32_t>(builder.patterns_.size());
    for (const auto& text : paths) builder.AddPattern(text);
    row.path_count = static_cast<uint32_t>(paths.size());
    if (builder.conversion_failed_) return Fail("UTF-8 -> UTF-16 conversion failed for rule.path");
    row.verdict = RuleActionByte(rule.action, rule.no_event);
    row.op_mask = access_mask;
    row.flags = KS_FS_RULE_TREE_SCOPED;
    row.enabled = rule.enabled ? 1 : 0;
    builder.rows_.push_back(row);
    // Checked after every row, so the compile stops at the first row that pushes the count over
    // the cap.
    if (builder.patterns_.size() > KS_FS_POLICY_MAX_PATTERNS) return PatternCapacityFailure();
    any_enabled = any_enabled || rule.enabled;
  }
  // With no enabled rule the floor keeps events coming for agent-tree file access.
  if (observe_floor && !any_enabled && rules.size() < KS_FS_POLICY_MAX_RULES) {
    FsPolicyRule row;
    std::memset(&row, 0, sizeof row);
    row.rule_id = kObserveFloorRuleNumber;
    row.creator_first = builder.AddPattern(kObserveFloorCreator);
    row.creator_count = 1;
    if (builder.conversion_failed_) return Fail(kCreatorConversionError);
    row.path_first = static_cast<uint32_t>(builder.patterns_.size());
    // The floor row carries no path patterns at all.
    row.path_count = 0;
    row.verdict = KS_VERDICT_LOG;
    row.op_mask = KS_FS_OP_MASK_VALID;
    row.flags = KS_FS_RULE_TREE_SCOPED;
    row.enabled = 1;
    builder.rows_.push_back(row);
    if (builder.patterns_.size() > KS_FS_POLICY_MAX_PATTERNS) return PatternCapacityFailure();
  }

  if (prefilter->groups.size() > KS_PREFILTER_MAX_ROWS) {
    return Fail("prefilter row count " + std::to_string(prefilter->groups.size()) +
                " exceeds KS_FS_PREFILTER_MAX_STRINGS=16");
  }
  builder.prefilter_.reserve(prefilter->groups.size());
  for (const auto& group : prefilter->groups) {
    const size_t units = group.text.size();
    if (units < 1 || units > KS_PREFILTER_MAX_UNITS) {
      return Fail("prefilter string length " + std::to_string(units) + " out of bounds (1..64)");
    }
    std::string narrow;
    narrow.reserve(units);
    // Same narrowing as the exec compiler: only the low byte of each unit is kept before
    // interning.
    for (const char16_t unit : group.text) narrow.push_back(static_cast<char>(unit & 0xFF));
    const FsPatternEntry entry = builder.Intern(narrow);
    if (builder.conversion_failed_) return Fail("UTF-8 -> UTF-16 conversion failed for prefilter string");
    // The entry's pool offset and its converted unit length become the prefilter row.
    builder.prefilter_.push_back(PrefilterEntry{entry.string_offset, entry.length});
  }

  // Section offsets chain in the same way as the exec blob. Unlike the exec blob, this header also
  // records total_length.
  const uint64_t rules_offset = KS_FS_POLICY_HEADER_V2_BYTES;
  const uint64_t patterns_offset = rules_offset + builder.rows_.size() * sizeof(FsPolicyRule);
  const uint64_t pool_offset = patterns_offset + builder.patterns_.size() * sizeof(FsPatternEntry);
  const uint64_t prefilter_offset = pool_offset + builder.pool_.size();
  const uint64_t total = prefilter_offset + builder.prefilter_.size() * sizeof(PrefilterEntry);
  if (total > KS_POLICY_BLOB_MAX_BYTES) {
    return Fail("compiled blob size " + std::to_string(total) + " exceeds local kMaxBlobBytes=1048576", true);
  }

  std::vector<uint8_t> blob(static_cast<size_t>(total), 0);
  FsPolicyBlobHeader header;
  std::memset(&header, 0, sizeof header);
  header.magic = KS_FS_POLICY_MAGIC;
  header.version = KS_POLICY_VERSION_2;
  header.total_length = static_cast<uint32_t>(total);
  header.rule_count = static_cast<uint32_t>(builder.rows_.size());
  header.rules_offset = static_cast<uint32_t>(rules_offset);
  header.pattern_count = static_cast<uint32_t>(builder.patterns_.size());
  header.patterns_offset = static_cast<uint32_t>(patterns_offset);
  header.string_pool_offset = static_cast<uint32_t>(pool_offset);
  header.string_pool_bytes = static_cast<uint32_t>(builder.pool_.size());
  header.default_verdict = KS_VERDICT_LOG;
  header.pending_verdict = KS_VERDICT_LOG;
  header.prefilter_count = static_cast<uint32_t>(builder.prefilter_.size());
  header.prefilter_offset = static_cast<uint32_t>(prefilter_offset);
  std::memcpy(blob.data(), &header, sizeof header);
  CopyRows(blob, static_cast<size_t>(rules_offset), builder.rows_);
  CopyRows(blob, static_cast<size_t>(patterns_offset), builder.patterns_);
  CopyRows(blob, static_cast<size_t>(pool_offset), builder.pool_);
  CopyRows(blob, static_cast<size_t>(prefilter_offset), builder.prefilter_);

  // Runs the drivers' checks on the final bytes. A nonzero code discards the blob.
  const int code = ValidateFsPolicyBlob(blob.data(), blob.size());
  if (code != 0) return Fail("compiled blob failed self-validation (compiler bug): code=" + std::to_string(code));
  result.blob = std::move(blob);
  return result;
}

CompiledPolicyBlob CompileFsPolicy(const std::vector<FileRule>& rules, const PrefilterTable* prefilter,
                                   bool observe_floor) {
  // Uses the same test as the exec compiler, applied to enabled rules' paths in driver form.
  bool wants_twins = false;
  for (const auto& rule : rules) {
    if (rule.enabled && !ZeroFolderTwins(DriverPatternForm(rule.path)).empty()) {
      wants_twins = true;
      break;
    }
  }
  return detail::CompileWithTwinPass(
      [&](bool twins) { return CompileFsPolicyBlob(rules, prefilter, observe_floor, twins); }, wants_twins);
}

}  // namespace keelstone::windows
