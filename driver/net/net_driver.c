/* ostriknet load and unload, in their fixed orders; each failed step of DriverEntry undoes the
 * steps before it in reverse. */
#include "driver/net/net_driver.h"

#include "driver/common/ks_log.h"

/* All driver state. DriverEntry zeroes it before anything else, so every flag and pointer starts
   at 0 or NULL. */
KS_NET_GLOBALS g_KsNet;

static VOID KsNetUnload(PDRIVER_OBJECT driverObject)
{
    UNREFERENCED_PARAMETER(driverObject);
    KsLog(KS_LOG_INFO, "ksnet: DriverUnload\n");
    /* Set first; the dispatch context and the event queue were given this flag's address. */
    InterlockedExchange(&g_KsNet.unloading, 1);
    KsProcessNotifyUnregister();
    /* Pending GET_EVENTS requests are cancelled before the wait below; the queue was set up with
       the same remove lock. */
    KsNetCsqCancelAll();
    /* IoReleaseRemoveLockAndWait needs one acquisition held by the caller and returns once every
       other holder has released. If the acquire fails, the lock is already being removed and the
       wait is skipped. */
    if (NT_SUCCESS(IoAcquireRemoveLock(&g_KsNet.remove_lock, KsNetUnload))) {
        IoReleaseRemoveLockAndWait(&g_KsNet.remove_lock, KsNetUnload);
    }
    /* Unload cannot fail, so KsWfpStop's status is ignored; it runs only while filters remain
       installed. */
    if (KsWfpFiltersInstalled()) (VOID)KsWfpStop();
    KsWfpUnregister();
    KsProcessNotifyStop();
    KsRematchStop();
    KsPidCacheFlush();
    KsPolicySnapshotFree();
    KsAgentTreeFree(&g_KsNet.tree);
    KsVcFree(&g_KsNet.cache);
    KsNetEventFree();
    /* The device goes last, after every unit its handlers reach has been torn down. */
    KsDeviceDelete();
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    UNREFERENCED_PARAMETER(registryPath);
    RtlZeroMemory(&g_KsNet, sizeof g_KsNet);
    KsLog(KS_LOG_INFO, "ksnet: DriverEntry\n");
    /* Initialised before the device exists, because both the dispatch context and the event queue
       use it. */
    IoInitializeRemoveLock(&g_KsNet.remove_lock, KS_NET_TAG_REMOVE_LOCK, 0, 0);
    KsNetEventInit();
    KsPolicySnapshotInit();

    NTSTATUS status = KsDeviceCreate(driverObject);
    if (!NT_SUCCESS(status)) {
        KsLog(KS_LOG_ERROR, "ksnet: DriverEntry: KsDeviceCreate failed 0x%x\n", status);
        goto undo_snapshot;
    }
    status = KsNetCsqInit();
    if (!NT_SUCCESS(status)) {
        KsLog(KS_LOG_ERROR, "ksnet: DriverEntry: KsNetCsqInit failed 0x%x\n", status);
        goto undo_device;
    }
    KsPidCacheInit();
    status = KsProcessNotifyInit();
    if (!NT_SUCCESS(status)) {
        KsLog(KS_LOG_ERROR, "ksnet: DriverEntry: KsProcessNotifyInit failed 0x%x\n", status);
        goto undo_queue;
    }
    status = KsRematchInit();
    if (!NT_SUCCESS(status)) {
        KsLog(KS_LOG_ERROR, "ksnet: DriverEntry: KsRematchInit failed 0x%x\n", status);
        goto undo_phase2;
    }
    status = KsWfpRegister(g_KsNet.device);
    if (!NT_SUCCESS(status)) {
        KsLog(KS_LOG_ERROR, "ksnet: DriverEntry: KsWfpRegister failed 0x%x\n", status);
        goto undo_rematch;
    }
    status = KsAgentTreeInit(&g_KsNet.tree, KS_NET_TREE_MAX_ENTRIES, KS_NET_TREE_MAX_ROOTS, KS_NET_TAG_TREE);
    if (!NT_SUCCESS(status)) {
        KsLog(KS_LOG_ERROR, "ksnet: DriverEntry: KsAgentTreeInit failed 0x%x\n", status);
        goto undo_wfp;
    }
    status = KsVcInit(&g_KsNet.cache, KS_NET_TAG_FACTS);
    if (!NT_SUCCESS(status)) {
        KsLog(KS_LOG_ERROR, "ksnet: DriverEntry: KsVcInit failed 0x%x\n", status);
        goto undo_tree;
    }
    status = KsProcessNotifyRegister();
    if (!NT_SUCCESS(status)) {
        KsLog(KS_LOG_ERROR, "ksnet: DriverEntry: KsProcessNotifyRegister failed 0x%x\n", status);
        goto undo_cache;
    }
    /* Unload is set only on success; on failure the chain below has already undone every step
       taken. */
    driverObject->DriverUnload = KsNetUnload;
    return STATUS_SUCCESS;

/* The labels fall through, so a jump also runs every later label. A KsVcInit failure, for example,
   frees the tree, unregisters WFP, stops rematch and process notify, flushes the pid cache,
   cancels the queue, deletes the device and frees the snapshot holder and the ring. */
undo_cache:
    KsVcFree(&g_KsNet.cache);
undo_tree:
    KsAgentTreeFree(&g_KsNet.tree);
undo_wfp:
    KsWfpUnregister();
undo_rematch:
    KsRematchStop();
undo_phase2:
    KsProcessNotifyStop();
    KsPidCacheFlush();
undo_queue:
    KsNetCsqCancelAll();
undo_device:
    KsDeviceDelete();
undo_snapshot:
    KsPolicySnapshotFree();
    KsNetEventFree();
    return status;
}
