/* ostrikex tracker entries: immutable, reference-counted, in 256 buckets under per-bucket spin
 * locks. A lookup hands out a reference, so an entry outlives its removal until its last user
 * releases it. */
#include "driver/exec/exec_driver.h"

static KsExecPidBucket* KsExecBucketOf(ULONG64 pid)
{
    return &g_KsEx.pids.buckets[KsPidBucket(pid)];
}

VOID KsExecPidCacheInit(VOID)
{
    for (ULONG i = 0; i < KS_EXEC_PID_BUCKETS; ++i) {
        KeInitializeSpinLock(&g_KsEx.pids.buckets[i].lock);
        g_KsEx.pids.buckets[i].head = NULL;
    }
    g_KsEx.pids.count = 0;
}

KsExecPidEntry* KsExecPidEntryCreate(ULONG64 pid, ULONG64 creatorPid, PEPROCESS process, PCWSTR image, ULONG units,
                                     KsExecPolicySnapshot* snapshot, const ULONG* rules, ULONG ruleCount,
                                     UCHAR backfilled)
{
    /* The path length is kept in a u16 of bytes. */
    if (units > 0x7FFF) units = 0x7FFF;
    KsExecPidEntry* entry =
        (KsExecPidEntry*)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(KsExecPidEntry), KS_EXEC_TAG_ENTRY);
    if (!entry) return NULL;
    if (image && units) {
        entry->image_path =
            (PWCHAR)ExAllocatePool2(POOL_FLAG_NON_PAGED, (SIZE_T)units * sizeof(WCHAR), KS_EXEC_TAG_PATH);
        if (!entry->image_path) {
            ExFreePoolWithTag(entry, KS_EXEC_TAG_ENTRY);
            return NULL;
        }
        RtlCopyMemory(entry->image_path, image, (SIZE_T)units * sizeof(WCHAR));
        entry->image_path_len = (USHORT)(units * sizeof(WCHAR));
        entry->image_path_max = entry->image_path_len;
    }
    entry->refs = 1;
    entry->pid = pid;
    entry->creator_pid = creatorPid;
    entry->process = process;
    if (process) ObReferenceObject(process);
    entry->snapshot = snapshot;
    KsExecPolicySnapshotReference(snapshot);
    if (ruleCount > KS_EXEC_MAX_RULES_KEPT) ruleCount = KS_EXEC_MAX_RULES_KEPT;
    if (ruleCount) RtlCopyMemory(entry->rules, rules, ruleCount * sizeof(ULONG));
    entry->rule_count = ruleCount;
    entry->backfilled = backfilled;
    return entry;
}

VOID KsExecPidEntryRelease(KsExecPidEntry* entry)
{
    if (!entry || InterlockedDecrement(&entry->refs) != 0) return;
    if (entry->process) ObDereferenceObject(entry->process);
    KsExecPolicySnapshotRelease(entry->snapshot);
    if (entry->image_path) ExFreePoolWithTag(entry->image_path, KS_EXEC_TAG_PATH);
    ExFreePoolWithTag(entry, KS_EXEC_TAG_ENTRY);
}

KsExecPidEntry* KsExecPidCacheLookup(ULONG64 pid)
{
    KsExecPidBucket* bucket = KsExecBucketOf(pid);
    KIRQL irql;
    KeAcquireSpinLock(&bucket->lock, &irql);
    KsExecPidEntry* entry = bucket->head;
    while (entry && entry->pid != pid) entry = entry->next;
    if (entry) InterlockedIncrement(&entry->refs);
    KeReleaseSpinLock(&bucket->lock, irql);
    return entry;
}

static KsExecPidEntry* KsExecUnlinkLocked(KsExecPidBucket* bucket, ULONG64 pid)
{
    for (KsExecPidEntry** link = &bucket->head; *link; link = &(*link)->next) {
        if ((*link)->pid == pid) {
            KsExecPidEntry* entry = *link;
            *link = entry->next;
            entry->next = NULL;
            return entry;
        }
    }
    return NULL;
}

VOID KsExecPidCacheInsert(KsExecPidEntry* entry)
{
    KsExecPidBucket* bucket = KsExecBucketOf(entry->pid);
    KIRQL irql;
    KeAcquireSpinLock(&bucket->lock, &irql);
    KsExecPidEntry* old = KsExecUnlinkLocked(bucket, entry->pid);
    entry->next = bucket->head;
    bucket->head = entry;
    KeReleaseSpinLock(&bucket->lock, irql);
    if (old) {
        KsExecPidEntryRelease(old);
    } else {
        InterlockedIncrement(&g_KsEx.pids.count);
    }
}

BOOLEAN KsExecPidCacheInsertIfAbsent(KsExecPidEntry* entry)
{
    KsExecPidBucket* bucket = KsExecBucketOf(entry->pid);
    KIRQL irql;
    KeAcquireSpinLock(&bucket->lock, &irql);
    KsExecPidEntry* present = bucket->head;
    while (present && present->pid != entry->pid) present = present->next;
    if (!present) {
        entry->next = bucket->head;
        bucket->head = entry;
    }
    KeReleaseSpinLock(&bucket->lock, irql);
    if (present) {
        KsExecPidEntryRelease(entry);
        return FALSE;
    }
    InterlockedIncrement(&g_KsEx.pids.count);
    return TRUE;
}

VOID KsExecPidCacheRemove(ULONG64 pid)
{
    KsExecPidBucket* bucket = KsExecBucketOf(pid);
    KIRQL irql;
    KeAcquireSpinLock(&bucket->lock, &irql);
    KsExecPidEntry* entry = KsExecUnlinkLocked(bucket, pid);
    KeReleaseSpinLock(&bucket->lock, irql);
    if (!entry) return;
    InterlockedDecrement(&g_KsEx.pids.count);
    KsExecPidEntryRelease(entry);
}

VOID KsExecPidCacheFlush(VOID)
{
    for (ULONG i = 0; i < KS_EXEC_PID_BUCKETS; ++i) {
        KsExecPidBucket* bucket = &g_KsEx.pids.buckets[i];
        KIRQL irql;
        KeAcquireSpinLock(&bucket->lock, &irql);
        KsExecPidEntry* list = bucket->head;
        bucket->head = NULL;
        KeReleaseSpinLock(&bucket->lock, irql);
        while (list) {
            KsExecPidEntry* next = list->next;
            InterlockedDecrement(&g_KsEx.pids.count);
            KsExecPidEntryRelease(list);
            list = next;
        }
    }
}
