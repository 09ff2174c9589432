// The LAN Manager calls the Windows components use: the members of a local group (level 0, their
// SIDs), paged with a resume handle, and freeing the buffers these calls return.
#pragma once

#include "windows.h"

typedef DWORD NET_API_STATUS;

#define NERR_Success 0
#define NERR_GroupNotFound 2220
#define MAX_PREFERRED_LENGTH ((DWORD)-1)

typedef struct _LOCALGROUP_MEMBERS_INFO_0 {
  PSID lgrmi0_sid;
} LOCALGROUP_MEMBERS_INFO_0, *PLOCALGROUP_MEMBERS_INFO_0, *LPLOCALGROUP_MEMBERS_INFO_0;

OSTRIK_WIN32_BEGIN_DECLS

NET_API_STATUS WINAPI NetLocalGroupGetMembers(LPCWSTR servername, LPCWSTR localgroupname,
                                              DWORD level, LPBYTE* bufptr, DWORD prefmaxlen,
                                              LPDWORD entriesread, LPDWORD totalentries,
                                              PDWORD_PTR resumehandle);
NET_API_STATUS WINAPI NetApiBufferFree(LPVOID Buffer);

OSTRIK_WIN32_END_DECLS
