// Security descriptor definition language: descriptors and SIDs to and from their text forms.
#pragma once

#include "winbase.h"

#define SDDL_REVISION_1 1
#define SDDL_REVISION SDDL_REVISION_1

OSTRIK_WIN32_BEGIN_DECLS

BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(
    LPCWSTR StringSecurityDescriptor, DWORD StringSDRevision,
    PSECURITY_DESCRIPTOR* SecurityDescriptor, PULONG SecurityDescriptorSize);
BOOL WINAPI ConvertSidToStringSidW(PSID Sid, LPWSTR* StringSid);
BOOL WINAPI ConvertSidToStringSidA(PSID Sid, LPSTR* StringSid);
BOOL WINAPI ConvertStringSidToSidW(LPCWSTR StringSid, PSID* Sid);

OSTRIK_WIN32_END_DECLS
