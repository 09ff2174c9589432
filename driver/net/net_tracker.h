/* ostriknet process tracking: the pid cache of tracker entries (the rule indexes that apply to a
 * process, computed ahead of classify), the process-creation callback, Phase2Worker and
 * RematchWorker, the start and incremental backfills and the re-evaluation after a scope mark. */
#ifndef OSTRIK_DRIVER_NET_TRACKER_H
#define OSTRIK_DRIVER_NET_TRACKER_H

#include <ntddk.h>

#include "driver/common/ks_pid_table.h"
#include "driver/net/net_policy.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KS_NET_TAG_CACHE 'KSNc'
#define KS_NET_TAG_WORK 'KSNw'
#define KS_NET_MAX_RULES_PER_PROCESS 16u
#define KS_NET_PID_BUCKETS KS_PID_TABLE_BUCKETS
#define KS_NET_CREATE_NAME_UNITS 260u
#define KS_NET_IMAGE_MAX_BYTES 8208u
#define KS_NET_REMATCH_PER_CHAIN 256u

typedef struct KsNetPidEntry {
    KsPidLink link; /* pid, references and chain in g_KsNet.pids */
    ULONG64 creator_pid;
    PEPROCESS process;
    USHORT image_path_len; /* bytes */
    USHORT image_path_max;
    PWCHAR image_path;
    ULONG64 create_time;
    ULONG64 generation;
    ULONG resolved;
    ULONG rule_count;
    ULONG rules[KS_NET_MAX_RULES_PER_PROCESS];
    ULONG64 reserved;
} KsNetPidEntry;

typedef KsPidTable KsNetPidCache;

/* A rule list being built: the stored indexes and the total of applicable rules. */
typedef struct KsNetRuleList {
    ULONG count;
    ULONG total;
    ULONG rules[KS_NET_MAX_RULES_PER_PROCESS];
} KsNetRuleList;

/* A worker thread and its queue. */
typedef struct KsNetWorker {
    KEVENT event;
    KSPIN_LOCK lock;
    LIST_ENTRY queue;
    volatile LONG stopping;
    volatile LONG retry;
    PETHREAD thread;
    HANDLE handle;
} KsNetWorker;

VOID KsPidCacheInit(VOID);
KsNetPidEntry* KsNetPidLookup(ULONG64 pid);
VOID KsNetPidRelease(KsNetPidEntry* entry);
VOID KsNetPidRemove(ULONG64 pid);
NTSTATUS KsNetPidRemoveExact(KsNetPidEntry* entry);
VOID KsNetPidInsertOrReplace(KsNetPidEntry* entry);
NTSTATUS KsNetPidInsertIfAbsent(KsNetPidEntry* entry);
NTSTATUS KsNetPidReplaceIfSame(KsNetPidEntry* oldEntry, KsNetPidEntry* newEntry);
VOID KsPidCacheFlush(VOID);

VOID KsNetMatchAppRules(const KsNetPolicySnapshot* snapshot, PCWSTR path, ULONG units, BOOLEAN inTree,
                        KsNetRuleList* list);
VOID KsNetInheritRules(const KsNetPolicySnapshot* snapshot, const ULONG* rules, ULONG count, KsNetRuleList* list);

NTSTATUS KsProcessNotifyInit(VOID);
VOID KsProcessNotifyStop(VOID);
NTSTATUS KsRematchInit(VOID);
VOID KsRematchStop(VOID);
VOID KsRematchSignal(VOID);
NTSTATUS KsProcessNotifyRegister(VOID);
VOID KsProcessNotifyUnregister(VOID);
VOID KsNetProcessNotify(PEPROCESS process, HANDLE processId, PPS_CREATE_NOTIFY_INFO createInfo);

NTSTATUS KsNetStartBackfill(VOID);
NTSTATUS KsNetQueueIncrementalBackfill(KsNetPolicySnapshot* snapshot);
VOID KsNetReevaluateProcess(PEPROCESS process, ULONG64 pid);

#ifdef __cplusplus
}
#endif

#endif
