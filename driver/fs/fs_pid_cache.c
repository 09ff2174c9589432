/* ostrikfs process cache: one reference-counted entry per live process seen, in the common pid
 * table. Unlike the other drivers' entries these are updated in place (rule lists after a policy
 * change), so readers copy them under the chain lock. */
#include "driver/fs/fs_driver.h"

/* Release callback handed to the pid table. It maps the embedded link back to its FsProcessEntry,
   so removal and flush go through the same teardown as KsFsPidCacheRelease. */
static VOID KsFsPidLinkRelease(KsPidLink* link)
{
    KsFsPidCacheRelease(CONTAINING_RECORD(link, FsProcessEntry, link));
}

VOID KsFsPidCacheInit(VOID)
{
    /* Must run before any lookup or insert. It registers KsFsPidLinkRelease as the table's release
       hook. */
    KsPidTableInit(&g_KsFs.pids, KsFsPidLinkRelease);
}

FsProcessEntry* KsFsPidCacheLookup(ULONG64 pid)
{
    /* The returned entry is paired with KsFsPidCacheRelease by callers, as KsFsOnProcessCreate
       does for the creator. */
    KsPidLink* link = KsPidTableLookup(&g_KsFs.pids, pid);
    return link ? CONTAINING_RECORD(link, FsProcessEntry, link) : NULL;
}

VOID KsFsPidCacheRelease(FsProcessEntry* entry)
{
    /* NULL is accepted. Only when KsPidLinkDereference reports the last reference gone is the
       snapshot reference dropped and the entry freed. */
    if (!entry || !KsPidLinkDereference(&entry->link)) return;
    KsFsPolicySnapshotRelease(entry->snapshot);
    ExFreePoolWithTag(entry, KS_FS_TAG_ENTRY);
}

VOID KsFsPidCacheInsert(FsProcessEntry* entry)
{
    KsPidTableInsert(&g_KsFs.pids, &entry->link);
}

BOOLEAN KsFsPidCacheInsertIfAbsent(FsProcessEntry* entry)
{
    /* Either way the caller's reference is consumed: on a duplicate pid the new entry is released
       here and the existing one stays in place. */
    if (KsPidTableInsertIfAbsent(&g_KsFs.pids, &entry->link)) return TRUE;
    KsFsPidCacheRelease(entry);
    return FALSE;
}

VOID KsFsPidCacheRemove(ULONG64 pid)
{
    (VOID)KsPidTableRemove(&g_KsFs.pids, pid);
}

VOID KsFsPidCacheFlush(VOID)
{
    KsPidTableFlush(&g_KsFs.pids);
}

VOID KsFsPidCacheView(FsProcessEntry* entry, FsProcessView* view)
{
    /* Zeroing first gives a NULL entry an empty view with a NULL snapshot. */
    RtlZeroMemory(view, sizeof *view);
    if (!entry) return;
    /* KsFsPidCacheUpdateRules holds this same chain lock while rewriting, so the copy below never
       mixes old and new rules. */
    KsPidChain* bucket = KsPidTableChainOf(&g_KsFs.pids, entry->link.pid);
    KIRQL irql;
    KeAcquireSpinLock(&bucket->lock, &irql);
    RtlCopyMemory(view->image, entry->image, sizeof view->image);
    RtlCopyMemory(view->rule_indexes, entry->rule_indexes, sizeof view->rule_indexes);
    view->rule_count = entry->rule_count;
    view->backfilled = entry->backfilled;
    view->snapshot = entry->snapshot;
    /* Referenced under the lock so KsFsPidCacheUpdateRules cannot drop the last reference between
       the read and the increment. The caller must release view->snapshot. */
    KsFsPolicySnapshotReference(view->snapshot);
    KeReleaseSpinLock(&bucket->lock, irql);
}

NTSTATUS KsFsPidCacheDumpBucket(ULONG index, FsPidDumpRow* rows, ULONG capacity, PULONG count)
{
    /* count is cleared first so a rejected index reports zero rows. */
    if (count) *count = 0;
    if (index >= KS_FS_PID_BUCKETS) return STATUS_INVALID_PARAMETER;
    KsPidChain* bucket = &g_KsFs.pids.buckets[index];
    ULONG n = 0;
    KIRQL irql;
    KeAcquireSpinLock(&bucket->lock, &irql);
    /* Stops at capacity; entries beyond it in the same chain are not reported. */
    for (KsPidLink* link = bucket->head; link && n < capacity; link = link->next, ++n) {
        FsProcessEntry* entry = CONTAINING_RECORD(link, FsProcessEntry, link);
        rows[n].pid = entry->link.pid;
        /* The generation is copied so KsFsPidCacheUpdateRules can later refuse to overwrite an
           entry changed after this dump. */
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
    KsPidChain* bucket = KsPidTableChainOf(&g_KsFs.pids, pid);
    FsPolicySnapshot* previous = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&bucket->lock, &irql);
    KsPidLink* link = KsPidChainFindLocked(bucket, pid);
    /* The process has exited and its entry is gone, so there is nothing to update. */
    if (!link) {
        KeReleaseSpinLock(&bucket->lock, irql);
        return STATUS_NOT_FOUND;
    }
    FsProcessEntry* entry = CONTAINING_RECORD(link, FsProcessEntry, link);
    /* Compare-and-set: only an entry still at the dumped generation is rewritten, and a mismatch
       still returns STATUS_SUCCESS. Example: an entry dumped at 5 and given snapshot 6 becomes 6,
       and a later stale row carrying 5 is then ignored. */
    if (entry->generation == expectedGeneration) {
        /* Longer lists are truncated to the cached capacity. */
        if (count > KS_FS_CACHED_RULES) count = KS_FS_CACHED_RULES;
        /* Clearing first leaves no stale indexes past the new count. */
        RtlZeroMemory(entry->rule_indexes, sizeof entry->rule_indexes);
        if (count) RtlCopyMemory(entry->rule_indexes, indexes, count * sizeof(ULONG));
        entry->rule_count = count;
        previous = entry->snapshot;
        KsFsPolicySnapshotReference(snapshot);
        entry->snapshot = snapshot;
        entry->generation = snapshot ? snapshot->generation : 0;
    }
    KeReleaseSpinLock(&bucket->lock, irql);
    /* The replaced snapshot is released only after the lock is dropped, since this may be its last
       reference and destroy it. */
    KsFsPolicySnapshotRelease(previous);
    return STATUS_SUCCESS;
}
