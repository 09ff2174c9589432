// Applying security information to named objects (files and folders in the machine prefix).
#pragma once

#include "accctrl.h"

OSTRIK_WIN32_BEGIN_DECLS

DWORD WINAPI SetNamedSecurityInfoW(LPWSTR pObjectName, SE_OBJECT_TYPE ObjectType,
                                   SECURITY_INFORMATION SecurityInfo, PSID psidOwner,
                                   PSID psidGroup, PACL pDacl, PACL pSacl);

// Security information by handle. Modelled: the owner and the DACL of files and folders (the SID
// of the file's uid: the prefix's accounts table, else the usual mapping; the DACL as below) and
// the owner of a named-pipe handle, either end (the account of the process serving the pipe). The owner points into *ppSecurityDescriptor,
// which the caller frees with LocalFree.
DWORD WINAPI GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                             PSID* ppsidOwner, PSID* ppsidGroup, PACL* ppDacl, PACL* ppSacl,
                             PSECURITY_DESCRIPTOR* ppSecurityDescriptor);

// The same by name, for files and folders. Modelled for both: the owner (as above) and the DACL
// made from the owner, the mode and the POSIX ACL: an allowed entry each for the owner (root:
// LocalSystem), the named users and groups, the owning group (gid 0: Administrators) and others
// (Everyone), with their read, write and execute bits as file rights; entries without rights are
// left out. The failures "GetSecurityInfo NullDacl" and "GetNamedSecurityInfoW NullDacl" make the
// next call answer a null DACL.
DWORD WINAPI GetNamedSecurityInfoW(LPCWSTR pObjectName, SE_OBJECT_TYPE ObjectType,
                                   SECURITY_INFORMATION SecurityInfo, PSID* ppsidOwner, PSID* ppsidGroup,
                                   PACL* ppDacl, PACL* ppSacl, PSECURITY_DESCRIPTOR* ppSecurityDescriptor);

OSTRIK_WIN32_END_DECLS
