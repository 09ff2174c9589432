// Applying security information to named objects (files and folders in the machine prefix).
#pragma once

#include "accctrl.h"

OSTRIK_WIN32_BEGIN_DECLS

DWORD WINAPI SetNamedSecurityInfoW(LPWSTR pObjectName, SE_OBJECT_TYPE ObjectType,
                                   SECURITY_INFORMATION SecurityInfo, PSID psidOwner,
                                   PSID psidGroup, PACL pDacl, PACL pSacl);

// Security information by handle. Modelled: the owner of files and folders (the SID of the file's
// uid: the prefix's accounts table, else the usual mapping) and of a named-pipe handle, either end
// (the account of the process serving the pipe). The owner points into *ppSecurityDescriptor,
// which the caller frees with LocalFree.
DWORD WINAPI GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                             PSID* ppsidOwner, PSID* ppsidGroup, PACL* ppDacl, PACL* ppSacl,
                             PSECURITY_DESCRIPTOR* ppSecurityDescriptor);

// The DACL of a file or folder as the security functions see it, made from the Unix owner, mode
// and POSIX ACL: the owner's entry for its SID (root: LocalSystem), one per named user of the
// POSIX ACL, the group class as the Unix group's SID S-1-22-2-<gid>, the others as Everyone;
// read, write and execute become FILE_GENERIC_READ, _WRITE and _EXECUTE (all three: FILE_ALL_ACCESS).
// The DACL points into *ppSecurityDescriptor, which the caller frees with LocalFree. The failure
// "GetNamedSecurityInfoW" returns its code; "GetNamedSecurityInfoW NULL DACL" answers success
// without a DACL (which no Linux file can have).
DWORD WINAPI GetNamedSecurityInfoW(LPCWSTR pObjectName, SE_OBJECT_TYPE ObjectType,
                                   SECURITY_INFORMATION SecurityInfo, PSID* ppsidOwner, PSID* ppsidGroup,
                                   PACL* ppDacl, PACL* ppSacl, PSECURITY_DESCRIPTOR* ppSecurityDescriptor);

OSTRIK_WIN32_END_DECLS
