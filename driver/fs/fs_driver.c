/* ostrikfs load and unload, for now without the filter that a later unit adds: device, event ring,
 * pended-request queue, verdict cache, policy holder and agent tree. */
#include "driver/fs/fs_driver.h"

#include "driver/common/ks_log.h"

KS_FS_GLOBALS g_KsFs;

static VOID KsFsUnload(PDRIVER_OBJECT driverObject)
{
    UNREFERENCED_PARAMETER(driverObject);
    KsLog(KS_LOG_INFO, "keelstone-fs: KsFsUnload \xe2\x80\x94 beginning teardown\n");
    InterlockedExchange(&g_KsFs.stopping, 1);
    /* Removal waits for running callbacks; after it no callback touches the cache or the tree. */
    KsFsUnregisterProcessNotify();
    KsFsCsqCancelAll();
    if (NT_SUCCESS(IoAcquireRemoveLock(&g_KsFs.remove_lock, KsFsUnload))) {
        IoReleaseRemoveLockAndWait(&g_KsFs.remove_lock, KsFsUnload);
    }
    KsFsDeviceDelete();
    KsFsPidCacheFlush();
    KsAgentTreeFree(&g_KsFs.tree);
    KsFsPolicySnapshotFree();
    KsFsEventRingFree();
    KsVcFree(&g_KsFs.cache);
    KsLog(KS_LOG_INFO, "keelstone-fs: KsFsUnload \xe2\x80\x94 complete\n");
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    UNREFERENCED_PARAMETER(registryPath);
    RtlZeroMemory(&g_KsFs, sizeof g_KsFs);
    KsLog(KS_LOG_INFO, "keelstone-fs: DriverEntry \xe2\x80\x94 v%u.%u\n", 0u, 1u);
    driverObject->DriverUnload = KsFsUnload;
    IoInitializeRemoveLock(&g_KsFs.remove_lock, KS_FS_TAG_REMOVE_LOCK, 0, 0);

    NTSTATUS status = KsFsEventRingInit(KS_FS_EVENT_SLOTS);
    if (!NT_SUCCESS(status)) {
        KsLog(KS_LOG_ERROR, "keelstone-fs: DriverEntry: KsFsEventRingInit failed 0x%08x\n", status);
        return status;
    }
    status = KsFsCsqInit();
    if (!NT_SUCCESS(status)) {
        KsLog(KS_LOG_ERROR, "keelstone-fs: DriverEntry: KsFsCsqInit failed 0x%08x\n", status);
        KsFsEventRingFree();
        return status;
    }
    status = KsVcInit(&g_KsFs.cache, KS_FS_TAG_CACHE);
    if (!NT_SUCCESS(status)) {
        KsLog(KS_LOG_ERROR, "keelstone-fs: DriverEntry: KsVcInit failed 0x%08x\n", status);
        KsFsCsqCancelAll();
        KsFsEventRingFree();
        return status;
    }
    KsFsPolicySnapshotInit();
    KsFsPidCacheInit();
    status = KsAgentTreeInit(&g_KsFs.tree, KS_FS_TREE_MAX_ENTRIES, KS_FS_TREE_MAX_ROOTS, KS_FS_TAG_TREE);
    if (!NT_SUCCESS(status)) {
        KsLog(KS_LOG_ERROR, "keelstone-fs: DriverEntry: KsAgentTreeInit failed 0x%08x\n", status);
        KsFsPolicySnapshotFree();
        KsVcFree(&g_KsFs.cache);
        KsFsCsqCancelAll();
        KsFsEventRingFree();
        return status;
    }
    status = KsFsDeviceCreate(driverObject);
    if (!NT_SUCCESS(status)) {
        KsLog(KS_LOG_ERROR, "keelstone-fs: DriverEntry: KsFsDeviceCreate failed 0x%08x\n", status);
        KsAgentTreeFree(&g_KsFs.tree);
        KsFsPolicySnapshotFree();
        KsVcFree(&g_KsFs.cache);
        KsFsCsqCancelAll();
        KsFsEventRingFree();
        return status;
    }
    status = KsFsRegisterProcessNotify();
    if (!NT_SUCCESS(status)) {
        KsLog(KS_LOG_ERROR, "keelstone-fs: DriverEntry: KsFsRegisterProcessNotify failed 0x%08x\n", status);
        KsFsDeviceDelete();
        KsAgentTreeFree(&g_KsFs.tree);
        KsFsPolicySnapshotFree();
        KsVcFree(&g_KsFs.cache);
        KsFsCsqCancelAll();
        KsFsEventRingFree();
        return status;
    }
    KsLog(KS_LOG_INFO, "keelstone-fs: DriverEntry \xe2\x80\x94 success\n");
    return STATUS_SUCCESS;
}
