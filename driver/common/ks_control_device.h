/* The control device every driver opens to the service: a named device object under the same
 * security descriptor (full access for SYSTEM and Administrators only), its link, and the
 * create/close completion. The drivers differ in names, device type and class, buffered I/O and
 * whether cleanup requests come to them, so those come in through a KsControlDeviceSpec. */
#ifndef OSTRIK_DRIVER_KS_CONTROL_DEVICE_H
#define OSTRIK_DRIVER_KS_CONTROL_DEVICE_H

#include <ntddk.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KsControlDeviceSpec {
    PCWSTR device_name;
    PCWSTR link_name;
    ULONG device_type; /* a DEVICE_TYPE */
    const GUID* device_class; /* NULL: none */
    BOOLEAN buffered_io;
    BOOLEAN completes_cleanup; /* IRP_MJ_CLEANUP is completed like create and close */
    PDRIVER_DISPATCH device_control;
    /* The head of the error lines a failed creation logs ("keelstone-fs: KsFsDeviceCreate");
     * NULL logs none. */
    const char* log_name;
} KsControlDeviceSpec;

/* Creates the device and its link and sets the driver's create, close (and cleanup) and
 * device-control routines. On failure nothing is left behind and *device is NULL. */
NTSTATUS KsControlDeviceCreate(PDRIVER_OBJECT driverObject, const KsControlDeviceSpec* spec, PDEVICE_OBJECT* device,
                               BOOLEAN* linkCreated);
/* Deletes what KsControlDeviceCreate made; safe after a failed or a repeated call. */
VOID KsControlDeviceDelete(const KsControlDeviceSpec* spec, PDEVICE_OBJECT* device, BOOLEAN* linkCreated);

#ifdef __cplusplus
}
#endif

#endif
