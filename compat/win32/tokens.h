#pragma once

// Access tokens: the identity a thread acts as. Impersonating a pipe client makes the calling
// thread's token the client's (its uid, mapped to SID and integrity by identity.h) until
// RevertToSelf.

#include <sys/types.h>

namespace keelstone::win32 {

void BeginImpersonation(uid_t uid);
void EndImpersonation();
// The uid the calling thread impersonates; false when it acts as itself.
bool ImpersonatedUid(uid_t* uid);

}  // namespace keelstone::win32
