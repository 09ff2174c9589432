// Which Windows accounts have a profile on this machine, where each profile folder lies, which SID
// owns it and whether that SID is a direct member of the local Administrators group: read from the
// registry's profile list through `WinSystem`, once per scan.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/aitools/account_list.h"
#include "service/aitools/file_access.h"
#include "service/aitools/win_system.h"

namespace keelstone::aitools {

struct AccountEnumeration {
  std::vector<Account> accounts;  // registry order
  std::vector<OwnerRecord> owner_records;  // same order; account id = index + 1
  bool incomplete = false;
};

struct ProfileAccount {
  uint32_t status = 0;  // 0, or 2 when the entry is bad
  std::optional<Account> account;
  std::string sid;
};

using ExhaustedFn = std::function<bool()>;

inline constexpr uint32_t kMaxProfileSubkeys = 0x10000;

std::optional<std::vector<std::string>> CollectAdminSids(WinSystem& system, const ExhaustedFn& exhausted);
AccountEnumeration EnumerateWinAccounts(WinSystem& system,
                                        const std::optional<std::vector<std::string>>& admin_sids,
                                        const ExhaustedFn& exhausted);
bool IsUserProfileSid(const std::wstring& subkey);
ProfileAccount AccountFromProfile(const std::wstring& subkey, const RegistryValue& image_path,
                                  WinSystem& system);

}  // namespace keelstone::aitools
