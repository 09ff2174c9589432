/* The drivers' control device. */
#include "driver/common/ks_control_device.h"

#include <wdmsec.h>

#include "driver/common/ks_log.h"

/* D:P(A;;GA;;;SY)(A;;GA;;;BA), unit by unit: WCHAR is 16 bits in every build, a wide literal is not. */
static const WCHAR g_KsControlDeviceSddl[] = { 'D', ':', 'P', '(', 'A', ';', ';', 'G', 'A', ';', ';', ';', 'S', 'Y', ')',
                                               '(', 'A', ';', ';', 'G', 'A', ';', ';', ';', 'B', 'A', ')', 0 };

/* Completes each create and close, and cleanup when the spec asks for it, with success and 0
   bytes. It keeps no per-open state, so any open that passes the device's security descriptor
   succeeds. */
static NTSTATUS KsControlDeviceCreateClose(PDEVICE_OBJECT device, PIRP irp)
{
    UNREFERENCED_PARAMETER(device);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

/* The device is made before its link, and the dispatch routines are set only after both exist.
   *linkCreated turns TRUE only once the link exists. It is never set on failure, so the caller
   must start it FALSE for KsControlDeviceDelete to work right. */
NTSTATUS KsControlDeviceCreate(PDRIVER_OBJECT driverObject, const KsControlDeviceSpec* spec, PDEVICE_OBJECT* device,
                               BOOLEAN* linkCreated)
{
    UNICODE_STRING name;
    UNICODE_STRING link;
    UNICODE_STRING sddl;
    RtlInitUnicodeString(&name, spec->device_name);
    RtlInitUnicodeString(&link, spec->link_name);
    RtlInitUnicodeString(&sddl, g_KsControlDeviceSddl);
    /* FILE_DEVICE_SECURE_OPEN applies the descriptor also to opens of names below the device.
       Exclusive is FALSE, so several handles may be open at once. */
    NTSTATUS status = IoCreateDeviceSecure(driverObject, 0, &name, spec->device_type, FILE_DEVICE_SECURE_OPEN, FALSE,
                                           &sddl, spec->device_class, device);
    if (!NT_SUCCESS(status)) {
        /* An error line is written only when the spec names a log head. */
        if (spec->log_name) KsLog(KS_LOG_ERROR, "%s: IoCreateDeviceSecure failed 0x%08x\n", spec->log_name, status);
        *device = NULL;
        return status;
    }
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        if (spec->log_name) KsLog(KS_LOG_ERROR, "%s: IoCreateSymbolicLink failed 0x%08x\n", spec->log_name, status);
        /* The device is deleted here so a failed link leaves no device behind. */
        IoDeleteDevice(*device);
        *device = NULL;
        return status;
    }
    *linkCreated = TRUE;
    /* The buffered-I/O flag is set only once the link exists; a failed call never gets this far. */
    if (spec->buffered_io) (*device)->Flags |= DO_BUFFERED_IO;
    driverObject->MajorFunction[IRP_MJ_CREATE] = KsControlDeviceCreateClose;
    driverObject->MajorFunction[IRP_MJ_CLOSE] = KsControlDeviceCreateClose;
    if (spec->completes_cleanup) driverObject->MajorFunction[IRP_MJ_CLEANUP] = KsControlDeviceCreateClose;
    driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = spec->device_control;
    return STATUS_SUCCESS;
}

/* Deletes the link before the device. It clears each flag or pointer as it goes, so a second call
   finds nothing left to delete. */
VOID KsControlDeviceDelete(const KsControlDeviceSpec* spec, PDEVICE_OBJECT* device, BOOLEAN* linkCreated)
{
    if (*linkCreated) {
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, spec->link_name);
        IoDeleteSymbolicLink(&link);
        *linkCreated = FALSE;
    }
    if (*device) {
        IoDeleteDevice(*device);
        *device = NULL;
    }
}
