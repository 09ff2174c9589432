/*
 * Lists the Windows accounts that have a user profile by walking the registry profile list through
 * `WinSystem`. Each SID-shaped subkey's ProfileImagePath is expanded, checked and turned into an
 * Account named after the last folder of its home. The accounts are then deduplicated by
 * ASCII-lowercased name and given 1-based ids. Each one is paired with an OwnerRecord whose admin
 * flag comes from the SIDs that CollectAdminSids gathered page by page. Exhaustion, enumeration
 * errors, bad entries, a profile list that changed between two snapshots and duplicate names do
 * not abort the scan; they set `incomplete`.
 */
#include "service/aitools/win_accounts.h"

#include <cstring>
#include <set>
#include <utility>

#include "service/aitools/scan_result.h"
#include "service/aitools/win_path.h"

namespace keelstone::aitools {

namespace {

// Keeps an account together with its SID until EnumerateWinAccounts assigns ids and builds the
// matching OwnerRecord.
struct ProfileEntry {
  Account account;
  std::string sid;
};

// Folds only A to Z; every other unit, including non-ASCII letters, is returned unchanged.
wchar_t LowerAsciiWide(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// Registry string data in WCHAR units, whatever their width on this platform.
std::wstring WideFromRegistry(const std::vector<uint8_t>& data) {
  // The division truncates, so a trailing partial unit is dropped: 7 bytes with a 2-byte wchar_t
  // give 3 units.
  std::wstring text(data.size() / sizeof(wchar_t), L'\0');
  // The guard skips the copy for empty data.
  if (!text.empty()) std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
  return text;
}

}  // namespace

// Accepts only the two 9-character SID prefixes shown and refuses names ending in ".bak" in any
// ASCII case, so "S-1-5-21-1-2-3-1001.BAK" is skipped. Anything shorter than 9 units is refused
// before the prefix is read.
bool IsUserProfileSid(const std::wstring& subkey) {
  if (subkey.size() < 9) return false;
  const std::wstring_view head(subkey.data(), 9);
  if (head != L"S-1-5-21-" && head != L"S-1-12-1-") return false;
  // The size is at least 9 here, so taking the last 4 units cannot underflow.
  std::wstring tail = subkey.substr(subkey.size() - 4);
  for (wchar_t& c : tail) c = LowerAsciiWide(c);
  return tail != L".bak";
}

// Returns status 0 with no account when the value does not exist (the caller skips it quietly),
// status 0 with an account on success, and status 2 for anything malformed (the caller marks the
// scan incomplete). An open error takes precedence over a query error.
ProfileAccount AccountFromProfile(const std::wstring& subkey, const RegistryValue& image_path,
                                  WinSystem& system) {
  ProfileAccount out;
  out.status = 2;
  const uint32_t status = image_path.open_status != 0 ? image_path.open_status : image_path.query_status;
  if (status == kWinFileNotFound) {
    out.status = 0;
    return out;
  }
  if (status != 0) return out;
  // Only REG_SZ and REG_EXPAND_SZ data are taken; environment expansion below is applied to both
  // types.
  if (image_path.type != kRegSz && image_path.type != kRegExpandSz) return out;
  std::optional<std::string> sid = Utf16ToUtf8(subkey);
  if (!sid) return out;

  std::wstring raw = WideFromRegistry(image_path.data);
  while (!raw.empty() && raw.back() == L'\0') raw.pop_back();
  if (raw.find(L'\0') != std::wstring::npos || !Utf16ToUtf8(raw)) return out;
  const std::optional<std::wstring> expanded = system.ExpandEnvironment(raw);
  if (!expanded) return out;
  std::optional<std::string> path = Utf16ToUtf8(*expanded);
  if (!path) return out;

  // A trailing separator is dropped so "C:\Users\bob\" yields "bob" as its last component; a bare
  // drive root keeps its separator and is then refused by IsWinAbsolute.
  if (!path->empty() && (path->back() == '\\' || path->back() == '/')) {
    const WinPath parsed = ParseWinPath(*path);
    if (!(parsed.kind == WinPathKind::drive && parsed.components.empty())) path->pop_back();
  }
  // As the tests pin, IsWinAbsolute refuses a drive root and anything unparsable, so components is
  // non-empty and back() below is valid.
  if (!IsWinAbsolute(*path)) return out;
  const WinPath parsed = ParseWinPath(*path);
  const std::string& name = parsed.components.back();
  if (!IsPrintableUtf8(name, kMaxUserBytes)) return out;

  // Id 0 is left here and replaced with a 1-based index by EnumerateWinAccounts.
  out.status = 0;
  out.account = Account{name, 0, std::move(*path)};
  out.sid = std::move(*sid);
  return out;
}

// Pages through the Administrators members with an opaque resume token that WinSystem advances.
// kWinMoreData asks for another page and kWinSuccess ends the loop. Any other result, or
// exhaustion before a page, gives nullopt, which EnumerateWinAccounts treats as "no SID is admin".
std::optional<std::vector<std::string>> CollectAdminSids(WinSystem& system, const ExhaustedFn& exhausted) {
  std::vector<std::string> sids;
  uintptr_t resume = 0;
  while (true) {
    if (exhausted && exhausted()) return std::nullopt;
    std::vector<std::string> page;
    const uint32_t result = system.AdminGroupMembers(&resume, &page);
    if (result != kWinSuccess && result != kWinMoreData) return std::nullopt;
    sids.insert(sids.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
    if (result == kWinSuccess) return sids;
  }
}

AccountEnumeration EnumerateWinAccounts(WinSystem& system,
                                        const std::optional<std::vector<std::string>>& admin_sids,
                                        const ExhaustedFn& exhausted) {
  AccountEnumeration result;
  const auto is_exhausted = [&exhausted] { return exhausted && exhausted(); };
  if (is_exhausted()) {
    result.incomplete = true;
    return result;
  }
  // Snapshots are taken before and after the walk so that an add, removal or rewrite in the list
  // during enumeration can be detected.
  const ProfileListSnapshot before = system.ProfileListInfo();
  std::vector<ProfileEntry> entries;
  bool ended = false;
  for (uint32_t index = 0;; ++index) {
    // Reaching the subkey cap or running out of budget leaves `ended` false, which marks the
    // result incomplete.
    if (is_exhausted() || index == kMaxProfileSubkeys) break;
    std::wstring subkey;
    const uint32_t status = system.EnumProfileKey(index, &subkey);
    if (status == kWinNoMoreItems) {
      ended = true;
      break;
    }
    // Any other enumeration error stops the walk early.
    if (status != 0) break;
    // Subkeys that are not user profile SIDs are skipped without affecting completeness.
    if (!IsUserProfileSid(subkey)) continue;
    const RegistryValue value =
        system.QueryValue(std::wstring(kProfileListKey) + L"\\" + subkey, L"ProfileImagePath");
    ProfileAccount profile = AccountFromProfile(subkey, value, system);
    // A bad entry is left out but the walk goes on.
    if (profile.status != 0) {
      result.incomplete = true;
      continue;
    }
    if (profile.account) entries.push_back({std::move(*profile.account), std::move(profile.sid)});
  }
  if (!ended) {
    result.incomplete = true;
  } else {
    const ProfileListSnapshot after = system.ProfileListInfo();
    // The entries already gathered are kept; a failed snapshot or any difference in count or
    // last-write time only flags them as possibly stale.
    if (before.status != 0 || after.status != 0 || before.subkey_count != after.subkey_count ||
        before.last_write_time != after.last_write_time) {
      result.incomplete = true;
    }
  }

  std::set<std::string> admins;
  if (admin_sids) admins.insert(admin_sids->begin(), admin_sids->end());
  std::set<std::string> seen_names;
  for (ProfileEntry& entry : entries) {
    // The first account in registry order wins a name; later ones differing only in ASCII case are
    // dropped and mark the result incomplete.
    if (!seen_names.insert(AsciiLower(entry.account.name)).second) {
      result.incomplete = true;
      continue;
    }
    // Ids are dense and 1-based in owner_records order, so id N is owner_records[N-1]; RecordOf
    // and Probe in the file-access code rely on this.
    entry.account.id = static_cast<uint32_t>(result.owner_records.size() + 1);
    const bool is_admin = admins.count(entry.sid) != 0;
    // The home is copied, not moved, because the account pushed next still needs it.
    result.owner_records.push_back(OwnerRecord{std::move(entry.sid), entry.account.home, is_admin});
    result.accounts.push_back(std::move(entry.account));
  }
  return result;
}

}  // namespace keelstone::aitools
