/* ostrikex tracker entries: immutable and reference-counted, kept in the common pid table. A
 * lookup hands out a reference, so an entry outlives its removal until its last user releases it. */
#include "driver/exec/exec_driver.h"

/* Adapter from the table's link back to the containing entry, so the pid table's release callback
   ends in KsExecPidEntryRelease. */
static VOID KsExecPidLinkRelease(KsPidLink* link)
{
    KsExecPidEntryRelease(CONTAINING_RECORD(link, KsExecPidEntry, link));
}

VOID KsExecPidCacheInit(VOID)
{
    KsPidTableInit(&g_KsEx.pids, KsExecPidLinkRelease);
}

KsExecPidEntry* KsExecPidEntryCreate(ULONG64 pid, ULONG64 creatorPid, PEPROCESS process, PCWSTR image, ULONG units,
                                     KsExecPolicySnapshot* snapshot, const ULONG* rules, ULONG ruleCount,
                                     UCHAR backfilled)
{
    /* The path length is kept in a u16 of bytes. */
    if (units > 0x7FFF) units = 0x7FFF;
    /* ExAllocatePool2 returns zeroed memory. When no path is given, image_path stays NULL and the
       lengths stay 0. */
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
        /* units is at most 0x7FFF here, so the byte length fits a USHORT. For example, 40000 units
           are clamped to 32767, giving 65534 bytes. The copy carries no NUL terminator. */
        entry->image_path_len = (USHORT)(units * sizeof(WCHAR));
        entry->image_path_max = entry->image_path_len;
    }
    KsPidLinkInit(&entry->link, pid);
    entry->creator_pid = creatorPid;
    entry->process = process;
    /* The entry holds its own references on the process and the snapshot, and
       KsExecPidEntryRelease drops both. */
    if (process) ObReferenceObject(process);
    entry->snapshot = snapshot;
    KsExecPolicySnapshotReference(snapshot);
    /* Only the first 16 rule indexes are kept; any beyond that are dropped. */
    if (ruleCount > KS_EXEC_MAX_RULES_KEPT) ruleCount = KS_EXEC_MAX_RULES_KEPT;
    if (ruleCount) RtlCopyMemory(entry->rules, rules, ruleCount * sizeof(ULONG));
    entry->rule_count = ruleCount;
    entry->backfilled = backfilled;
    return entry;
}

VOID KsExecPidEntryRelease(KsExecPidEntry* entry)
{
    /* A NULL entry is ignored. Nothing is freed until KsPidLinkDereference reports that the last
       reference is gone. */
    if (!entry || !KsPidLinkDereference(&entry->link)) return;
    if (entry->process) ObDereferenceObject(entry->process);
    KsExecPolicySnapshotRelease(entry->snapshot);
    if (entry->image_path) ExFreePoolWithTag(entry->image_path, KS_EXEC_TAG_PATH);
    ExFreePoolWithTag(entry, KS_EXEC_TAG_ENTRY);
}

KsExecPidEntry* KsExecPidCacheLookup(ULONG64 pid)
{
    /* The returned entry carries a reference for the caller, which must be paired with
       KsExecPidEntryRelease. */
    KsPidLink* link = KsPidTableLookup(&g_KsEx.pids, pid);
    return link ? CONTAINING_RECORD(link, KsExecPidEntry, link) : NULL;
}

VOID KsExecPidCacheInsert(KsExecPidEntry* entry)
{
    KsPidTableInsert(&g_KsEx.pids, &entry->link);
}

BOOLEAN KsExecPidCacheInsertIfAbsent(KsExecPidEntry* entry)
{
    /* When the pid is already present, the entry is released here, so after FALSE the caller must
       not touch it. A fresh entry from KsExecPidEntryCreate is freed by this. */
    if (KsPidTableInsertIfAbsent(&g_KsEx.pids, &entry->link)) return TRUE;
    KsExecPidEntryRelease(entry);
    return FALSE;
}

VOID KsExecPidCacheRemove(ULONG64 pid)
{
    (VOID)KsPidTableRemove(&g_KsEx.pids, pid);
}

VOID KsExecPidCacheFlush(VOID)
{
    KsPidTableFlush(&g_KsEx.pids);
}
