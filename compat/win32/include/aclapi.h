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

OSTRIK_WIN32_END_DECLS
