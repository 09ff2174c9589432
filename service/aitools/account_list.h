// The accounts one scan visits, in scan order: validated, sorted by name, without duplicates and
// capped, with a flag that tells the report the list is incomplete.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/aitools/file_access.h"

namespace keelstone::aitools {

struct Account {
  std::string name;  // printable UTF-8, 1 to 64 bytes
  uint32_t id = 0;   // 1-based number from the platform enumeration
  std::string home;  // absolute path of the profile folder
};

struct AccountList {
  std::vector<Account> accounts;
  bool incomplete = false;
};

inline constexpr size_t kMaxAccounts = 50;
inline constexpr uint32_t kMaxGeneratorCalls = 65'536;

// Generator statuses: it may put one account into the optional it is given.
inline constexpr int kGeneratorContinue = 0;
inline constexpr int kGeneratorEnd = 1;
inline constexpr int kGeneratorFailed = 2;

using AccountGenerator = std::function<int(std::optional<Account>*)>;
using AccountFilter = std::function<bool(const Account&)>;

// `files` gives the absolute-path test; without one the POSIX test is used.
void CollectAccounts(AccountList& list, const AccountGenerator& generator,
                     const std::function<bool()>& should_stop, const AccountFilter& filter,
                     FileAccess* files);
void BuildAccountList(AccountList& list, std::vector<Account> candidates, const AccountFilter& filter,
                      FileAccess* files);

}  // namespace keelstone::aitools
