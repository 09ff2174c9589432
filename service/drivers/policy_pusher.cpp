/*
 * Compiles the local policy into one blob per driver and sends each blob through
 * DriverClient::SetPolicy, netfilter first, then exec, then fs, filling a report per driver and
 * keeping each pushed blob's rule rows. A prefilter table goes only to a driver that reports
 * AppList-tree support; for any other driver a stderr line explains the downgrade. A netfilter
 * compile failure can fall back to the local-only rules with a log default, and the org rules are
 * then marked dropped. PushResultJson renders the three reports with an all_ok flag that is true
 * only when each driver compiled and its push returned 0.
 */
#include "service/drivers/policy_pusher.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <variant>

#include "core/json_text.h"
#include "core/platform_posix.h"
#include "service/pipeline/exec_policy_compiler.h"
#include "service/pipeline/fs_policy_compiler.h"

namespace keelstone::windows {
namespace {

std::string Now() {
  char text[32] = {};
  // A whole-second UTC timestamp, taken just after SetPolicy returns.
  FormatTimeUTC(static_cast<int64_t>(std::time(nullptr)), text, sizeof text);
  return text;
}

void CapabilityLine(const char* driver) {
  std::fprintf(stderr,
               "policy_pusher: %s driver does not report AppList-tree capability (or its version could not be read) "
               "-- pushing a v1 blob WITHOUT the prefilter table; that driver admits no agent root at creation. "
               "Remedy: upgrade the driver (exec >= 0.3, fs >= 0.2, net >= 1.2) or, for a newer major, a daemon that "
               "understands it.\n",
               driver);
}

// The table for a driver: given and understood, else none (with the capability line when given).
const PrefilterTable* TableFor(DriverClient& client, DriverId driver, const char* name, const PrefilterTable* table) {
  // A null table stays null without asking the driver, so no capability line is printed when no
  // table was offered.
  if (table == nullptr) return nullptr;
  if (client.SupportsAppListTree(driver)) return table;
  CapabilityLine(name);
  return nullptr;
}

// Sends a compiled blob and fills the report's push fields; the blob's rows go to `rows`.
void PushBlob(DriverClient& client, DriverId driver, CompiledPolicyBlob& compiled, const PrefilterTable* table,
              DriverPushReport& report, std::vector<RuleIndexEntry>& rows) {
  report.blob_bytes = compiled.blob.size();
  report.compiled = true;
  // The rows are moved out of `compiled`, so the caller's blob no longer holds them after this
  // call.
  rows = std::move(compiled.rule_index);
  report.push_attempted = true;
  // The status is stored whatever its value: a failed push still counts as attempted, and its rows
  // stay in `rows`.
  report.last_push_status = client.SetPolicy(driver, compiled.blob);
  report.last_push_at = Now();
  // True only when a table went with the blob and the driver accepted it with status 0.
  report.prefilter_v2 = table != nullptr && report.last_push_status == 0;
}

void TwinLines(const char* name, const CompiledPolicyBlob& compiled) {
  // A twin-pass error takes precedence; the omitted-twins line is printed only when the pass
  // itself succeeded.
  if (!compiled.twin_error.empty()) {
    std::fprintf(stderr, "policy_pusher: %s — zero-folder twin pass failed (%s); pushed without twins\n", name,
                 compiled.twin_error.c_str());
  } else if (compiled.twins_omitted) {
    std::fprintf(stderr,
                 "policy_pusher: %s — zero-folder twins omitted (driver tables full); a rule with \\**\\ does not "
                 "match zero folders until the policy shrinks\n",
                 name);
  }
}

bool ReportOk(const DriverPushReport& report) {
  // On a compile error Push never calls PushBlob, so compiled and push_attempted keep their
  // initial values for that driver.
  return report.compiled && report.push_attempted && report.last_push_status == 0;
}

// Writes "key":{...} with no leading comma, so the caller places the commas between reports. The
// twin fields and push_attempted are not written.
void AppendReport(std::string& out, const char* key, const DriverPushReport& report) {
  out += "\"";
  out += key;
  out += "\":{\"last_push_status\":" + std::to_string(report.last_push_status);
  out += ",\"last_push_at\":";
  AppendJsonString(out, report.last_push_at);
  out += ",\"compile_error\":";
  AppendJsonString(out, report.compile_error);
  out += ",\"blob_bytes\":" + std::to_string(report.blob_bytes);
  out += std::string(",\"prefilter_v2\":") + (report.prefilter_v2 ? "true" : "false") + "}";
}

}  // namespace

bool PolicyPushResult::AllOk() const { return ReportOk(exec) && ReportOk(fs) && ReportOk(net); }

PolicyPusher::PolicyPusher(DriverClient* client) : client_(client) {
  // Aborting here lets Push dereference client_ without a check.
  if (client_ == nullptr) {
    std::fputs("policy_pusher: DriverClient is null -- aborting\n", stderr);
    std::abort();
  }
}

PolicyPushResult PolicyPusher::Push(const applist::LocalPolicy& policy,
                                    const std::vector<applist::AppListEntry>& /*catalogue*/,
                                    const HostAddressMap& resolved, bool wsl_rule,
                                    const std::vector<applist::NetworkRule>& merged_network_rules,
                                    uint8_t network_default_action,
                                    const std::vector<applist::NetworkRule>* local_only_network_rules,
                                    const PrefilterTable* prefilter) {
  PolicyPushResult result;
  DriverClient& client = *client_;

  // When the net driver's version does not allow the loopback byte, the stderr line shows that
  // version, or unknown when the query fails, and compiling goes on without the byte.
  const bool loopback = NetDriverSupportsLoopbackAction(client);
  if (!loopback) {
    const auto version = client.QueryNetVersion();
    std::string text = "unknown";
    if (version) {
      text = std::to_string(version->major) + "." + std::to_string(version->minor) + "." +
             std::to_string(version->patch);
    }
    std::fprintf(stderr,
                 "policy_pusher: netfilter driver version %s is not in the supported range (need major 1 with minor "
                 ">= 1) — omitting the D-5 loopback_unmatched_action header byte. That driver keeps the pre-#586 "
                 "behavior, where an org deny default can block an unmatched loopback flow of a loopback-covered "
                 "process. Remedy: a pre-1.1 driver needs a DRIVER upgrade; a newer major needs a DAEMON that "
                 "understands it (extend NetDriverSupportsLoopbackAction).\n",
                 text.c_str());
  }

  // The netfilter blob is compiled and pushed before exec and fs; a failure there does not stop
  // the other two pushes.
  const PrefilterTable* net_table = TableFor(client, DriverId::net, "netfilter", prefilter);
  CompiledPolicyBlob net = CompileNetPolicyBlob(merged_network_rules, resolved, network_default_action, loopback,
                                                net_table, true);
  // With local-only rules given, a failed compile of the merged rules is retried with only those
  // rules and a KS_VERDICT_LOG default, and the first error becomes the drop reason. If the retry
  // also fails, its error, not the first one, becomes the compile error.
  if (net.error && local_only_network_rules != nullptr) {
    result.org_network_dropped = true;
    result.org_network_drop_reason = *net.error;
    net = CompileNetPolicyBlob(*local_only_network_rules, resolved, KS_VERDICT_LOG, loopback, net_table, true);
  }
  if (net.error) {
    result.net.compile_error = *net.error;
  } else {
    PushBlob(client, DriverId::net, net, net_table, result.net, result.net_rules);
  }

  std::vector<applist::ProcessRule> processes;
  for (const auto& entry : policy.process_rules) {
    // Only entries holding a ProcessRule are kept; other alternatives of the variant are skipped.
    if (const auto* rule = std::get_if<applist::ProcessRule>(&entry)) processes.push_back(*rule);
  }
  const PrefilterTable* exec_table = TableFor(client, DriverId::exec, "exec", prefilter);
  CompiledPolicyBlob exec = CompileExecPolicy(processes, wsl_rule, exec_table, true);
  if (exec.error) {
    result.exec.compile_error = *exec.error;
  } else {
    // The twin outcomes are recorded before the push, so they show even when SetPolicy fails.
    result.exec.zero_folder_twins_omitted = exec.twins_omitted;
    result.exec.zero_folder_twins_error = exec.twin_error;
    TwinLines("exec", exec);
    PushBlob(client, DriverId::exec, exec, exec_table, result.exec, result.exec_rules);
  }

  std::vector<applist::FileRule> files;
  for (const auto& entry : policy.file_rules) {
    // As for processes, only FileRule entries go to the fs compiler.
    if (const auto* rule = std::get_if<applist::FileRule>(&entry)) files.push_back(*rule);
  }
  const PrefilterTable* fs_table = TableFor(client, DriverId::fs, "fs", prefilter);
  CompiledPolicyBlob fs = CompileFsPolicy(files, fs_table, true);
  if (fs.error) {
    result.fs.compile_error = *fs.error;
  } else {
    result.fs.zero_folder_twins_omitted = fs.twins_omitted;
    result.fs.zero_folder_twins_error = fs.twin_error;
    TwinLines("fs", fs);
    PushBlob(client, DriverId::fs, fs, fs_table, result.fs, result.fs_rules);
  }
  return result;
}

std::string PushResultJson(const PolicyPushResult& result) {
  // Keys come in the order exec, fs, netfilter, not the order Push sent the blobs in.
  std::string out = "{";
  AppendReport(out, "exec", result.exec);
  out += ",";
  AppendReport(out, "fs", result.fs);
  out += ",";
  AppendReport(out, "netfilter", result.net);
  out += std::string(",\"all_ok\":") + (result.AllOk() ? "true" : "false") + "}";
  return out;
}

}  // namespace keelstone::windows
