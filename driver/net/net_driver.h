/* ostriknet: the driver-wide state and the routines its units share. */
#ifndef OSTRIK_DRIVER_NET_DRIVER_H
#define OSTRIK_DRIVER_NET_DRIVER_H

#include <ntddk.h>

#include "driver/common/ks_agent_tree.h"
#include "driver/common/ks_event_ring.h"
#include "driver/common/ks_verdict_cache.h"
#include "driver/net/net_policy.h"
#include "driver/net/net_tracker.h"
#include "ks_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Pool tag of the event ring's buffer. */
#define KS_NET_TAG_RING 'KSNe'
/* Tag passed to IoInitializeRemoveLock. */
#define KS_NET_TAG_REMOVE_LOCK 'KSNi'
#define KS_NET_TAG_TREE 'KSNt'
#define KS_NET_TAG_FACTS 'KSNv'
/* Record capacity passed to KsEventRingInit. */
#define KS_NET_EVENT_SLOTS 20480u
/* Limits passed to KsAgentTreeInit: 4096 entries spread over at most 128 roots. */
#define KS_NET_TREE_MAX_ENTRIES 4096u
#define KS_NET_TREE_MAX_ROOTS 128u
/* Size of the rate limiter's table; when all 64 slots are in use, a new pair evicts the slot with
   the oldest time. */
#define KS_NET_RATE_SLOTS 64u

/* One (pid, kind) pair of the rate limiter. Time is the interrupt time of its last allowed record,
   and 0 marks a free slot. */
typedef struct KsNetRateSlot {
    ULONG64 pid;
    ULONG64 time;
    UCHAR kind;
} KsNetRateSlot;

/* Filtering-platform objects of the driver. */
typedef struct KsNetWfpState {
    HANDLE engine;
    ULONG callout_v4;
    ULONG callout_v6;
    volatile LONG64 filter_v4;
    volatile LONG64 filter_v6;
    BOOLEAN sublayer_added;
    BOOLEAN registered_v4;
    BOOLEAN registered_v6;
    BOOLEAN added_v4;
    BOOLEAN added_v6;
} KsNetWfpState;

typedef struct KS_NET_GLOBALS {
    PDEVICE_OBJECT device;
    BOOLEAN link_created;
    IO_REMOVE_LOCK remove_lock;
    /* Set to 1 once unload begins and never cleared. */
    volatile LONG unloading;
    /* Lets one SET_POLICY run at a time; a concurrent second one gets STATUS_DEVICE_BUSY. */
    volatile LONG push_in_progress;
    /* 1 from a successful START until a STOP; changed by interlocked compare-exchange by those two
       handlers. */
    volatile LONG started;
    volatile LONG start_backfill_ran;
    volatile LONG notify_registered;
    EventRing ring;
    /* Guards rate[]; taken at up to DISPATCH_LEVEL. */
    KSPIN_LOCK rate_lock;
    KsNetRateSlot rate[KS_NET_RATE_SLOTS];
    /* GET_EVENTS requests waiting for records. */
    KS_EVENT_QUEUE queue;
    VerdictCache cache;
    AgentTree tree;
    KsNetPolicyHolder policy;
    KsNetPidCache pids;
    KsNetWorker phase2;
    KsNetWorker rematch;
    KsNetWfpState wfp;
} KS_NET_GLOBALS;

/* Defined in net_driver.c and zeroed by DriverEntry. */
extern KS_NET_GLOBALS g_KsNet;

/* Control device. */
NTSTATUS KsDeviceCreate(PDRIVER_OBJECT driverObject);
VOID KsDeviceDelete(VOID);
NTSTATUS KsNetIoctlGetVersion(PIRP irp);
NTSTATUS KsNetIoctlGetStats(PIRP irp);
NTSTATUS KsNetIoctlStart(PIRP irp);
NTSTATUS KsNetIoctlStop(PIRP irp);

/* Filtering platform. */
NTSTATUS KsWfpRegister(PDEVICE_OBJECT device);
VOID KsWfpUnregister(VOID);
NTSTATUS KsWfpStart(VOID);
NTSTATUS KsWfpStop(VOID);
/* Read by GET_STATS and STOP, so filters left by a failed stop still count as started. */
BOOLEAN KsWfpFiltersInstalled(VOID);

/* Matching one connection against the policy and the process's tracker entry. */
VOID KsNetMatchConnection(const KsNetPolicySnapshot* snapshot, const KsNetPidEntry* entry, ULONG v4,
                          const UCHAR* v6, UCHAR family, USHORT port, UCHAR protocol, BOOLEAN loopback,
                          UCHAR* verdict, ULONG* ruleId, UCHAR* kind);

/* Events. */
VOID KsNetEventInit(VOID);
VOID KsNetEventFree(VOID);
NTSTATUS KsNetCsqInit(VOID);
VOID KsNetCsqCancelAll(VOID);
VOID KsNetEmitEvent(UCHAR kind, ULONG64 pid, ULONG v4, const UCHAR* v6, USHORT port, UCHAR protocol, UCHAR family,
                    UCHAR verdict, ULONG ruleId);
/* Emits at most one record per (kind, pid) pair per second of interrupt time. */
VOID KsNetEmitRateLimited(UCHAR kind, ULONG64 pid);
VOID KsNetEmitMeta(ULONG64 pid, ULONG64 createTime, ULONG64 parentPid, ULONG64 rootPid, ULONG64 rootCreateTime,
                   UCHAR scopeType, int lookup, const ImageFacts* facts, const FileIdentity* identity);
/* The output length must be a non-zero multiple of KS_NET_EVENT_V2_BYTES and the request must
   carry an MDL. */
NTSTATUS KsNetIoctlGetEvents(PIRP irp);

/* Agent requests. */
NTSTATUS KsNetIoctlApplyScopeMarks(PIRP irp);
NTSTATUS KsNetIoctlPushImageFacts(PIRP irp);
NTSTATUS KsNetIoctlQueryAppList(PIRP irp);

#ifdef __cplusplus
}
#endif

#endif
