#pragma once

// Named pipes on Unix stream sockets. Each pipe name is one listening socket under the prefix's
// pipe folder; every WriteFile is one framed message (a 32-bit little-endian length, then the
// bytes), so message-mode reads return at most one message and ERROR_MORE_DATA while it goes on.
// A client's open is accepted only when a server instance is waiting in ConnectNamedPipe: the
// server answers the connection with one handshake byte, and a client that does not receive it
// within the handshake time gets ERROR_PIPE_BUSY. Knobs (milliseconds, from the environment):
// OSTRIK_WIN_PIPE_HANDSHAKE_MS (default 250) and OSTRIK_WIN_PIPE_FLUSH_MS, the bound of
// FlushFileBuffers on a pipe (default 2000).

#include <windows.h>

#include <string>

namespace keelstone::win32 {

// CreateFileW on "\\.\pipe\<name>".
HANDLE OpenPipeClient(const std::wstring& name, DWORD access, DWORD flags);

// Session ids and their states as the terminal-services calls report them. By default a caller's
// session is its logind session (numeric ids only) and otherwise 0; tests set them per uid.
void SetSessionForUid(uint32_t uid, DWORD session);
void SetSessionState(DWORD session, DWORD wts_connect_state);
void ClearSessionOverrides();
// The session of a process: the override of its uid, else its logind session, else 0.
DWORD SessionOfProcess(uint32_t pid, uint32_t uid);

}  // namespace keelstone::win32
