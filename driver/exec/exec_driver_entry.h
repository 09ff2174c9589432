/* The entry point of ostrikex, for the tests that load it in their own process. */
#ifndef OSTRIK_DRIVER_EXEC_DRIVER_ENTRY_H
#define OSTRIK_DRIVER_EXEC_DRIVER_ENTRY_H

#include <ntddk.h>

#ifdef __cplusplus
extern "C" {
#endif

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

#ifdef __cplusplus
}
#endif

#endif
