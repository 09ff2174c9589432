/* ostrikfs load and unload: DriverEntry in its fixed order with the undo of the steps done when
 * one fails, and the unload routine. */
#include "driver/fs/fs_driver.h"

#include "driver/common/ks_log.h"

/* Global state of the driver; DriverEntry zeroes it before any step runs. */
KS_FS_GLOBALS g_KsFs;

/* DriverEntry's steps that have an undo, numbered as they run. */
enum {
    /* Step numbers act as thresholds: a failure passes the number of the last step that succeeded,
       and KsFsUndo runs each undo at or below it. Example: KsFsEventRingInit fails after step 5,
       so the pid cache, the snapshot and the volume map are undone and nothing else. */
    KS_FS_STEP_VOLMAP = 3,
    KS_FS_STEP_SNAPSHOT = 4,
    KS_FS_STEP_PID_CACHE = 5,
    KS_FS_STEP_RING = 6,
    KS_FS_STEP_CSQ = 7,
    KS_FS_STEP_TREE = 8,
    KS_FS_STEP_CACHE = 9,
    KS_FS_STEP_NOTIFY = 10,
    KS_FS_STEP_DEVICE = 11,
    KS_FS_STEP_FILTER = 12,
    KS_FS_STEP_PNP = 13,
};

/* Undoes every step up to and including `done`, in the fixed undo order. */
static VOID KsFsUndo(int done)
{
    /* Undos run from the latest step back to the earliest. */
    if (done >= KS_FS_STEP_PNP) KsFsVolMapUnsubscribePnp();
    if (done >= KS_FS_STEP_FILTER) KsFsUnregisterFilter();
    if (done >= KS_FS_STEP_DEVICE) KsFsDeviceDelete();
    if (done >= KS_FS_STEP_NOTIFY) KsFsUnregisterProcessNotify();
    if (done >= KS_FS_STEP_CACHE) KsVcFree(&g_KsFs.cache);
    if (done >= KS_FS_STEP_TREE) KsAgentTreeFree(&g_KsFs.tree);
    if (done >= KS_FS_STEP_CSQ) KsFsCsqCancelAll();
    if (done >= KS_FS_STEP_RING) KsFsEventRingFree();
    if (done >= KS_FS_STEP_PID_CACHE) KsFsPidCacheFlush();
    if (done >= KS_FS_STEP_SNAPSHOT) KsFsPolicySnapshotFree();
    if (done >= KS_FS_STEP_VOLMAP) KsFsVolMapFree();
}

/* Sets stopping and cancels queued requests before draining the remove lock, then tears down in
   its own order, which differs from KsFsUndo's: the device is deleted after process notify is
   unregistered, and the tree and cache go last. */
static VOID KsFsUnload(PDRIVER_OBJECT driverObject)
{
    UNREFERENCED_PARAMETER(driverObject);
    KsLog(KS_LOG_INFO, "keelstone-fs: KsFsUnload \xe2\x80\x94 beginning teardown\n");
    InterlockedExchange(&g_KsFs.stopping, 1);
    KsFsCsqCancelAll();
    /* Requests in flight and the re-evaluation work item finish first. */
    if (NT_SUCCESS(IoAcquireRemoveLock(&g_KsFs.remove_lock, KsFsUnload))) {
        IoReleaseRemoveLockAndWait(&g_KsFs.remove_lock, KsFsUnload);
    }
    KsFsVolMapUnsubscribePnp();
    KsFsUnregisterFilter();
    KsFsUnregisterProcessNotify();
    KsFsDeviceDelete();
    KsFsEventRingFree();
    KsFsPidCacheFlush();
    KsFsPolicySnapshotFree();
    KsFsVolMapFree();
    KsAgentTreeFree(&g_KsFs.tree);
    KsVcFree(&g_KsFs.cache);
    KsLog(KS_LOG_INFO, "keelstone-fs: KsFsUnload \xe2\x80\x94 complete\n");
}

/* The log line is a format that takes the failing status; the undo then runs through `done`. */
static NTSTATUS KsFsStepFailed(const char* line, NTSTATUS status, int done)
{
    KsLog(KS_LOG_ERROR, line, status);
    KsFsUndo(done);
    return status;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    UNREFERENCED_PARAMETER(registryPath);
    RtlZeroMemory(&g_KsFs, sizeof g_KsFs);
    KsLog(KS_LOG_INFO, "keelstone-fs: DriverEntry \xe2\x80\x94 v%u.%u\n", 0u, 1u);
    driverObject->DriverUnload = KsFsUnload;
    /* The remove lock is set up before any step, since the unload routine assigned above waits on
       it. */
    IoInitializeRemoveLock(&g_KsFs.remove_lock, KS_FS_TAG_REMOVE_LOCK, 0, 0);

    /* These three inits return nothing, so steps 3 to 5 cannot fail; the first step that can fail
       is the event ring. */
    KsFsVolMapInit();
    KsFsPolicySnapshotInit();
    KsFsPidCacheInit();
    NTSTATUS status = KsFsEventRingInit(KS_FS_EVENT_SLOTS);
    if (!NT_SUCCESS(status)) {
        /* Passes the pid cache step, the last one completed, so the ring that failed is not freed. */
        return KsFsStepFailed("keelstone-fs: DriverEntry: KsFsEventRingInit failed 0x%08x\n", status, KS_FS_STEP_PID_CACHE);
    }
    status = KsFsCsqInit();
    if (!NT_SUCCESS(status)) {
        return KsFsStepFailed("keelstone-fs: DriverEntry: KsFsCsqInit failed 0x%08x\n", status, KS_FS_STEP_RING);
    }
    status = KsAgentTreeInit(&g_KsFs.tree, KS_FS_TREE_MAX_ENTRIES, KS_FS_TREE_MAX_ROOTS, KS_FS_TAG_TREE);
    if (!NT_SUCCESS(status)) {
        return KsFsStepFailed("keelstone-fs: DriverEntry: KsAgentTreeInit failed 0x%08x\n", status, KS_FS_STEP_CSQ);
    }
    status = KsVcInit(&g_KsFs.cache, KS_FS_TAG_CACHE);
    if (!NT_SUCCESS(status)) {
        return KsFsStepFailed("keelstone-fs: DriverEntry: KsVcInit failed 0x%08x\n", status, KS_FS_STEP_TREE);
    }
    status = KsFsRegisterProcessNotify();
    if (!NT_SUCCESS(status)) {
        return KsFsStepFailed("keelstone-fs: DriverEntry: KsFsRegisterProcessNotify failed 0x%08x\n", status,
                              KS_FS_STEP_CACHE);
    }
    status = KsFsDeviceCreate(driverObject);
    if (!NT_SUCCESS(status)) {
        return KsFsStepFailed("keelstone-fs: DriverEntry: KsFsDeviceCreate failed 0x%08x\n", status, KS_FS_STEP_NOTIFY);
    }
    status = KsFsRegisterFilter(driverObject);
    if (!NT_SUCCESS(status)) {
        return KsFsStepFailed("keelstone-fs: DriverEntry: KsFsRegisterFilter failed 0x%08x\n", status, KS_FS_STEP_DEVICE);
    }
    status = KsFsVolMapSubscribePnp(driverObject);
    if (!NT_SUCCESS(status)) {
        return KsFsStepFailed("keelstone-fs: DriverEntry: KsFsVolMapSubscribePnp failed 0x%08x\n", status,
                              KS_FS_STEP_FILTER);
    }
    /* The last step; if it fails, every step through the PnP subscription is undone. */
    status = KsFsStartFiltering();
    if (!NT_SUCCESS(status)) {
        return KsFsStepFailed("keelstone-fs: DriverEntry: KsFsStartFiltering failed 0x%08x\n", status, KS_FS_STEP_PNP);
    }
    KsLog(KS_LOG_INFO, "keelstone-fs: DriverEntry \xe2\x80\x94 success\n");
    return STATUS_SUCCESS;
}
