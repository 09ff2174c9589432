/* ostriknet control device: its names and class, the IOCTL table and the version, statistics,
 * START and STOP handlers. */
#include "driver/net/net_driver.h"

#include "driver/common/ks_control_device.h"
#include "driver/common/ks_ioctl_dispatch.h"
#include "driver/common/ks_log.h"

/* Name of the control device, spelled as a NUL-terminated WCHAR array; KsControlDeviceCreate and
   KsControlDeviceDelete both read it through g_KsNetDeviceSpec. */
static const WCHAR g_KsNetDeviceNameText[] = { '\\', 'D', 'e', 'v', 'i', 'c', 'e', '\\', 'o', 's', 't', 'r', 'i', 'k', 'n', 'e', 't', 0 };
/* Name of the symbolic link. Whether it was made is recorded in g_KsNet.link_created, which both
   create and delete receive. */
static const WCHAR g_KsNetLinkNameText[] = { '\\', 'D', 'o', 's', 'D', 'e', 'v', 'i', 'c', 'e', 's', '\\', 'o', 's', 't', 'r', 'i', 'k', 'n', 'e', 't', 0 };

static const GUID g_KsNetDeviceClass = { 0x4b534e45, 0x0001, 0x4001, { 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01 } };

/* Maps each IOCTL code to its handler; a handler gets only the IRP and returns the status. The
   handlers in this file set IoStatus.Information to 0 before any check, so a failure returns no
   bytes. */
static const KS_IOCTL_ROW g_KsNetIoctlTable[] = {
    { KS_NET_IOCTL_GET_VERSION, KsNetIoctlGetVersion },
    { KS_NET_IOCTL_GET_STATS, KsNetIoctlGetStats },
    { KS_NET_IOCTL_SET_POLICY, KsNetIoctlSetPolicy },
    { KS_NET_IOCTL_GET_EVENTS, KsNetIoctlGetEvents },
    { KS_NET_IOCTL_START, KsNetIoctlStart },
    { KS_NET_IOCTL_STOP, KsNetIoctlStop },
    { KS_NET_IOCTL_APPLY_SCOPE_MARKS, KsNetIoctlApplyScopeMarks },
    { KS_NET_IOCTL_PUSH_IMAGE_FACTS, KsNetIoctlPushImageFacts },
    { KS_NET_IOCTL_QUERY_APPLIST, KsNetIoctlQueryAppList },
};

/* Gives the common dispatcher the table and its row count, taken from the array size so a new row
   needs no other edit. It also gets the unloading flag and the remove lock that KsNetUnload
   drains. */
static const IoctlDispatchContext g_KsNetDispatch = {
    g_KsNetIoctlTable, sizeof g_KsNetIoctlTable / sizeof g_KsNetIoctlTable[0], &g_KsNet.unloading,
    &g_KsNet.remove_lock, "ostriknet",
};

static NTSTATUS KsNetDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    return KsIoctlDispatch(device, irp, &g_KsNetDispatch);
}

/* Passed unchanged to both create and delete, so the two agree on the names and the link. */
static const KsControlDeviceSpec g_KsNetDeviceSpec = {
    .device_name = g_KsNetDeviceNameText,
    .link_name = g_KsNetLinkNameText,
    .device_type = KS_NET_DEVICE_TYPE,
    .device_class = &g_KsNetDeviceClass,
    .buffered_io = FALSE,
    .completes_cleanup = TRUE,
    .device_control = KsNetDeviceControl,
    .log_name = NULL,
};

/* Stores the new device object in g_KsNet.device, which DriverEntry later passes to KsWfpRegister. */
NTSTATUS KsDeviceCreate(PDRIVER_OBJECT driverObject)
{
    return KsControlDeviceCreate(driverObject, &g_KsNetDeviceSpec, &g_KsNet.device, &g_KsNet.link_created);
}

VOID KsDeviceDelete(VOID)
{
    KsControlDeviceDelete(&g_KsNetDeviceSpec, &g_KsNet.device, &g_KsNet.link_created);
}

NTSTATUS KsNetIoctlGetVersion(PIRP irp)
{
    irp->IoStatus.Information = 0;
    /* A larger buffer is accepted, but only sizeof(NetVersionReply) bytes are written and
       reported. */
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength < sizeof(NetVersionReply)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    NetVersionReply reply;
    /* Zeroing first makes padding, and any field not set below, reach the caller as zeros rather
       than stack bytes. */
    RtlZeroMemory(&reply, sizeof reply);
    reply.magic = KS_NET_POLICY_MAGIC;
    reply.interface_version = KS_INTERFACE_VERSION;
    reply.major = KS_NET_VERSION_MAJOR;
    reply.minor = KS_NET_VERSION_MINOR;
    reply.patch = KS_NET_VERSION_PATCH;
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &reply, sizeof reply);
    irp->IoStatus.Information = sizeof reply;
    return STATUS_SUCCESS;
}

NTSTATUS KsNetIoctlGetStats(PIRP irp)
{
    irp->IoStatus.Information = 0;
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength < sizeof(NetStatsReply)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    NetStatsReply reply;
    RtlZeroMemory(&reply, sizeof reply);
    /* InterlockedCompareExchange(x, 0, 0) is an atomic load. Started reads 1 while filters stay
       installed even with the flag clear: a STOP whose KsWfpStop failed has already set started to
       0, yet its filters remain. */
    reply.started = (InterlockedCompareExchange(&g_KsNet.started, 0, 0) != 0 || KsWfpFiltersInstalled()) ? 1u : 0u;
    reply.dropped = (uint64_t)InterlockedCompareExchange64(&g_KsNet.ring.drops, 0, 0);
    reply.policy_generation = KsNetPolicyGeneration();
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &reply, sizeof reply);
    irp->IoStatus.Information = sizeof reply;
    return STATUS_SUCCESS;
}

NTSTATUS KsNetIoctlStart(PIRP irp)
{
    irp->IoStatus.Information = 0;
    /* Only the caller that turns started from 0 to 1 starts filtering. A repeated or concurrent
       START sees 1, skips KsWfpStart, still runs the backfill below and returns success. */
    if (InterlockedCompareExchange(&g_KsNet.started, 1, 0) == 0) {
        NTSTATUS status = KsWfpStart();
        if (!NT_SUCCESS(status)) {
            /* Putting the flag back to 0 lets a later START try again. */
            InterlockedExchange(&g_KsNet.started, 0);
            KsLog(KS_LOG_ERROR, "ksnet: IoctlStart: KsWfpStart failed 0x%x\n", status);
            return status;
        }
    }
    (VOID)KsNetStartBackfill();
    return STATUS_SUCCESS;
}

NTSTATUS KsNetIoctlStop(PIRP irp)
{
    irp->IoStatus.Information = 0;
    /* The flag is cleared before KsWfpStop runs. If stopping fails, the flag stays 0 and the
       KsWfpFiltersInstalled check makes the next STOP try again. */
    BOOLEAN wasStarted = InterlockedCompareExchange(&g_KsNet.started, 0, 1) == 1;
    if (wasStarted || KsWfpFiltersInstalled()) {
        NTSTATUS status = KsWfpStop();
        if (!NT_SUCCESS(status)) {
            KsLog(KS_LOG_ERROR, "ksnet: IoctlStop: KsWfpStop failed 0x%x\n", status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}
