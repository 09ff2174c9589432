/* ostrikex load and unload. DriverEntry logs nothing and undoes every step in reverse when a
 * later one fails; the process callback is registered only by START. */
#include "driver/exec/exec_driver.h"

#include "driver/exec/exec_driver_entry.h"

/* All driver state lives in this one global. DriverEntry zeroes it before anything else, so the
   unwind labels and KsExecUnload see NULL or 0 for any part never set up. */
KS_EXEC_GLOBALS g_KsEx;

static VOID KsExecUnregisterNotify(VOID)
{
    /* The exchange to 0 lets only one of STOP and unload remove the routine. */
    if (InterlockedExchange(&g_KsEx.notify_registered, 0) != 0) {
        /* Waits for callbacks already running; none runs after it returns. */
        (VOID)PsSetCreateProcessNotifyRoutineEx2(PsCreateProcessNotifySubsystems, (PVOID)KsExecProcessNotify, TRUE);
    }
}

static VOID KsExecUnload(PDRIVER_OBJECT driverObject)
{
    UNREFERENCED_PARAMETER(driverObject);
    /* The teardown runs in a fixed order. stopping is raised first, then tracking is switched off,
       the callback removed and pended requests cancelled, all before the remove-lock wait. */
    InterlockedExchange(&g_KsEx.stopping, 1);
    InterlockedExchange(&g_KsEx.started, 0);
    KsExecUnregisterNotify();
    KsCsqCancelAll(&g_KsEx.queue);
    /* One reference is taken only so that releasing it can wait for every other holder. Device
       deletion and the frees below therefore run after in-flight requests finish. If the acquire
       fails, the wait is skipped. */
    if (NT_SUCCESS(IoAcquireRemoveLock(&g_KsEx.remove_lock, KsExecUnload))) {
        IoReleaseRemoveLockAndWait(&g_KsEx.remove_lock, KsExecUnload);
    }
    KsExecDeviceDelete();
    KsExecEventRingFree();
    KsExecPidCacheFlush();
    KsExecPolicySnapshotFree(&g_KsEx.policy);
    KsAgentTreeFree(&g_KsEx.tree);
    KsVcFree(&g_KsEx.cache);
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    UNREFERENCED_PARAMETER(registryPath);
    RtlZeroMemory(&g_KsEx, sizeof g_KsEx);
    driverObject->DriverUnload = KsExecUnload;
    IoInitializeRemoveLock(&g_KsEx.remove_lock, KS_EXEC_TAG_GLOBAL, 0, 0);
    KsExecPolicySnapshotInit(&g_KsEx.policy);
    KsExecPidCacheInit();
    NTSTATUS status = KsExecEventRingInit();
    /* Each failure jumps to the label that undoes only the steps already done, in reverse order.
       The policy holder and pid cache cannot fail, and they are undone last, at undo_holder. */
    if (!NT_SUCCESS(status)) goto undo_holder;
    status = KsCsqInit(&g_KsEx.queue, &g_KsEx.stopping, &g_KsEx.remove_lock);
    if (!NT_SUCCESS(status)) goto undo_ring;
    status = KsAgentTreeInit(&g_KsEx.tree, KS_EXEC_TREE_MAX_ENTRIES, KS_EXEC_TREE_MAX_ROOTS, KS_EXEC_TAG_TREE);
    if (!NT_SUCCESS(status)) goto undo_queue;
    status = KsVcInit(&g_KsEx.cache, KS_EXEC_TAG_CACHE);
    if (!NT_SUCCESS(status)) goto undo_tree;
    status = KsExecDeviceCreate(driverObject);
    if (!NT_SUCCESS(status)) goto undo_cache;
    return STATUS_SUCCESS;

undo_cache:
    KsVcFree(&g_KsEx.cache);
undo_tree:
    KsAgentTreeFree(&g_KsEx.tree);
undo_queue:
    KsCsqCancelAll(&g_KsEx.queue); /* empty: nothing was queued yet */
undo_ring:
    KsExecEventRingFree();
undo_holder:
    KsExecPidCacheFlush();
    KsExecPolicySnapshotFree(&g_KsEx.policy);
    driverObject->DriverUnload = NULL;
    return status;
}
