// test-label: store
// The file-path noise analysis as one table: each case gives the counted paths, the total, the
// deny patterns of the local policy and the suggestions expected, written as the reply writes them.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/noise_analyzer.h"

namespace keelstone {
namespace {

// One row of the table. The total is given apart from the path counts because each threshold and
// percentage is measured against it.
struct FileNoiseCase {
  const char* name;
  NoisePathCounts paths;
  int64_t total;
  std::vector<std::string> deny;
  std::string expected;  // the reply's suggestion array
};

// Serialises with domain "file" and total 0, then strips the fixed head and the final closing
// brace. For example, a reply of {"domain":"file","total":0,"suggestions":[]} gives []. If the
// serialiser's head ever changes, every comparison breaks.
std::string SuggestionArray(const std::vector<NoiseSuggestion>& suggestions) {
  const std::string reply = SerializeAnalyzeNoiseReply("file", 0, suggestions);
  const std::string head = "{\"domain\":\"file\",\"total\":0,\"suggestions\":";
  return reply.substr(head.size(), reply.size() - head.size() - 1);
}

int64_t Sum(const NoisePathCounts& paths) {
  int64_t sum = 0;
  for (const auto& p : paths) sum += p.second;
  return sum;
}

// Names files f01 to fNN with two digits, so byte order matches numeric order. Files numbered
// high_from or above get the high count, the rest the low one. For example,
// ManyFiles("/srv/s/t/u", 20, 10, 20, 11) gives f01 to f10 ten events each and f11 to f20 twenty
// each, 300 in all.
NoisePathCounts ManyFiles(const std::string& folder, int n, int64_t low, int64_t high, int high_from) {
  NoisePathCounts out;
  for (int i = 1; i <= n; ++i) {
    char name[8];
    std::snprintf(name, sizeof(name), "f%02d", i);
    out.emplace_back(folder + "/" + name, i >= high_from ? high : low);
  }
  return out;
}

std::vector<FileNoiseCase> Cases() {
  // Percentages are truncated integers of count over total: 300 of 1800 gives 16, 250 of 300 gives
  // 83, and 300 of 601 gives 49. Paths of one segment and the empty path add to no folder, yet
  // still count toward the total.
  std::vector<FileNoiseCase> cases = {
      {"total of zero", {{"/srv/a/b/c/f", 500}}, 0, {}, "[]"},
      {"total below every threshold", {{"/srv/a/b/c/f", 150}}, 150, {}, "[]"},
      {"one-segment and empty paths add to no folder",
       {{"/x", 500}, {"x", 500}, {"", 500}, {"/srv/a/b/c/f", 300}},
       1800,
       {},
       R"([{"path":"/srv/a/b/c","count":300,"pct":16,"sample_paths":["/srv/a/b/c/f"]}])"},
      {"busy folder of four segments has no parent",
       {{"/home/dev/p/src/a.c", 150}, {"/home/dev/p/src/b.c", 100}},
       250,
       {},
       R"([{"path":"/home/dev/p/src","count":250,"pct":100,"sample_paths":["/home/dev/p/src/a.c","/home/dev/p/src/b.c"]}])"},
      {"one folder deeper reports its parent",
       {{"/home/dev/p/src/lib/a.c", 150}, {"/home/dev/p/src/lib/b.c", 100}},
       250,
       {},
       R"([{"path":"/home/dev/p/src/lib","count":250,"pct":100,"parent_path":"/home/dev/p/src","parent_count":250,)"
       R"("parent_pct":100,"sample_paths":["/home/dev/p/src/lib/a.c","/home/dev/p/src/lib/b.c"]}])"},
      {"two quiet children make the folder the candidate",
       {{"/srv/app/x/y/one/a", 150}, {"/srv/app/x/y/two/b", 150}},
       300,
       {},
       R"([{"path":"/srv/app/x/y","count":300,"pct":100,"sample_paths":["/srv/app/x/y/one/a","/srv/app/x/y/two/b"]}])"},
      {"one busy child is the candidate, not the folder",
       {{"/srv/app/x/y/one/a", 250}, {"/srv/app/x/y/two/b", 50}},
       300,
       {},
       R"([{"path":"/srv/app/x/y/one","count":250,"pct":83,"parent_path":"/srv/app/x/y","parent_count":300,)"
       R"("parent_pct":100,"sample_paths":["/srv/app/x/y/one/a"]}])"},
      {"three segments are never proposed", {{"/home/dev/p/a", 300}, {"/home/dev/p/b", 300}}, 600, {}, "[]"},
      {"broad folder is rejected", {{"/Users/bob/Library/Caches/f1", 300}, {"/Users/bob/Library/Caches/f2", 300}},
       600, {}, "[]"},
      {"inside a broad folder is fine, the broad parent is not reported",
       {{"/Users/bob/Library/Caches/app/f", 300}},
       300,
       {},
       R"([{"path":"/Users/bob/Library/Caches/app","count":300,"pct":100,"sample_paths":["/Users/bob/Library/Caches/app/f"]}])"},
      {"fixed credential folders under Users are guarded",
       {{"/Users/bob/.ssh/keys/id", 300}, {"/Users/Bob/.CONFIG/gh/x/hosts", 300}},
       600,
       {},
       "[]"},
      {"deny with a final globstar guards inside, not beside",
       {{"/home/dev/p/secret/x/f", 300}, {"/home/dev/p/other/x/f", 300}},
       600,
       {"/home/dev/p/secret/**"},
       R"([{"path":"/home/dev/p/other/x","count":300,"pct":50,"parent_path":"/home/dev/p/other","parent_count":300,)"
       R"("parent_pct":50,"sample_paths":["/home/dev/p/other/x/f"]}])"},
      {"a folder above a denied path is rejected",
       {{"/srv/data/a/b/f1", 150}, {"/srv/data/a/b/f2", 150}},
       300,
       {"/srv/data/a/b/c"},
       "[]"},
      {"a folder inside a denied path is rejected", {{"/srv/data/a/b/c/d/f", 300}}, 300, {"/srv/data/a/b/c"}, "[]"},
      {"deny patterns match case-insensitively", {{"/home/dev/p/secret/x/f", 300}}, 300, {"/HOME/DEV/P/SECRET"}, "[]"},
      {"globstar inside a segment reaches everything below",
       {{"/srv/CacheFoo/x/y/f", 300}, {"/srv/other/x/y/f", 300}},
       600,
       {"/srv/cache**"},
       R"([{"path":"/srv/other/x/y","count":300,"pct":50,"sample_paths":["/srv/other/x/y/f"]}])"},
      {"globstar pattern rejects everything", {{"/srv/a/b/c/f", 300}}, 300, {"**"}, "[]"},
      {"root pattern rejects everything", {{"/srv/a/b/c/f", 300}}, 300, {"/"}, "[]"},
      {"empty pattern rejects everything", {{"/srv/a/b/c/f", 300}}, 300, {""}, "[]"},
      {"leading globstar segment rejects everything", {{"/srv/a/b/c/f", 300}}, 300, {"/**/node_modules"}, "[]"},
      {"star segments in the middle still match one segment",
       {{"/srv/a/b/c/f", 300}, {"/srv/z/b/d/f", 300}},
       600,
       {"/srv/*/b/c/*"},
       R"([{"path":"/srv/z/b/d","count":300,"pct":50,"sample_paths":["/srv/z/b/d/f"]}])"},
      {"credential folder seen among the paths guards the folders above and inside it",
       {{"/srv/app/x/.config/git/config", 1}, {"/srv/app/x/.config/git/hooks/h1", 300},
        {"/srv/app/x/.config/nvim/init.lua", 300}},
       601,
       {},
       R"([{"path":"/srv/app/x/.config/nvim","count":300,"pct":49,"sample_paths":["/srv/app/x/.config/nvim/init.lua"]}])"},
      {"credential folder guards the folder above it",
       {{"/srv/app/x/.config/a/f", 150}, {"/srv/app/x/.config/b/f", 150}, {"/srv/app/x/.config/git/config", 1}},
       301,
       {},
       "[]"},
      {"without the credential file the same folder is proposed",
       {{"/srv/app/x/.config/a/f", 150}, {"/srv/app/x/.config/b/f", 150}},
       300,
       {},
       R"([{"path":"/srv/app/x/.config","count":300,"pct":100,"sample_paths":["/srv/app/x/.config/a/f","/srv/app/x/.config/b/f"]}])"},
      {"equal counts in byte order of the path",
       {{"/a/b/c/d2/f", 300}, {"/a/b/c/d/f", 300}, {"/a/b/c/D/f", 300}},
       900,
       {},
       R"([{"path":"/a/b/c/D","count":300,"pct":33,"sample_paths":["/a/b/c/D/f"]},)"
       R"({"path":"/a/b/c/d","count":300,"pct":33,"sample_paths":["/a/b/c/d/f"]},)"
       R"({"path":"/a/b/c/d2","count":300,"pct":33,"sample_paths":["/a/b/c/d2/f"]}])"},
  };

  // Twenty files below one folder: the fifteen busiest become samples, ties by path bytes.
  FileNoiseCase cap{"sample cap", ManyFiles("/srv/s/t/u", 20, 10, 20, 11), 0, {}, ""};
  // The sum is 10 * 10 + 10 * 20 = 300, the folder's whole count, hence pct 100.
  cap.total = Sum(cap.paths);
  cap.expected = R"([{"path":"/srv/s/t/u","count":300,"pct":100,"sample_paths":[)";
  // The ten files with 20 events come first in path order. The first five files with 10 events
  // fill the cap of fifteen.
  for (const char* f : {"f11", "f12", "f13", "f14", "f15", "f16", "f17", "f18", "f19", "f20", "f01", "f02", "f03",
                        "f04", "f05"}) {
    cap.expected += std::string("\"/srv/s/t/u/") + f + "\",";
  }
  // Turns the trailing comma after the last sample into the array's closing bracket.
  cap.expected.back() = ']';
  cap.expected += "}]";
  cases.push_back(cap);
  return cases;
}

TEST(FileNoise, Examples) {
  for (const FileNoiseCase& c : Cases()) {
    // The case name is printed on failure, so a bad row can be found in the table.
    EXPECT_EQ(SuggestionArray(AnalyzeFileNoise(c.paths, c.total, c.deny)), c.expected) << c.name;
  }
}

TEST(FileNoise, ResultDoesNotDependOnArgumentOrder) {
  // /srv/q/r/s has f01 to f04 at 30 events and f05 to f20 at 40. /srv/q/r/t/u has f01 to f14 at 25
  // and f15 to f20 at 35.
  NoisePathCounts paths = ManyFiles("/srv/q/r/s", 20, 30, 40, 5);
  const NoisePathCounts more = ManyFiles("/srv/q/r/t/u", 20, 25, 35, 15);
  paths.insert(paths.end(), more.begin(), more.end());
  const int64_t total = Sum(paths);
  const std::string forward = SuggestionArray(AnalyzeFileNoise(paths, total, {}));
  NoisePathCounts reversed(paths.rbegin(), paths.rend());
  EXPECT_EQ(SuggestionArray(AnalyzeFileNoise(reversed, total, {})), forward);
  // Two empty results would match, so this check makes sure the comparison above tests a real
  // suggestion.
  EXPECT_NE(forward, "[]");
}

TEST(FileNoise, ThresholdFollowsTheTotal) {
  // A folder of 200 events is proposed up to a total of 2,000 and not beyond.
  const NoisePathCounts busy = {{"/srv/a/b/c/f", 200}, {"/x", 1}};
  EXPECT_NE(SuggestionArray(AnalyzeFileNoise(busy, 1990, {})), "[]");
  EXPECT_NE(SuggestionArray(AnalyzeFileNoise(busy, 2000, {})), "[]");
  // 2000 is the largest total at which 200 is at least a tenth. At 2001 the folder falls short.
  EXPECT_EQ(SuggestionArray(AnalyzeFileNoise(busy, 2001, {})), "[]");
}

}  // namespace
}  // namespace keelstone
