/* KsIoctlDispatch: the only way into the drivers' handlers. Every request holds the driver's
 * remove lock from here until it is completed, so unload can wait for all of them. */
#include "driver/common/ks_ioctl_dispatch.h"

#include "driver/common/ks_log.h"

static KS_DISPATCH_PAUSE g_ks_dispatch_pause;

VOID KsIoctlDispatchSetTestPause(KS_DISPATCH_PAUSE pause)
{
    g_ks_dispatch_pause = pause;
}

static NTSTATUS KsDispatchNotReady(PIRP irp)
{
    irp->IoStatus.Status = STATUS_DEVICE_NOT_READY;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_DEVICE_NOT_READY;
}

NTSTATUS KsIoctlDispatch(PDEVICE_OBJECT device, PIRP irp, const IoctlDispatchContext* context)
{
    UNREFERENCED_PARAMETER(device);
    if (InterlockedCompareExchange(context->stopping, 0, 0) == 1 ||
        !NT_SUCCESS(IoAcquireRemoveLock(context->remove_lock, irp))) {
        return KsDispatchNotReady(irp);
    }
    if (g_ks_dispatch_pause) g_ks_dispatch_pause(irp);
    /* Unload may have begun after the first look: it must not find a request it cannot wait for. */
    if (InterlockedCompareExchange(context->stopping, 0, 0) == 1) {
        IoReleaseRemoveLock(context->remove_lock, irp);
        return KsDispatchNotReady(irp);
    }
    irp->IoStatus.Information = 0;
    ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    BOOLEAN handled = FALSE;
    for (ULONG64 i = 0; context->table && i < context->rows; ++i) {
        if (context->table[i].code == code) {
            status = context->table[i].handler(irp);
            handled = TRUE;
            break;
        }
    }
    if (handled && status == STATUS_PENDING) return STATUS_PENDING;
    if (!handled) {
        KsLog(KS_LOG_TRACE, "%s: KsIoctlDispatch unhandled IoControlCode 0x%08x\n",
              context->log_tag ? context->log_tag : "keelstone-common", code);
        status = STATUS_INVALID_DEVICE_REQUEST;
    }
    irp->IoStatus.Status = status;
    IoReleaseRemoveLock(context->remove_lock, irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}
