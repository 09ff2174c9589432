/* ostrikfs process cache: one reference-counted entry per live process seen, in 256 buckets. */
#include "driver/fs/fs_driver.h"

static FsPidBucket* KsFsPidBucketOf(ULONG64 pid)
{
    return &g_KsFs.pids.buckets[KsPidBucket(pid)];
}

VOID KsFsPidCacheInit(VOID)
{
    for (ULONG i = 0; i < KS_FS_PID_BUCKETS; ++i) {
        KeInitializeSpinLock(&g_KsFs.pids.buckets[i].lock);
        g_KsFs.pids.buckets[i].head = NULL;
    }
    g_KsFs.pids.count = 0;
}

FsProcessEntry* KsFsPidCacheLookup(ULONG64 pid)
{
    FsPidBucket* bucket = KsFsPidBucketOf(pid);
    KIRQL irql;
    KeAcquireSpinLock(&bucket->lock, &irql);
    FsProcessEntry* entry = bucket->head;
    while (entry && entry->pid != pid) entry = entry->next;
    if (entry) InterlockedIncrement(&entry->refs);
    KeReleaseSpinLock(&bucket->lock, irql);
    return entry;
}

VOID KsFsPidCacheRelease(FsProcessEntry* entry)
{
    if (!entry || InterlockedDecrement(&entry->refs) != 0) return;
    KsFsPolicySnapshotRelease(entry->snapshot);
    ExFreePoolWithTag(entry, KS_FS_TAG_ENTRY);
}

static FsProcessEntry* KsFsPidUnlinkLocked(FsPidBucket* bucket, ULONG64 pid)
{
    for (FsProcessEntry** link = &bucket->head; *link; link = &(*link)->next) {
        if ((*link)->pid == pid) {
            FsProcessEntry* entry = *link;
            *link = entry->next;
            entry->next = NULL;
            return entry;
        }
    }
    return NULL;
}

VOID KsFsPidCacheInsert(FsProcessEntry* entry)
{
    FsPidBucket* bucket = KsFsPidBucketOf(entry->pid);
    KIRQL irql;
    KeAcquireSpinLock(&bucket->lock, &irql);
    FsProcessEntry* old = KsFsPidUnlinkLocked(bucket, entry->pid);
    entry->next = bucket->head;
    bucket->head = entry;
    KeReleaseSpinLock(&bucket->lock, irql);
    if (old) {
        KsFsPidCacheRelease(old);
    } else {
        InterlockedIncrement(&g_KsFs.pids.count);
    }
}

BOOLEAN KsFsPidCacheInsertIfAbsent(FsProcessEntry* entry)
{
    FsPidBucket* bucket = KsFsPidBucketOf(entry->pid);
    KIRQL irql;
    KeAcquireSpinLock(&bucket->lock, &irql);
    FsProcessEntry* present = bucket->head;
    while (present && present->pid != entry->pid) present = present->next;
    if (!present) {
        entry->next = bucket->head;
        bucket->head = entry;
    }
    KeReleaseSpinLock(&bucket->lock, irql);
    if (present) {
        KsFsPidCacheRelease(entry);
        return FALSE;
    }
    InterlockedIncrement(&g_KsFs.pids.count);
    return TRUE;
}

VOID KsFsPidCacheRemove(ULONG64 pid)
{
    FsPidBucket* bucket = KsFsPidBucketOf(pid);
    KIRQL irql;
    KeAcquireSpinLock(&bucket->lock, &irql);
    FsProcessEntry* entry = KsFsPidUnlinkLocked(bucket, pid);
    KeReleaseSpinLock(&bucket->lock, irql);
    if (!entry) return;
    InterlockedDecrement(&g_KsFs.pids.count);
    KsFsPidCacheRelease(entry);
}

VOID KsFsPidCacheFlush(VOID)
{
    for (ULONG i = 0; i < KS_FS_PID_BUCKETS; ++i) {
        FsPidBucket* bucket = &g_KsFs.pids.buckets[i];
        KIRQL irql;
        KeAcquireSpinLock(&bucket->lock, &irql);
        FsProcessEntry* list = bucket->head;
        bucket->head = NULL;
        KeReleaseSpinLock(&bucket->lock, irql);
        while (list) {
            FsProcessEntry* next = list->next;
            InterlockedDecrement(&g_KsFs.pids.count);
            KsFsPidCacheRelease(list);
            list = next;
        }
    }
}

VOID KsFsPidCacheView(FsProcessEntry* entry, FsProcessView* view)
{
    RtlZeroMemory(view, sizeof *view);
    if (!entry) return;
    FsPidBucket* bucket = KsFsPidBucketOf(entry->pid);
    KIRQL irql;
    KeAcquireSpinLock(&bucket->lock, &irql);
    RtlCopyMemory(view->image, entry->image, sizeof view->image);
    RtlCopyMemory(view->rule_indexes, entry->rule_indexes, sizeof view->rule_indexes);
    view->rule_count = entry->rule_count;
    view->backfilled = entry->backfilled;
    view->snapshot = entry->snapshot;
    KsFsPolicySnapshotReference(view->snapshot);
    KeReleaseSpinLock(&bucket->lock, irql);
}

NTSTATUS KsFsPidCacheDumpBucket(ULONG index, FsPidDumpRow* rows, ULONG capacity, PULONG count)
{
    if (count) *count = 0;
    if (index >= KS_FS_PID_BUCKETS) return STATUS_INVALID_PARAMETER;
    FsPidBucket* bucket = &g_KsFs.pids.buckets[index];
    ULONG n = 0;
    KIRQL irql;
    KeAcquireSpinLock(&bucket->lock, &irql);
    for (FsProcessEntry* entry = bucket->head; entry && n < capacity; entry = entry->next, ++n) {
        rows[n].pid = entry->pid;
        rows[n].generation = entry->generation;
        RtlCopyMemory(rows[n].image, entry->image, sizeof rows[n].image);
    }
    KeReleaseSpinLock(&bucket->lock, irql);
    if (count) *count = n;
    return STATUS_SUCCESS;
}

NTSTATUS KsFsPidCacheUpdateRules(ULONG64 pid, ULONG64 expectedGeneration, FsPolicySnapshot* snapshot,
                                 const ULONG* indexes, ULONG count)
{
    FsPidBucket* bucket = KsFsPidBucketOf(pid);
    FsPolicySnapshot* previous = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&bucket->lock, &irql);
    FsProcessEntry* entry = bucket->head;
    while (entry && entry->pid != pid) entry = entry->next;
    if (!entry) {
        KeReleaseSpinLock(&bucket->lock, irql);
        return STATUS_NOT_FOUND;
    }
    if (entry->generation == expectedGeneration) {
        if (count > KS_FS_CACHED_RULES) count = KS_FS_CACHED_RULES;
        RtlZeroMemory(entry->rule_indexes, sizeof entry->rule_indexes);
        if (count) RtlCopyMemory(entry->rule_indexes, indexes, count * sizeof(ULONG));
        entry->rule_count = count;
        previous = entry->snapshot;
        KsFsPolicySnapshotReference(snapshot);
        entry->snapshot = snapshot;
        entry->generation = snapshot ? snapshot->generation : 0;
    }
    KeReleaseSpinLock(&bucket->lock, irql);
    KsFsPolicySnapshotRelease(previous);
    return STATUS_SUCCESS;
}
