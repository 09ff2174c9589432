// Fuzzed rule lists into the three blob compilers: each answers a blob or one line of error, and
// every blob it answers passes its validator (and the exec and file drivers' own, where built).
//
// Input: a flags byte (bit 0 WSL rule, bit 1 observe floor, bit 2 no prefilter table, bit 3 no
// loopback, bit 4 twins forced off), then lines. A line's first byte picks what it adds, its second
// byte its options, the rest is its text: 'p' a process rule (app), 'f' a file rule (path), 'n' a
// network rule with one destination (kind from the options), 'r' a resolved address for the last
// host, 'a' a prefilter row.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "service/pipeline/blob_validation.h"
#include "service/pipeline/exec_policy_compiler.h"
#include "service/pipeline/fs_policy_compiler.h"
#include "service/pipeline/net_policy_compiler.h"
#include "service/pipeline/tests/driver_validators.h"

namespace {

using namespace keelstone;
using namespace keelstone::windows;

void Check(const CompiledPolicyBlob& result, int (*validate)(const uint8_t*, size_t)) {
  if (result.error.has_value() == !result.blob.empty()) std::abort();
  if (result.error) {
    if (result.error->find('\n') != std::string::npos || !result.rule_index.empty()) std::abort();
    return;
  }
  if (validate(result.blob.data(), result.blob.size()) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::vector<applist::ProcessRule> processes;
  std::vector<applist::FileRule> files;
  std::vector<applist::NetworkRule> networks;
  HostAddressMap resolved;
  PrefilterTable table;
  table.valid = true;
  std::string last_host;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.size() < 2) continue;
    const auto options = static_cast<uint8_t>(line[1]);
    const std::string body = line.substr(2);
    const auto action = (options & 1) ? applist::RuleAction::deny : applist::RuleAction::allow;
    switch (line[0]) {
      case 'p': {
        applist::ProcessRule rule;
        rule.id = "p" + std::to_string(processes.size());
        rule.app = body;
        rule.action = action;
        rule.no_event = (options & 2) != 0;
        rule.enabled = (options & 4) == 0;
        processes.push_back(rule);
        break;
      }
      case 'f': {
        applist::FileRule rule;
        rule.id = "f" + std::to_string(files.size());
        rule.path = body;
        rule.action = action;
        rule.no_event = (options & 2) != 0;
        rule.enabled = (options & 4) == 0;
        rule.operation = static_cast<applist::FileOperation>((options >> 3) & 3);
        files.push_back(rule);
        break;
      }
      case 'n': {
        applist::NetworkRule rule;
        rule.id = "n" + std::to_string(networks.size());
        rule.action = action;
        rule.no_event = (options & 2) != 0;
        rule.enabled = (options & 4) == 0;
        rule.match_loopback = (options & 8) != 0;
        applist::Destination destination;
        destination.kind = static_cast<applist::Destination::Kind>(1 + (options >> 4) % 3);
        destination.value = body;
        destination.proto = static_cast<applist::Destination::Proto>((options >> 6) % 3);
        if (destination.kind == applist::Destination::Kind::host) last_host = body;
        if (body.size() >= 2 && (options & 0x30) == 0x30) {
          destination.port_lo = static_cast<uint8_t>(body[0]);
          destination.port_hi = static_cast<uint8_t>(body[1]);
        }
        rule.destinations.push_back(destination);
        networks.push_back(rule);
        break;
      }
      case 'r': {
        applist::Ip ip;
        ip.family = (options & 1) ? 6 : 4;
        ip.bytes.assign(body.begin(), body.end());
        resolved[last_host].push_back(ip);
        break;
      }
      case 'a': {
        PrefilterGroup group;
        for (const char c : body) group.text.push_back(static_cast<char16_t>(static_cast<uint8_t>(c)));
        table.groups.push_back(group);
        break;
      }
      default:
        break;
    }
  }
  const PrefilterTable* prefilter = (flags & 4) ? nullptr : &table;
  const bool observe_floor = (flags & 2) != 0;
  const CompiledPolicyBlob net =
      CompileNetPolicyBlob(networks, resolved, static_cast<uint8_t>(flags >> 6), (flags & 8) == 0, prefilter, true);
  Check(net, ValidateNetPolicyBlob);
  if (!net.error) {
    const auto driver = test::NetDriverValidatorCode(net.blob.data(), net.blob.size());
    if (driver && *driver != 0) std::abort();
  }
  const CompiledPolicyBlob exec = (flags & 16) ? CompileExecPolicyBlob(processes, flags & 1, prefilter, observe_floor, false)
                                               : CompileExecPolicy(processes, flags & 1, prefilter, observe_floor);
  Check(exec, ValidateExecPolicyBlob);
  if (!exec.error) {
    const auto driver = test::ExecDriverValidatorCode(exec.blob.data(), exec.blob.size());
    if (driver && *driver != 0) std::abort();
  }
  const CompiledPolicyBlob fs = CompileFsPolicy(files, prefilter, observe_floor);
  Check(fs, ValidateFsPolicyBlob);
  if (!fs.error) {
    const auto driver = test::FsDriverValidatorCode(fs.blob.data(), fs.blob.size());
    if (driver && *driver != 0) std::abort();
  }
  return 0;
}
