/*
 * Runs the rule-library jobs on the worker: each takes a service snapshot and edits the local
 * policy through ApplyPolicyEdit's read, edit and write cycle. On success it leaves a closure in
 * the commit slot that records the new processed set, catalogue or mode in the service. The edit
 * callbacks may run twice, because ApplyPolicyEdit rereads and retries after a version conflict,
 * so they keep only the last attempt's result for the commit. The fetch job downloads and parses
 * the catalogue first and applies the mode only to groups not yet processed.
 */
#include "service/rulelib/rule_library_jobs.h"

#include <memory>
#include <utility>

#include "service/rulelib/rule_catalog.h"
#include "service/rulelib/rule_library_policy.h"

namespace keelstone::rule_library {
namespace {

using windows::rule_library_win::ApplyPolicyEdit;
using windows::rule_library_win::EditOutcome;

// Code 2 makes ApplyPolicyEdit stop at once and return this reason without writing.
EditOutcome Refused(GroupEditStatus status) {
  EditOutcome outcome;
  outcome.code = 2;
  outcome.reason = GroupEditStatusName(status);
  return outcome;
}

// Add and remove share everything but the group operation.
ResultEntry RunGroupJob(RuleLibraryService& service, RuleLibraryService::CommitSlot& commit,
                        const std::function<GroupEditResult(const RuleLibrarySnapshot& snapshot,
                                                            const PolicyRuleSet& rules)>& operation) {
  ResultEntry result;
  const RuleLibrarySnapshot snapshot = service.Snapshot();
  // Adding or removing a group needs a catalogue held from an earlier fetch.
  if (!snapshot.has_catalog) {
    result.reason = "no_catalog";
    return result;
  }
  // Only the last attempt's result counts, so a retried write never mixes two readings.
  GroupEditResult last;
  auto edit = [&](const PolicyRuleSet& rules) {
    last = operation(snapshot, rules);
    // A refused edit reports the status name as the job's reason, for example "already_added".
    if (last.status != GroupEditStatus::ok) return Refused(last.status);
    EditOutcome outcome;
    outcome.code = 0;
    outcome.rules = last.rules;
    return outcome;
  };
  std::string reason;
  if (!ApplyPolicyEdit(service.deps().get_local_policy, service.deps().set_local_policy, edit,
                       reason)) {
    result.reason = reason;
    return result;
  }
  result.ok = true;
  // The closure holds the service by reference, so it must run while the service is alive; it
  // commits only the processed set of the attempt that was written.
  commit = [&service, processed = std::move(last.processed)]() mutable {
    service.CommitProcessed(std::move(processed));
  };
  return result;
}

}  // namespace

ResultEntry RunFetchJob(RuleLibraryService& service, const std::atomic<bool>& stop,
                        RuleLibraryService::CommitSlot& commit) {
  ResultEntry result;
  const RuleLibrarySnapshot snapshot = service.Snapshot();
  const RuleLibraryDeps& deps = service.deps();
  CatalogFetchOptions options;
  options.url = deps.catalog_url;
  options.max_bytes = kCatalogMaxBytes;
  options.timeout_seconds = kCatalogTimeoutSeconds;
  options.abort = &stop;
  options.user_agent = deps.user_agent;
  std::string body;
  std::string detail;
  // Without a fetch hook the job fails as if the network were down.
  const CatalogFetchStatus status =
      deps.fetch ? deps.fetch(options, body, detail) : CatalogFetchStatus::network_error;
  if (status != CatalogFetchStatus::ok) {
    result.reason = CatalogFetchStatusName(status);
    return result;
  }
  RuleCatalog catalog;
  std::string error;
  if (!ParseRuleCatalog(body, service.hooks(), catalog, error)) {
    result.reason = error;
    return result;
  }
  // Checked after the download and parse but before the policy is touched, so a stop never leaves
  // a half-applied fetch.
  if (stop.load()) {
    result.reason = "shutting_down";
    return result;
  }
  NewGroupsResult last;
  auto edit = [&](const PolicyRuleSet& rules) {
    last = ApplyModeToNewGroups(catalog, rules, snapshot.state.processed, snapshot.state.mode,
                                deps.limits);
    EditOutcome outcome;
    // Code 1 means nothing to write: ApplyPolicyEdit returns success without sending the policy.
    outcome.code = last.changed ? 0 : 1;
    if (last.changed) outcome.rules = last.rules;
    return outcome;
  };
  std::string reason;
  if (!ApplyPolicyEdit(deps.get_local_policy, deps.set_local_policy, edit, reason)) {
    result.reason = reason;
    return result;
  }
  result.ok = true;
  // Groups refused by the rule limit do not fail the fetch; each one is listed in the reason,
  // joined by "; ".
  for (const std::string& label : last.refused_labels) {
    if (!result.reason.empty()) result.reason += "; ";
    result.reason += "Couldn't add " + label + ": rule limit reached";
  }
  // With no clock the fetch time is committed as an empty text.
  const std::string fetched_at = deps.clock ? deps.clock() : std::string();
  // The parsed catalogue sits behind a shared pointer so the closure copies a pointer rather than
  // the catalogue; since the commit moves out of it, the closure is meant to run once.
  auto held = std::make_shared<RuleCatalog>(std::move(catalog));
  commit = [&service, body = std::move(body), held, fetched_at,
            processed = std::move(last.processed), added = std::move(last.added_labels)]() {
    service.CommitFetch(body, std::move(*held), fetched_at, processed, added);
  };
  return result;
}

ResultEntry RunAddJob(RuleLibraryService& service, const std::string& key,
                      RuleLibraryService::CommitSlot& commit) {
  return RunGroupJob(service, commit, [&](const RuleLibrarySnapshot& snapshot,
                                          const PolicyRuleSet& rules) {
    return AddGroup(snapshot.catalog, rules, snapshot.state.processed, key, service.deps().limits);
  });
}

ResultEntry RunRemoveJob(RuleLibraryService& service, const std::string& key, bool include_edited,
                         RuleLibraryService::CommitSlot& commit) {
  return RunGroupJob(service, commit, [&](const RuleLibrarySnapshot& snapshot,
                                          const PolicyRuleSet& rules) {
    return RemoveGroup(snapshot.catalog, rules, snapshot.state.processed, key, include_edited);
  });
}

// Changing the mode touches no policy; it only commits the new mode, which later fetches read from
// the snapshot.
ResultEntry RunSetModeJob(RuleLibraryService& service, RuleLibraryMode mode,
                          RuleLibraryService::CommitSlot& commit) {
  ResultEntry result;
  result.ok = true;
  commit = [&service, mode] { service.CommitMode(mode); };
  return result;
}

}  // namespace keelstone::rule_library
