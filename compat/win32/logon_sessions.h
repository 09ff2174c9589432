#pragma once

// Who is logged on where, as tests pin it: the console session, the user of a session
// (WTSQuerySessionInformationW with WTSUserName and WTSDomainName, WTSQueryUserToken) and the
// principal name of a logon session (LsaGetLogonSessionData). A session without a pinned user has
// none: its user and domain texts are empty and WTSQueryUserToken fails with ERROR_NO_TOKEN. A
// logon session's principal name is empty unless pinned. Failures of each call can be injected by
// their names (fault_injection.h).

#include <windows.h>

#include <cstdint>
#include <string>

namespace keelstone::win32 {

struct SessionLogon {
  std::wstring user;
  std::wstring domain;
  uint64_t logon_id = 0;
};

// WTSGetActiveConsoleSessionId answers `session` (0xFFFFFFFF: no one at the console).
void SetActiveConsoleSession(DWORD session);
void SetSessionLogon(DWORD session, const SessionLogon& logon);
void SetLogonUpn(uint64_t logon_id, const std::wstring& upn);
// Back to the machine's own answers: no pinned console, users or principal names.
void ClearLogonOverrides();

}  // namespace keelstone::win32
