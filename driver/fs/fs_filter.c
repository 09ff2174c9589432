/* ostrikfs as a minifilter: its registration, starting the filtering, the instance callbacks and
 * the Filter Manager's unload question. */
#include "driver/fs/fs_driver.h"

#include "driver/common/ks_log.h"
#include "driver/fs/fs_decision.h"

/* Registers the driver as a minifilter whose create and set-information operations go to
   pre-callbacks that share one post-callback, and attaches only to NTFS volumes. Each attached
   volume is entered in the volume map at setup and removed at teardown start. KsFsRegisterFilter
   must succeed before KsFsStartFiltering, which uses the stored handle. A manual detach is refused
   while the filtering flag is set, and unload is refused while the policy generation is nonzero. */
static NTSTATUS InstanceSetup(PCFLT_RELATED_OBJECTS fltObjects, FLT_INSTANCE_SETUP_FLAGS flags,
                              DEVICE_TYPE volumeDeviceType, FLT_FILESYSTEM_TYPE volumeFilesystemType)
{
    UNREFERENCED_PARAMETER(flags);
    UNREFERENCED_PARAMETER(volumeDeviceType);
    UNREFERENCED_PARAMETER(volumeFilesystemType);
    FLT_FILESYSTEM_TYPE type = FLT_FSTYPE_UNKNOWN;
    /* NTFS volumes only: files on other file systems are never filtered. */
    if (!NT_SUCCESS(FltGetFileSystemType(fltObjects->Instance, &type)) || type != FLT_FSTYPE_NTFS) {
        return STATUS_FLT_DO_NOT_ATTACH;
    }
    if (KsFsVolMapRegister(fltObjects->Volume) != KS_FS_VOL_RESOLVED) {
        KsLog(KS_LOG_WARNING,
              "keelstone-fs: InstanceSetup: vol_map registration did not resolve aliases (UNRESOLVED); write/delete/rename "
              "to this volume will be fail-closed. Attaching anyway.\n");
    }
    return STATUS_SUCCESS;
}

static NTSTATUS InstanceQueryTeardown(PCFLT_RELATED_OBJECTS fltObjects, FLT_INSTANCE_QUERY_TEARDOWN_FLAGS flags)
{
    UNREFERENCED_PARAMETER(fltObjects);
    UNREFERENCED_PARAMETER(flags);
    /* A compare-exchange of 0 with 0 reads the flag atomically without changing it. */
    if (InterlockedCompareExchange(&g_KsFs.filtering, 0, 0) != 0) {
        KsLog(KS_LOG_WARNING,
              "keelstone-fs: InstanceQueryTeardown: enforcement armed; refusing manual detach (STATUS_FLT_DO_NOT_DETACH)\n");
        return STATUS_FLT_DO_NOT_DETACH;
    }
    return STATUS_SUCCESS;
}

static VOID InstanceTeardownStart(PCFLT_RELATED_OBJECTS fltObjects, FLT_INSTANCE_TEARDOWN_FLAGS reason)
{
    UNREFERENCED_PARAMETER(reason);
    /* Removes the volume from the map at teardown start, before the instance goes away. */
    KsFsVolMapUnregister(fltObjects->Volume);
}

static VOID InstanceTeardownComplete(PCFLT_RELATED_OBJECTS fltObjects, FLT_INSTANCE_TEARDOWN_FLAGS reason)
{
    UNREFERENCED_PARAMETER(fltObjects);
    UNREFERENCED_PARAMETER(reason);
}

NTSTATUS KsFsFilterUnload(FLT_FILTER_UNLOAD_FLAGS flags)
{
    UNREFERENCED_PARAMETER(flags);
    /* Generation 0 is the state the log reports as no policy loaded. */
    if (KsFsPolicyGeneration() != 0) {
        KsLog(KS_LOG_WARNING,
              "keelstone-fs: KsFsFilterUnload: policy still loaded; refusing unload (STATUS_FLT_DO_NOT_DETACH)\n");
        return STATUS_FLT_DO_NOT_DETACH;
    }
    KsLog(KS_LOG_INFO, "keelstone-fs: KsFsFilterUnload: no policy loaded; allowing unload\n");
    return STATUS_SUCCESS;
}

static const FLT_OPERATION_REGISTRATION g_KsFsOperations[] = {
    { IRP_MJ_CREATE, 0, KsFsPreCreate, KsFsPostOperation, NULL },
    { IRP_MJ_SET_INFORMATION, 0, KsFsPreSetInformation, KsFsPostOperation, NULL },
    { IRP_MJ_OPERATION_END, 0, NULL, NULL, NULL },
};

/* Positional fields: no flags and no context registrations, the operation table, the unload
   callback and four instance callbacks, and nothing in the remaining slots. */
static const FLT_REGISTRATION g_KsFsRegistration = {
    sizeof(FLT_REGISTRATION),
    FLT_REGISTRATION_VERSION_0203,
    0,
    NULL,
    g_KsFsOperations,
    KsFsFilterUnload,
    InstanceSetup,
    InstanceQueryTeardown,
    InstanceTeardownStart,
    InstanceTeardownComplete,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
};

NTSTATUS KsFsRegisterFilter(PDRIVER_OBJECT driverObject)
{
    PFLT_FILTER filter = NULL;
    NTSTATUS status = FltRegisterFilter(driverObject, &g_KsFsRegistration, &filter);
    /* On failure the stored handle stays NULL, so a later KsFsUnregisterFilter does nothing. */
    g_KsFs.filter = NT_SUCCESS(status) ? filter : NULL;
    return status;
}

NTSTATUS KsFsStartFiltering(VOID)
{
    return FltStartFiltering(g_KsFs.filter);
}

VOID KsFsUnregisterFilter(VOID)
{
    if (g_KsFs.filter) {
        FltUnregisterFilter(g_KsFs.filter);
        /* Cleared so a second call does nothing. */
        g_KsFs.filter = NULL;
    }
}
