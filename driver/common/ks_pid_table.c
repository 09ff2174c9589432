/* The pid table. Entries are released only after their chain's lock is dropped, since a release
 * may free pool and dereference objects; no path holds two chain locks. */
#include "driver/common/ks_pid_table.h"

#include "driver/common/ks_agent_tree.h"

/* refs starts at 1 for the caller; an insert hands that reference to the table instead of taking a
   new one. */
VOID KsPidLinkInit(KsPidLink* link, ULONG64 pid)
{
    link->next = NULL;
    link->refs = 1;
    link->pid = pid;
}

BOOLEAN KsPidLinkDereference(KsPidLink* link)
{
    /* Exactly one caller sees the count reach zero, so exactly one frees the entry. */
    return InterlockedDecrement(&link->refs) == 0 ? TRUE : FALSE;
}

VOID KsPidTableInit(KsPidTable* table, KsPidReleaseFn release)
{
    for (ULONG i = 0; i < KS_PID_TABLE_BUCKETS; ++i) {
        KeInitializeSpinLock(&table->buckets[i].lock);
        table->buckets[i].head = NULL;
    }
    table->count = 0;
    table->release = release;
}

KsPidChain* KsPidTableChainOf(KsPidTable* table, ULONG64 pid)
{
    /* Each pid maps to one fixed chain through KsPidBucket, so all operations on a pid take the
       same lock. */
    return &table->buckets[KsPidBucket(pid)];
}

KsPidLink* KsPidChainFindLocked(KsPidChain* chain, ULONG64 pid)
{
    /* Linear walk returning the first link with the pid. */
    KsPidLink* link = chain->head;
    while (link && link->pid != pid) link = link->next;
    return link;
}

/* Unlinks `match` (or, when NULL, the pid's entry) from its chain; returns it or NULL. */
static KsPidLink* KsPidUnlinkLocked(KsPidChain* chain, ULONG64 pid, KsPidLink* match)
{
    /* Walking by slot lets the head and inner links be unlinked by the same store. With match NULL
       the first link of the pid is taken. */
    for (KsPidLink** slot = &chain->head; *slot; slot = &(*slot)->next) {
        KsPidLink* link = *slot;
        if (link->pid == pid && (!match || link == match)) {
            *slot = link->next;
            link->next = NULL;
            return link;
        }
    }
    return NULL;
}

KsPidLink* KsPidTableLookup(KsPidTable* table, ULONG64 pid)
{
    KsPidChain* chain = KsPidTableChainOf(table, pid);
    KIRQL irql;
    KeAcquireSpinLock(&chain->lock, &irql);
    KsPidLink* link = KsPidChainFindLocked(chain, pid);
    /* The reference is taken while the lock is held, so a concurrent remove cannot drop the last
       reference before the caller owns one. */
    if (link) InterlockedIncrement(&link->refs);
    KeReleaseSpinLock(&chain->lock, irql);
    return link;
}

VOID KsPidTableInsert(KsPidTable* table, KsPidLink* link)
{
    KsPidChain* chain = KsPidTableChainOf(table, link->pid);
    KIRQL irql;
    KeAcquireSpinLock(&chain->lock, &irql);
    /* A displaced entry is swapped for the new one, leaving count unchanged; it is released only
       after the lock is dropped. */
    KsPidLink* old = KsPidUnlinkLocked(chain, link->pid, NULL);
    link->next = chain->head;
    chain->head = link;
    KeReleaseSpinLock(&chain->lock, irql);
    if (old) {
        table->release(old);
    } else {
        InterlockedIncrement(&table->count);
    }
}

BOOLEAN KsPidTableInsertIfAbsent(KsPidTable* table, KsPidLink* link)
{
    KsPidChain* chain = KsPidTableChainOf(table, link->pid);
    KIRQL irql;
    KeAcquireSpinLock(&chain->lock, &irql);
    /* Search and link happen under one lock hold, so two racing inserts of a pid cannot both link. */
    KsPidLink* present = KsPidChainFindLocked(chain, link->pid);
    if (!present) {
        link->next = chain->head;
        chain->head = link;
    }
    KeReleaseSpinLock(&chain->lock, irql);
    if (present) return FALSE;
    InterlockedIncrement(&table->count);
    return TRUE;
}

NTSTATUS KsPidTableReplaceIfSame(KsPidTable* table, KsPidLink* oldLink, KsPidLink* newLink)
{
    KsPidChain* chain = KsPidTableChainOf(table, newLink->pid);
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&chain->lock, &irql);
    KsPidLink* current = KsPidChainFindLocked(chain, newLink->pid);
    if (!current) {
        status = STATUS_NOT_FOUND;
    } else if (current != oldLink) {
        status = STATUS_ALREADY_COMMITTED;
    } else {
        (VOID)KsPidUnlinkLocked(chain, newLink->pid, oldLink);
        newLink->next = chain->head;
        chain->head = newLink;
    }
    KeReleaseSpinLock(&chain->lock, irql);
    if (NT_SUCCESS(status)) table->release(oldLink);
    return status;
}

static BOOLEAN KsPidTableUnlinkAndRelease(KsPidTable* table, ULONG64 pid, KsPidLink* match)
{
    KsPidChain* chain = KsPidTableChainOf(table, pid);
    KIRQL irql;
    KeAcquireSpinLock(&chain->lock, &irql);
    KsPidLink* removed = KsPidUnlinkLocked(chain, pid, match);
    KeReleaseSpinLock(&chain->lock, irql);
    if (!removed) return FALSE;
    /* Count drops before the release, which may free the entry. */
    InterlockedDecrement(&table->count);
    table->release(removed);
    return TRUE;
}

BOOLEAN KsPidTableRemove(KsPidTable* table, ULONG64 pid)
{
    return KsPidTableUnlinkAndRelease(table, pid, NULL);
}

BOOLEAN KsPidTableRemoveExact(KsPidTable* table, KsPidLink* link)
{
    return KsPidTableUnlinkAndRelease(table, link->pid, link);
}

VOID KsPidTableFlush(KsPidTable* table)
{
    for (ULONG i = 0; i < KS_PID_TABLE_BUCKETS; ++i) {
        KsPidChain* chain = &table->buckets[i];
        KIRQL irql;
        KeAcquireSpinLock(&chain->lock, &irql);
        /* The whole chain is detached in one lock hold and released outside it; entries inserted
           meanwhile stay in the table. */
        KsPidLink* list = chain->head;
        chain->head = NULL;
        KeReleaseSpinLock(&chain->lock, irql);
        while (list) {
            KsPidLink* next = list->next;
            InterlockedDecrement(&table->count);
            table->release(list);
            list = next;
        }
    }
}
