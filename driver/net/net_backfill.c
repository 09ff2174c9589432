/* ostriknet re-evaluation: RematchWorker after each policy change, the start backfill of START,
 * the incremental backfill work item of SET_POLICY and the re-evaluation after a scope mark. */
#include "driver/net/net_driver.h"

#include "driver/common/ks_log.h"
#include "driver/common/ks_process_list.h"

/* On success, path receives a pool buffer that KsNetBackfillOne frees with KS_NET_TAG_CACHE, and
   units receives its length in WCHARs. */
NTSTATUS KsNetQueryImage(PEPROCESS process, PWCHAR* path, ULONG* units);
/* On success the new entry takes over the caller's reference on process; both callers here keep
   that reference when NULL comes back, so they dereference it themselves. */
KsNetPidEntry* KsNetNewEntry(ULONG64 pid, ULONG64 creator, PEPROCESS process, ULONG64 createTime, ULONG64 generation,
                             ULONG resolved, const KsNetRuleList* list, PCWSTR path, ULONG units);
BOOLEAN KsNetInTree(ULONG64 pid);
VOID KsNetReportTruncation(ULONG64 pid, const KsNetRuleList* list);

/* Inheritance from a creator's entry under snapshot s: its list when computed under s, else its
 * direct matches now when it has a path; an exited creator (no entry) passes nothing on. */
static VOID KsNetInheritCurrent(const KsNetPolicySnapshot* s, ULONG64 creatorPid, KsNetRuleList* list)
{
    /* The creator's entry comes back referenced and is released at the end, whichever branch ran. */
    KsNetPidEntry* creator = KsNetPidLookup(creatorPid);
    if (!creator) return;
    /* An equal generation means the creator's list was already computed under s and can be passed
       on as it is; an older list belongs to a replaced policy, so the creator's direct matches are
       recomputed from its image path instead. */
    if (creator->generation == s->generation) {
        KsNetInheritRules(s, creator->rules, creator->rule_count, list);
    } else if (creator->image_path) {
        KsNetRuleList direct;
        /* image_path_len counts bytes, so a 40-byte path is matched as 20 units. */
        KsNetMatchAppRules(s, creator->image_path, creator->image_path_len / sizeof(WCHAR), KsNetInTree(creatorPid),
                           &direct);
        KsNetInheritRules(s, direct.rules, direct.count, list);
    }
    KsNetPidRelease(creator);
}

/* Recomputes one entry under s. STATUS_INSUFFICIENT_RESOURCES asks for another pass. */
static NTSTATUS KsNetRematchEntry(const KsNetPolicySnapshot* s, KsNetPidEntry* entry)
{
    if (!entry->image_path) return STATUS_SUCCESS; /* Phase2Worker resolves it first */
    /* The stored length is in bytes: 64 bytes gives 32 WCHARs. */
    ULONG units = entry->image_path_len / sizeof(WCHAR);
    KsNetRuleList list;
    KsNetMatchAppRules(s, entry->image_path, units, KsNetInTree(entry->link.pid), &list);
    /* Rules that came only through inheritance would be lost at every push otherwise. */
    KsNetInheritCurrent(s, entry->creator_pid, &list);
    /* With no direct or inherited rules under s the process stops being tracked, and classify then
       permits its connections because the lookup finds no entry. */
    if (list.count == 0) {
        (VOID)KsNetPidRemoveExact(entry);
        return STATUS_SUCCESS;
    }
    /* The copy needs its own reference because KsNetNewEntry keeps the one it is given, while the
       old entry still holds its own until it is released. */
    if (entry->process) ObReferenceObject(entry->process);
    /* The copy is stamped with s->generation and resolved = 1, so classify uses its list instead
       of the stale-generation action. */
    KsNetPidEntry* copy = KsNetNewEntry(entry->link.pid, entry->creator_pid, entry->process, entry->create_time,
                                        s->generation, 1, &list, entry->image_path, units);
    if (!copy) {
        if (entry->process) ObDereferenceObject(entry->process);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    /* A refused replacement only releases the copy and still reports success, so it never triggers
       another pass. */
    if (!NT_SUCCESS(KsNetPidReplaceIfSame(entry, copy))) KsNetPidRelease(copy);
    return STATUS_SUCCESS;
}

/* Returns TRUE when another pass is needed (allocation failed), FALSE when the pass finished or no
   snapshot is installed. */
static BOOLEAN KsNetRematchPass(VOID)
{
    KsNetPolicySnapshot* s = KsPolicySnapshotAcquire();
    if (!s) return FALSE;
    BOOLEAN retry = FALSE;
    /* One array is allocated per pass and reused for every bucket. */
    KsNetPidEntry** held = (KsNetPidEntry**)ExAllocatePool2(
        POOL_FLAG_NON_PAGED, sizeof(KsNetPidEntry*) * KS_NET_REMATCH_PER_CHAIN, KS_NET_TAG_WORK);
    if (!held) {
        KsPolicySnapshotRelease(s);
        /* TRUE makes the worker signal itself, so the pass is tried again. */
        return TRUE;
    }
    for (ULONG b = 0; b < KS_NET_PID_BUCKETS; ++b) {
        KsPidChain* bucket = &g_KsNet.pids.buckets[b];
        ULONG count = 0;
        KIRQL irql;
        KeAcquireSpinLock(&bucket->lock, &irql);
        /* At most KS_NET_REMATCH_PER_CHAIN links are taken per bucket. The spin lock covers only
           taking references; rematching runs after the lock is released. */
        for (KsPidLink* link = bucket->head; link && count < KS_NET_REMATCH_PER_CHAIN; link = link->next) {
            /* The reference keeps each entry valid after the lock is dropped, even if it is
               removed or replaced meanwhile. */
            InterlockedIncrement(&link->refs);
            held[count++] = CONTAINING_RECORD(link, KsNetPidEntry, link);
        }
        KeReleaseSpinLock(&bucket->lock, irql);
        for (ULONG i = 0; i < count; ++i) {
            /* Entries already at the snapshot's generation are skipped, so a repeated pass only
               redoes stale ones; every held entry is released either way. */
            if (held[i]->generation != s->generation && !NT_SUCCESS(KsNetRematchEntry(s, held[i]))) retry = TRUE;
            KsNetPidRelease(held[i]);
        }
    }
    ExFreePoolWithTag(held, KS_NET_TAG_WORK);
    KsPolicySnapshotRelease(s);
    return retry;
}

VOID KsNetRematchWorker(PVOID context)
{
    UNREFERENCED_PARAMETER(context);
    KsNetWorker* w = &g_KsNet.rematch;
    KsLog(KS_LOG_INFO, "ksnet: RematchWorker: started\n");
    for (;;) {
        (VOID)KeWaitForSingleObject(&w->event, Executive, KernelMode, FALSE, NULL);
        if (InterlockedCompareExchange(&w->stopping, 0, 0) != 0) break;
        /* The flag is cleared before the pass, so a signal arriving during the pass sets it again
           and keeps the event set for another pass. */
        InterlockedExchange(&w->retry, 0);
        /* A failed pass re-arms the worker through the same signal path that policy changes use. */
        if (KsNetRematchPass()) KsRematchSignal();
        if (InterlockedCompareExchange(&w->retry, 0, 0) == 0) {
            KeClearEvent(&w->event);
            /* A signal or a stop that came between the look at the flag and the clear must not be
             * lost with the event: both set their flag before the event. */
            if (InterlockedCompareExchange(&w->retry, 0, 0) != 0 || InterlockedCompareExchange(&w->stopping, 0, 0) != 0) {
                KeSetEvent(&w->event, IO_NO_INCREMENT, FALSE);
            }
        }
    }
    KsLog(KS_LOG_INFO, "ksnet: RematchWorker: shutting down\n");
    /* The thread ends itself once stopping was seen after a wake-up. */
    PsTerminateSystemThread(STATUS_SUCCESS);
}

/* ---- Backfills --------------------------------------------------------------------------------- */

static VOID KsNetBackfillOne(const KsNetPolicySnapshot* s, ULONG64 pid, ULONG64 parentPid, BOOLEAN skipKnown,
                             BOOLEAN requireDirect)
{
    /* Callers passing skipKnown leave pids that are already tracked to the rematch path. */
    if (skipKnown) {
        KsNetPidEntry* known = KsNetPidLookup(pid);
        if (known) {
            KsNetPidRelease(known);
            return;
        }
    }
    PEPROCESS process = NULL;
    /* A pid that no longer names a process ends the backfill here; on success the process comes
       back referenced. */
    if (!NT_SUCCESS(PsLookupProcessByProcessId((HANDLE)(ULONG_PTR)pid, &process))) return;
    PWCHAR path = NULL;
    ULONG units = 0;
    if (!NT_SUCCESS(KsNetQueryImage(process, &path, &units))) {
        ObDereferenceObject(process);
        return;
    }
    KsNetRuleList list;
    KsNetMatchAppRules(s, path, units, KsNetInTree(pid), &list);
    /* With requireDirect, a process is added only when its own image matches a rule; inheritance
       alone never creates the entry. */
    if (requireDirect && list.count == 0) goto done;
    KsNetInheritCurrent(s, parentPid, &list);
    if (list.count == 0) goto done;
    KsNetReportTruncation(pid, &list);
    ULONG64 createTime = (ULONG64)PsGetProcessCreateTimeQuadPart(process);
    KsNetPidEntry* entry = KsNetNewEntry(pid, parentPid, process, createTime, s->generation, 1, &list, path, units);
    if (!entry) goto done;
    process = NULL; /* the entry holds the reference now */
    /* If the insert fails, only the new entry is released and the table stays as it was. */
    if (!NT_SUCCESS(KsNetPidInsertIfAbsent(entry))) {
        KsNetPidRelease(entry);
    } else if (PsGetProcessExitStatus(entry->process) != STATUS_PENDING) {
        /* Exited meanwhile: its exit callback may have run before the insertion. */
        (VOID)KsNetPidRemoveExact(entry);
    }
/* The path is freed on every route that reaches here; process is still dereferenced unless
   ownership moved to an entry. */
done:
    ExFreePoolWithTag(path, KS_NET_TAG_CACHE);
    if (process) ObDereferenceObject(process);
}

NTSTATUS KsNetStartBackfill(VOID)
{
    /* The flag makes the start backfill run once; it is reset when no policy is installed, so a
       later call can try again. */
    if (InterlockedCompareExchange(&g_KsNet.start_backfill_ran, 1, 0) != 0) return STATUS_SUCCESS;
    KsNetPolicySnapshot* s = KsPolicySnapshotAcquire();
    if (!s) {
        InterlockedExchange(&g_KsNet.start_backfill_ran, 0);
        return STATUS_NOT_FOUND;
    }
    KS_PROCESS_PAIR* pairs = NULL;
    ULONG count = 0;
    NTSTATUS status = KsProcessListQuery(KS_NET_TAG_WORK, &pairs, &count);
    if (NT_SUCCESS(status)) {
        for (ULONG i = 0; i < count; ++i) {
            /* Pid 0 is skipped. Neither flag is set here, so tracked pids are not skipped and
               inherited rules alone are enough to add a process. */
            if (pairs[i].pid != 0) KsNetBackfillOne(s, pairs[i].pid, pairs[i].parent_pid, FALSE, FALSE);
        }
        KsProcessListFree(pairs, KS_NET_TAG_WORK);
    }
    KsPolicySnapshotRelease(s);
    return status;
}

/* Carries the work item and the snapshot reference from KsNetQueueIncrementalBackfill to the work
   routine, which releases both. */
typedef struct KsNetBackfillContext {
    PIO_WORKITEM item;
    KsNetPolicySnapshot* snapshot;
} KsNetBackfillContext;

static VOID KsNetIncrementalBackfill(PDEVICE_OBJECT device, PVOID parameter)
{
    UNREFERENCED_PARAMETER(device);
    KsNetBackfillContext* context = (KsNetBackfillContext*)parameter;
    KsNetPolicySnapshot* s = context->snapshot;
    KS_PROCESS_PAIR* pairs = NULL;
    ULONG count = 0;
    if (NT_SUCCESS(KsProcessListQuery(KS_NET_TAG_WORK, &pairs, &count))) {
        for (ULONG i = 0; i < count; ++i) {
            if (pairs[i].pid == 0) continue;
            /* The policy generation is checked before each process, so a newer push stops this
               walk part way through. */
            if (KsNetPolicyGeneration() != s->generation) {
                /* A newer push (or none): its own backfill and the rematch take over. */
                KsRematchSignal();
                break;
            }
            /* Tracked processes are skipped because the rematch pass recomputes those; only
               untracked processes with a direct match are added. */
            KsNetBackfillOne(s, pairs[i].pid, pairs[i].parent_pid, TRUE, TRUE);
        }
        KsProcessListFree(pairs, KS_NET_TAG_WORK);
    }
    KsPolicySnapshotRelease(s);
    IoFreeWorkItem(context->item);
    /* The context goes before the remove lock: once released, unload may find it still allocated. */
    PVOID tag = context;
    ExFreePoolWithTag(context, KS_NET_TAG_WORK);
    IoReleaseRemoveLock(&g_KsNet.remove_lock, tag);
}

/* On failure the snapshot is never stored, so its reference stays with the caller; on success the
   work routine releases it. */
NTSTATUS KsNetQueueIncrementalBackfill(KsNetPolicySnapshot* snapshot)
{
    if (InterlockedCompareExchange(&g_KsNet.unloading, 0, 0) != 0) return STATUS_DELETE_PENDING;
    if (!g_KsNet.device) return STATUS_DEVICE_NOT_READY;
    KsNetBackfillContext* context =
        (KsNetBackfillContext*)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof *context, KS_NET_TAG_WORK);
    if (!context) return STATUS_INSUFFICIENT_RESOURCES;
    context->item = IoAllocateWorkItem(g_KsNet.device);
    if (!context->item) {
        ExFreePoolWithTag(context, KS_NET_TAG_WORK);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    /* The remove lock, tagged with the context, is held until the work routine ends, so unload
       waits for it. */
    NTSTATUS status = IoAcquireRemoveLock(&g_KsNet.remove_lock, context);
    if (!NT_SUCCESS(status)) {
        IoFreeWorkItem(context->item);
        ExFreePoolWithTag(context, KS_NET_TAG_WORK);
        return status;
    }
    context->snapshot = snapshot;
    IoQueueWorkItem(context->item, KsNetIncrementalBackfill, DelayedWorkQueue, context);
    return STATUS_SUCCESS;
}

VOID KsNetReevaluateProcess(PEPROCESS process, ULONG64 pid)
{
    /* Exited processes are not re-evaluated. */
    if (PsGetProcessExitStatus(process) != STATUS_PENDING) return;
    KsNetPolicySnapshot* s = KsPolicySnapshotAcquire();
    if (!s) return;
    /* A tracked process is recomputed even when its generation is current; an untracked one is
       added only if its own image matches, with 0 passed as its creator. */
    KsNetPidEntry* entry = KsNetPidLookup(pid);
    if (entry) {
        (VOID)KsNetRematchEntry(s, entry);
        KsNetPidRelease(entry);
    } else {
        KsNetBackfillOne(s, pid, 0, TRUE, TRUE);
    }
    KsPolicySnapshotRelease(s);
}
