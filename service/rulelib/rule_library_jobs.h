#pragma once

// The four rule-library jobs. Each reads a snapshot, does its slow work without the service mutex
// and, on success, leaves its change of the service state in the commit slot for FinishJob.

#include <atomic>
#include <string>

#include "service/rulelib/rule_library_service.h"

namespace keelstone::rule_library {

// Limits of the catalogue download.
inline constexpr uint64_t kCatalogMaxBytes = 524288;
inline constexpr int32_t kCatalogTimeoutSeconds = 10;

ResultEntry RunFetchJob(RuleLibraryService& service, const std::atomic<bool>& stop,
                        RuleLibraryService::CommitSlot& commit);
ResultEntry RunAddJob(RuleLibraryService& service, const std::string& key,
                      RuleLibraryService::CommitSlot& commit);
ResultEntry RunRemoveJob(RuleLibraryService& service, const std::string& key, bool include_edited,
                         RuleLibraryService::CommitSlot& commit);
ResultEntry RunSetModeJob(RuleLibraryService& service, RuleLibraryMode mode,
                          RuleLibraryService::CommitSlot& commit);

}  // namespace keelstone::rule_library
