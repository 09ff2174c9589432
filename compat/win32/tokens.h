#pragma once

// Access tokens: the identity a thread acts as. Impersonating a pipe client makes the calling
// thread's token the client's (its uid, mapped to SID and integrity by identity.h) until
// RevertToSelf.

#include <sys/types.h>
#include <windows.h>

#include <cstdint>

namespace keelstone::win32 {

// Makes the calling thread act as the process `pid` of user `uid` (its integrity follows the
// process, see identity.h) at the client's impersonation level (SECURITY_IMPERSONATION_LEVEL).
void BeginImpersonation(uid_t uid, pid_t pid, int level = 2);
void EndImpersonation();
// The uid (and process) the calling thread impersonates; false when it acts as itself.
bool ImpersonatedUid(uid_t* uid, pid_t* pid = nullptr);
// A primary token of user `uid` (medium integrity) in the logon session `logon_id`, as
// WTSQueryUserToken hands out for a session's user.
HANDLE NewLogonToken(uid_t uid, uint64_t logon_id);

}  // namespace keelstone::win32
