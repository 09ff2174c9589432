// Well-known SIDs and the names of SIDs on the simulated machine. The Administrators group takes
// the (possibly localized) name the prefix records (machine_facts.h); the accounts table names its
// accounts; LocalSystem is "SYSTEM" of "NT AUTHORITY".
#include <unistd.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "compat/win32/fault_injection.h"
#include "compat/win32/identity.h"
#include "compat/win32/machine_facts.h"
#include "compat/win32/text.h"

namespace keelstone::win32 {

namespace {

// This is the domain reported for every account from the accounts table.
constexpr wchar_t kMachineName[] = L"OSTRIK-PC";

struct AccountName {
  std::wstring name;
  std::wstring domain;
  SID_NAME_USE use = SidTypeUser;
};

bool NameOfSid(const std::string& sid, AccountName* out) {
  // The well-known SIDs are checked before the accounts table, so a table entry carrying one of
  // them is never reached. The Administrators name comes from the machine facts, not a constant.
  if (sid == "S-1-5-32-544") {
    *out = {MachineAdminGroup().name, L"BUILTIN", SidTypeAlias};
    return true;
  }
  if (sid == "S-1-5-18") {
    *out = {L"SYSTEM", L"NT AUTHORITY", SidTypeWellKnownGroup};
    return true;
  }
  if (auto account = AccountOfSid(sid)) {
    *out = {account->name, kMachineName, SidTypeUser};
    return true;
  }
  return false;
}

}  // namespace

}  // namespace keelstone::win32

using namespace keelstone::win32;

// The domain SID argument is ignored. The type is checked before cbSid, so an unknown type fails
// with ERROR_INVALID_PARAMETER even when cbSid is null.
extern "C" BOOL WINAPI CreateWellKnownSid(WELL_KNOWN_SID_TYPE WellKnownSidType, PSID, PSID pSid,
                                          DWORD* cbSid) {
  if (FailInjected("CreateWellKnownSid")) return FALSE;
  SidBytes sid;
  switch (WellKnownSidType) {
    case WinNullSid:
      sid = MakeSid(0, {0});
      break;
    case WinWorldSid:
      sid = MakeSid(1, {0});
      break;
    case WinLocalSystemSid:
      sid = MakeSid(5, {18});
      break;
    case WinLocalServiceSid:
      sid = MakeSid(5, {19});
      break;
    case WinNetworkServiceSid:
      sid = MakeSid(5, {20});
      break;
    case WinBuiltinDomainSid:
      sid = MakeSid(5, {32});
      break;
    case WinBuiltinAdministratorsSid:
      sid = MakeSid(5, {32, 544});
      break;
    case WinBuiltinUsersSid:
      sid = MakeSid(5, {32, 545});
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
  if (cbSid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // This is a size query: Administrators, with two sub-authorities, reports 16 bytes and
  // ERROR_INSUFFICIENT_BUFFER, and nothing is written.
  if (pSid == nullptr || *cbSid < sid.size()) {
    *cbSid = static_cast<DWORD>(sid.size());
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(pSid, sid.data(), sid.size());
  *cbSid = static_cast<DWORD>(sid.size());
  return TRUE;
}

extern "C" BOOL WINAPI LookupAccountSidW(LPCWSTR lpSystemName, PSID Sid, LPWSTR Name,
                                         LPDWORD cchName, LPWSTR ReferencedDomainName,
                                         LPDWORD cchReferencedDomainName, PSID_NAME_USE peUse) {
  if (FailInjected("LookupAccountSidW")) return FALSE;
  if (!SidLooksValid(Sid) || cchName == nullptr || cchReferencedDomainName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only a null or empty system name means the local machine.
  if (lpSystemName != nullptr && *lpSystemName != L'\0') {
    SetLastError(ERROR_NONE_MAPPED);  // no other machine is reachable
    return FALSE;
  }
  AccountName found;
  if (!NameOfSid(SidToString(Sid), &found)) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  // Too small (or no) buffers: both sizes, counting the terminating NUL.
  if (Name == nullptr || ReferencedDomainName == nullptr || *cchName < found.name.size() + 1 ||
      *cchReferencedDomainName < found.domain.size() + 1) {
    *cchName = static_cast<DWORD>(found.name.size() + 1);
    *cchReferencedDomainName = static_cast<DWORD>(found.domain.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // On success both counts are set without the NUL; on failure they include it. For SYSTEM, the
  // success count is 6 and a size query gives 7.
  std::memcpy(Name, found.name.c_str(), (found.name.size() + 1) * sizeof(WCHAR));
  std::memcpy(ReferencedDomainName, found.domain.c_str(), (found.domain.size() + 1) * sizeof(WCHAR));
  *cchName = static_cast<DWORD>(found.name.size());
  *cchReferencedDomainName = static_cast<DWORD>(found.domain.size());
  // peUse is optional and is written only on success.
  if (peUse != nullptr) *peUse = found.use;
  return TRUE;
}
