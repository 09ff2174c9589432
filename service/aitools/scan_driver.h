// The platform-neutral half of one AI-tool scan: the machine-wide sources into a `Machine`, the
// managed-only checks, then every account's home files, projects and project files through the
// per-tool checks, and the final normalisation. It sees files only through `FileAccess`.
#pragma once

#include <string>
#include <vector>

#include "service/aitools/account_list.h"
#include "service/aitools/file_access.h"
#include "service/aitools/scan_inputs.h"
#include "service/aitools/scan_result.h"

namespace keelstone::aitools {

ScanResult Scan(FileAccess& files, const AccountList& accounts, const ScanPaths& paths, const DocumentLoader& loader);

void ScanAccount(FileAccess& files, const Account& account, const Machine& machine, const ToolVersions& versions,
                 ScanResult& result);

Machine LoadMachine(FileAccess& files, const ScanPaths& paths, const DocumentLoader& loader, ScanResult& result);

HomeFiles LoadHomeFiles(FileAccess& files, DirHandle& home, const EntryScope& codex_listing_scope,
                        ScanResult& result);

std::vector<ProjectFiles> LoadProjectFiles(FileAccess& files, const Account& account,
                                           const std::vector<ProjectDir>& projects, ScanResult& result);

}  // namespace keelstone::aitools
