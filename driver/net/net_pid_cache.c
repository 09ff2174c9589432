/* ostriknet pid cache: 256 buckets of tracker entries under their own spin locks. Entries are
 * never changed once linked; an update links a fresh entry in the old one's place, so a holder
 * always reads one consistent list. */
#include "driver/net/net_driver.h"

static KsNetPidBucket* KsNetBucketOf(ULONG64 pid)
{
    return &g_KsNet.pids.buckets[KsPidBucket(pid)];
}

VOID KsPidCacheInit(VOID)
{
    for (ULONG i = 0; i < KS_NET_PID_BUCKETS; ++i) {
        KeInitializeSpinLock(&g_KsNet.pids.buckets[i].lock);
        g_KsNet.pids.buckets[i].head = NULL;
    }
}

VOID KsNetPidRelease(KsNetPidEntry* entry)
{
    if (!entry || InterlockedDecrement(&entry->refs) != 0) return;
    if (entry->process) ObDereferenceObject(entry->process);
    if (entry->image_path) ExFreePoolWithTag(entry->image_path, KS_NET_TAG_CACHE);
    ExFreePoolWithTag(entry, KS_NET_TAG_CACHE);
}

KsNetPidEntry* KsNetPidLookup(ULONG64 pid)
{
    KsNetPidBucket* bucket = KsNetBucketOf(pid);
    KIRQL irql;
    KeAcquireSpinLock(&bucket->lock, &irql);
    KsNetPidEntry* entry = bucket->head;
    while (entry && entry->pid != pid) entry = entry->next;
    if (entry) InterlockedIncrement(&entry->refs);
    KeReleaseSpinLock(&bucket->lock, irql);
    return entry;
}

/* Unlinks `match` (or, when NULL, the pid's entry) from its chain; returns it or NULL. */
static KsNetPidEntry* KsNetUnlinkLocked(KsNetPidBucket* bucket, ULONG64 pid, KsNetPidEntry* match)
{
    KsNetPidEntry** link = &bucket->head;
    while (*link) {
        KsNetPidEntry* entry = *link;
        if (entry->pid == pid && (!match || entry == match)) {
            *link = entry->next;
            entry->next = NULL;
            return entry;
        }
        link = &entry->next;
    }
    return NULL;
}

VOID KsNetPidRemove(ULONG64 pid)
{
    KsNetPidBucket* bucket = KsNetBucketOf(pid);
    KIRQL irql;
    KeAcquireSpinLock(&bucket->lock, &irql);
    KsNetPidEntry* removed = KsNetUnlinkLocked(bucket, pid, NULL);
    KeReleaseSpinLock(&bucket->lock, irql);
    KsNetPidRelease(removed);
}

NTSTATUS KsNetPidRemoveExact(KsNetPidEntry* entry)
{
    KsNetPidBucket* bucket = KsNetBucketOf(entry->pid);
    KIRQL irql;
    KeAcquireSpinLock(&bucket->lock, &irql);
    KsNetPidEntry* removed = KsNetUnlinkLocked(bucket, entry->pid, entry);
    KeReleaseSpinLock(&bucket->lock, irql);
    if (!removed) return STATUS_NOT_FOUND;
    KsNetPidRelease(removed);
    return STATUS_SUCCESS;
}

VOID KsNetPidInsertOrReplace(KsNetPidEntry* entry)
{
    KsNetPidBucket* bucket = KsNetBucketOf(entry->pid);
    KIRQL irql;
    KeAcquireSpinLock(&bucket->lock, &irql);
    KsNetPidEntry* old = KsNetUnlinkLocked(bucket, entry->pid, NULL);
    entry->next = bucket->head;
    bucket->head = entry;
    KeReleaseSpinLock(&bucket->lock, irql);
    KsNetPidRelease(old);
}

NTSTATUS KsNetPidInsertIfAbsent(KsNetPidEntry* entry)
{
    KsNetPidBucket* bucket = KsNetBucketOf(entry->pid);
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&bucket->lock, &irql);
    KsNetPidEntry* existing = bucket->head;
    while (existing && existing->pid != entry->pid) existing = existing->next;
    if (existing) {
        status = STATUS_ALREADY_COMMITTED;
    } else {
        entry->next = bucket->head;
        bucket->head = entry;
    }
    KeReleaseSpinLock(&bucket->lock, irql);
    return status;
}

NTSTATUS KsNetPidReplaceIfSame(KsNetPidEntry* oldEntry, KsNetPidEntry* newEntry)
{
    KsNetPidBucket* bucket = KsNetBucketOf(newEntry->pid);
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&bucket->lock, &irql);
    KsNetPidEntry* current = bucket->head;
    while (current && current->pid != newEntry->pid) current = current->next;
    if (!current) {
        status = STATUS_NOT_FOUND;
    } else if (current != oldEntry) {
        status = STATUS_ALREADY_COMMITTED;
    } else {
        (VOID)KsNetUnlinkLocked(bucket, newEntry->pid, oldEntry);
        newEntry->next = bucket->head;
        bucket->head = newEntry;
    }
    KeReleaseSpinLock(&bucket->lock, irql);
    if (NT_SUCCESS(status)) KsNetPidRelease(oldEntry);
    return status;
}

VOID KsPidCacheFlush(VOID)
{
    for (ULONG i = 0; i < KS_NET_PID_BUCKETS; ++i) {
        KsNetPidBucket* bucket = &g_KsNet.pids.buckets[i];
        KIRQL irql;
        KeAcquireSpinLock(&bucket->lock, &irql);
        KsNetPidEntry* chain = bucket->head;
        bucket->head = NULL;
        KeReleaseSpinLock(&bucket->lock, irql);
        while (chain) {
            KsNetPidEntry* next = chain->next;
            KsNetPidRelease(chain);
            chain = next;
        }
    }
}

ULONG KsNetPidCount(VOID)
{
    ULONG count = 0;
    for (ULONG i = 0; i < KS_NET_PID_BUCKETS; ++i) {
        KsNetPidBucket* bucket = &g_KsNet.pids.buckets[i];
        KIRQL irql;
        KeAcquireSpinLock(&bucket->lock, &irql);
        for (KsNetPidEntry* e = bucket->head; e; e = e->next) ++count;
        KeReleaseSpinLock(&bucket->lock, irql);
    }
    return count;
}
