/* ostrikex: the driver-wide state and the routines its units share. */
#ifndef OSTRIK_DRIVER_EXEC_DRIVER_H
#define OSTRIK_DRIVER_EXEC_DRIVER_H

#include <ntddk.h>

#include "driver/common/ks_agent_tree.h"
#include "driver/common/ks_event_delivery.h"
#include "driver/common/ks_event_ring.h"
#include "driver/common/ks_ioctl_dispatch.h"
#include "driver/common/ks_pid_table.h"
#include "driver/common/ks_verdict_cache.h"
#include "driver/exec/exec_policy.h"
#include "ks_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KS_EXEC_TAG_GLOBAL 'KxGl'
#define KS_EXEC_TAG_TREE 'KxTe'
#define KS_EXEC_TAG_CACHE 'KxVc'
#define KS_EXEC_TAG_ENTRY 'KxPc'
#define KS_EXEC_TAG_PATH 'KxPt'
#define KS_EXEC_TAG_RING 'KxEr'
#define KS_EXEC_TREE_MAX_ENTRIES 4096u
#define KS_EXEC_TREE_MAX_ROOTS 128u
#define KS_EXEC_EVENT_SLOTS 8192u
#define KS_EXEC_DELIVER_MAX_RECORDS 32u
/* Longest Win32 image name reply taken for a creator or a backfilled process: 260 units with
 * the counted-string head. */
#define KS_EXEC_MAX_IMAGE_NAME_BYTES 536u
/* Image paths as matched: 260 units, and "\??\" in front of a drive path. */
#define KS_EXEC_IMAGE_UNITS 264u

/* ExecEventRecord.kind and .flags */
#define KS_EXEC_KIND_DECISION 0u
#define KS_EXEC_KIND_UNTRACKED 1u
#define KS_EXEC_KIND_TRUNCATION 2u
#define KS_EXEC_KIND_EXIT 3u
#define KS_EXEC_KIND_META 4u
#define KS_EXEC_FLAG_IMAGE_CUT 0x01u
#define KS_EXEC_FLAG_CMDLINE_CUT 0x02u
#define KS_EXEC_FLAG_BACKFILLED 0x04u

typedef struct KsExecPidEntry {
    KsPidLink link; /* pid, references and chain in g_KsEx.pids */
    ULONG64 creator_pid;
    PEPROCESS process; /* referenced */
    USHORT image_path_len;
    USHORT image_path_max;
    PWCHAR image_path; /* NULL when empty */
    KsExecPolicySnapshot* snapshot; /* referenced */
    ULONG rule_count;
    ULONG rules[KS_EXEC_MAX_RULES_KEPT];
    UCHAR backfilled;
} KsExecPidEntry;

typedef KsPidTable KsExecPidCache;

typedef struct _KS_EXEC_GLOBALS {
    PDEVICE_OBJECT device;
    BOOLEAN link_created;
    IO_REMOVE_LOCK remove_lock;
    volatile LONG stopping; /* unloading; also the queue's stopping flag */
    volatile LONG started;
    volatile LONG notify_registered;
    volatile LONG backfill_done;
    KsExecPolicyHolder policy;
    KsExecPidCache pids;
    EventRing ring;
    KS_EVENT_QUEUE queue;
    AgentTree tree;
    VerdictCache cache;
} KS_EXEC_GLOBALS;

extern KS_EXEC_GLOBALS g_KsEx;

/* Control device. */
NTSTATUS KsExecDeviceCreate(PDRIVER_OBJECT driverObject);
VOID KsExecDeviceDelete(VOID);
NTSTATUS KsExecIoctlGetVersion(PIRP irp);
NTSTATUS KsExecIoctlGetStats(PIRP irp);
NTSTATUS KsExecIoctlStart(PIRP irp);
NTSTATUS KsExecIoctlStop(PIRP irp);
NTSTATUS KsExecIoctlGetEvents(PIRP irp);
NTSTATUS KsExecIoctlApplyScopeMarks(PIRP irp);
NTSTATUS KsExecIoctlPushImageFacts(PIRP irp);
NTSTATUS KsExecIoctlQueryAppList(PIRP irp);

/* Event ring, pended GET_EVENTS requests and the records. */
NTSTATUS KsExecEventRingInit(VOID);
VOID KsExecEventRingFree(VOID);
BOOLEAN KsExecEventPush(const ExecEventRecord* record);
VOID KsExecDeliverPendingEvents(VOID);
VOID KsExecEmitDecision(ULONG64 creatorPid, ULONG64 pid, ULONG ruleId, UCHAR verdict, UCHAR kind, UCHAR flags,
                        PCWSTR image, ULONG imageUnits, PCWSTR cmdline, ULONG cmdlineUnits);
VOID KsExecEmitExit(ULONG64 pid);
VOID KsExecEmitMeta(ULONG64 parentPid, ULONG64 pid, ULONG64 createTime, ULONG64 rootPid, ULONG64 rootCreateTime,
                    UCHAR scopeType, int factsLookup, const ImageFacts* facts, const FileIdentity* identity,
                    PCWSTR image, ULONG imageUnits);

/* Pid cache of tracker entries. */
VOID KsExecPidCacheInit(VOID);
KsExecPidEntry* KsExecPidCacheLookup(ULONG64 pid);
VOID KsExecPidEntryRelease(KsExecPidEntry* entry);
VOID KsExecPidCacheInsert(KsExecPidEntry* entry);
BOOLEAN KsExecPidCacheInsertIfAbsent(KsExecPidEntry* entry);
VOID KsExecPidCacheRemove(ULONG64 pid);
VOID KsExecPidCacheFlush(VOID);
/* A new entry with one reference; the process and snapshot references are taken here, the path
 * copied. NULL when an allocation fails. */
KsExecPidEntry* KsExecPidEntryCreate(ULONG64 pid, ULONG64 creatorPid, PEPROCESS process, PCWSTR image, ULONG units,
                                     KsExecPolicySnapshot* snapshot, const ULONG* rules, ULONG ruleCount,
                                     UCHAR backfilled);

/* Process tracking and decisions. */
VOID KsExecProcessNotify(PEPROCESS process, HANDLE processId, PPS_CREATE_NOTIFY_INFO createInfo);
VOID KsExecDecideProcessCreation(PEPROCESS process, ULONG64 pid, PPS_CREATE_NOTIFY_INFO createInfo);
NTSTATUS KsExecBackfill(VOID);
/* The Win32 image name of a process in the form creation reports ("\??\" before a drive path),
 * when the name is 1 to 536 bytes; 0 units otherwise. */
ULONG KsExecQueryImage(PEPROCESS process, PWCHAR buffer, ULONG capacity);

#ifdef __cplusplus
}
#endif

#endif
