/* ostrikex control device: its names, the IOCTL table and the handlers of version, statistics,
 * START and STOP. */
#include "driver/exec/exec_driver.h"

#include "driver/common/ks_control_device.h"

static const WCHAR g_KsExecDeviceNameText[] = { '\\', 'D', 'e', 'v', 'i', 'c', 'e', '\\', 'o', 's', 't', 'r', 'i', 'k', 'e', 'x', 0 };
static const WCHAR g_KsExecLinkNameText[] = { '\\', '?', '?', '\\', 'o', 's', 't', 'r', 'i', 'k', 'e', 'x', 0 };

/* Each IOCTL code maps to its handler. The row count handed over below comes from the array size,
   so adding a row needs no other change here. */
static const KS_IOCTL_ROW g_KsExecIoctlTable[] = {
    { KS_EXEC_IOCTL_GET_VERSION, KsExecIoctlGetVersion },
    { KS_EXEC_IOCTL_GET_STATS, KsExecIoctlGetStats },
    { KS_EXEC_IOCTL_SET_POLICY, KsExecIoctlSetPolicy },
    { KS_EXEC_IOCTL_START, KsExecIoctlStart },
    { KS_EXEC_IOCTL_STOP, KsExecIoctlStop },
    { KS_EXEC_IOCTL_GET_EVENTS, KsExecIoctlGetEvents },
    { KS_EXEC_IOCTL_APPLY_SCOPE_MARKS, KsExecIoctlApplyScopeMarks },
    { KS_EXEC_IOCTL_PUSH_IMAGE_FACTS, KsExecIoctlPushImageFacts },
    { KS_EXEC_IOCTL_QUERY_APPLIST, KsExecIoctlQueryAppList },
};

/* Hands KsIoctlDispatch the table and its row count, plus the same stopping flag and remove lock
   that KsExecUnload raises and then waits on. */
static const IoctlDispatchContext g_KsExecDispatch = {
    g_KsExecIoctlTable, sizeof g_KsExecIoctlTable / sizeof g_KsExecIoctlTable[0], &g_KsEx.stopping,
    &g_KsEx.remove_lock, "keelstone-exec",
};

static NTSTATUS KsExecDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    return KsIoctlDispatch(device, irp, &g_KsExecDispatch);
}

static const KsControlDeviceSpec g_KsExecDeviceSpec = {
    .device_name = g_KsExecDeviceNameText,
    .link_name = g_KsExecLinkNameText,
    .device_type = FILE_DEVICE_UNKNOWN,
    .device_class = NULL,
    .buffered_io = TRUE,
    .completes_cleanup = FALSE,
    .device_control = KsExecDeviceControl,
    .log_name = NULL,
};

/* The created device object and whether the symbolic link exists are stored in g_KsEx, and
   KsExecDeviceDelete reads them back to undo the creation. */
NTSTATUS KsExecDeviceCreate(PDRIVER_OBJECT driverObject)
{
    return KsControlDeviceCreate(driverObject, &g_KsExecDeviceSpec, &g_KsEx.device, &g_KsEx.link_created);
}

VOID KsExecDeviceDelete(VOID)
{
    KsControlDeviceDelete(&g_KsExecDeviceSpec, &g_KsEx.device, &g_KsEx.link_created);
}

static ULONG KsExecOutputLength(PIRP irp)
{
    return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
}

NTSTATUS KsExecIoctlGetVersion(PIRP irp)
{
    /* The length is checked first because the reply is copied whole into the system buffer. A
       shorter output buffer gets STATUS_BUFFER_TOO_SMALL and nothing is written. */
    if (KsExecOutputLength(irp) < sizeof(DriverVersionReply)) return STATUS_BUFFER_TOO_SMALL;
    DriverVersionReply reply;
    /* Zeroing first means padding and any field not set below go out as zeros rather than stack
       contents. */
    RtlZeroMemory(&reply, sizeof reply);
    reply.magic = KS_EXEC_POLICY_MAGIC;
    reply.interface_version = KS_INTERFACE_VERSION;
    reply.major = KS_EXEC_VERSION_MAJOR;
    reply.minor = KS_EXEC_VERSION_MINOR;
    reply.revision = KS_EXEC_VERSION_REVISION;
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &reply, sizeof reply);
    /* Information tells the I/O manager how many bytes of the system buffer to return to the
       caller. */
    irp->IoStatus.Information = sizeof reply;
    return STATUS_SUCCESS;
}

NTSTATUS KsExecIoctlGetStats(PIRP irp)
{
    if (KsExecOutputLength(irp) < sizeof(ExecStatsReply)) return STATUS_BUFFER_TOO_SMALL;
    ExecStatsReply reply;
    RtlZeroMemory(&reply, sizeof reply);
    /* InterlockedCompareExchange with 0 and 0 is an atomic read: it never changes the value and
       only returns it. */
    reply.started = (uint32_t)InterlockedCompareExchange(&g_KsEx.started, 0, 0);
    /* Only the low 32 bits of the 64-bit drop counter are reported. For example, 0x100000005 drops
       reads as 5. */
    reply.dropped = (uint32_t)(InterlockedCompareExchange64(&g_KsEx.ring.drops, 0, 0) & 0xFFFFFFFF);
    reply.policy_generation = KsExecPolicyGeneration(&g_KsEx.policy);
    reply.pid_cache_entries = (uint32_t)InterlockedCompareExchange(&g_KsEx.pids.count, 0, 0);
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &reply, sizeof reply);
    irp->IoStatus.Information = sizeof reply;
    return STATUS_SUCCESS;
}

NTSTATUS KsExecIoctlStart(PIRP irp)
{
    UNREFERENCED_PARAMETER(irp);
    /* Both flags are claimed with compare-exchange, so of two concurrent STARTs only one registers
       the callback. A START while already started skips registration and only reruns the backfill. */
    if (InterlockedCompareExchange(&g_KsEx.started, 1, 0) == 0 &&
        InterlockedCompareExchange(&g_KsEx.notify_registered, 1, 0) == 0) {
        NTSTATUS status =
            PsSetCreateProcessNotifyRoutineEx2(PsCreateProcessNotifySubsystems, (PVOID)KsExecProcessNotify, FALSE);
        /* On failure both flags go back to 0, so a later START can try again. */
        if (!NT_SUCCESS(status)) {
            InterlockedExchange(&g_KsEx.notify_registered, 0);
            InterlockedExchange(&g_KsEx.started, 0);
            return status;
        }
    }
    /* Reached both on success and when already started, so the backfill's status becomes the
       IOCTL's status. */
    return KsExecBackfill();
}

NTSTATUS KsExecIoctlStop(PIRP irp)
{
    UNREFERENCED_PARAMETER(irp);
    /* Only the caller that moves started from 1 to 0 tears down. A STOP when not started does
       nothing and returns success. */
    if (InterlockedCompareExchange(&g_KsEx.started, 0, 1) == 1) {
        /* notify_registered is swapped to 0 before removal, so this path and unload's
           KsExecUnregisterNotify never remove the routine twice. */
        if (InterlockedExchange(&g_KsEx.notify_registered, 0) != 0) {
            (VOID)PsSetCreateProcessNotifyRoutineEx2(PsCreateProcessNotifySubsystems, (PVOID)KsExecProcessNotify, TRUE);
        }
        /* Once the callback is removed, the tracker entries and the tree are flushed and
           backfill_done is reset to 0, so the next START begins empty. */
        KsExecPidCacheFlush();
        InterlockedExchange(&g_KsEx.backfill_done, 0);
        KsAgentTreeFlush(&g_KsEx.tree);
    }
    return STATUS_SUCCESS;
}
