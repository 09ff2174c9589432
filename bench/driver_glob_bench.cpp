// The drivers' matcher (KsGlobMatch, case-insensitive as the drivers call it) against the core's
// compiled segment glob on the same rules and paths, the "\??\C:\..." forms for the driver and
// their "/" forms for the core (where the two languages agree, which is checked first); the
// prefilter (16 rows) against WildcardMatchI on "*ROW*"; and a complexity fit of "*a*a*a*b" over
// 256..32,768 units. Last line: "ratio: X" = driver time / core time.
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/seg_glob_match.h"
#include "core/wildcard_match.h"
#include "driver/common/ks_glob.h"

namespace {

// 36 rules in driver form. The last 11 start with "**\" and carry no drive part.
const std::vector<std::string> kRules = {
    "\\??\\C:\\Users\\*\\.ssh\\*", "\\??\\C:\\Users\\*\\.ssh\\id_*", "\\??\\C:\\Users\\*\\.aws\\credentials",
    "\\??\\C:\\Users\\*\\.aws\\config", "\\??\\C:\\Users\\*\\AppData\\Roaming\\gcloud\\**",
    "\\??\\C:\\Users\\*\\.kube\\config", "\\??\\C:\\Users\\*\\.docker\\config.json", "\\??\\C:\\Users\\*\\_netrc",
    "\\??\\C:\\Users\\*\\.npmrc", "\\??\\C:\\Users\\*\\.git-credentials", "\\??\\C:\\Users\\*\\**\\.env",
    "\\??\\C:\\Users\\*\\**\\.env.*", "\\??\\C:\\Windows\\System32\\config\\SAM",
    "\\??\\C:\\Windows\\System32\\config\\*", "\\??\\C:\\ProgramData\\ssh\\*_key",
    "\\??\\C:\\Users\\*\\AppData\\Local\\Google\\Chrome\\User Data\\*\\Login Data",
    "\\??\\C:\\Users\\*\\AppData\\Local\\Google\\Chrome\\User Data\\*\\Cookies",
    "\\??\\C:\\Users\\*\\AppData\\Roaming\\Mozilla\\Firefox\\Profiles\\*\\logins.json",
    "\\??\\C:\\Users\\*\\**\\*.pem", "\\??\\C:\\Users\\*\\**\\*.key", "\\??\\C:\\Users\\*\\**\\id_rsa*",
    "\\??\\C:\\Users\\*\\.claude\\settings.json", "\\??\\C:\\Users\\*\\.cursor\\mcp.json",
    "\\??\\C:\\Users\\*\\AppData\\Roaming\\Code\\User\\settings.json", "\\??\\C:\\Program Files\\**\\*.exe",
    "**\\curl.exe", "**\\powershell.exe", "**\\pwsh.exe", "**\\cmd.exe", "**\\python*.exe", "**\\node.exe",
    "**\\git.exe", "**\\ssh.exe", "**\\scp.exe", "**\\certutil.exe", "**\\bitsadmin.exe",
};

// Ten paths, so each glob benchmark iteration matches 10 × 36 = 360 pairs.
const std::vector<std::string> kPaths = {
    "\\??\\C:\\Users\\dev\\.ssh\\id_ed25519", "\\??\\C:\\Users\\dev\\.aws\\credentials",
    "\\??\\C:\\Users\\dev\\source\\repos\\app\\src\\main.ts", "\\??\\C:\\Users\\dev\\source\\repos\\app\\.env",
    "\\??\\C:\\Users\\dev\\source\\repos\\app\\node_modules\\left-pad\\index.js",
    "\\??\\C:\\Windows\\System32\\kernel32.dll", "\\??\\C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
    "\\??\\C:\\Program Files\\Git\\cmd\\git.exe", "\\??\\C:\\Users\\dev\\AppData\\Local\\Temp\\tmp1234.tmp",
    "\\??\\C:\\Users\\dev\\AppData\\Local\\Google\\Chrome\\User Data\\Default\\Cookies",
};

std::string SlashForm(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// Widens each byte into one char16_t unit. This gives the right text only because every literal
// here is ASCII.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Holds both text forms and the compiled core patterns. They are built once so that conversion and
// compilation stay out of the timed loops. compiled[r] and wide_rules[r] both derive from
// kRules[r], and SameAnswers relies on that index pairing.
struct Corpus {
  std::vector<std::u16string> wide_rules, wide_paths;
  std::vector<keelstone::SegGlobPattern> compiled;
  std::vector<std::string> slash_paths;
  Corpus() {
    for (const auto& r : kRules) {
      wide_rules.push_back(Wide(r));
      compiled.push_back(keelstone::CompileSegGlob(SlashForm(r)));
    }
    for (const auto& p : kPaths) {
      wide_paths.push_back(Wide(p));
      slash_paths.push_back(SlashForm(p));
    }
  }
};

const Corpus& TheCorpus() {
  // Built on first use and shared by SameAnswers and every benchmark.
  static Corpus corpus;
  return corpus;
}

// One iteration makes 360 KsGlobMatch calls. The final TRUE asks for case-insensitive matching.
void BM_DriverGlob(benchmark::State& state) {
  const Corpus& c = TheCorpus();
  for (auto _ : state) {
    for (const auto& path : c.wide_paths) {
      for (const auto& rule : c.wide_rules) {
        benchmark::DoNotOptimize(KsGlobMatch(rule.data(), static_cast<ULONG>(rule.size()), path.data(),
                                             static_cast<ULONG>(path.size()), TRUE));
      }
    }
  }
}

// The same 360 rule/path pairs through the precompiled core patterns.
void BM_CoreSegGlob(benchmark::State& state) {
  const Corpus& c = TheCorpus();
  for (auto _ : state) {
    for (const auto& path : c.slash_paths) {
      for (const auto& rule : c.compiled) benchmark::DoNotOptimize(keelstone::SegGlobMatch(rule, path));
    }
  }
}

// Copies each row into the fixed array as wide units and records its length. table{} zeroes
// everything else, and no terminator is written.
KS_PREFILTER_TABLE PrefilterTable() {
  const char* rows[16] = {"CLAUDE", "CODEX", "CURSOR", "WINDSURF", "AIDER", "COPILOT", "GEMINI", "CLINE",
                          "CONTINUE", "TABNINE", "CODY", "QODO", "AMAZONQ", "DEVIN", "OPENHANDS", "GOOSE"};
  KS_PREFILTER_TABLE table{};
  table.count = 16;
  for (int i = 0; i < 16; ++i) {
    std::string row = rows[i];
    table.lengths[i] = static_cast<USHORT>(row.size());
    for (size_t k = 0; k < row.size(); ++k) table.rows[i][k] = static_cast<WCHAR>(row[k]);
  }
  return table;
}

// One iteration makes ten KsPrefilterMatch calls, each checking the whole table against one path.
void BM_DriverPrefilter(benchmark::State& state) {
  const Corpus& c = TheCorpus();
  KS_PREFILTER_TABLE table = PrefilterTable();
  for (auto _ : state) {
    for (const auto& path : c.wide_paths) {
      benchmark::DoNotOptimize(KsPrefilterMatch(&table, path.data(), static_cast<ULONG>(path.size())));
    }
  }
}

// Derives "*ROW*" from the same table so both sides use the same 16 names. The paths are
// uppercased before timing starts. None of the ten paths contains any row, so no early break fires
// and each iteration makes all 160 WildcardMatchI calls.
void BM_CoreWildcardRows(benchmark::State& state) {
  KS_PREFILTER_TABLE table = PrefilterTable();
  std::vector<std::string> patterns;
  for (int i = 0; i < 16; ++i) {
    std::string pattern(1, '*');
    for (USHORT k = 0; k < table.lengths[i]; ++k) pattern.push_back(static_cast<char>(table.rows[i][k]));
    pattern.push_back('*');
    patterns.push_back(pattern);
  }
  std::vector<std::string> upper_paths;
  for (const auto& p : kPaths) {
    std::string u = p;
    for (char& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    upper_paths.push_back(u);
  }
  for (auto _ : state) {
    for (const auto& path : upper_paths) {
      bool any = false;
      for (const auto& p : patterns) {
        if (keelstone::WildcardMatchI(p.c_str(), path.c_str())) {
          any = true;
          break;
        }
      }
      benchmark::DoNotOptimize(any);
    }
  }
}

void BM_DriverPathological(benchmark::State& state) {
  // The subject is all 'a' and the pattern ends in 'b', so every match fails after searching the
  // subject. SetComplexityN feeds the O(N) fit.
  std::u16string subject(static_cast<size_t>(state.range(0)), u'a');
  std::u16string pattern = u"*a*a*a*b";
  for (auto _ : state) {
    benchmark::DoNotOptimize(KsGlobMatch(pattern.data(), static_cast<ULONG>(pattern.size()), subject.data(),
                                         static_cast<ULONG>(subject.size()), TRUE));
  }
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_DriverGlob);
BENCHMARK(BM_CoreSegGlob);
BENCHMARK(BM_DriverPrefilter);
BENCHMARK(BM_CoreWildcardRows);
// Doubling from 256 to 32,768 gives eight subject lengths.
BENCHMARK(BM_DriverPathological)->RangeMultiplier(2)->Range(256, 32768)->Complexity(benchmark::oN);

// Uses tabular output when stdout is not a terminal. Keeps the adjusted real time of iteration
// runs only, skipping aggregates, keyed by name; a later run with the same name overwrites the
// earlier one.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  RecordingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

// Checks all 360 pairs and reports every mismatch instead of stopping at the first, so one run
// lists all disagreements.
bool SameAnswers() {
  const Corpus& c = TheCorpus();
  bool same = true;
  for (size_t p = 0; p < kPaths.size(); ++p) {
    for (size_t r = 0; r < kRules.size(); ++r) {
      bool driver = KsGlobMatch(c.wide_rules[r].data(), static_cast<ULONG>(c.wide_rules[r].size()),
                                c.wide_paths[p].data(), static_cast<ULONG>(c.wide_paths[p].size()), TRUE);
      bool core = keelstone::SegGlobMatch(c.compiled[r], c.slash_paths[p]);
      if (driver != core) {
        std::fprintf(stderr, "driver_glob_bench: the matchers differ on %s / %s\n", kRules[r].c_str(),
                     kPaths[p].c_str());
        same = false;
      }
    }
  }
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  // Runs before any timing, so no ratio is ever printed for matchers that disagree.
  if (!SameAnswers()) return 1;
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto& t = reporter.times;
  // Any of the four may be missing, for example after --benchmark_filter. The program then prints
  // n/a and exits 0.
  if (!t.count("BM_DriverGlob") || !t.count("BM_CoreSegGlob") || !t.count("BM_DriverPrefilter") ||
      !t.count("BM_CoreWildcardRows")) {
    std::printf("ratio: n/a (comparison benchmarks filtered out)\n");
    return 0;
  }
  std::printf("glob: driver / core: %.3f\n", t.at("BM_DriverGlob") / t.at("BM_CoreSegGlob"));
  std::printf("prefilter: driver / wildcard rows: %.3f\n", t.at("BM_DriverPrefilter") / t.at("BM_CoreWildcardRows"));
  // The ratio is of sums, not a mean of ratios. For example, driver 3 + 1 against core 2 + 2
  // prints 1.000, even though glob alone is 1.5.
  double driver = t.at("BM_DriverGlob") + t.at("BM_DriverPrefilter");
  double core = t.at("BM_CoreSegGlob") + t.at("BM_CoreWildcardRows");
  std::printf("ratio: %.3f\n", driver / core);
  return 0;
}
