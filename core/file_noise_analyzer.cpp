// The file domain of the noise analysis: paths are folded into the folders above them and the
// deepest busy folders are proposed, guarded against folders that are too broad or that would
// quiet credentials or what the user has denied.

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/local_policy_schema.h"
#include "core/noise_analyzer.h"
#include "core/wildcard_match.h"

namespace keelstone {

namespace {

using SegmentList = std::vector<std::string>;

constexpr size_t kMaxSamples = 15;

SegmentList Segments(const std::string& path) {
  SegmentList out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) out.emplace_back(path, start, slash - start);
    start = slash + 1;
  }
  return out;
}

std::string JoinAbs(const SegmentList& segments, size_t n) {
  n = std::min(n, segments.size());
  if (n == 0) return "/";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back('/');
    out += segments[i];
  }
  return out;
}

// A deny pattern reduced to the fixed folder it names: trailing "*" and "**" segments say
// "everything in here", which for overlap tests is the folder itself.
SegmentList DenyPrefixSegments(const std::string& pattern) {
  SegmentList segments = Segments(pattern);
  while (!segments.empty() && (segments.back() == "*" || segments.back() == "**")) segments.pop_back();
  return segments;
}

const std::set<std::string>& SensitiveBasenames() {
  static const std::set<std::string> kNames = {".ssh", ".aws", ".gnupg", ".gpg", ".kube", ".password-store",
                                               ".docker"};
  return kNames;
}

const std::set<std::string>& ConfigTools() {
  static const std::set<std::string> kConfigTools = {"gh", "rclone", "gcloud", "git"};
  return kConfigTools;
}

const std::vector<SegmentList>& SensitivePrefixes() {
  static const std::vector<SegmentList> kSensitive = [] {
    std::vector<SegmentList> out;
    for (const char* pattern :
         {"/Users/*/.ssh", "/Users/*/.aws", "/Users/*/.gnupg", "/Users/*/.kube", "/Users/*/.config/gh",
          "/Users/*/.config/rclone", "/Users/*/.config/gcloud", "/Users/*/.config/git", "/Users/*/.password-store",
          "/Users/*/.docker", "/Users/*/.netrc"}) {
      out.push_back(DenyPrefixSegments(pattern));
    }
    return out;
  }();
  return kSensitive;
}

const std::set<std::string>& BroadSet() {
  static const std::set<std::string> kBroad = {
      "/",
      "/Users",
      "/Users/*",
      "/private",
      "/private/var",
      "/private/var/folders",
      "/private/tmp",
      "/tmp",
      "/var",
      "/opt",
      "/usr",
      "/usr/local",
      "/Applications",
      "/System",
      "/Library",
      "/Volumes",
      "/Users/*/Library",
      "/Users/*/Desktop",
      "/Users/*/Documents",
      "/Users/*/Downloads",
      "/Users/*/Movies",
      "/Users/*/Music",
      "/Users/*/Pictures",
      "/Users/*/Public",
      "/Users/*/.cache",
      "/Users/*/.config",
      "/Users/*/.local",
      "/Users/*/Library/Application Support",
      "/Users/*/Library/Caches",
      "/Users/*/Library/Containers",
      "/Users/*/Library/Logs",
      "/Users/*/Library/Preferences",
      "/Users/*/Library/Group Containers",
  };
  return kBroad;
}

// Index of the first segment that is a credential folder, or none.
std::optional<size_t> SensitiveSegmentIndex(const SegmentList& segments) {
  for (size_t j = 0; j < segments.size(); ++j) {
    if (SensitiveBasenames().count(segments[j]) != 0) return j;
    if (segments[j] == ".config" && j + 1 < segments.size() && ConfigTools().count(segments[j + 1]) != 0) {
      return j + 1;
    }
  }
  return std::nullopt;
}

// Rules match case-insensitively in the kernel, so a guard that compared exactly would let a
// differently cased folder through.
bool SegmentMatches(const std::string& glob, const std::string& segment) {
  if (WildcardMatchI(glob.c_str(), segment.c_str())) return true;
  const std::string folded_glob = applist::FoldPath(glob, applist::FoldVariant::Folded);
  const std::string folded_segment = applist::FoldPath(segment, applist::FoldVariant::Folded);
  return WildcardMatchI(folded_glob.c_str(), folded_segment.c_str());
}

// True when one of the prefixes and the path are a segment-wise prefix of each other: a rule on
// a folder above the path and a rule inside the folder both make the folder unsafe to quiet.
bool OverlapsDeny(const SegmentList& path, const std::vector<SegmentList>& deny) {
  for (const SegmentList& prefix : deny) {
    if (prefix.empty()) return true;
    const size_t n = std::min(path.size(), prefix.size());
    if (n == 0) return true;
    bool overlaps = true;
    for (size_t i = 0; i < n; ++i) {
      const size_t globstar = prefix[i].find("**");
      if (globstar != std::string::npos) {
        // "**" reaches everything below, so the segment that holds it decides alone.
        overlaps = SegmentMatches(prefix[i].substr(0, globstar) + "*", path[i]);
        break;
      }
      if (!SegmentMatches(prefix[i], path[i])) {
        overlaps = false;
        break;
      }
    }
    if (overlaps) return true;
  }
  return false;
}

bool PassesGuards(const SegmentList& path, const std::vector<SegmentList>& deny) {
  if (path.size() <= 3) return false;
  SegmentList generic = path;
  if (generic[0] == "Users") generic[1] = "*";
  if (BroadSet().count(JoinAbs(generic, generic.size())) != 0) return false;
  if (OverlapsDeny(path, SensitivePrefixes())) return false;
  return !OverlapsDeny(path, deny);
}

bool CountThenPath(int64_t count_a, const std::string& path_a, int64_t count_b, const std::string& path_b) {
  if (count_a != count_b) return count_a > count_b;
  return path_a < path_b;
}

}  // namespace

std::vector<NoiseSuggestion> AnalyzeFileNoise(const NoisePathCounts& paths, int64_t total,
                                              const std::vector<std::string>& deny_patterns) {
  std::vector<NoiseSuggestion> result;
  if (total < 1 || paths.empty()) return result;

  std::vector<SegmentList> path_segments;
  path_segments.reserve(paths.size());
  for (const auto& pair : paths) path_segments.push_back(Segments(pair.first));

  // Every folder above a path receives its count; the path itself is never a folder.
  std::map<std::string, int64_t> folder_counts;
  std::map<std::string, std::set<std::string>> children;
  for (size_t p = 0; p < paths.size(); ++p) {
    const SegmentList& segments = path_segments[p];
    if (segments.size() < 2) continue;
    std::string previous;
    std::string folder = "/";
    for (size_t i = 0; i < segments.size(); ++i) {
      if (i > 0) {
        folder = (i == 1 ? "" : folder) + "/" + segments[i - 1];
        children[previous].insert(folder);
      }
      folder_counts[folder] += paths[p].second;
      previous = folder;
    }
  }

  const int64_t threshold = NoiseSuggestThreshold(total);
  std::vector<NoiseSuggestion> candidates;
  for (const auto& [folder, count] : folder_counts) {
    if (count < threshold) continue;
    bool busy_child = false;
    const auto kids = children.find(folder);
    if (kids != children.end()) {
      for (const std::string& child : kids->second) {
        if (folder_counts[child] >= threshold) {
          busy_child = true;
          break;
        }
      }
    }
    if (busy_child) continue;
    NoiseSuggestion s;
    s.path = folder;
    s.count = count;
    s.pct = static_cast<int32_t>(count * 100 / total);
    candidates.push_back(std::move(s));
  }

  std::vector<SegmentList> deny;
  for (const std::string& pattern : deny_patterns) deny.push_back(DenyPrefixSegments(pattern));
  // Credential folders seen among the paths are guarded wherever they live, not only at the
  // places the fixed list knows.
  std::set<SegmentList> credentials;
  for (const SegmentList& segments : path_segments) {
    if (const auto k = SensitiveSegmentIndex(segments)) {
      credentials.insert(SegmentList(segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(*k) + 1));
    }
  }
  deny.insert(deny.end(), credentials.begin(), credentials.end());

  for (NoiseSuggestion& candidate : candidates) {
    const SegmentList segments = Segments(candidate.path);
    if (!PassesGuards(segments, deny)) continue;
    const std::string parent = JoinAbs(segments, segments.size() - 1);
    if (parent != candidate.path && PassesGuards(Segments(parent), deny)) {
      candidate.has_parent = true;
      candidate.parent_path = parent;
      candidate.parent_count = folder_counts[parent];
      candidate.parent_pct = static_cast<int32_t>(candidate.parent_count * 100 / total);
    }
    result.push_back(std::move(candidate));
  }

  std::sort(result.begin(), result.end(), [](const NoiseSuggestion& a, const NoiseSuggestion& b) {
    return CountThenPath(a.count, a.path, b.count, b.path);
  });

  for (NoiseSuggestion& s : result) {
    const SegmentList folder = Segments(s.path);
    std::vector<size_t> samples;
    for (size_t p = 0; p < paths.size(); ++p) {
      const SegmentList& segments = path_segments[p];
      if (segments.size() > folder.size() && std::equal(folder.begin(), folder.end(), segments.begin())) {
        samples.push_back(p);
      }
    }
    const size_t keep = std::min(samples.size(), kMaxSamples);
    std::partial_sort(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(keep), samples.end(),
                      [&paths](size_t a, size_t b) {
                        return CountThenPath(paths[a].second, paths[a].first, paths[b].second, paths[b].first);
                      });
    for (size_t i = 0; i < keep; ++i) s.sample_paths.push_back(paths[samples[i]].first);
  }
  return result;
}

}  // namespace keelstone
