/*
 * Answers the analyze-noise request by turning stored per-path counts of unmatched file_logged
 * rows into folder suggestions. AnalyzeNoiseWin reads the domain, has the store aggregate the rows
 * and collects read rules from the policy. AnalyzeFileNoiseWin then sums each row's count into
 * every folder above it and keeps the deepest folders that reach the threshold. It drops folders
 * blocked by guards or already covered by a read rule. Guards come from deny rules, the built-in
 * credential table and sensitive dot folders found in the rows, and rule patterns are matched with
 * the drivers' glob over text folded as the drivers fold it.
 */
#include "service/recording/noise_analyzer_win.h"

#include <windows.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cwctype>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/sentrion_config.h"

// The drivers' own matcher (driver/common/ks_glob.c), linked in so that a rule path is judged
// here exactly as the drivers judge it. Declared with fixed-width types because the Win32
// headers' WCHAR is not the drivers' 16-bit unit on every build of this code.
extern "C" uint8_t KsGlobMatch(const char16_t* pattern, uint32_t pattern_length, const char16_t* subject,
                               uint32_t subject_length, uint8_t case_insensitive);

namespace keelstone::windows {

namespace {

// Each suggestion lists at most this many sample paths, the busiest first.
constexpr size_t kMaxSamples = 15;
// Appended to a candidate folder to name a path inside it: when a read rule's pattern matches that
// path, the folder counts as covered and is not suggested.
constexpr char kProbeMarker[] = "\\ostrik-probe";

struct NoiseTables {
  std::set<std::string> generic_folders;
  std::set<std::string> shell_folders;
  std::vector<NoiseSegments> credential_folders;
  std::set<std::string> sensitive_dot_folders;
  std::set<std::string> config_tools;
};

// Built once on first use as a function-local static. Entries use "*:" for the drive, "*" for the
// user name and lower case, which is the form GeneraliseUserSegments over LowerSegments produces,
// so a folder is looked up by joining that form.
const NoiseTables& Tables() {
  static const NoiseTables tables = [] {
    NoiseTables t;
    for (const char* name : {"local", "roaming", "locallow"}) {
      t.generic_folders.insert(std::string("*:\\users\\*\\appdata\\") + name);
    }
    for (const char* name : {"temp", "programs", "packages", "microsoft", "google", "mozilla", "apple",
                             "npm-cache", "pip"}) {
      t.generic_folders.insert(std::string("*:\\users\\*\\appdata\\local\\") + name);
    }
    for (const char* name : {"microsoft", "google", "mozilla", "apple", "npm", "code"}) {
      t.generic_folders.insert(std::string("*:\\users\\*\\appdata\\roaming\\") + name);
    }
    for (const char* whole : {"*:\\windows\\system32\\drivers", "*:\\program files\\common files",
                              "*:\\program files (x86)\\common files", "*:\\programdata\\microsoft"}) {
      t.generic_folders.insert(whole);
    }
    // Shell folders are compared as the fourth segment, the one after the user name.
    t.shell_folders = {"desktop", "documents", "downloads", "pictures", "music", "videos", "onedrive"};
    for (const char* pattern : {
             "*:\\users\\*\\.ssh",
             "*:\\users\\*\\.aws",
             "*:\\users\\*\\.gnupg",
             "*:\\users\\*\\.kube",
             "*:\\users\\*\\.docker",
             "*:\\users\\*\\.password-store",
             "*:\\users\\*\\.azure",
             "*:\\users\\*\\.terraform.d",
             "*:\\users\\*\\.cargo",
             "*:\\users\\*\\.config\\gh",
             "*:\\users\\*\\.config\\rclone",
             "*:\\users\\*\\.config\\gcloud",
             "*:\\users\\*\\.config\\git",
             "*:\\users\\*\\.netrc",
             "*:\\users\\*\\_netrc",
             "*:\\users\\*\\appdata\\roaming\\github cli",
             "*:\\users\\*\\appdata\\roaming\\rclone",
             "*:\\users\\*\\appdata\\roaming\\gcloud",
             "*:\\users\\*\\appdata\\roaming\\gnupg",
             "*:\\users\\*\\appdata\\roaming\\nuget",
             "*:\\users\\*\\appdata\\roaming\\keepass",
             "*:\\users\\*\\appdata\\roaming\\microsoft\\protect",
             "*:\\users\\*\\appdata\\roaming\\microsoft\\credentials",
             "*:\\users\\*\\appdata\\local\\microsoft\\credentials",
             "*:\\users\\*\\appdata\\local\\microsoft\\vault",
             "*:\\users\\*\\appdata\\local\\google\\chrome\\user data",
             "*:\\users\\*\\appdata\\local\\microsoft\\edge\\user data",
             "*:\\users\\*\\appdata\\local\\bravesoftware",
             "*:\\users\\*\\appdata\\roaming\\mozilla\\firefox\\profiles",
             "*:\\users\\*\\appdata\\local\\1password",
             "*:\\users\\*\\appdata\\roaming\\1password",
             "*:\\users\\*\\appdata\\local\\bitwarden",
             "*:\\users\\*\\appdata\\roaming\\bitwarden",
             "*:\\users\\*\\appdata\\local\\packages\\8bitsolutionsllc.bitwardendesktop_h4e712dmw3xyy",
             "*:\\users\\*\\appdata\\roaming\\microsoft",
             "*:\\users\\*\\appdata\\local\\microsoft",
             "*:\\users\\*\\.cursor",
             "*:\\users\\*\\.claude",
             "*:\\users\\*\\.codex",
             "*:\\users\\*\\.gemini",
             "*:\\users\\*\\.copilot",
             "*:\\users\\*\\.continue",
             "*:\\users\\*\\.aider",
             "*:\\users\\*\\.vscode",
         }) {
      // Each credential pattern is kept as segments and used as a guard against folders that
      // contain it or lie inside it.
      t.credential_folders.push_back(SplitPathSegments(pattern));
    }
    // Dot folders count wherever they sit in a path; a config tool counts only right after a
    // .config segment.
    t.sensitive_dot_folders = {".ssh", ".aws", ".gnupg", ".gpg", ".kube", ".password-store", ".docker", ".azure"};
    t.config_tools = {"gh", "rclone", "gcloud", "git"};
    return t;
  }();
  return tables;
}

// Only A to Z change, so the bytes of multi-byte UTF-8 sequences pass untouched.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// UTF-16 units of the text as the drivers compare it: upper-cased under the invariant locale (the
// un-mapped text when the mapping changes the length), then once more with the runtime's wide
// upper case. Text that is not UTF-8 becomes one unit per byte.
std::u16string FoldForMatch(std::string_view text) {
  std::vector<WCHAR> wide;
  if (text.empty()) return {};
  if (text.size() <= static_cast<size_t>(INT_MAX)) {
    const int length = static_cast<int>(text.size());
    const int needed = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (needed > 0) {
      wide.resize(static_cast<size_t>(needed));
      // A conversion that fills fewer units than counted is dropped, and the byte-per-unit form
      // below is used instead.
      if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), needed) != needed) {
        wide.clear();
      }
    }
  }
  if (wide.empty()) {
    wide.reserve(text.size());
    for (const char c : text) wide.push_back(static_cast<WCHAR>(static_cast<unsigned char>(c)));
  }
  if (wide.size() <= static_cast<size_t>(INT_MAX)) {
    const int length = static_cast<int>(wide.size());
    const int mapped_length =
        LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), length, nullptr, 0, nullptr, nullptr, 0);
    // The locale mapping is used only when it keeps the length, so each unit stays in place.
    if (mapped_length == length) {
      std::vector<WCHAR> upper(wide.size());
      if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), length, upper.data(), length, nullptr,
                        nullptr, 0) == length) {
        wide.swap(upper);
      }
    }
  }
  std::u16string out;
  out.reserve(wide.size());
  for (const WCHAR unit : wide) {
    const auto upper = static_cast<uint32_t>(std::towupper(static_cast<wint_t>(unit)));
    // A wide upper case beyond 16 bits is kept only when the unit itself was beyond 16 bits;
    // otherwise the unit stays as it was.
    const uint32_t cp = upper <= 0xFFFF || static_cast<uint32_t>(unit) > 0xFFFF ? upper : static_cast<uint32_t>(unit);
    // Code point 0x1F600 becomes 0xD83D then 0xDE00: 0xF600 shifted right by 10 is 0x3D, and its
    // low ten bits are 0x200.
    if (cp > 0xFFFF && cp <= 0x10FFFF) {
      // Where WCHAR holds whole code points, the drivers' units are the surrogate pair.
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp & 0xFFFF));
    }
  }
  return out;
}

// A rule is read when it covers reads (read or any) and is switched on.
bool CoversReads(const applist::FileRule& rule) {
  // Any operation but modify counts, so both read and any rules qualify.
  return rule.enabled && rule.operation != applist::FileOperation::modify;
}

// Falls back to "file" on text that does not parse, on a non-object, and on a domain that is
// missing or not a string; one specific three-byte leading prefix is dropped before parsing.
std::string ReadDomain(std::string_view request) {
  std::string domain = "file";
  if (request.size() >= 3 && request.substr(0, 3) == "\xEF\xBB\xBF") request.remove_prefix(3);
  rapidjson::Document document;
  // Iterative: a request nested thousands deep must not exhaust the connection thread's stack.
  document.Parse<rapidjson::kParseIterativeFlag>(request.data(), request.size());
  if (document.HasParseError() || !document.IsObject()) return domain;
  // The pipe hands the verb's "body" object on, but a request may also arrive as the whole
  // message: take the body when there is one.
  const rapidjson::Value* holder = &document;
  const auto body = document.FindMember("body");
  if (body != document.MemberEnd() && body->value.IsObject()) holder = &body->value;
  const auto member = holder->FindMember("domain");
  if (member != holder->MemberEnd() && member->value.IsString()) {
    domain.assign(member->value.GetString(), member->value.GetStringLength());
  }
  return domain;
}

// written keeps the row's own case for display and samples; lower holds the ASCII lower case used
// for keys and comparisons.
struct CandidateRow {
  NoiseSegments written;
  NoiseSegments lower;
  std::string path;
  int64_t count = 0;
};

// Higher count comes first and ties go by byte order of the path, so the order does not depend on
// input order.
bool ByCountThenPath(int64_t count_a, const std::string& path_a, int64_t count_b, const std::string& path_b) {
  if (count_a != count_b) return count_a > count_b;
  return path_a < path_b;
}

}  // namespace

// Both sides are folded the same way before the drivers' matcher runs; text too long for its
// 32-bit lengths never matches.
bool NoiseGlobMatch(std::string_view pattern, std::string_view text) {
  const std::u16string folded_pattern = FoldForMatch(pattern);
  const std::u16string folded_text = FoldForMatch(text);
  if (folded_pattern.size() > UINT32_MAX || folded_text.size() > UINT32_MAX) return false;
  return KsGlobMatch(folded_pattern.data(), static_cast<uint32_t>(folded_pattern.size()), folded_text.data(),
                     static_cast<uint32_t>(folded_text.size()), 1) != 0;
}

std::string NormalizeNoisePath(std::string_view path) {
  if (path.size() > 3 && path.substr(0, 4) == "\\??\\") path.remove_prefix(4);
  if (path.size() <= 2) return {};
  const char drive = LowerAscii(path[0]);
  if (drive < 'a' || drive > 'z' || path[1] != ':' || path[2] != '\\') return {};
  return std::string(path);
}

NoiseSegments SplitPathSegments(std::string_view path) {
  NoiseSegments out;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string JoinPathSegments(const NoiseSegments& segments, size_t n) {
  n = std::min(n, segments.size());
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back('\\');
    out += segments[i];
  }
  if (n == 1) out.push_back('\\');
  return out;
}

NoiseSegments LowerSegments(const NoiseSegments& segments) {
  NoiseSegments out = segments;
  for (std::string& segment : out) {
    for (char& c : segment) c = LowerAscii(c);
  }
  return out;
}

// The second segment is compared to lower-case users, so callers pass lower-cased segments for the
// user name to be generalised.
NoiseSegments GeneraliseUserSegments(NoiseSegments segments) {
  if (!segments.empty()) segments[0] = "*:";
  if (segments.size() >= 3 && segments[1] == "users") segments[2] = "*";
  return segments;
}

// Trailing * and ** are stripped, so C:\Users\*\.ssh\** gives c:, users, *, .ssh. A ** left inside
// yields no segments, and PassesGuardsWin refuses every folder for an empty guard.
NoiseSegments DenyPrefixSegmentsWin(std::string_view rule_path) {
  NoiseSegments segments = LowerSegments(SplitPathSegments(rule_path));
  while (!segments.empty() && (segments.back() == "*" || segments.back() == "**")) segments.pop_back();
  for (const std::string& segment : segments) {
    // A "**" left inside the prefix could stand for any folder, so the rule reaches everywhere.
    if (segment.size() >= 2 && segment.find("**") != std::string::npos) return {};
  }
  return segments;
}

int SensitiveDotFolderIndex(const NoiseSegments& lower_segments) {
  const NoiseTables& tables = Tables();
  for (size_t i = 0; i < lower_segments.size(); ++i) {
    if (tables.sensitive_dot_folders.count(lower_segments[i]) != 0) return static_cast<int>(i);
    if (lower_segments[i] == ".config" && i + 1 < lower_segments.size() &&
        tables.config_tools.count(lower_segments[i + 1]) != 0) {
      return static_cast<int>(i + 1);
    }
  }
  return -1;
}

bool IsBroadOrShellFolder(const NoiseSegments& segments) {
  if (segments.size() < 5) return true;
  const NoiseTables& tables = Tables();
  const NoiseSegments generic = GeneraliseUserSegments(LowerSegments(segments));
  if (tables.generic_folders.count(JoinPathSegments(generic, generic.size())) != 0) return true;
  return generic.size() == 5 && generic[1] == "users" && tables.shell_folders.count(generic[3]) != 0;
}

// Only the shared length is compared, so a guard overlaps both the folders inside it and the
// folders that contain it: a four-segment guard is checked against a three-segment folder on three
// segments.
bool SegmentPrefixOverlaps(const NoiseSegments& pattern, const NoiseSegments& path) {
  const size_t n = std::min(pattern.size(), path.size());
  for (size_t i = 0; i < n; ++i) {
    if (!NoiseGlobMatch(pattern[i], path[i])) return false;
  }
  return true;
}

// The folder is checked both as found and with its drive and user generalised; the probe path uses
// the display form when one is known.
bool PassesGuardsWin(const std::string& key, const std::string& display, const std::vector<NoiseSegments>& guards,
                     const std::vector<std::string>& probe_patterns) {
  const NoiseSegments segments = SplitPathSegments(key);
  if (IsBroadOrShellFolder(segments)) return false;
  const NoiseSegments generic = GeneraliseUserSegments(segments);
  for (const NoiseSegments& guard : guards) {
    if (guard.empty()) return false;
    if (SegmentPrefixOverlaps(guard, segments) || SegmentPrefixOverlaps(guard, generic)) return false;
  }
  const std::string probe = (display.empty() ? key : display) + kProbeMarker;
  for (const std::string& pattern : probe_patterns) {
    if (NoiseGlobMatch(pattern, probe)) return false;
  }
  return true;
}

std::vector<NoiseSuggestion> AnalyzeFileNoiseWin(const NoisePathCounts& rows, int64_t total,
                                                 const std::vector<std::string>& deny_sources,
                                                 const std::vector<std::string>& probe_patterns) {
  std::vector<NoiseSuggestion> result;
  // No rows, or a total that is not positive, give no suggestions, which also keeps the
  // percentages below from dividing by zero.
  if (total <= 0 || rows.empty()) return result;

  // Rows that are not drive-letter paths, or name no folder, still count in the total.
  std::vector<CandidateRow> candidates;
  for (const auto& [path, count] : rows) {
    std::string normalised = NormalizeNoisePath(path);
    if (normalised.empty()) continue;
    NoiseSegments written = SplitPathSegments(normalised);
    if (written.size() < 2) continue;
    CandidateRow row;
    row.lower = LowerSegments(written);
    row.written = std::move(written);
    row.path = std::move(normalised);
    row.count = count;
    candidates.push_back(std::move(row));
  }

  std::map<std::string, int64_t> prefix_counts;
  std::map<std::string, std::string> display;
  std::map<std::string, std::set<std::string>> children;
  for (const CandidateRow& row : candidates) {
    std::string previous;
    // Each row adds its count to every folder above it, from the drive root up to its parent, and
    // never to the full path itself: c:\a\b\f.txt with 200 adds 200 to c:\, c:\a and c:\a\b.
    // children links each folder to the next deeper one from depth two on, and display keeps the
    // case of the first row seen.
    for (size_t i = 1; i < row.lower.size(); ++i) {
      std::string key = JoinPathSegments(row.lower, i);
      prefix_counts[key] += row.count;
      display.try_emplace(key, JoinPathSegments(row.written, i));
      if (i >= 2) children[previous].insert(key);
      previous = std::move(key);
    }
  }

  const int64_t threshold = NoiseSuggestThreshold(total);

  std::vector<NoiseSegments> guards;
  // Guards are, in order, the deny rules' prefixes, the credential table, then each sensitive root
  // found in the rows, added once.
  for (const std::string& source : deny_sources) guards.push_back(DenyPrefixSegmentsWin(source));
  const NoiseTables& tables = Tables();
  guards.insert(guards.end(), tables.credential_folders.begin(), tables.credential_folders.end());
  // A credential folder met in the data is guarded wherever it lives, not only where the table
  // expects one.
  std::set<NoiseSegments> roots;
  for (const CandidateRow& row : candidates) {
    const int index = SensitiveDotFolderIndex(row.lower);
    if (index < 0) continue;
    // The root runs up to and including the sensitive segment, in lower case.
    NoiseSegments root(row.lower.begin(), row.lower.begin() + index + 1);
    if (roots.insert(root).second) guards.push_back(std::move(root));
  }

  const auto display_of = [&display](const std::string& key) -> const std::string& {
    static const std::string kNone;
    const auto found = display.find(key);
    return found == display.end() ? kNone : found->second;
  };

  // prefix_counts is ordered by key, so suggestions are built in path order and sorted by count at
  // the end.
  for (const auto& [key, count] : prefix_counts) {
    if (count < threshold) continue;
    bool noisy_child = false;
    if (const auto kids = children.find(key); kids != children.end()) {
      for (const std::string& child : kids->second) {
        if (prefix_counts[child] >= threshold) {
          noisy_child = true;
          break;
        }
      }
    }
    // The deepest noisy folder is the one worth a rule.
    if (noisy_child) continue;
    if (!PassesGuardsWin(key, display_of(key), guards, probe_patterns)) continue;

    NoiseSuggestion suggestion;
    suggestion.path = display_of(key);
    suggestion.count = count;
    // Percentages are truncated integers: 150 of 1000 gives 15.
    suggestion.pct = static_cast<int32_t>(count * 100 / total);

    const NoiseSegments segments = SplitPathSegments(key);
    // The parent is reported whether or not it reaches the threshold, but only when it is a
    // counted folder and passes the same guards.
    const std::string parent = JoinPathSegments(segments, segments.size() - 1);
    const auto parent_count = prefix_counts.find(parent);
    if (parent_count != prefix_counts.end() &&
        PassesGuardsWin(parent, display_of(parent), guards, probe_patterns)) {
      suggestion.has_parent = true;
      suggestion.parent_path = display_of(parent);
      suggestion.parent_count = parent_count->second;
      suggestion.parent_pct = static_cast<int32_t>(parent_count->second * 100 / total);
    }

    std::vector<const CandidateRow*> samples;
    for (const CandidateRow& row : candidates) {
      // Samples are rows strictly inside the folder, matched on lower-case segments.
      if (row.lower.size() > segments.size() && std::equal(segments.begin(), segments.end(), row.lower.begin())) {
        samples.push_back(&row);
      }
    }
    std::stable_sort(samples.begin(), samples.end(), [](const CandidateRow* a, const CandidateRow* b) {
      return ByCountThenPath(a->count, a->path, b->count, b->path);
    });
    for (size_t i = 0; i < samples.size() && i < kMaxSamples; ++i) suggestion.sample_paths.push_back(samples[i]->path);
    result.push_back(std::move(suggestion));
  }

  std::stable_sort(result.begin(), result.end(), [](const NoiseSuggestion& a, const NoiseSuggestion& b) {
    return ByCountThenPath(a.count, a.path, b.count, b.path);
  });
  return result;
}

std::string AnalyzeNoiseWin(SentrionConfig* store, const applist::LocalPolicy* policy, std::string_view request,
                            const EventViewScope& scope) {
  const std::string domain = ReadDomain(request);
  // Only an all-owners scope, or a one-owner scope that names its owner, may see rows: an empty
  // SID would otherwise lift the owner filter altogether.
  const bool sees_rows = scope.mode == 0 || (scope.mode == 1 && !scope.sid.empty());
  // A non-file domain, no store, or a scope that may not see rows gets an empty reply that still
  // names the requested domain.
  if (domain != "file" || store == nullptr || !sees_rows) return SerializeAnalyzeNoiseReply(domain, 0, {});

  SentrionConfig::NoiseAggregateOptions options;
  // Only rows with rule id 0 and access mode "0x1" are aggregated with repeat counts summed, and a
  // one-owner scope narrows them to its SID.
  options.zero_rule_id_only = true;
  options.access_mode = "0x1";
  options.sum_repeat_count = true;
  if (scope.mode == 1) options.owner_sid = scope.sid;
  NoisePathCounts rows;
  int64_t total = 0;
  // A failing aggregation gives the same empty reply as having no rows.
  if (store->AggregateNoisePaths({"file_logged"}, rows, total, /*unmatched_only=*/true, options) != 0) {
    return SerializeAnalyzeNoiseReply("file", 0, {});
  }

  std::vector<std::string> deny_sources;
  std::vector<std::string> probe_patterns;
  if (policy != nullptr) {
    // Every enabled rule covering reads becomes a probe pattern, and the deny rules among them
    // also become guards; with no policy there are neither.
    for (const applist::LocalPolicy::FileEntry& entry : policy->file_rules) {
      const auto* rule = std::get_if<applist::FileRule>(&entry);
      if (rule == nullptr || !CoversReads(*rule)) continue;
      probe_patterns.push_back(rule->path);
      if (rule->action == applist::RuleAction::deny) deny_sources.push_back(rule->path);
    }
  }
  return SerializeAnalyzeNoiseReply("file", total, AnalyzeFileNoiseWin(rows, total, deny_sources, probe_patterns));
}

}  // namespace keelstone::windows
