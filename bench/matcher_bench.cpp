// Matching cost of our two pattern languages against glibc fnmatch(3) on equivalent patterns,
// measured in the same run:
//   - the flat wildcard (WildcardMatchI) against fnmatch(FNM_NOESCAPE): identical semantics;
//   - the segment glob (precompiled, as the rule forms keep it) against
//     fnmatch(FNM_PATHNAME | FNM_NOESCAPE) on single-star patterns: identical semantics.
// Each benchmark matches a handful of realistic paths against a catalogue-sized rule set (the
// rule lists hold at most 100 entries). The "**" rules have no fnmatch equivalent and are timed
// on their own. The pathological patterns are timed over growing texts with a complexity fit,
// to show that they stay linear in the text. Last line: "ratio: X" = ours / fnmatch.
#include <fnmatch.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/seg_glob_match.h"
#include "core/wildcard_match.h"

namespace {

// File rules as users and shipped groups write them (single stars only).
const std::vector<std::string> kFilePatterns = {
    "/home/*/.ssh/*", "/home/*/.ssh/id_*", "/home/*/.aws/credentials", "/home/*/.aws/config",
    "/home/*/.config/gcloud/*", "/home/*/.config/gcloud/legacy_credentials/*/adc.json",
    "/home/*/.kube/config", "/home/*/.docker/config.json", "/home/*/.netrc", "/home/*/.npmrc",
    "/home/*/.pypirc", "/home/*/.gnupg/*", "/home/*/.gnupg/private-keys-v1.d/*",
    "/home/*/.git-credentials", "/home/*/.bash_history", "/home/*/.zsh_history",
    "/home/*/*/.env", "/home/*/*/*/.env", "/home/*/*/.env.*", "/home/*/*/*/.env.*",
    "/etc/shadow", "/etc/gshadow", "/etc/sudoers", "/etc/sudoers.d/*", "/etc/ssh/ssh_host_*_key",
    "/root/*", "/root/.ssh/*", "/var/run/docker.sock", "/run/docker.sock", "/proc/*/environ",
    "/proc/*/mem", "/proc/*/maps", "/tmp/*.log", "/home/*/.cargo/credentials*",
    "/home/*/.config/gh/hosts.yml", "/home/*/.terraform.d/credentials.tfrc.json",
    "/home/*/.azure/*", "/home/*/.azure/msal_token_cache.*", "/home/*/projects/*/secrets/*",
    "/home/*/.mozilla/firefox/*/logins.json", "/home/*/.mozilla/firefox/*/key4.db",
    "/home/*/.config/google-chrome/*/Login Data", "/home/*/.config/google-chrome/*/Cookies",
    "/home/*/.local/share/keyrings/*", "/home/*/.password-store/*", "/home/*/.vault-token",
    "/home/*/.config/op/*", "/home/*/.config/rclone/rclone.conf", "/home/*/.s3cfg",
    "/home/*/.boto", "/home/*/.pgpass", "/home/*/.my.cnf", "/dev/sd?", "/dev/nvme?n?",
    "/dev/mem", "/boot/*", "/etc/passwd", "/etc/hosts", "/usr/lib/*/libc.so.*",
    "/home/*/.claude/settings.json", "/home/*/.codex/config.toml", "/home/*/.cursor/mcp.json",
    "/home/*/.config/Code/User/settings.json", "/home/*/*.pem", "/home/*/*/*.pem",
    "/home/*/*/*.key", "/home/*/*/id_rsa*", "/var/lib/*/secrets/*", "/opt/*/etc/*.conf",
};

// Process rules: program images, where a star crosses folders.
const std::vector<std::string> kProcessPatterns = {
    "*/bin/curl", "*/bin/wget", "*/nc", "*/ncat", "*/netcat", "*/socat", "*/ssh", "*/scp",
    "*/sftp", "*/rsync", "*/telnet", "*/ftp", "*/python3*", "*/python2*", "*/perl", "*/ruby",
    "*/node", "*/deno", "*/bun", "*/bash", "*/dash", "*/zsh", "*/fish", "*/sudo", "*/su",
    "*/doas", "*/pkexec", "*/docker", "*/podman", "*/kubectl", "*/helm", "*/terraform",
    "*/aws", "*/gcloud", "*/az", "*/gh", "*/git", "*/npm", "*/npx", "*/pnpm", "*/yarn",
    "*/pip*", "*/cargo", "*/go", "*/make", "*/gcc", "*/cc", "*/ld", "*/chmod", "*/chown",
    "*/mount", "*/umount", "*/dd", "*/mkfs*", "*/crontab", "*/at", "*/systemctl",
    "*/iptables*", "*/nft", "*/tcpdump", "*ssh-agent*", "*/gpg*", "*/openssl", "/tmp/*",
    "/dev/shm/*", "*/.cache/*/bin/*", "/usr/bin/*", "/usr/local/bin/*", "*/node_modules/.bin/*",
};

const std::vector<std::string> kFilePaths = {
    "/home/alice/projects/webapp/node_modules/react/cjs/react.development.js",
    "/home/alice/projects/webapp/src/components/Header.tsx",
    "/home/alice/.ssh/id_ed25519",
    "/home/alice/projects/webapp/.env",
    "/usr/lib/x86_64-linux-gnu/libc.so.6",
    "/tmp/claude-1000/session-4f2a/output.log",
    "/proc/4242/environ",
    "/home/alice/.config/Code/User/settings.json",
};

const std::vector<std::string> kProcessPaths = {
    "/usr/bin/curl",
    "/home/alice/.nvm/versions/node/v20.11.0/bin/node",
    "/usr/local/bin/python3.11",
    "/home/alice/projects/webapp/node_modules/.bin/vite",
    "/usr/lib/git-core/git-remote-https",
    "/opt/google/chrome/chrome",
};

// Segment globs with "**", as shipped rules write them; fnmatch has nothing equivalent.
const std::vector<std::string> kDoubleStarPatterns = {
    "/home/**/.env", "/home/**/.env.*", "/home/**/*.pem", "/home/**/*.key", "/home/**/id_rsa*",
    "/home/*/.ssh/**", "/home/*/.aws/**", "/home/*/.gnupg/**", "/home/**/node_modules/**/*.js",
    "/home/**/secrets/**", "/etc/**", "/root/**", "/proc/*/**", "**/.git/config",
    "**/.git-credentials", "/home/*/.config/**/credentials*", "/var/lib/**/secrets/**",
    "/home/**/.terraform/**/*.tfstate", "/home/**/*.sqlite", "/home/**/.venv/**/site-packages/**",
};

std::vector<keelstone::SegGlobPattern> Compile(const std::vector<std::string>& patterns) {
  std::vector<keelstone::SegGlobPattern> out;
  for (const std::string& p : patterns) out.push_back(keelstone::CompileSegGlob(p));
  return out;
}

void BM_SegGlob(benchmark::State& state) {
  const auto compiled = Compile(kFilePatterns);
  int matches = 0;
  for (auto _ : state) {
    for (const std::string& path : kFilePaths) {
      for (const auto& p : compiled) matches += keelstone::SegGlobMatch(p, path);
    }
  }
  benchmark::DoNotOptimize(matches);
  state.SetItemsProcessed(state.iterations() * kFilePaths.size() * compiled.size());
}

void BM_FnmatchPathname(benchmark::State& state) {
  int matches = 0;
  for (auto _ : state) {
    for (const std::string& path : kFilePaths) {
      for (const std::string& p : kFilePatterns) {
        matches += fnmatch(p.c_str(), path.c_str(), FNM_PATHNAME | FNM_NOESCAPE) == 0;
      }
    }
  }
  benchmark::DoNotOptimize(matches);
  state.SetItemsProcessed(state.iterations() * kFilePaths.size() * kFilePatterns.size());
}

void BM_Wildcard(benchmark::State& state) {
  int matches = 0;
  for (auto _ : state) {
    for (const std::string& path : kProcessPaths) {
      for (const std::string& p : kProcessPatterns) {
        matches += keelstone::WildcardMatchI(p.c_str(), path.c_str());
      }
    }
  }
  benchmark::DoNotOptimize(matches);
  state.SetItemsProcessed(state.iterations() * kProcessPaths.size() * kProcessPatterns.size());
}

void BM_FnmatchFlat(benchmark::State& state) {
  int matches = 0;
  for (auto _ : state) {
    for (const std::string& path : kProcessPaths) {
      for (const std::string& p : kProcessPatterns) {
        matches += fnmatch(p.c_str(), path.c_str(), FNM_NOESCAPE) == 0;
      }
    }
  }
  benchmark::DoNotOptimize(matches);
  state.SetItemsProcessed(state.iterations() * kProcessPaths.size() * kProcessPatterns.size());
}

void BM_SegGlobDoubleStar(benchmark::State& state) {
  const auto compiled = Compile(kDoubleStarPatterns);
  int matches = 0;
  for (auto _ : state) {
    for (const std::string& path : kFilePaths) {
      for (const auto& p : compiled) matches += keelstone::SegGlobMatch(p, path);
    }
  }
  benchmark::DoNotOptimize(matches);
  state.SetItemsProcessed(state.iterations() * kFilePaths.size() * compiled.size());
}

// Texts of n bytes that a backtracking matcher would explore exponentially (or, for mixed
// "**" and "*", quadratically): none of them matches.
void BM_PathologicalWildcard(benchmark::State& state) {
  const std::string text(static_cast<size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(keelstone::WildcardMatchI("*a*a*a*a*a*b", text.c_str()));
  state.SetComplexityN(state.range(0));
}

void BM_PathologicalSegGlob(benchmark::State& state) {
  const auto pattern = keelstone::CompileSegGlob("*a*a*a*a*a*b");
  const std::string text(static_cast<size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(keelstone::SegGlobMatch(pattern, text));
  state.SetComplexityN(state.range(0));
}

void BM_PathologicalSegGlobMixed(benchmark::State& state) {
  const auto pattern = keelstone::CompileSegGlob("**a*a*a*a*a*b/x");
  // One long segment: a plain two-point scan would move the "**" through it byte by byte and
  // let the single stars rescan the rest of it each time, text squared in all.
  const std::string text = std::string(static_cast<size_t>(state.range(0)) - 1, 'a') + "/";
  for (auto _ : state) benchmark::DoNotOptimize(keelstone::SegGlobMatch(pattern, text));
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_SegGlob);
BENCHMARK(BM_FnmatchPathname);
BENCHMARK(BM_Wildcard);
BENCHMARK(BM_FnmatchFlat);
BENCHMARK(BM_SegGlobDoubleStar);
BENCHMARK(BM_PathologicalWildcard)->RangeMultiplier(4)->Range(256, 16384)->Complexity(benchmark::oN);
BENCHMARK(BM_PathologicalSegGlob)->RangeMultiplier(4)->Range(256, 16384)->Complexity(benchmark::oN);
BENCHMARK(BM_PathologicalSegGlobMixed)->RangeMultiplier(4)->Range(256, 16384)->Complexity(benchmark::oN);

// Keeps each run's time per iteration so the ratio can be printed after the table.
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

// The benchmark compares like with like only if both sides give the same answers.
bool SameAnswers() {
  bool same = true;
  for (const std::string& path : kFilePaths) {
    for (const std::string& p : kFilePatterns) {
      const bool ours = keelstone::SegGlobMatch(std::string_view(p), std::string_view(path));
      if (ours != (fnmatch(p.c_str(), path.c_str(), FNM_PATHNAME | FNM_NOESCAPE) == 0)) {
        std::fprintf(stderr, "matcher_bench: segment glob and fnmatch differ on %s / %s\n", p.c_str(),
                     path.c_str());
        same = false;
      }
    }
  }
  for (const std::string& path : kProcessPaths) {
    for (const std::string& p : kProcessPatterns) {
      const bool ours = keelstone::WildcardMatchI(p.c_str(), path.c_str());
      if (ours != (fnmatch(p.c_str(), path.c_str(), FNM_NOESCAPE) == 0)) {
        std::fprintf(stderr, "matcher_bench: wildcard and fnmatch differ on %s / %s\n", p.c_str(),
                     path.c_str());
        same = false;
      }
    }
  }
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  if (!SameAnswers()) return 1;
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& t = reporter.times;
  if (!t.count("BM_SegGlob") || !t.count("BM_Wildcard") || !t.count("BM_FnmatchPathname") ||
      !t.count("BM_FnmatchFlat")) {
    std::printf("ratio: n/a (comparison benchmarks filtered out)\n");
    return 0;
  }
  const double ours = t.at("BM_SegGlob") + t.at("BM_Wildcard");
  const double theirs = t.at("BM_FnmatchPathname") + t.at("BM_FnmatchFlat");
  std::printf("segment glob / fnmatch(FNM_PATHNAME): %.3f\n", t.at("BM_SegGlob") / t.at("BM_FnmatchPathname"));
  std::printf("flat wildcard / fnmatch: %.3f\n", t.at("BM_Wildcard") / t.at("BM_FnmatchFlat"));
  std::printf("ratio: %.3f\n", ours / theirs);
  return 0;
}
