/* Secure device creation: the device's security descriptor is given as SDDL text. */
#pragma once

#include "wdm.h"

KS_EXTERN_C_BEGIN

NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize,
                              PUNICODE_STRING deviceName, ULONG deviceType,
                              ULONG deviceCharacteristics, BOOLEAN exclusive,
                              PCUNICODE_STRING defaultSDDLString, LPCGUID deviceClassGuid,
                              PDEVICE_OBJECT* deviceObject);

KS_EXTERN_C_END
