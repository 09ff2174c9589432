/*
 * Turns per-target event counts into rule suggestions and writes them as the analyze-noise JSON
 * reply. AnalyzeFlatNoise filters the pairs by NoiseSuggestThreshold and orders them.
 * SerializeAnalyzeNoiseReply then writes the domain, the total and each suggestion, passing every
 * string through AppendJsonString, which escapes only what JSON requires.
 */
#include "core/noise_analyzer.h"

#include <algorithm>
#include <cstdio>

namespace keelstone {

namespace {

// The reply is written by hand, byte by byte: paths are stored as the kernel gave them and may
// hold any byte, which must pass through unchanged rather than be judged as UTF-8.
void AppendJsonString(std::string& out, const std::string& value) {
  out.push_back('"');
  for (const char ch : value) {
    const auto byte = static_cast<unsigned char>(ch);
    switch (byte) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (byte < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(byte));
          out += escaped;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

int64_t NoiseSuggestThreshold(int64_t total) {
  // Ten times the total is compared so the cut-over needs no division: up to 1990 the floor of 200
  // applies, and above that (10*total+99)/100 is the tenth rounded up, so total 2001 gives
  // 20109/100 = 201.
  if (10 * total <= 19900) return 200;
  return (10 * total + 99) / 100;
}

std::vector<NoiseSuggestion> AnalyzeFlatNoise(const NoisePathCounts& pairs, int64_t total) {
  std::vector<NoiseSuggestion> result;
  // A non-positive total returns nothing, which also keeps the percentage below from dividing by
  // zero.
  if (total <= 0 || pairs.empty()) return result;
  const int64_t threshold = NoiseSuggestThreshold(total);
  for (const auto& [key, count] : pairs) {
    if (key.empty() || count < threshold) continue;
    NoiseSuggestion s;
    s.path = key;
    s.count = count;
    // Truncated, not rounded: 259 of 1000 gives 25.
    s.pct = static_cast<int32_t>(count * 100 / total);
    result.push_back(std::move(s));
  }
  std::sort(result.begin(), result.end(), [](const NoiseSuggestion& a, const NoiseSuggestion& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.path < b.path;
  });
  return result;
}

std::string SerializeAnalyzeNoiseReply(const std::string& domain, int64_t total,
                                       const std::vector<NoiseSuggestion>& suggestions) {
  std::string out = "{\"domain\":";
  AppendJsonString(out, domain);
  out += ",\"total\":" + std::to_string(total) + ",\"suggestions\":[";
  bool first = true;
  for (const NoiseSuggestion& s : suggestions) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"path\":";
    AppendJsonString(out, s.path);
    out += ",\"count\":" + std::to_string(s.count);
    out += ",\"pct\":" + std::to_string(s.pct);
    // Parent figures are written only when has_parent is set, while sample_paths is always
    // written, as [] when empty.
    if (s.has_parent) {
      out += ",\"parent_path\":";
      AppendJsonString(out, s.parent_path);
      out += ",\"parent_count\":" + std::to_string(s.parent_count);
      out += ",\"parent_pct\":" + std::to_string(s.parent_pct);
    }
    out += ",\"sample_paths\":[";
    for (size_t i = 0; i < s.sample_paths.size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendJsonString(out, s.sample_paths[i]);
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

}  // namespace keelstone
