/*
 * Turns enumerated accounts into the list one scan visits. CollectAccounts pulls candidates from
 * the generator, one per call, and then hands them to BuildAccountList. BuildAccountList drops
 * unusable accounts, orders the rest by name, keeps one account per name, applies the caller's
 * filter and caps the result. The list's incomplete flag is set when the cap cuts it off, when the
 * generator fails or runs out of calls, or when a stop is requested.
 */
#include "service/aitools/account_list.h"

#include <algorithm>
#include <utility>

#include "service/aitools/scan_result.h"
#include "service/aitools/win_path.h"

namespace keelstone::aitools {

namespace {

// The absolute-path test comes from `files` when one is given, and otherwise a canonical POSIX
// path is required.
bool IsUsable(const Account& account, FileAccess* files) {
  if (account.name.empty() || !IsPrintableUtf8(account.name, kMaxUserBytes)) return false;
  if (!IsPrintableUtf8(account.home, kMaxWinPathBytes)) return false;
  return files != nullptr ? files->IsAbsolute(account.home) : IsCanonicalPosixAbsPath(account.home);
}

}  // namespace

void BuildAccountList(AccountList& list, std::vector<Account> candidates, const AccountFilter& filter,
                      FileAccess* files) {
  std::erase_if(candidates, [files](const Account& a) { return !IsUsable(a, files); });
  // std::string compares as unsigned bytes, so this is the byte order; stable keeps the first of
  // equal names in enumeration order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Account& a, const Account& b) { return a.name < b.name; });
  // Equal names sit next to each other after the stable sort, so std::unique keeps the first of
  // each run, which is the one enumerated first.
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const Account& a, const Account& b) { return a.name == b.name; }),
                   candidates.end());
  list.accounts.clear();
  list.incomplete = false;
  for (Account& account : candidates) {
    // The filter runs before the cap test, so rejected accounts take no slot. With 50 passing
    // accounts the list is full and complete; a 51st passing account leaves 50 kept and sets
    // incomplete.
    if (filter && !filter(account)) continue;
    if (list.accounts.size() == kMaxAccounts) {
      list.incomplete = true;
      break;
    }
    list.accounts.push_back(std::move(account));
  }
}

void CollectAccounts(AccountList& list, const AccountGenerator& generator,
                     const std::function<bool()>& should_stop, const AccountFilter& filter,
                     FileAccess* files) {
  std::vector<Account> candidates;
  // The flag stays true when the loop ends by a stop request, a failed status or
  // kMaxGeneratorCalls calls with no end.
  bool aborted = true;  // until the generator reports its end
  for (uint32_t call = 0; call < kMaxGeneratorCalls; ++call) {
    if (should_stop && should_stop()) break;
    std::optional<Account> account;
    const int status = generator(&account);
    if (status == kGeneratorEnd) {
      aborted = false;
      break;
    }
    if (status == kGeneratorFailed) break;
    // Any status other than end or failed goes on, and a call that fills no account adds nothing.
    if (account) candidates.push_back(std::move(*account));
  }
  BuildAccountList(list, std::move(candidates), filter, files);
  // Stop is checked again after the build, so a stop requested meanwhile still marks the list
  // incomplete.
  if (!list.incomplete && !aborted && should_stop) aborted = should_stop();
  list.incomplete = list.incomplete || aborted;
}

}  // namespace keelstone::aitools
