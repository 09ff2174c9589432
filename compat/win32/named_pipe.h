#pragma once

// Named pipes on Unix stream sockets. A pipe name is a folder holding one socket per process that
// serves instances of it (named_pipe_server.cpp); every WriteFile is one framed message (a 32-bit
// little-endian length, then the bytes), so message-mode reads return at most one message and
// ERROR_MORE_DATA while it goes on. A client's open is answered at once by the serving process:
// an instance that listens takes it, and with none listening the answer is ERROR_PIPE_BUSY.

#include <windows.h>

#include <string>

namespace keelstone::win32 {

// CreateFileW on "\\.\pipe\<name>".
HANDLE OpenPipeClient(const std::wstring& name, DWORD access, DWORD flags);

// The open request byte a client sends for its security quality of service: 'O' impersonation
// (also delegation, and no SECURITY_SQOS_PRESENT at all), 'I' identification, 'N' anonymous.
char OpenRequestForFlags(DWORD flags);
// The impersonation level (SECURITY_IMPERSONATION_LEVEL value) an open request grants.
int ImpersonationLevelForRequest(char request);
bool IsOpenRequest(char request);

// Session ids and their states as the terminal-services calls report them. By default a caller's
// session is its logind session (numeric ids only) and otherwise 0; tests set them per uid, in
// this process or, for every process of the machine, in the prefix's "sessions" file (lines
// "uid <uid> <session>" and "state <session> <state>").
void SetSessionForUid(uint32_t uid, DWORD session);
void SetSessionState(DWORD session, DWORD wts_connect_state);
void ClearSessionOverrides();
// The session of a process: the override of its uid, else its logind session, else 0.
DWORD SessionOfProcess(uint32_t pid, uint32_t uid);

}  // namespace keelstone::win32
