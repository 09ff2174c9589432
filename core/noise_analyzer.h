#pragma once

// Noise analysis: from the counts of recorded events that no rule matched, propose the targets
// (network destinations, process paths, file folders) that recur often enough to deserve a rule
// of their own, and write the analyze-noise reply.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace keelstone {

// One suggestion. Moved, never copied, while lists of them are sorted and returned.
struct NoiseSuggestion {
  std::string path;
  int64_t count = 0;
  int32_t pct = 0;  // count as a whole percentage of the analysed total
  bool has_parent = false;
  std::string parent_path;
  int64_t parent_count = 0;
  int32_t parent_pct = 0;
  std::vector<std::string> sample_paths;

  NoiseSuggestion() = default;
  NoiseSuggestion(NoiseSuggestion&& other) noexcept = default;
  NoiseSuggestion& operator=(NoiseSuggestion&& other) noexcept = default;
  ~NoiseSuggestion() = default;
};

// (target, number of events) as the store's grouping yields them.
using NoisePathCounts = std::vector<std::pair<std::string, int64_t>>;

// The least count a target needs to be suggested: a tenth of the total rounded up, never below 200.
int64_t NoiseSuggestThreshold(int64_t total);

// Every target counted at least the threshold, exactly as recorded, largest count first and
// equal counts in byte order of the target.
std::vector<NoiseSuggestion> AnalyzeFlatNoise(const NoisePathCounts& pairs, int64_t total);

// Folds file paths into folders and proposes the deepest folders that reach the threshold, each
// with its parent's figures and up to 15 example paths. Never proposes a folder of three segments
// or fewer, one of the broad system and home folders, or one inside or above a credential folder
// or a path that one of `deny_patterns` (the local policy's enabled deny file rules) covers.
std::vector<NoiseSuggestion> AnalyzeFileNoise(const NoisePathCounts& paths, int64_t total,
                                              const std::vector<std::string>& deny_patterns);

// The analyze-noise reply: {"domain":...,"total":N,"suggestions":[...]} without whitespace.
std::string SerializeAnalyzeNoiseReply(const std::string& domain, int64_t total,
                                       const std::vector<NoiseSuggestion>& suggestions);

}  // namespace keelstone
