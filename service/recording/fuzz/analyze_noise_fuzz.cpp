// Feeds any bytes to the analyze-noise request parsing and to the folder analysis. The input is
// the request text as a whole, and also lines of paths: the first line is taken as a rule path
// (deny source and probe pattern), each further line as a row of one path. Besides crashes it
// checks what holds for every input: the reply is produced, suggestions reach the threshold and
// carry at most 15 samples.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "service/recording/noise_analyzer_win.h"

using namespace keelstone;
using namespace keelstone::windows;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string reply = AnalyzeNoiseWin(nullptr, nullptr, text, EventViewScope{0, ""});
  if (reply.rfind("{\"domain\":", 0) != 0) std::abort();

  std::vector<std::string> rule;
  NoisePathCounts rows;
  int64_t total = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line(text.substr(start, end - start));
    if (rule.empty()) {
      rule.push_back(line);
    } else {
      const int64_t count = 150 + static_cast<int64_t>(line.size() % 7) * 50;
      rows.emplace_back(line, count);
      total += count;
    }
    start = end + 1;
  }
  const int64_t threshold = NoiseSuggestThreshold(total);
  for (const std::vector<std::string>& deny : {std::vector<std::string>{}, rule}) {
    for (const NoiseSuggestion& s : AnalyzeFileNoiseWin(rows, total, deny, rule)) {
      if (s.count < threshold || s.sample_paths.size() > 15 || s.sample_paths.empty()) std::abort();
    }
  }
  return 0;
}
