/* ostrikfs process tracking: the process cache ("pid cache"), the process-creation callback that
 * fills it and admits agent roots, the START backfill and the re-evaluation after a policy change. */
#ifndef OSTRIK_DRIVER_FS_PROCESS_H
#define OSTRIK_DRIVER_FS_PROCESS_H

#include <ntddk.h>

#include "driver/common/ks_pid_table.h"
#include "driver/fs/fs_policy.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KS_FS_TAG_ENTRY 'KsfC'
#define KS_FS_TAG_WORK 'KsfW'
#define KS_FS_TAG_IMAGE_NAME 'KsfH'
#define KS_FS_IMAGE_UNITS 260u
#define KS_FS_CACHED_RULES 16u
#define KS_FS_PID_BUCKETS KS_PID_TABLE_BUCKETS
#define KS_FS_REEVAL_BUCKETS_PER_RUN 4u
#define KS_FS_REEVAL_ROWS 256u
/* Longest Win32 image name reply the backfill takes: 260 units with its counted-string head. */
#define KS_FS_BACKFILL_MAX_NAME_BYTES 536u

typedef struct FsProcessEntry {
    KsPidLink link; /* pid, references and chain in g_KsFs.pids */
    WCHAR image[KS_FS_IMAGE_UNITS];
    ULONG rule_indexes[KS_FS_CACHED_RULES];
    ULONG rule_count;
    FsPolicySnapshot* snapshot;
    ULONG64 generation;
    UCHAR backfilled;
} FsProcessEntry;

typedef struct FsProcessView {
    WCHAR image[KS_FS_IMAGE_UNITS];
    ULONG rule_indexes[KS_FS_CACHED_RULES];
    ULONG rule_count;
    UCHAR backfilled;
    FsPolicySnapshot* snapshot; /* referenced: the holder of the view releases it */
} FsProcessView;

typedef struct FsPidDumpRow {
    ULONG64 pid;
    ULONG64 generation;
    WCHAR image[KS_FS_IMAGE_UNITS];
} FsPidDumpRow;

typedef KsPidTable FsPidCache;

VOID KsFsPidCacheInit(VOID);
FsProcessEntry* KsFsPidCacheLookup(ULONG64 pid);
VOID KsFsPidCacheRelease(FsProcessEntry* entry);
VOID KsFsPidCacheInsert(FsProcessEntry* entry);
BOOLEAN KsFsPidCacheInsertIfAbsent(FsProcessEntry* entry);
VOID KsFsPidCacheRemove(ULONG64 pid);
VOID KsFsPidCacheFlush(VOID);
VOID KsFsPidCacheView(FsProcessEntry* entry, FsProcessView* view);
NTSTATUS KsFsPidCacheDumpBucket(ULONG bucket, FsPidDumpRow* rows, ULONG capacity, PULONG count);
NTSTATUS KsFsPidCacheUpdateRules(ULONG64 pid, ULONG64 expectedGeneration, FsPolicySnapshot* snapshot,
                                 const ULONG* indexes, ULONG count);

NTSTATUS KsFsRegisterProcessNotify(VOID);
VOID KsFsUnregisterProcessNotify(VOID);
VOID KsFsProcessNotify(PEPROCESS process, HANDLE processId, PPS_CREATE_NOTIFY_INFO createInfo);
VOID KsFsOnProcessCreate(PEPROCESS process, ULONG64 pid, ULONG64 creatorPid, PPS_CREATE_NOTIFY_INFO createInfo);

NTSTATUS KsFsBackfill(VOID);
VOID KsFsBackfillOne(FsPolicySnapshot* snapshot, ULONG64 pid);
VOID KsFsBackfillGateReset(VOID);

NTSTATUS KsFsQueueReevalWork(FsPolicySnapshot* snapshot, ULONG64 previousGeneration);
IO_WORKITEM_ROUTINE KsFsReevalWorker;

#ifdef __cplusplus
}
#endif

#endif
