#pragma once

// The service's own local policy, built in code: what it enforces whenever it has no usable
// local_policy.json. Vendor and registry hosts are allowed on 443, data-exfiltration services are
// denied on every port, the persistence tools may not be read and the Startup folders may not be
// modified.

#include <string>
#include <vector>

#include "core/local_policy_schema.h"

namespace keelstone::windows {

class LocalPolicyHolder;

applist::NetworkRule MakeVendorAllowHostRule(const std::string& id, const std::vector<std::string>& hosts);
applist::NetworkRule MakeExfilDenyHostRule(const std::string& id, const std::vector<std::string>& hosts);
applist::FileRule MakePersistenceFileRule(const std::string& id, const std::string& path,
                                          applist::FileOperation operation);
void AddPersistenceToolRules(applist::LocalPolicy& policy);

// Version 1, twelve network rules then eight file rules; a fresh copy on every call.
applist::LocalPolicy BuiltinStarterGroups();

// The holder's snapshot while the file is in force (its last load error is empty), else the
// starter groups. A null holder gives the starter groups.
applist::LocalPolicy EffectiveLocalPolicy(const LocalPolicyHolder* holder);

}  // namespace keelstone::windows
