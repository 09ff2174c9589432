// Tokens and SIDs: impersonation, thread and process tokens, token information, and the SID
// helper functions.
#include <sddl.h>
#include <unistd.h>

#include <cstring>

#include "compat/win32/fault_injection.h"
#include "compat/win32/handle_table.h"
#include "compat/win32/identity.h"
#include "compat/win32/process_info.h"
#include "compat/win32/text.h"
#include "compat/win32/tokens.h"

namespace keelstone::win32 {

namespace {

// Impersonation state is per thread, so one thread's BeginImpersonation never changes what another
// thread's OpenThreadToken sees. Only impersonating gates the other three: EndImpersonation clears
// just the flag, and the stale uid, pid and level are ignored until the next BeginImpersonation
// overwrites all of them.
thread_local bool impersonating = false;
thread_local uid_t impersonated_uid = 0;
thread_local pid_t impersonated_pid = 0;
thread_local int impersonated_level = SecurityImpersonation;

// A token handle's state: user, integrity RID and logon session id, all fixed at construction
// because the class has no setters. GetTokenInformation reads them back.
class TokenObject : public HandleObject {
 public:
  // Integrity follows the process and user through identity.h, and the session follows the uid.
  // Example: uid 1001 gets session 0x10000 + 1001 = 0x103E9.
  TokenObject(uid_t uid, pid_t pid)
      : uid_(uid), integrity_(IntegrityRidForProcess(pid, uid)), logon_id_(DefaultLogonId(uid)) {}
  // Takes integrity and session as given, for tokens that do not follow a process: NewLogonToken
  // and the elevated branch of OpenProcessToken.
  TokenObject(uid_t uid, DWORD integrity, uint64_t logon_id)
      : uid_(uid), integrity_(integrity), logon_id_(logon_id) {}
  HandleKind Kind() const override { return HandleKind::kToken; }
  // LocalSystem's logon session is the well-known 0x3E7; other users get one per uid.
  static uint64_t DefaultLogonId(uid_t uid) { return uid == 0 ? 0x3E7 : 0x10000 + uint64_t{uid}; }
  uid_t uid() const { return uid_; }
  DWORD integrity() const { return integrity_; }
  uint64_t logon_id() const { return logon_id_; }

 private:
  uid_t uid_;
  DWORD integrity_;
  uint64_t logon_id_;
};

// Pseudo-handles returned by GetCurrentProcess and GetCurrentThread. They are never inserted into
// the handle table; the functions below compare against these values before any table lookup.
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

// Copies a structure with one SID_AND_ATTRIBUTES followed by the SID into the caller's buffer.
BOOL ReturnSidAndAttributes(const SidBytes& sid, DWORD attributes, LPVOID out, DWORD size,
                            PDWORD needed_out) {
  // needed is stored even on failure, so a first call with a null buffer learns the size. Example:
  // a 28-byte SID (five sub-authorities) on a 64-bit build, where SID_AND_ATTRIBUTES is 16 bytes,
  // needs 44. The Sid pointer refers into the caller's own buffer, just after the entry.
  const DWORD needed = static_cast<DWORD>(sizeof(SID_AND_ATTRIBUTES) + sid.size());
  if (needed_out != nullptr) *needed_out = needed;
  if (out == nullptr || size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* entry = static_cast<SID_AND_ATTRIBUTES*>(out);
  auto* sid_copy = reinterpret_cast<uint8_t*>(entry + 1);
  std::memcpy(sid_copy, sid.data(), sid.size());
  entry->Sid = sid_copy;
  entry->Attributes = attributes;
  return TRUE;
}

BOOL ReturnStatistics(const TokenObject& token, LPVOID out, DWORD size, PDWORD needed_out) {
  if (needed_out != nullptr) *needed_out = sizeof(TOKEN_STATISTICS);
  if (out == nullptr || size < sizeof(TOKEN_STATISTICS)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  TOKEN_STATISTICS stats;
  std::memset(&stats, 0, sizeof(stats));
  // TokenId is the TokenObject's address split into halves, so it differs between live tokens but
  // can repeat for a later token once one is destroyed.
  const uintptr_t token_id = reinterpret_cast<uintptr_t>(&token);
  stats.TokenId.LowPart = static_cast<DWORD>(token_id);
  stats.TokenId.HighPart = static_cast<LONG>(static_cast<uint64_t>(token_id) >> 32);
  // The logon session id is split the same way: 0x103E9 gives LowPart 0x103E9 and HighPart 0.
  stats.AuthenticationId.LowPart = static_cast<DWORD>(token.logon_id());
  stats.AuthenticationId.HighPart = static_cast<LONG>(token.logon_id() >> 32);
  stats.ExpirationTime.QuadPart = 0x7FFFFFFFFFFFFFFFLL;  // never
  // Every token, including one from OpenThreadToken, reports itself as primary at
  // SecurityAnonymous; TokenObject keeps no impersonation level.
  stats.TokenType = TokenPrimary;
  stats.ImpersonationLevel = SecurityAnonymous;
  std::memcpy(out, &stats, sizeof(stats));
  return TRUE;
}

BOOL ReturnDword(DWORD value, LPVOID out, DWORD size, PDWORD needed_out) {
  if (needed_out != nullptr) *needed_out = sizeof(DWORD);
  if (out == nullptr || size < sizeof(DWORD)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // memcpy lets the caller's buffer be unaligned.
  std::memcpy(out, &value, sizeof(DWORD));
  return TRUE;
}

}  // namespace

// A second call replaces the first without nesting, and a single RevertToSelf ends it.
// OpenThreadToken checks level against SecurityAnonymous and SecurityIdentification.
void BeginImpersonation(uid_t uid, pid_t pid, int level) {
  impersonating = true;
  impersonated_level = level;
  impersonated_uid = uid;
  impersonated_pid = pid;
}

void EndImpersonation() { impersonating = false; }

HANDLE NewLogonToken(uid_t uid, uint64_t logon_id) {
  // The integrity here is fixed rather than taken from a process, whatever the uid; a uid 0 logon
  // token still reports elevated, because GetTokenInformation also counts uid 0.
  return InsertHandle(std::make_shared<TokenObject>(uid, DWORD{0x2000}, logon_id));
}

// uid must point somewhere when impersonating; pid may be null. Nothing is written when the thread
// acts as itself.
bool ImpersonatedUid(uid_t* uid, pid_t* pid) {
  if (!impersonating) return false;
  *uid = impersonated_uid;
  if (pid != nullptr) *pid = impersonated_pid;
  return true;
}

}  // namespace keelstone::win32

using namespace keelstone::win32;

extern "C" BOOL WINAPI RevertToSelf(void) {
  // Succeeds also when the thread was not impersonating.
  EndImpersonation();
  return TRUE;
}

extern "C" HANDLE WINAPI GetCurrentProcess(void) { return kCurrentProcess; }
extern "C" HANDLE WINAPI GetCurrentThread(void) { return kCurrentThread; }

extern "C" BOOL WINAPI OpenThreadToken(HANDLE ThreadHandle, DWORD, BOOL OpenAsSelf, PHANDLE TokenHandle) {
  if (FailInjected("OpenThreadToken")) return FALSE;
  // Only the calling thread's pseudo-handle is accepted and the desired access is ignored. When
  // both arguments are bad, the handle error is the one reported.
  if (TokenHandle == nullptr || ThreadHandle != kCurrentThread) {
    SetLastError(ThreadHandle != kCurrentThread ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uid_t uid;
  pid_t pid;
  // ERROR_NO_TOKEN tells the caller the thread is acting as itself.
  if (!ImpersonatedUid(&uid, &pid)) {
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
  }
  // An anonymous client's token cannot be opened at all; an identification-level one only with
  // the process's own rights, since the access check as the client would need to act as it.
  if (impersonated_level == SecurityAnonymous) {
    SetLastError(ERROR_CANT_OPEN_ANONYMOUS);
    return FALSE;
  }
  if (impersonated_level == SecurityIdentification && !OpenAsSelf) {
    SetLastError(ERROR_BAD_IMPERSONATION_LEVEL);
    return FALSE;
  }
  *TokenHandle = InsertHandle(std::make_shared<TokenObject>(uid, pid));
  return TRUE;
}

// Requested access is ignored; ProcessHandle is either the current-process pseudo-handle or a
// process handle from the table.
extern "C" BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD, PHANDLE TokenHandle) {
  if (FailInjected("OpenProcessToken")) return FALSE;
  if (TokenHandle == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uid_t uid;
  pid_t pid;
  if (ProcessHandle == kCurrentProcess) {
    // An elevated run of a user (real uid U, effective uid 0, as a set-uid helper makes it) is
    // that user at high integrity, as an administrator's tool started through the elevation
    // prompt is; real and effective 0 stay LocalSystem.
    const uid_t real = getuid();
    // Example: real uid 1001 with effective uid 0 gives uid 1001 at SECURITY_MANDATORY_HIGH_RID in
    // session 0x103E9. Real and effective 0 fall through to uid 0, whose session is 0x3E7.
    if (geteuid() == 0 && real != 0) {
      *TokenHandle = InsertHandle(std::make_shared<TokenObject>(real, DWORD{SECURITY_MANDATORY_HIGH_RID},
                                                                TokenObject::DefaultLogonId(real)));
      return TRUE;
    }
    uid = geteuid();
    pid = getpid();
  } else {
    auto process = LookupHandleAs<ProcessObject>(ProcessHandle, HandleKind::kProcess);
    // A wrong or stale handle fails here without this function setting an error itself.
    if (!process) return FALSE;
    if (!process->OwnerUid(&uid)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    pid = process->pid();
  }
  *TokenHandle = InsertHandle(std::make_shared<TokenObject>(uid, pid));
  return TRUE;
}

extern "C" BOOL WINAPI GetTokenInformation(HANDLE TokenHandle,
                                           TOKEN_INFORMATION_CLASS TokenInformationClass,
                                           LPVOID TokenInformation, DWORD TokenInformationLength,
                                           PDWORD ReturnLength) {
  if (FailInjected("GetTokenInformation")) return FALSE;
  auto token = LookupHandleAs<TokenObject>(TokenHandle, HandleKind::kToken);
  if (!token) return FALSE;
  const uid_t uid = token->uid();
  // uid 0 counts as elevated whatever its integrity, so a LocalSystem token reports
  // TokenElevationTypeFull. A uid 1001 token below SECURITY_MANDATORY_HIGH_RID reports
  // TokenElevationTypeDefault and elevation 0.
  const bool elevated = uid == 0 || token->integrity() >= SECURITY_MANDATORY_HIGH_RID;
  switch (TokenInformationClass) {
    case TokenUser:
      return ReturnSidAndAttributes(SidForUid(uid), 0, TokenInformation, TokenInformationLength,
                                    ReturnLength);
    case TokenIntegrityLevel:
      return ReturnSidAndAttributes(IntegritySid(token->integrity()),
                                    SE_GROUP_INTEGRITY | SE_GROUP_INTEGRITY_ENABLED,
                                    TokenInformation, TokenInformationLength, ReturnLength);
    case TokenStatistics:
      return ReturnStatistics(*token, TokenInformation, TokenInformationLength, ReturnLength);
    case TokenElevation:
      return ReturnDword(elevated ? 1 : 0, TokenInformation, TokenInformationLength, ReturnLength);
    case TokenElevationType:
      return ReturnDword(elevated ? TokenElevationTypeFull : TokenElevationTypeDefault,
                         TokenInformation, TokenInformationLength, ReturnLength);
    // Any other class, TokenGroups for instance, fails and leaves ReturnLength untouched.
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
}

extern "C" PUCHAR WINAPI GetSidSubAuthorityCount(PSID pSid) {
  // Byte 1 of a SID, after the revision byte, holds the sub-authority count.
  return static_cast<PUCHAR>(pSid) + 1;
}

extern "C" PDWORD WINAPI GetSidSubAuthority(PSID pSid, DWORD nSubAuthority) {
  // Sub-authorities start at byte 8, after the revision, the count and the six-byte identifier
  // authority. Index 2 is at 8 + 4*2 = 16.
  return reinterpret_cast<PDWORD>(static_cast<uint8_t*>(pSid) + 8 + 4 * nSubAuthority);
}

extern "C" BOOL WINAPI IsValidSid(PSID pSid) { return SidLooksValid(pSid) ? TRUE : FALSE; }

extern "C" DWORD WINAPI GetLengthSid(PSID pSid) {
  // An invalid SID reports length 0 rather than an error code.
  return SidLooksValid(pSid) ? static_cast<DWORD>(SidLength(pSid)) : 0;
}

extern "C" BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2) {
  if (!SidLooksValid(pSid1) || !SidLooksValid(pSid2)) return FALSE;
  size_t n = SidLength(pSid1);
  // Lengths are compared first, so memcmp reads only as many bytes as both SIDs hold. A pair with
  // an invalid member is unequal.
  return n == SidLength(pSid2) && std::memcmp(pSid1, pSid2, n) == 0;
}

extern "C" BOOL WINAPI CopySid(DWORD nDestinationSidLength, PSID pDestinationSid,
                               PSID pSourceSid) {
  if (!SidLooksValid(pSourceSid)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  size_t n = SidLength(pSourceSid);
  // Only the source length is checked; destination bytes beyond n keep their old contents.
  if (nDestinationSidLength < n) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(pDestinationSid, pSourceSid, n);
  return TRUE;
}

extern "C" BOOL WINAPI ConvertSidToStringSidW(PSID Sid, LPWSTR* StringSid) {
  if (FailInjected("ConvertSidToStringSidW")) return FALSE;
  if (!SidLooksValid(Sid) || StringSid == nullptr) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  *StringSid = LocalWideCopy(ToWide(SidToString(Sid)));
  return *StringSid != nullptr;
}

extern "C" BOOL WINAPI ConvertSidToStringSidA(PSID Sid, LPSTR* StringSid) {
  if (FailInjected("ConvertSidToStringSidA")) return FALSE;
  if (!SidLooksValid(Sid) || StringSid == nullptr) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  *StringSid = LocalNarrowCopy(SidToString(Sid));
  return *StringSid != nullptr;
}

extern "C" BOOL WINAPI ConvertStringSidToSidW(LPCWSTR StringSid, PSID* Sid) {
  SidBytes bytes;
  // Null arguments and unparsable text alike give ERROR_INVALID_SID.
  if (StringSid == nullptr || Sid == nullptr || !SidFromString(ToUtf8(StringSid), &bytes)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  // The SID lives in LocalAlloc memory, so it is released with LocalFree. If the allocation fails,
  // *Sid is left unchanged.
  void* out = LocalAlloc(LMEM_FIXED, bytes.size());
  if (out == nullptr) return FALSE;
  std::memcpy(out, bytes.data(), bytes.size());
  *Sid = out;
  return TRUE;
}
