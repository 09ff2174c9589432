/* ostrikfs: the driver-wide state and the routines its units share. */
#ifndef OSTRIK_DRIVER_FS_DRIVER_H
#define OSTRIK_DRIVER_FS_DRIVER_H

#include <fltKernel.h>

#include "driver/common/ks_agent_tree.h"
#include "driver/common/ks_event_ring.h"
#include "driver/common/ks_ioctl_dispatch.h"
#include "driver/common/ks_verdict_cache.h"
#include "driver/fs/fs_policy.h"
#include "driver/fs/fs_process.h"
#include "driver/fs/fs_records.h"
#include "driver/fs/fs_volume_map.h"
#include "ks_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KS_FS_TAG_RING 'KsfE'
#define KS_FS_TAG_CACHE 'KsfD'
#define KS_FS_TAG_REMOVE_LOCK 'KsfL'
#define KS_FS_TAG_TREE 'KsfA'
#define KS_FS_TREE_MAX_ENTRIES 4096u
#define KS_FS_TREE_MAX_ROOTS 128u
#define KS_FS_EVENT_SLOTS 8192u
/* A queued GET_EVENTS request gets at most this many records per completion. */
#define KS_FS_DELIVER_MAX_RECORDS 32u

typedef struct _KS_FS_GLOBALS {
    PDEVICE_OBJECT device;
    BOOLEAN link_created;
    IO_REMOVE_LOCK remove_lock;
    volatile LONG stopping;
    volatile LONG filtering;
    volatile LONG name_info_failures[KS_FS_NAME_INFO_BUCKETS];
    volatile LONG reeval_in_flight;
    EventRing ring;
    KS_EVENT_QUEUE queue;
    VerdictCache cache;
    FsPolicyHolder policy;
    AgentTree tree;
    FsPidCache pids;
    volatile LONG backfill_gate;
    volatile LONG notify_registered;
    volatile LONG64 sequence;
    /* Minifilter state. */
    PFLT_FILTER filter;
    PVOID pnp_entry;
    FsVolMap volumes;
    volatile LONG unclassified_logged; /* bucket-7 lines since the last START */
} KS_FS_GLOBALS;

extern KS_FS_GLOBALS g_KsFs;

NTSTATUS KsFsDeviceCreate(PDRIVER_OBJECT driverObject);
VOID KsFsDeviceDelete(VOID);

/* Filter registration and the Filter Manager's unload question. */
NTSTATUS KsFsRegisterFilter(PDRIVER_OBJECT driverObject);
NTSTATUS KsFsStartFiltering(VOID);
VOID KsFsUnregisterFilter(VOID);
NTSTATUS KsFsFilterUnload(FLT_FILTER_UNLOAD_FLAGS flags);

/* Handlers of the control device. */
NTSTATUS KsFsIoctlGetVersion(PIRP irp);
NTSTATUS KsFsIoctlGetStats(PIRP irp);
NTSTATUS KsFsIoctlStart(PIRP irp);
NTSTATUS KsFsIoctlStop(PIRP irp);
NTSTATUS KsFsIoctlNoop(PIRP irp);
NTSTATUS KsFsIoctlGetEvents(PIRP irp);
NTSTATUS KsFsIoctlPushImageFacts(PIRP irp);
NTSTATUS KsFsIoctlApplyScopeMarks(PIRP irp);
NTSTATUS KsFsIoctlQueryAppList(PIRP irp);


/* Event ring and pended GET_EVENTS requests of this driver. */
NTSTATUS KsFsEventRingInit(ULONG slotCount);
NTSTATUS KsFsEventRingPop(PVOID destination, ULONG wanted, PULONG count);
BOOLEAN KsFsEventPush(const FsEventRecord* record);
VOID KsFsEventRingFree(VOID);
NTSTATUS KsFsCsqInit(VOID);
VOID KsFsCsqCancelAll(VOID);
VOID KsFsDeliverPendingEvents(VOID);

#ifdef __cplusplus
}
#endif

#endif
