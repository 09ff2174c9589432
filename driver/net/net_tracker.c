/* ostriknet process tracking: the creation and exit callback, the entries it makes and the image
 * query that the workers and backfills share. */
#include "driver/net/net_driver.h"

#include "driver/common/ks_image.h"
#include "driver/common/ks_log.h"

/* The process's Win32 image path in the form the creation-time match sees ("\??\" before a drive
 * path), when the reported size is 1 to 8,208 bytes and the name is not empty. The path is
 * allocated with the cache tag; the caller frees it. */
NTSTATUS KsNetQueryImage(PEPROCESS process, PWCHAR* path, ULONG* units)
{
    *path = NULL;
    *units = 0;
    HANDLE handle = NULL;
    /* Opens a kernel handle with only limited query access; it is used for nothing but the size
       probe below. */
    NTSTATUS status = ObOpenObjectByPointer(process, OBJ_KERNEL_HANDLE, NULL, PROCESS_QUERY_LIMITED_INFORMATION,
                                            *PsProcessType, KernelMode, &handle);
    if (!NT_SUCCESS(status)) return status;
    ULONG size = 0;
    (VOID)ZwQueryInformationProcess(handle, ProcessImageFileNameWin32, NULL, 0, &size);
    /* The handle can close here because the path itself is read through the process object, not
       the handle. */
    ZwClose(handle);
    if (size < 1 || size > KS_NET_IMAGE_MAX_BYTES) return STATUS_NAME_TOO_LONG;
    /* 8208 / 2 + 4 gives 4108 WCHARs, so the largest size the check accepts still leaves four
       units of headroom in the buffer. */
    ULONG capacity = KS_NET_IMAGE_MAX_BYTES / sizeof(WCHAR) + 4;
    PWCHAR buffer = (PWCHAR)ExAllocatePool2(POOL_FLAG_NON_PAGED, capacity * sizeof(WCHAR), KS_NET_TAG_CACHE);
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG length = 0;
    status = KsQueryProcessImagePath(process, buffer, capacity, &length);
    /* A success with zero length becomes STATUS_NOT_FOUND, so a caller sees success only with a
       non-empty path that it must free. */
    if (!NT_SUCCESS(status) || length == 0) {
        ExFreePoolWithTag(buffer, KS_NET_TAG_CACHE);
        return NT_SUCCESS(status) ? STATUS_NOT_FOUND : status;
    }
    *path = buffer;
    *units = length;
    return STATUS_SUCCESS;
}

KsNetPidEntry* KsNetNewEntry(ULONG64 pid, ULONG64 creator, PEPROCESS process, ULONG64 createTime, ULONG64 generation,
                             ULONG resolved, const KsNetRuleList* list, PCWSTR path, ULONG units)
{
    /* ExAllocatePool2 zeroes the block, so an entry made without a path keeps image_path NULL and
       both lengths at zero. */
    KsNetPidEntry* entry = (KsNetPidEntry*)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(KsNetPidEntry), KS_NET_TAG_CACHE);
    if (!entry) return NULL;
    if (path && units) {
        entry->image_path = (PWCHAR)ExAllocatePool2(POOL_FLAG_NON_PAGED, (SIZE_T)units * sizeof(WCHAR), KS_NET_TAG_CACHE);
        if (!entry->image_path) {
            ExFreePoolWithTag(entry, KS_NET_TAG_CACHE);
            return NULL;
        }
        RtlCopyMemory(entry->image_path, path, (SIZE_T)units * sizeof(WCHAR));
        /* The copy holds exactly units characters and max equals len, so the counted string has no
           spare room. */
        entry->image_path_len = (USHORT)(units * sizeof(WCHAR));
        entry->image_path_max = entry->image_path_len;
    }
    KsPidLinkInit(&entry->link, pid);
    entry->creator_pid = creator;
    entry->process = process; /* takes the caller's reference */
    entry->create_time = createTime;
    entry->generation = generation;
    entry->resolved = resolved;
    /* Only count slots are meaningful; the whole fixed array is copied, so slots past count carry
       whatever the list held. */
    entry->rule_count = list->count;
    RtlCopyMemory(entry->rules, list->rules, sizeof entry->rules);
    return entry;
}

/* Passes NULL for the entry out-parameter, so this only tests whether the pid is in the agent tree
   and holds no reference afterwards. */
BOOLEAN KsNetInTree(ULONG64 pid)
{
    return KsAgentTreeLookup(&g_KsNet.tree, pid, NULL);
}

VOID KsNetReportTruncation(ULONG64 pid, const KsNetRuleList* list)
{
    /* total counts every applicable rule while at most 16 indexes are kept; for example, 20
       matches store 16 and emit one truncation event. */
    if (list->total > KS_NET_MAX_RULES_PER_PROCESS) {
        KsNetEmitEvent(KS_NET_EVENT_RULE_TRUNCATION, pid, 0, NULL, 0, 0, 0, KS_VERDICT_LOG, 0);
    }
}

static VOID KsNetInheritFromEntry(const KsNetPolicySnapshot* s, ULONG64 creatorPid, KsNetRuleList* list)
{
    /* The lookup takes a reference that is dropped below; a creator with no entry contributes
       nothing to the list. */
    KsNetPidEntry* creator = KsNetPidLookup(creatorPid);
    if (!creator) return;
    KsNetInheritRules(s, creator->rules, creator->rule_count, list);
    KsNetPidRelease(creator);
}

/* Queues the resolution of a new entry's Win32 path; takes the process reference. */
static VOID KsNetQueuePhase2(ULONG64 pid, PEPROCESS process, ULONG64 createTime, ULONG64 generation);

static VOID KsNetAdmitAndReport(PEPROCESS process, ULONG64 pid, ULONG64 createTime, ULONG64 creatorPid,
                                PPS_CREATE_NOTIFY_INFO info, const KsNetPolicySnapshot* s)
{
    /* Not zero-initialised; only the first length units are ever read. */
    WCHAR path[KS_NET_CREATE_NAME_UNITS];
    ULONG length = 0;
    if (info->ImageFileName && info->ImageFileName->Buffer) {
        length = info->ImageFileName->Length / sizeof(WCHAR);
        /* Clamps to the 260-unit stack buffer, so a longer creation name is matched on its first
           260 units. */
        if (length > KS_NET_CREATE_NAME_UNITS) length = KS_NET_CREATE_NAME_UNITS;
        if (length) RtlCopyMemory(path, info->ImageFileName->Buffer, length * sizeof(WCHAR));
    }
    /* Lets the file object replace the copied name with its expanded long form, updating length in
       place. */
    if (info->FileObject) (VOID)KsExpandShortImagePath(info->FileObject, path, KS_NET_CREATE_NAME_UNITS, &length);
    BOOLEAN hit = KsPrefilterMatch(&s->prefilter, path, length) != 0;
    /* When the open name is not available, the prefilter miss is not trusted and the process is
       treated as a hit. */
    if (!hit && !info->FileOpenNameAvailable) hit = TRUE;
    ULONG64 rootPid = 0;
    ULONG64 rootCreateTime = 0;
    /* Admission to the tree comes before rule matching, which asks KsNetInTree for this same pid;
       an untracked result ends the call without emitting metadata. */
    int scope = KsAgentTreeInheritOnCreate(&g_KsNet.tree, pid, createTime, creatorPid, hit, &rootPid, &rootCreateTime);
    if (scope == KS_TREE_NOT_TRACKED) return;
    ImageFactsKey key;
    /* The key is zeroed so that without a file object the identity stays empty and only the path
       hash tells images apart. */
    RtlZeroMemory(&key, sizeof key);
    if (info->FileObject) (VOID)KsQueryFileIdentity(info->FileObject, &key.identity);
    key.path_hash = KsVcHashPath(path, length);
    ImageFacts facts;
    /* Zeroed first so a cache miss reports zeroed facts alongside the lookup result. */
    RtlZeroMemory(&facts, sizeof facts);
    int lookup = KsVcLookup(&g_KsNet.cache, &key, &facts);
    KsNetEmitMeta(pid, createTime, creatorPid, rootPid, rootCreateTime, (UCHAR)scope, lookup, &facts, &key.identity);
}

static VOID KsNetOnCreate(PEPROCESS process, ULONG64 pid, PPS_CREATE_NOTIFY_INFO info)
{
    /* The creator is the process owning the creating thread, taken from the creation info rather
       than any parent field. */
    ULONG64 creatorPid = (ULONG64)(ULONG_PTR)info->CreatingThreadId.UniqueProcess;
    /* This reference ends either on an early return below or inside the new entry, which takes it
       over. */
    ObReferenceObject(process);
    ULONG64 createTime = (ULONG64)PsGetProcessCreateTimeQuadPart(process);
    KsNetPolicySnapshot* s = KsPolicySnapshotAcquire();
    if (!s) {
        ObDereferenceObject(process);
        return;
    }
    KsNetAdmitAndReport(process, pid, createTime, creatorPid, info, s);
    KsNetRuleList list;
    PCWSTR name = info->ImageFileName ? info->ImageFileName->Buffer : NULL;
    /* Phase 1 matches on the creation-time name; the Win32 path is resolved later by Phase2Worker. */
    ULONG units = info->ImageFileName ? info->ImageFileName->Length / sizeof(WCHAR) : 0;
    KsNetMatchAppRules(s, name, units, KsNetInTree(pid), &list);
    KsNetInheritFromEntry(s, creatorPid, &list);
    /* A process with no applicable or inherited rules gets no entry at all. */
    if (list.count == 0) {
        KsPolicySnapshotRelease(s);
        ObDereferenceObject(process);
        return;
    }
    KsNetReportTruncation(pid, &list);
    /* resolved = 0 marks an entry matched on the creation name; it records the snapshot generation
       used. */
    KsNetPidEntry* entry = KsNetNewEntry(pid, creatorPid, process, createTime, s->generation, 0, &list, NULL, 0);
    /* Read before the snapshot is released, since it is not used after release. */
    ULONG64 generation = s->generation;
    KsPolicySnapshotRelease(s);
    if (!entry) {
        ObDereferenceObject(process);
        return;
    }
    /* Replaces any entry already stored under this pid. */
    KsNetPidInsertOrReplace(entry);
    /* A second reference: the entry keeps the first, and this one travels with the queued item
       until the worker hands it on or drops it. */
    ObReferenceObject(process);
    KsNetQueuePhase2(pid, process, createTime, generation);
}

VOID KsNetProcessNotify(PEPROCESS process, HANDLE processId, PPS_CREATE_NOTIFY_INFO createInfo)
{
    ULONG64 pid = (ULONG64)(ULONG_PTR)processId;
    if (createInfo) {
        KsNetOnCreate(process, pid, createInfo);
    } else {
        /* On exit, the pid's entry and its tree node are both removed. */
        KsNetPidRemove(pid);
        KsAgentTreeRemove(&g_KsNet.tree, pid);
    }
}

NTSTATUS KsProcessNotifyRegister(VOID)
{
    NTSTATUS status = PsSetCreateProcessNotifyRoutineEx(KsNetProcessNotify, FALSE);
    /* The flag is set only after a successful registration, so unregister removes the routine only
       if it was added; the exchange there makes removal happen at most once. */
    if (NT_SUCCESS(status)) InterlockedExchange(&g_KsNet.notify_registered, 1);
    return status;
}

VOID KsProcessNotifyUnregister(VOID)
{
    if (InterlockedExchange(&g_KsNet.notify_registered, 0) != 0) {
        (VOID)PsSetCreateProcessNotifyRoutineEx(KsNetProcessNotify, TRUE);
    }
}

/* ---- Phase2Worker ------------------------------------------------------------------------------ */

typedef struct KsNetPhase2Item {
    LIST_ENTRY links;
    ULONG64 pid;
    PEPROCESS process;
    ULONG64 create_time;
    ULONG64 generation;
} KsNetPhase2Item;

static VOID KsNetQueuePhase2(ULONG64 pid, PEPROCESS process, ULONG64 createTime, ULONG64 generation)
{
    KsNetPhase2Item* item = (KsNetPhase2Item*)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof *item, KS_NET_TAG_CACHE);
    /* If the item cannot be allocated, its reference is dropped and the entry stays with resolved
       = 0. */
    if (!item) {
        ObDereferenceObject(process);
        return;
    }
    item->pid = pid;
    item->process = process;
    item->create_time = createTime;
    item->generation = generation;
    KsNetWorker* w = &g_KsNet.phase2;
    KIRQL irql;
    KeAcquireSpinLock(&w->lock, &irql);
    InsertTailList(&w->queue, &item->links);
    KeReleaseSpinLock(&w->lock, irql);
    /* Signalled after the lock is released; one wake may cover several items, since the worker
       drains the whole queue each time. */
    KeSetEvent(&w->event, IO_NO_INCREMENT, FALSE);
}

/* Resolves one item; takes the item's process reference into the new entry on success. */
static VOID KsNetResolve(KsNetPhase2Item* item)
{
    PWCHAR path = NULL;
    ULONG units = 0;
    /* On failure nothing changes; the worker still drops the item's process reference. */
    if (!NT_SUCCESS(KsNetQueryImage(item->process, &path, &units))) return;
    KsNetPolicySnapshot* s = KsPolicySnapshotAcquire();
    if (!s) {
        ExFreePoolWithTag(path, KS_NET_TAG_CACHE);
        return;
    }
    KsNetRuleList list;
    KsNetMatchAppRules(s, path, units, KsNetInTree(item->pid), &list);
    KsNetPidEntry* current = KsNetPidLookup(item->pid);
    /* A different create time means the pid now names another process, so the queued result is
       discarded. */
    if (current && current->create_time == item->create_time) {
        KsNetInheritFromEntry(s, current->creator_pid, &list);
        /* If the Win32 path yields no rules, the entry is removed, but only if it is still this
           exact entry. */
        if (list.count == 0) {
            (VOID)KsNetPidRemoveExact(current);
        } else {
            KsNetReportTruncation(item->pid, &list);
            /* The new entry stores the resolved path, sets resolved = 1 and takes the item's
               process reference. */
            KsNetPidEntry* entry = KsNetNewEntry(item->pid, current->creator_pid, item->process, item->create_time,
                                                 s->generation, 1, &list, path, units);
            if (entry) {
                /* The replacement succeeds only if current is still the stored entry; then the
                   reference has moved, and clearing item->process keeps the worker from releasing
                   it. */
                if (NT_SUCCESS(KsNetPidReplaceIfSame(current, entry))) {
                    item->process = NULL;
                } else {
                    entry->process = NULL; /* the item keeps its reference */
                    KsNetPidRelease(entry);
                }
            }
        }
    }
    /* Drops the lookup reference taken above. */
    KsNetPidRelease(current);
    KsPolicySnapshotRelease(s);
    ExFreePoolWithTag(path, KS_NET_TAG_CACHE);
}

static VOID KsNetPhase2Worker(PVOID context)
{
    UNREFERENCED_PARAMETER(context);
    KsNetWorker* w = &g_KsNet.phase2;
    KsLog(KS_LOG_INFO, "ksnet: Phase2Worker: started\n");
    for (;;) {
        (VOID)KeWaitForSingleObject(&w->event, Executive, KernelMode, FALSE, NULL);
        LIST_ENTRY local;
        InitializeListHead(&local);
        KIRQL irql;
        KeAcquireSpinLock(&w->lock, &irql);
        while (!IsListEmpty(&w->queue)) InsertTailList(&local, RemoveHeadList(&w->queue));
        KeReleaseSpinLock(&w->lock, irql);
        /* Read after draining: when stopping, the drained items are still dereferenced and freed
           but not resolved, and then the loop exits. */
        BOOLEAN stopping = InterlockedCompareExchange(&w->stopping, 0, 0) != 0;
        while (!IsListEmpty(&local)) {
            KsNetPhase2Item* item = CONTAINING_RECORD(RemoveHeadList(&local), KsNetPhase2Item, links);
            if (!stopping) KsNetResolve(item);
            /* Non-NULL unless KsNetResolve moved the reference into an entry. */
            if (item->process) ObDereferenceObject(item->process);
            ExFreePoolWithTag(item, KS_NET_TAG_CACHE);
        }
        if (stopping) break;
    }
    KsLog(KS_LOG_INFO, "ksnet: Phase2Worker: shutting down\n");
    PsTerminateSystemThread(STATUS_SUCCESS);
}

/* ---- Worker threads ---------------------------------------------------------------------------- */

static NTSTATUS KsNetWorkerStart(KsNetWorker* w, EVENT_TYPE type, PKSTART_ROUTINE routine, const char* createFailed,
                                 const char* referenceFailed)
{
    /* Flags are cleared before the thread exists, so a restarted worker does not see the previous
       stop or retry. */
    InterlockedExchange(&w->stopping, 0);
    InterlockedExchange(&w->retry, 0);
    KeInitializeSpinLock(&w->lock);
    InitializeListHead(&w->queue);
    /* Phase2 uses an auto-reset SynchronizationEvent; the rematch worker gets a NotificationEvent,
       which stays signalled until it is reset. */
    KeInitializeEvent(&w->event, type, FALSE);
    NTSTATUS status = PsCreateSystemThread(&w->handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, routine, NULL);
    if (!NT_SUCCESS(status)) {
        KsLog(KS_LOG_ERROR, createFailed, status);
        w->handle = NULL;
        return status;
    }
    /* A thread object reference is kept so stop can wait on the thread and release it afterwards. */
    status = ObReferenceObjectByHandle(w->handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, (PVOID*)&w->thread, NULL);
    if (!NT_SUCCESS(status)) {
        KsLog(KS_LOG_ERROR, referenceFailed, status);
        /* The thread is already running, so it is told to stop and waited on through its handle
           before the handle is closed. */
        InterlockedExchange(&w->stopping, 1);
        KeSetEvent(&w->event, IO_NO_INCREMENT, FALSE);
        (VOID)ZwWaitForSingleObject(w->handle, FALSE, NULL);
        ZwClose(w->handle);
        w->handle = NULL;
        w->thread = NULL;
        return status;
    }
    return STATUS_SUCCESS;
}

static VOID KsNetWorkerStop(KsNetWorker* w)
{
    /* A NULL thread means the worker never started or was already stopped, which makes stop safe
       to repeat. */
    if (!w->thread) return;
    InterlockedExchange(&w->stopping, 1);
    KeSetEvent(&w->event, IO_NO_INCREMENT, FALSE);
    (VOID)KeWaitForSingleObject(w->thread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(w->thread);
    ZwClose(w->handle);
    w->thread = NULL;
    w->handle = NULL;
}

NTSTATUS KsProcessNotifyInit(VOID)
{
    return KsNetWorkerStart(&g_KsNet.phase2, SynchronizationEvent, KsNetPhase2Worker,
                            "ksnet: ProcessNotifyInit: PsCreateSystemThread failed 0x%x\n",
                            "ksnet: ProcessNotifyInit: ObRefByHandle failed 0x%x\n");
}

VOID KsProcessNotifyStop(VOID)
{
    KsNetWorkerStop(&g_KsNet.phase2);
}

VOID KsNetRematchWorker(PVOID context);

NTSTATUS KsRematchInit(VOID)
{
    return KsNetWorkerStart(&g_KsNet.rematch, NotificationEvent, KsNetRematchWorker,
                            "ksnet: RematchInit: PsCreateSystemThread failed 0x%x\n",
                            "ksnet: RematchInit: ObRefByHandle failed 0x%x\n");
}

VOID KsRematchStop(VOID)
{
    KsNetWorkerStop(&g_KsNet.rematch);
}

VOID KsRematchSignal(VOID)
{
    /* The retry flag is set before the signal, so the woken worker sees it. */
    InterlockedExchange(&g_KsNet.rematch.retry, 1);
    KeSetEvent(&g_KsNet.rematch.event, IO_NO_INCREMENT, FALSE);
}
