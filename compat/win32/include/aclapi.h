// Applying security information to named objects (files and folders in the machine prefix).
#pragma once

#include "accctrl.h"

OSTRIK_WIN32_BEGIN_DECLS

DWORD WINAPI SetNamedSecurityInfoW(LPWSTR pObjectName, SE_OBJECT_TYPE ObjectType,
                                   SECURITY_INFORMATION SecurityInfo, PSID psidOwner,
                                   PSID psidGroup, PACL pDacl, PACL pSacl);

// Security information of an object by handle. Modelled: the owner of a named-pipe handle (either
// end), which is the account of the process serving the pipe, by the one identity mapping. The
// returned owner points into *ppSecurityDescriptor, which the caller frees with LocalFree.
DWORD WINAPI GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                             PSID* ppsidOwner, PSID* ppsidGroup, PACL* ppDacl, PACL* ppSacl,
                             PSECURITY_DESCRIPTOR* ppSecurityDescriptor);

OSTRIK_WIN32_END_DECLS
