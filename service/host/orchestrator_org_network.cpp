// The organisation's network policy: committing a delivered network_acl text, merging it with the
// local network rules, the checks a merged policy must pass before it reaches the driver, and the
// notice of a refused text.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "core/initapplist.h"
#include "core/platform_posix.h"
#include "service/host/orchestrator.h"
#include "service/pipeline/builtin_starter_groups.h"
#include "service/pipeline/net_policy_compiler.h"
#include "service/pipeline/prefilter_table.h"

namespace keelstone::windows {

namespace {

// The network driver's rule limit when it cannot take more.
constexpr size_t kNetDriverRuleCap = 16;

// Disabled rules are not counted, so they never count toward the driver's cap.
size_t CountEnabled(const std::vector<applist::NetworkRule>& rules) {
  return static_cast<size_t>(
      std::count_if(rules.begin(), rules.end(), [](const applist::NetworkRule& r) { return r.enabled; }));
}

// A text that can stand between double quotes on a JSON log line: control bytes, quotes and
// backslashes become apostrophes.
std::string CleanForLogLine(std::string text) {
  // Bytes at 0x80 and above are kept, so UTF-8 text passes through unchanged.
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') c = '\'';
  }
  return text;
}

}  // namespace

// This passes the holder, which can still be null before construction, to the free function of the
// same name.
applist::LocalPolicy Orchestrator::EffectiveLocalPolicy() const {
  return keelstone::windows::EffectiveLocalPolicy(local_policy_holder_.get());
}

// The string is copied under the policy mutex, so a reader never sees it halfway through an
// assignment in ApplyOrgNetworkAcl.
std::string Orchestrator::org_network_acl_text() {
  std::lock_guard<std::mutex> lock(policy_mu_);
  return org_network_acl_text_;
}

// A non-empty text must parse, merge with the effective local policy and pass a compile dry-run.
// Only then are the policy and text replaced and the generation bumped. An empty text clears any
// org policy. The function returns true only when the org policy changed, and rejections are
// reported after the mutex is released.
bool Orchestrator::ApplyOrgNetworkAcl(const std::string& text, std::string* in_force) {
  std::string code, detail;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(policy_mu_);
    // A valid text is committed even when it equals the one already in force. It returns true and
    // bumps the generation, so the caller reconciles again.
    if (!text.empty()) {
      auto policy = std::make_shared<applist::OrgNetworkPolicy>();
      std::string error;
      if (!applist::ParseOrgNetworkPolicy(text, *policy, error)) {
        code = "parse";
        detail = error;
      } else {
        const applist::MergedNetworkRules merged = applist::MergeNetworkRules(policy.get(), EffectiveLocalPolicy());
        if (!merged.ok) {
          code = "over_cap";
          detail = merged.error;
        } else if (!DryRunMergedNetworkCompile_locked(merged.rules, ParseAllowDeny(policy->default_action),
                                                      &error)) {
          code = "over_cap";
          detail = error;
        } else {
          org_network_policy_ = std::move(policy);
          org_network_acl_text_ = text;
          policy_generation_.fetch_add(1);
          changed = true;
        }
      }
    } else {
      // An empty text with no org policy in force changes nothing: no generation bump, and the
      // return is false.
      if (org_network_policy_ != nullptr) {
        org_network_policy_.reset();
        policy_generation_.fetch_add(1);
        changed = true;
      }
      org_network_acl_text_.clear();
    }
    // After a refusal, in_force receives the previously committed text, because the stored text
    // was left untouched.
    if (in_force != nullptr) *in_force = org_network_acl_text_;
  }
  // Reporting is left until after the lock scope, since it writes to the disk log and the event
  // store.
  if (!code.empty()) ReportOrgNetworkAclRejected(code, detail);
  return changed;
}

// This reads org_network_policy_. Every caller shown holds policy_mu_ while calling it. Without an
// org policy, the default action is 2; otherwise it is ParseAllowDeny of the org default.
MergedNetworkPolicy Orchestrator::MergeNetworkPolicy(const applist::LocalPolicy& local) {
  const applist::MergedNetworkRules rules = applist::MergeNetworkRules(org_network_policy_.get(), local);
  MergedNetworkPolicy merged;
  merged.rules = rules.rules;
  merged.ok = rules.ok;
  merged.error = rules.error;
  merged.has_org = org_network_policy_ != nullptr;
  merged.org_default_action = merged.has_org ? ParseAllowDeny(org_network_policy_->default_action) : 2;
  return merged;
}

// A prefilter table is built from the bundled catalogue on every call. If that build fails, the
// dry-run uses an empty table, so a catalogue problem never refuses a network policy. No host
// addresses are supplied, so only rule structure and count are tested.
bool Orchestrator::DryRunMergedNetworkCompile_locked(const std::vector<applist::NetworkRule>& rules,
                                                     uint8_t org_default_action, std::string* error) {
  std::string table_error;
  PrefilterTable table = BuildPrefilterTable(applist::GetBundledInitAppList(), table_error);
  if (!table_error.empty()) {
    std::fprintf(stderr,
                 "orchestrator: DryRunMergedNetworkCompile_locked: BuildPrefilterTable failed (%s) -- dry-running "
                 "with an empty table\n",
                 table_error.c_str());
    table = PrefilterTable();
  }
  const CompiledPolicyBlob compiled =
      CompileNetPolicyBlob(rules, HostAddressMap(), org_default_action, true, &table, true);
  if (compiled.error) {
    if (error != nullptr) *error = "merged compile dry-run failed: " + *compiled.error;
    return false;
  }
  return true;
}

// The result is empty when the driver reports lifting the cap, when 16 or fewer rules are enabled,
// or when the candidate enables no more rules than the policy now in force. Example: 20 enabled
// against 18 current asks for 20 - max(18,16) = 2 deletions. Against 10 current, it asks for 4.
std::string Orchestrator::NetworkRuleCapMessage(const MergedNetworkPolicy& merged) {
  std::optional<bool> lifts;
  // Without a registered query, lifts stays unset. That refuses like false, but the message says
  // the driver's version could not be read.
  if (auto query = net_lifts_rule_cap_.Get()) lifts = query();
  if (lifts.value_or(false)) return {};
  const size_t count = CountEnabled(merged.rules);
  if (count <= kNetDriverRuleCap) return {};
  // The current count merges the stored local policy with the org policy in force, not with the
  // candidate being checked.
  const size_t current =
      CountEnabled(applist::MergeNetworkRules(org_network_policy_.get(), EffectiveLocalPolicy()).rules);
  // A policy that adds no enabled rules is never refused on this ground.
  if (count <= current) return {};
  const std::string cap = std::to_string(kNetDriverRuleCap);
  const std::string tail =
      lifts.has_value()
          ? "the installed Ostrik network driver enforces at most " + cap + " (update Ostrik to lift this)"
          : "the Ostrik network driver's version could not be read, so at most " + cap + " are allowed";
  return std::to_string(count) + " network rules are enabled, but " + tail + ". Disable or delete " +
         std::to_string(count - std::max(current, kNetDriverRuleCap)) + " network rule(s).";
}

// The checks run in order: merge error, then compile dry-run, then rule cap. The first problem
// found is returned, and an empty string means the policy passes.
std::string Orchestrator::CheckMergedNetworkPolicy(const MergedNetworkPolicy& merged) {
  if (!merged.ok) return merged.error;
  std::string error;
  if (!DryRunMergedNetworkCompile_locked(merged.rules, merged.org_default_action, &error)) return error;
  return NetworkRuleCapMessage(merged);
}

// Only detail is cleaned for the log line; the callers shown pass fixed code words. The store
// insert's result is ignored, and the timestamp stays empty if formatting fails.
void Orchestrator::ReportOrgNetworkAclRejected(const std::string& code, const std::string& detail) {
  std::fprintf(stderr, "orchestrator: org network_acl rejected: code=%s detail=%s\n", code.c_str(), detail.c_str());
  if (RollingFileLog* log = disk_log_.get()) {
    log->AppendLine("{\"evt\":\"org_network_acl_rejected\",\"code\":\"" + code + "\",\"detail\":\"" +
                    CleanForLogLine(detail) + "\"}");
  }
  if (SentrionConfig* store = store_.get()) {
    EventRecord record;
    record.event_type = "network_policy_rejected";
    record.source = "org_network_policy_rejected";
    record.action = code;
    char when[32];
    if (FormatTimeUTC(static_cast<int64_t>(std::time(nullptr)), when, sizeof(when))) record.timestamp = when;
    (void)store->InsertEvent(record);
  }
}

// The watermark check on report.sequence can drop a report before anything is written. Past it,
// the config value is rewritten even when the names are unchanged. Names are announced only when
// ChangedValue yields something relative to the last recorded set.
void Orchestrator::ReportAppListBlockUnsupported(const AppListBlockReport& report) {
  std::lock_guard<std::mutex> lock(applist_block_mu_);
  if (!AdvanceWatermark(applist_block_notice_.last_sequence, report.sequence)) return;
  SentrionConfig* store = store_.get();
  if (store != nullptr) {
    const int rc = store->SetConfig("applist_block_unsupported", report.names);
    if (rc != 0) {
      std::fprintf(stderr,
                   "orchestrator: SetConfig(applist_block_unsupported=%s) failed rc=%d -- ctl-status will report "
                   "stale/empty value\n",
                   report.names.c_str(), rc);
    }
  }
  const std::string names = ChangedValue(report.names, applist_block_notice_.names);
  if (names.empty()) return;
  std::fprintf(stderr,
               "orchestrator: AppList entries request block:true, which Windows does not enforce (matcher migration "
               "step 0, design N7): %s\n",
               names.c_str());
  if (RollingFileLog* log = disk_log_.get()) {
    log->AppendLine("{\"evt\":\"applist_block_unsupported\",\"names\":\"" + CleanForLogLine(names) + "\"}");
  }
  if (store == nullptr) return;  // never recorded as told: the next push tells again
  EventRecord record;
  record.event_type = "applist_block_unsupported";
  record.source = "applist_block_unsupported";
  record.action = "unsupported";
  record.target_path = names;
  char when[32];
  if (FormatTimeUTC(static_cast<int64_t>(std::time(nullptr)), when, sizeof(when))) record.timestamp = when;
  const int rc = store->InsertEvent(record);
  if (rc != 0) {
    std::fprintf(stderr,
                 "orchestrator: InsertEvent(applist_block_unsupported) failed rc=%d -- will retry emitting for %s on "
                 "next push\n",
                 rc, names.c_str());
    return;
  }
  // The names are recorded as told only after the insert succeeds. A failed insert is therefore
  // retried on the next push.
  applist_block_notice_.SetNames(names);
}

}  // namespace keelstone::windows
