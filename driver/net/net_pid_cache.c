/* ostriknet pid cache: tracker entries in the common pid table. Entries are
 * never changed once linked; an update links a fresh entry in the old one's place, so a holder
 * always reads one consistent list. */
#include "driver/net/net_driver.h"

static VOID KsNetPidLinkRelease(KsPidLink* link)
{
    KsNetPidRelease(CONTAINING_RECORD(link, KsNetPidEntry, link));
}

VOID KsPidCacheInit(VOID)
{
    KsPidTableInit(&g_KsNet.pids, KsNetPidLinkRelease);
}

VOID KsNetPidRelease(KsNetPidEntry* entry)
{
    if (!entry || !KsPidLinkDereference(&entry->link)) return;
    if (entry->process) ObDereferenceObject(entry->process);
    if (entry->image_path) ExFreePoolWithTag(entry->image_path, KS_NET_TAG_CACHE);
    ExFreePoolWithTag(entry, KS_NET_TAG_CACHE);
}

KsNetPidEntry* KsNetPidLookup(ULONG64 pid)
{
    KsPidLink* link = KsPidTableLookup(&g_KsNet.pids, pid);
    return link ? CONTAINING_RECORD(link, KsNetPidEntry, link) : NULL;
}

VOID KsNetPidRemove(ULONG64 pid)
{
    (VOID)KsPidTableRemove(&g_KsNet.pids, pid);
}

NTSTATUS KsNetPidRemoveExact(KsNetPidEntry* entry)
{
    return KsPidTableRemoveExact(&g_KsNet.pids, &entry->link) ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

VOID KsNetPidInsertOrReplace(KsNetPidEntry* entry)
{
    KsPidTableInsert(&g_KsNet.pids, &entry->link);
}

/* A pid that has an entry already keeps it; the caller still owns `entry` then. */
NTSTATUS KsNetPidInsertIfAbsent(KsNetPidEntry* entry)
{
    return KsPidTableInsertIfAbsent(&g_KsNet.pids, &entry->link) ? STATUS_SUCCESS : STATUS_ALREADY_COMMITTED;
}

NTSTATUS KsNetPidReplaceIfSame(KsNetPidEntry* oldEntry, KsNetPidEntry* newEntry)
{
    return KsPidTableReplaceIfSame(&g_KsNet.pids, &oldEntry->link, &newEntry->link);
}

VOID KsPidCacheFlush(VOID)
{
    KsPidTableFlush(&g_KsNet.pids);
}
