// Compiling the three policy blobs (self-validation included) of a 1,000-rule policy against
// parsing that policy's JSON with LocalPolicyStore::Deserialize, in the same run: 200 process
// and 200 file rules (the drivers' caps, half with an interior "\**\" and so with twins), 600
// network rules of which 100 are enabled with 4 destinations each. Prints "compile_ms: X" (the
// best of the rounds) and, last, "ratio: X" = compile time / parse time. Goal: well under 10 ms,
// ratio at most 1.0.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/local_policy_store.h"
#include "service/pipeline/exec_policy_compiler.h"
#include "service/pipeline/fs_policy_compiler.h"
#include "service/pipeline/net_policy_compiler.h"

namespace {

using namespace keelstone;
using Clock = std::chrono::steady_clock;

// Each round compiles all three blobs once and parses the JSON once. Only the fastest of each side
// is kept, so one round slowed by the scheduler does not decide the ratio.
constexpr int kRounds = 200;

applist::LocalPolicy MakePolicy() {
  applist::LocalPolicy policy;
  policy.version = 1;
  for (int i = 0; i < 200; ++i) {
    applist::ProcessRule rule;
    rule.id = "process-" + std::to_string(i);
    // Odd i gets the "\**\" form and even i a plain path. Any nonzero i % 3 denies, so only i = 0,
    // 3, …, 198 allow: 67 allow rules against 133 deny rules.
    rule.app = i % 2 ? "C:\\Tools\\**\\bin\\tool" + std::to_string(i) + ".exe" : "C:\\Tools\\app" + std::to_string(i) + ".exe";
    rule.action = i % 3 ? applist::RuleAction::deny : applist::RuleAction::allow;
    policy.process_rules.emplace_back(rule);
  }
  for (int i = 0; i < 200; ++i) {
    applist::FileRule rule;
    rule.id = "file-" + std::to_string(i);
    rule.path = i % 2 ? "C:\\Users\\*\\**\\secret" + std::to_string(i) + "\\*" : "C:\\Data\\dir" + std::to_string(i) + "\\*";
    // i % 3 cycles the operation through enumerator values 0, 1 and 2. Odd i again takes the
    // "\*\**\" pattern, which yields twins.
    rule.operation = static_cast<applist::FileOperation>(i % 3);
    rule.action = applist::RuleAction::deny;
    policy.file_rules.emplace_back(rule);
  }
  for (int i = 0; i < 600; ++i) {
    applist::NetworkRule rule;
    rule.id = "network-" + std::to_string(i);
    rule.action = i % 2 ? applist::RuleAction::deny : applist::RuleAction::allow;
    // Only i = 0, 6, …, 594 are enabled, which gives 100 rules. All of them are even, so every
    // enabled rule is an allow rule.
    rule.enabled = i % 6 == 0;
    // Wrapping at 250 keeps host names within host0..host249, which the resolved map in main
    // covers exactly. For example, i = 300 gives n = 50, the same names as rule 50.
    const std::string n = std::to_string(i % 250);
    rule.destinations = {
        {applist::Destination::Kind::host, "host" + n + ".example.test", 443, 443, applist::Destination::Proto::tcp},
        {applist::Destination::Kind::cidr, "10." + n + ".0.0/16", 0, 0, applist::Destination::Proto::any},
        {applist::Destination::Kind::ip, "2001:db8::" + n, 80, 90, applist::Destination::Proto::udp},
        {applist::Destination::Kind::ip, "192.0.2." + n, 0, 0, applist::Destination::Proto::any},
    };
    policy.network_rules.emplace_back(rule);
  }
  return policy;
}

// Copies out only the entries that hold a T, using std::get_if on a variant. Entries holding
// another alternative are skipped silently, so a mismatch would only show as a shorter vector.
template <typename T>
std::vector<T> RulesOf(const auto& entries) {
  std::vector<T> rules;
  for (const auto& entry : entries) {
    if (const T* rule = std::get_if<T>(&entry)) rules.push_back(*rule);
  }
  return rules;
}

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
  const applist::LocalPolicy policy = MakePolicy();
  const std::string json = applist::LocalPolicyStore::Serialize(policy);
  const auto processes = RulesOf<applist::ProcessRule>(policy.process_rules);
  const auto files = RulesOf<applist::FileRule>(policy.file_rules);
  const auto networks = RulesOf<applist::NetworkRule>(policy.network_rules);
  // Built before any timing, so host resolution is never measured. Each name maps to one IPv4
  // address: host7.example.test becomes 192.0.2.7.
  windows::HostAddressMap resolved;
  for (int i = 0; i < 250; ++i) {
    resolved["host" + std::to_string(i) + ".example.test"] = {
        applist::Ip{"", 4, {192, 0, 2, static_cast<uint8_t>(i)}}};
  }
  windows::PrefilterTable table;
  table.valid = true;
  for (const char16_t* text : {u"CLAUDE", u"CODEX", u"COPILOT", u"CURSOR", u"GEMINI", u"AIDER"}) {
    table.groups.push_back(windows::PrefilterGroup{text, {"agent"}});
  }

  double best_compile = 1e9;
  double best_parse = 1e9;
  size_t bytes = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    // The clock covers the three compiler calls only. The error check comes after the clock is
    // read.
    const auto net = windows::CompileNetPolicyBlob(networks, resolved, 2, true, &table, true);
    const auto exec = windows::CompileExecPolicy(processes, false, &table, true);
    const auto fs = windows::CompileFsPolicy(files, &table, true);
    best_compile = std::min(best_compile, Seconds(start));
    // The policy is built to contain twins. A blob that omitted them did not compile the whole
    // policy, so that also counts as a failure.
    if (net.error || exec.error || fs.error || exec.twins_omitted || fs.twins_omitted) {
      std::fprintf(stderr, "blob_compile_bench: compile failed: %s\n",
                   (net.error ? *net.error : exec.error ? *exec.error : fs.error ? *fs.error : "twins omitted").c_str());
      return 1;
    }
    // Overwritten every round, so the printed size is the last round's.
    bytes = net.blob.size() + exec.blob.size() + fs.blob.size();

    start = Clock::now();
    // Declared inside the timed region, so constructing the target object counts towards parse
    // time.
    applist::LocalPolicy parsed;
    std::string error;
    if (!applist::LocalPolicyStore::Deserialize(json, parsed, error)) {
      std::fprintf(stderr, "blob_compile_bench: parse failed: %s\n", error.c_str());
      return 1;
    }
    best_parse = std::min(best_parse, Seconds(start));
  }
  std::printf("policy: %zu bytes of JSON, %zu bytes of blobs\n", json.size(), bytes);
  std::printf("parse_ms: %.3f\n", best_parse * 1e3);
  std::printf("compile_ms: %.3f\n", best_compile * 1e3);
  // The two bests may come from different rounds. For example, compile 2.0 ms against parse 4.0 ms
  // prints "ratio: 0.500".
  std::printf("ratio: %.3f\n", best_compile / best_parse);
  return 0;
}
