/* ostrikfs control device: its names, the IOCTL table and the handlers of version, statistics,
 * start, stop and the no-op request. */
#include "driver/fs/fs_driver.h"

#include "driver/common/ks_control_device.h"
#include "driver/common/ks_log.h"

/* Device object name, written as a NUL-terminated character array. */
static const WCHAR g_KsFsDeviceNameText[] = { '\\', 'D', 'e', 'v', 'i', 'c', 'e', '\\', 'o', 's', 't', 'r', 'i', 'k', 'f', 's', 0 };
/* Symbolic link name for the same device, also NUL-terminated. */
static const WCHAR g_KsFsLinkNameText[] = { '\\', 'D', 'o', 's', 'D', 'e', 'v', 'i', 'c', 'e', 's', '\\', 'o', 's', 't', 'r', 'i', 'k', 'f', 's', 0 };

/* Pairs each IOCTL code with its handler; every handler takes only the IRP. */
static const KS_IOCTL_ROW g_KsFsIoctlTable[] = {
    { KS_FS_IOCTL_GET_VERSION, KsFsIoctlGetVersion },
    { KS_FS_IOCTL_GET_STATS, KsFsIoctlGetStats },
    { KS_FS_IOCTL_START, KsFsIoctlStart },
    { KS_FS_IOCTL_STOP, KsFsIoctlStop },
    { KS_FS_IOCTL_NOOP, KsFsIoctlNoop },
    { KS_FS_IOCTL_GET_EVENTS, KsFsIoctlGetEvents },
    { KS_FS_IOCTL_PUSH_IMAGE_FACTS, KsFsIoctlPushImageFacts },
    { KS_FS_IOCTL_SET_POLICY, KsFsIoctlSetPolicy },
    { KS_FS_IOCTL_APPLY_SCOPE_MARKS, KsFsIoctlApplyScopeMarks },
    { KS_FS_IOCTL_QUERY_APPLIST, KsFsIoctlQueryAppList },
};

/* Gives the shared dispatcher the table with a row count computed from the array, the stopping
   flag and remove lock from g_KsFs, and the log name. */
static const IoctlDispatchContext g_KsFsDispatch = {
    g_KsFsIoctlTable, sizeof g_KsFsIoctlTable / sizeof g_KsFsIoctlTable[0], &g_KsFs.stopping,
    &g_KsFs.remove_lock, "keelstone-fs",
};

static NTSTATUS KsFsDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    return KsIoctlDispatch(device, irp, &g_KsFsDispatch);
}

/* Buffered I/O is set, and the handlers below read and write through AssociatedIrp.SystemBuffer. */
static const KsControlDeviceSpec g_KsFsDeviceSpec = {
    .device_name = g_KsFsDeviceNameText,
    .link_name = g_KsFsLinkNameText,
    .device_type = FILE_DEVICE_UNKNOWN,
    .device_class = NULL,
    .buffered_io = TRUE,
    .completes_cleanup = FALSE,
    .device_control = KsFsDeviceControl,
    .log_name = "keelstone-fs: KsFsDeviceCreate",
};

/* Create and delete share the spec and the two g_KsFs fields that hold the device and whether its
   link exists. */
NTSTATUS KsFsDeviceCreate(PDRIVER_OBJECT driverObject)
{
    return KsControlDeviceCreate(driverObject, &g_KsFsDeviceSpec, &g_KsFs.device, &g_KsFs.link_created);
}

VOID KsFsDeviceDelete(VOID)
{
    KsControlDeviceDelete(&g_KsFsDeviceSpec, &g_KsFs.device, &g_KsFs.link_created);
}

static PIO_STACK_LOCATION KsFsStack(PIRP irp)
{
    return IoGetCurrentIrpStackLocation(irp);
}

/* An output buffer smaller than the reply is refused before anything is written. The reply is
   zeroed so that fields not set below go out as zeros, and Information reports the reply's size. */
NTSTATUS KsFsIoctlGetVersion(PIRP irp)
{
    if (KsFsStack(irp)->Parameters.DeviceIoControl.OutputBufferLength < sizeof(DriverVersionReply)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    DriverVersionReply reply;
    RtlZeroMemory(&reply, sizeof reply);
    reply.magic = KS_FS_POLICY_MAGIC;
    reply.interface_version = KS_INTERFACE_VERSION;
    reply.major = KS_FS_VERSION_MAJOR;
    reply.minor = KS_FS_VERSION_MINOR;
    reply.revision = KS_FS_VERSION_REVISION;
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &reply, sizeof reply);
    irp->IoStatus.Information = sizeof reply;
    return STATUS_SUCCESS;
}

/* Each counter is read with a compare-exchange of 0 for 0, which changes nothing but reads the
   value atomically. The values are not read under one lock, so they can come from slightly
   different moments. */
NTSTATUS KsFsIoctlGetStats(PIRP irp)
{
    if (KsFsStack(irp)->Parameters.DeviceIoControl.OutputBufferLength < sizeof(FsStatsReply)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    FsStatsReply reply;
    RtlZeroMemory(&reply, sizeof reply);
    for (ULONG i = 0; i < KS_FS_NAME_INFO_BUCKETS; ++i) {
        reply.name_info_failures[i] = (uint32_t)InterlockedCompareExchange(&g_KsFs.name_info_failures[i], 0, 0);
    }
    reply.reeval_in_flight = (uint32_t)InterlockedCompareExchange(&g_KsFs.reeval_in_flight, 0, 0);
    reply.filtering = (uint32_t)InterlockedCompareExchange(&g_KsFs.filtering, 0, 0);
    reply.layout_version = KS_FS_STATS_LAYOUT_VERSION;
    reply.policy_generation = KsFsPolicyGeneration();
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &reply, sizeof reply);
    irp->IoStatus.Information = sizeof reply;
    return STATUS_SUCCESS;
}

/* A failed backfill is logged, but START still succeeds. The unclassified-failure log counter is
   reset so each START can log up to KS_FS_UNCLASSIFIED_LOG_LIMIT lines again, and filtering is
   switched on last. */
NTSTATUS KsFsIoctlStart(PIRP irp)
{
    UNREFERENCED_PARAMETER(irp);
    NTSTATUS status = KsFsBackfill();
    if (!NT_SUCCESS(status)) {
        KsLog(KS_LOG_WARNING, "keelstone-fs: START - backfill failed 0x%08x; continuing with B4 fallback\n", status);
    }
    InterlockedExchange(&g_KsFs.unclassified_logged, 0);
    InterlockedExchange(&g_KsFs.filtering, 1);
    KsLog(KS_LOG_INFO, "keelstone-fs: START \xe2\x80\x94 g_filtering set to 1\n");
    return STATUS_SUCCESS;
}

/* Filtering is switched off first; then the pid cache, the backfill gate and the agent tree are
   cleared. */
NTSTATUS KsFsIoctlStop(PIRP irp)
{
    UNREFERENCED_PARAMETER(irp);
    InterlockedExchange(&g_KsFs.filtering, 0);
    KsFsPidCacheFlush();
    KsFsBackfillGateReset();
    KsAgentTreeFlush(&g_KsFs.tree);
    KsLog(KS_LOG_INFO,
          "keelstone-fs: STOP \xe2\x80\x94 g_filtering set to 0, pid cache flushed, backfill gate reset, agent tree flushed\n");
    return STATUS_SUCCESS;
}

/* Succeeds without touching the IRP or any state. */
NTSTATUS KsFsIoctlNoop(PIRP irp)
{
    UNREFERENCED_PARAMETER(irp);
    return STATUS_SUCCESS;
}
