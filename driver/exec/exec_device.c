/* ostrikex control device: creation, the IOCTL table and the handlers of version, statistics,
 * START, STOP and PUSH_IMAGE_FACTS. */
#include "driver/exec/exec_driver.h"

#include <wdmsec.h>

static const WCHAR g_KsExecDeviceNameText[] = { '\\', 'D', 'e', 'v', 'i', 'c', 'e', '\\', 'o', 's', 't', 'r', 'i', 'k', 'e', 'x', 0 };
static const WCHAR g_KsExecLinkNameText[] = { '\\', '?', '?', '\\', 'o', 's', 't', 'r', 'i', 'k', 'e', 'x', 0 };
static const WCHAR g_KsExecSddlText[] = { 'D', ':', 'P', '(', 'A', ';', ';', 'G', 'A', ';', ';', ';', 'S', 'Y', ')',
                                          '(', 'A', ';', ';', 'G', 'A', ';', ';', ';', 'B', 'A', ')', 0 };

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

static const IoctlDispatchContext g_KsExecDispatch = {
    g_KsExecIoctlTable, sizeof g_KsExecIoctlTable / sizeof g_KsExecIoctlTable[0], &g_KsEx.stopping,
    &g_KsEx.remove_lock, "keelstone-exec",
};

static NTSTATUS KsExecCreateClose(PDEVICE_OBJECT device, PIRP irp)
{
    UNREFERENCED_PARAMETER(device);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

static NTSTATUS KsExecDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    return KsIoctlDispatch(device, irp, &g_KsExecDispatch);
}

NTSTATUS KsExecDeviceCreate(PDRIVER_OBJECT driverObject)
{
    UNICODE_STRING name;
    UNICODE_STRING link;
    UNICODE_STRING sddl;
    RtlInitUnicodeString(&name, g_KsExecDeviceNameText);
    RtlInitUnicodeString(&link, g_KsExecLinkNameText);
    RtlInitUnicodeString(&sddl, g_KsExecSddlText);
    NTSTATUS status = IoCreateDeviceSecure(driverObject, 0, &name, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE,
                                           &sddl, NULL, &g_KsEx.device);
    if (!NT_SUCCESS(status)) {
        g_KsEx.device = NULL;
        return status;
    }
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(g_KsEx.device);
        g_KsEx.device = NULL;
        return status;
    }
    g_KsEx.link_created = TRUE;
    g_KsEx.device->Flags |= DO_BUFFERED_IO;
    driverObject->MajorFunction[IRP_MJ_CREATE] = KsExecCreateClose;
    driverObject->MajorFunction[IRP_MJ_CLOSE] = KsExecCreateClose;
    driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = KsExecDeviceControl;
    return STATUS_SUCCESS;
}

VOID KsExecDeviceDelete(VOID)
{
    if (g_KsEx.link_created) {
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, g_KsExecLinkNameText);
        IoDeleteSymbolicLink(&link);
        g_KsEx.link_created = FALSE;
    }
    if (g_KsEx.device) {
        IoDeleteDevice(g_KsEx.device);
        g_KsEx.device = NULL;
    }
}

static ULONG KsExecOutputLength(PIRP irp)
{
    return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
}

NTSTATUS KsExecIoctlGetVersion(PIRP irp)
{
    if (KsExecOutputLength(irp) < sizeof(DriverVersionReply)) return STATUS_BUFFER_TOO_SMALL;
    DriverVersionReply reply;
    RtlZeroMemory(&reply, sizeof reply);
    reply.magic = KS_EXEC_POLICY_MAGIC;
    reply.interface_version = KS_INTERFACE_VERSION;
    reply.major = KS_EXEC_VERSION_MAJOR;
    reply.minor = KS_EXEC_VERSION_MINOR;
    reply.revision = KS_EXEC_VERSION_REVISION;
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &reply, sizeof reply);
    irp->IoStatus.Information = sizeof reply;
    return STATUS_SUCCESS;
}

NTSTATUS KsExecIoctlGetStats(PIRP irp)
{
    if (KsExecOutputLength(irp) < sizeof(ExecStatsReply)) return STATUS_BUFFER_TOO_SMALL;
    ExecStatsReply reply;
    RtlZeroMemory(&reply, sizeof reply);
    reply.started = (uint32_t)InterlockedCompareExchange(&g_KsEx.started, 0, 0);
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
    if (InterlockedCompareExchange(&g_KsEx.started, 1, 0) == 0 &&
        InterlockedCompareExchange(&g_KsEx.notify_registered, 1, 0) == 0) {
        NTSTATUS status =
            PsSetCreateProcessNotifyRoutineEx2(PsCreateProcessNotifySubsystems, (PVOID)KsExecProcessNotify, FALSE);
        if (!NT_SUCCESS(status)) {
            InterlockedExchange(&g_KsEx.notify_registered, 0);
            InterlockedExchange(&g_KsEx.started, 0);
            return status;
        }
    }
    return KsExecBackfill();
}

NTSTATUS KsExecIoctlStop(PIRP irp)
{
    UNREFERENCED_PARAMETER(irp);
    if (InterlockedCompareExchange(&g_KsEx.started, 0, 1) == 1) {
        if (InterlockedExchange(&g_KsEx.notify_registered, 0) != 0) {
            (VOID)PsSetCreateProcessNotifyRoutineEx2(PsCreateProcessNotifySubsystems, (PVOID)KsExecProcessNotify, TRUE);
        }
        KsExecPidCacheFlush();
        InterlockedExchange(&g_KsEx.backfill_done, 0);
        KsAgentTreeFlush(&g_KsEx.tree);
    }
    return STATUS_SUCCESS;
}
