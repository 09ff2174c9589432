// Applying security information to named objects (files and folders in the machine prefix).
#pragma once

#include "accctrl.h"

OSTRIK_WIN32_BEGIN_DECLS

DWORD WINAPI SetNamedSecurityInfoW(LPWSTR pObjectName, SE_OBJECT_TYPE ObjectType,
                                   SECURITY_INFORMATION SecurityInfo, PSID psidOwner,
                                   PSID psidGroup, PACL pDacl, PACL pSacl);

OSTRIK_WIN32_END_DECLS
