/* ostrikfs process tracking: the creation and exit callback, the START backfill and the
 * re-evaluation of cached rule lists after a policy change. */
#include "driver/fs/fs_driver.h"

#include "driver/common/ks_image.h"
#include "driver/common/ks_log.h"
#include "driver/common/ks_process_list.h"

/* PS_CREATE_NOTIFY_INFO.Flags bit 1: a subsystem (pico) process. */
#define KS_FS_CREATE_SUBSYSTEM_PROCESS 0x2u

static FsProcessEntry* KsFsAllocateEntry(ULONG64 pid, UCHAR backfilled, FsPolicySnapshot* snapshot)
{
    /* ExAllocatePool2 zeroes the entry, so image is empty and rule_count is 0 until the caller
       fills them. */
    FsProcessEntry* entry =
        (FsProcessEntry*)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(FsProcessEntry), KS_FS_TAG_ENTRY);
    if (!entry) return NULL;
    KsPidLinkInit(&entry->link, pid);
    entry->backfilled = backfilled;
    entry->snapshot = snapshot;
    /* The entry takes its own reference and leaves the caller's untouched. The recorded generation
       (0 without a policy) lets re-evaluation detect later changes. */
    KsFsPolicySnapshotReference(snapshot);
    entry->generation = snapshot ? snapshot->generation : 0;
    return entry;
}

/* Copies at most 259 units and a NUL. */
static ULONG KsFsCopyImage(PWCHAR out, PCWSTR text, ULONG units)
{
    /* Clamped to leave room for the terminator. Example: 300 input units copy 259 units, set
       out[259] to 0 and return 259. */
    ULONG n = units < KS_FS_IMAGE_UNITS - 1 ? units : KS_FS_IMAGE_UNITS - 1;
    if (n) RtlCopyMemory(out, text, n * sizeof(WCHAR));
    out[n] = 0;
    return n;
}

static VOID KsFsAdmitAndReport(PEPROCESS process, ULONG64 pid, ULONG64 creatorPid, PPS_CREATE_NOTIFY_INFO info,
                               FsPolicySnapshot* snapshot)
{
    /* The path is not NUL-terminated; length carries its size. */
    WCHAR path[KS_FS_IMAGE_UNITS];
    ULONG fullLength = 0;
    ULONG length = 0;
    if (info->ImageFileName && info->ImageFileName->Buffer) {
        /* fullLength keeps the untruncated unit count for the report, while length is clamped to
           the buffer. */
        fullLength = info->ImageFileName->Length / sizeof(WCHAR);
        length = fullLength < KS_FS_IMAGE_UNITS ? fullLength : KS_FS_IMAGE_UNITS;
        if (length) RtlCopyMemory(path, info->ImageFileName->Buffer, length * sizeof(WCHAR));
    }
    ULONG64 createTime = (ULONG64)PsGetProcessCreateTimeQuadPart(process);
    /* When the file object's short name can be expanded, the expanded path and its length replace
       the ones above. */
    if (info->FileObject && KsExpandShortImagePath(info->FileObject, path, KS_FS_IMAGE_UNITS, &length)) {
        fullLength = length;
    }
    /* Admission is decided by the snapshot's prefilter rows. */
    BOOLEAN admitted = KsPrefilterMatch(&snapshot->prefilter, path, length) != 0;
    /* A process whose image name cannot be trusted is a candidate root. */
    if (!admitted && !info->FileOpenNameAvailable) admitted = TRUE;
    ULONG64 rootPid = 0;
    ULONG64 rootCreateTime = 0;
    /* The tree decides, from the creator, whether this process is tracked and under which root;
       rootPid and rootCreateTime are filled for the report. */
    int result = KsAgentTreeInheritOnCreate(&g_KsFs.tree, pid, createTime, creatorPid, admitted, &rootPid, &rootCreateTime);
    /* Processes the tree does not track get no report. */
    if (result == KS_TREE_NOT_TRACKED) return;
    ImageFactsKey key;
    /* Zeroed so the identity stays empty when there is no file object or the query fails. */
    RtlZeroMemory(&key, sizeof key);
    if (info->FileObject) (VOID)KsQueryFileIdentity(info->FileObject, &key.identity);
    key.path_hash = KsVcHashPath(path, length);
    ImageFacts facts;
    RtlZeroMemory(&facts, sizeof facts);
    /* The lookup's result code goes into the report together with the facts. */
    int lookup = KsVcLookup(&g_KsFs.cache, &key, &facts);
    KsFsEmitProcessMeta(creatorPid, pid, createTime, rootPid, rootCreateTime, (UCHAR)result, lookup, &facts,
                        &key.identity, path, fullLength);
}

VOID KsFsOnProcessCreate(PEPROCESS process, ULONG64 pid, ULONG64 creatorPid, PPS_CREATE_NOTIFY_INFO info)
{
    /* Subsystem processes get neither a report nor a cache entry. */
    if (info->Flags & KS_FS_CREATE_SUBSYSTEM_PROCESS) return;
    FsPolicySnapshot* snapshot = KsFsPolicySnapshotAcquire();
    /* The report needs a policy. The cache entry below is still made without one, with a NULL
       snapshot and no cached rules. */
    if (snapshot) KsFsAdmitAndReport(process, pid, creatorPid, info, snapshot);
    /* Without an image name no entry is made; the acquired reference, possibly NULL, is still
       dropped. */
    if (!info->ImageFileName || !info->ImageFileName->Buffer || info->ImageFileName->Length == 0) {
        KsFsPolicySnapshotRelease(snapshot);
        return;
    }
    FsProcessEntry* creator = KsFsPidCacheLookup(creatorPid);
    /* A process created by a backfilled process is itself marked backfilled. */
    UCHAR backfilled = creator && creator->backfilled ? 1 : 0;
    FsProcessEntry* entry = KsFsAllocateEntry(pid, backfilled, snapshot);
    KsFsPolicySnapshotRelease(snapshot); /* the entry holds its own reference */
    if (!entry) {
        /* The creator reference from the lookup is dropped on this path and on the success path
           below. */
        KsFsPidCacheRelease(creator);
        return;
    }
    ULONG length = KsFsCopyImage(entry->image, info->ImageFileName->Buffer, info->ImageFileName->Length / sizeof(WCHAR));
    /* Rules are computed before insertion, while the entry is still private and needs no lock. */
    entry->rule_count = KsFsComputeCachedRules(entry->snapshot, entry->image, length, entry->rule_indexes);
    KsFsPidCacheRelease(creator);
    KsFsPidCacheInsert(entry);
}

VOID KsFsProcessNotify(PEPROCESS process, HANDLE processId, PPS_CREATE_NOTIFY_INFO createInfo)
{
    /* filtering is read atomically; while it is 0 neither creation nor exit is tracked. */
    if (InterlockedCompareExchange(&g_KsFs.filtering, 0, 0) == 0) return;
    ULONG64 pid = (ULONG64)(ULONG_PTR)processId;
    if (createInfo) {
        KsFsOnProcessCreate(process, pid, (ULONG64)(ULONG_PTR)createInfo->CreatingThreadId.UniqueProcess, createInfo);
    } else {
        /* A NULL createInfo marks an exit, so the cache entry and the tree node are removed. */
        KsFsPidCacheRemove(pid);
        KsAgentTreeRemove(&g_KsFs.tree, pid);
    }
}

NTSTATUS KsFsRegisterProcessNotify(VOID)
{
    /* The 0-to-1 exchange lets only one caller register; repeated calls succeed without
       registering again. */
    if (InterlockedCompareExchange(&g_KsFs.notify_registered, 1, 0) != 0) return STATUS_SUCCESS;
    NTSTATUS status = PsSetCreateProcessNotifyRoutineEx2(PsCreateProcessNotifySubsystems, (PVOID)KsFsProcessNotify, FALSE);
    if (!NT_SUCCESS(status)) {
        /* The flag is reopened on failure so a later call can retry. */
        InterlockedExchange(&g_KsFs.notify_registered, 0);
        KsLog(KS_LOG_ERROR, "keelstone-fs: KsFsRegisterProcessNotify failed 0x%08X\n", status);
    }
    return status;
}

VOID KsFsUnregisterProcessNotify(VOID)
{
    /* Unregisters only if the flag was set, so an unbalanced call does nothing. */
    if (InterlockedExchange(&g_KsFs.notify_registered, 0) != 0) {
        (VOID)PsSetCreateProcessNotifyRoutineEx2(PsCreateProcessNotifySubsystems, (PVOID)KsFsProcessNotify, TRUE);
    }
}

/* ---- Backfill ---------------------------------------------------------------------------------- */

VOID KsFsBackfillOne(FsPolicySnapshot* snapshot, ULONG64 pid)
{
    PEPROCESS process = NULL;
    /* The process reference from this lookup is released on every path below. */
    if (!NT_SUCCESS(PsLookupProcessByProcessId((HANDLE)(ULONG_PTR)pid, &process))) return;
    HANDLE handle = NULL;
    NTSTATUS status = ObOpenObjectByPointer(process, OBJ_KERNEL_HANDLE, NULL, PROCESS_QUERY_LIMITED_INFORMATION,
                                            *PsProcessType, KernelMode, &handle);
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(process);
        return;
    }
    /* Queried without a buffer only to learn the name's size; the name itself is read through the
       process object below. */
    ULONG size = 0;
    (VOID)ZwQueryInformationProcess(handle, ProcessImageFileNameWin32, NULL, 0, &size);
    ZwClose(handle);
    WCHAR path[KS_FS_IMAGE_UNITS + 4];
    ULONG length = 0;
    /* The drive path gets "\??\" in front, the form the creation callback reports, so creator
     * patterns see one form whichever way the process was met. */
    if (size >= 1 && size <= KS_FS_BACKFILL_MAX_NAME_BYTES) {
        /* Names whose size is 0 or over KS_FS_BACKFILL_MAX_NAME_BYTES are skipped. The buffer has
           four spare units for the prefix. */
        status = KsQueryProcessImagePath(process, path, KS_FS_IMAGE_UNITS + 4, &length);
        if (!NT_SUCCESS(status)) length = 0;
    }
    ObDereferenceObject(process);
    if (length == 0) return;
    /* Marked as backfilled; no cached rules are computed for it here. */
    FsProcessEntry* entry = KsFsAllocateEntry(pid, 1, snapshot);
    if (!entry) return;
    KsFsCopyImage(entry->image, path, length);
    /* If the creation callback already inserted this pid, that entry stays and this one is freed. */
    KsFsPidCacheInsertIfAbsent(entry);
}

NTSTATUS KsFsBackfill(VOID)
{
    /* The gate lets one backfill run until KsFsBackfillGateReset. */
    if (InterlockedCompareExchange(&g_KsFs.backfill_gate, 1, 0) != 0) return STATUS_SUCCESS;
    /* One snapshot is held for the whole walk, so every backfilled entry records the same
       generation. */
    FsPolicySnapshot* snapshot = KsFsPolicySnapshotAcquire();
    if (!snapshot) {
        /* Without a policy the gate reopens, so a later call can backfill once a policy is
           installed. */
        InterlockedExchange(&g_KsFs.backfill_gate, 0);
        return STATUS_SUCCESS;
    }
    KS_PROCESS_PAIR* pairs = NULL;
    ULONG count = 0;
    NTSTATUS status = KsProcessListQuery(KS_FS_TAG_WORK, &pairs, &count);
    if (NT_SUCCESS(status)) {
        for (ULONG i = 0; i < count; ++i) {
            /* Pid 0 is skipped. */
            if (pairs[i].pid != 0) KsFsBackfillOne(snapshot, pairs[i].pid);
        }
        KsProcessListFree(pairs, KS_FS_TAG_WORK);
    }
    KsFsPolicySnapshotRelease(snapshot);
    return status; /* the gate stays closed until STOP, also after a failure */
}

VOID KsFsBackfillGateReset(VOID)
{
    InterlockedExchange(&g_KsFs.backfill_gate, 0);
}

/* ---- Re-evaluation ----------------------------------------------------------------------------- */

typedef struct FsReevalContext {
    FsPolicySnapshot* snapshot;
    ULONG64 previous_generation;
    /* The next pid bucket to re-evaluate, carried across requeues of the same work item. */
    ULONG cursor;
    /* The same work item is requeued until every bucket is done, then freed in KsFsReevalFinish. */
    PIO_WORKITEM work_item;
    PDEVICE_OBJECT device;
} FsReevalContext;

NTSTATUS KsFsQueueReevalWork(FsPolicySnapshot* snapshot, ULONG64 previousGeneration)
{
    if (!snapshot) return STATUS_INVALID_PARAMETER;
    if (!g_KsFs.device) return STATUS_DEVICE_NOT_READY;
    /* The remove lock is held from here until KsFsReevalFinish, across every requeue, so the
       device outlives the work. */
    NTSTATUS status = IoAcquireRemoveLock(&g_KsFs.remove_lock, KsFsQueueReevalWork);
    if (!NT_SUCCESS(status)) {
        KsLog(KS_LOG_INFO, "keelstone-fs: KsFsQueueReevalWork \xe2\x80\x94 IoAcquireRemoveLock failed 0x%08x; skipping re-eval\n",
              status);
        return status;
    }
    /* Paged pool serves here because the worker runs from a system work queue at passive level. */
    FsReevalContext* context = (FsReevalContext*)ExAllocatePool2(POOL_FLAG_PAGED, sizeof(FsReevalContext), KS_FS_TAG_WORK);
    PIO_WORKITEM item = context ? IoAllocateWorkItem(g_KsFs.device) : NULL;
    if (!item) {
        if (context) ExFreePoolWithTag(context, KS_FS_TAG_WORK);
        IoReleaseRemoveLock(&g_KsFs.remove_lock, KsFsQueueReevalWork);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    /* reeval_in_flight counts queued passes; KsFsReevalFinish decrements it. */
    InterlockedIncrement(&g_KsFs.reeval_in_flight);
    /* The work holds its own snapshot reference, so the caller may drop its own right after
       queueing. */
    KsFsPolicySnapshotReference(snapshot);
    context->snapshot = snapshot;
    context->previous_generation = previousGeneration;
    context->cursor = 0;
    context->work_item = item;
    context->device = g_KsFs.device;
    IoQueueWorkItem(item, KsFsReevalWorker, DelayedWorkQueue, context);
    return STATUS_SUCCESS;
}

static VOID KsFsReevalFinish(FsReevalContext* context)
{
    /* Teardown ends with the remove lock, after the last use of the work item and the context. */
    KsFsPolicySnapshotRelease(context->snapshot);
    InterlockedDecrement(&g_KsFs.reeval_in_flight);
    IoFreeWorkItem(context->work_item);
    ExFreePoolWithTag(context, KS_FS_TAG_WORK);
    IoReleaseRemoveLock(&g_KsFs.remove_lock, KsFsQueueReevalWork);
}

VOID KsFsReevalWorker(PDEVICE_OBJECT device, PVOID parameter)
{
    UNREFERENCED_PARAMETER(device);
    FsReevalContext* context = (FsReevalContext*)parameter;
    FsPidDumpRow* rows = (FsPidDumpRow*)ExAllocatePool2(POOL_FLAG_PAGED, sizeof(FsPidDumpRow) * KS_FS_REEVAL_ROWS,
                                                         KS_FS_TAG_WORK);
    /* Without a row buffer the pass ends at once, and the cached lists keep their old rules. */
    if (!rows) {
        KsLog(KS_LOG_WARNING, "keelstone-fs: re-eval skipped - snapshot buffer OOM\n");
        KsFsReevalFinish(context);
        return;
    }
    /* Each run handles at most KS_FS_REEVAL_BUCKETS_PER_RUN buckets and then requeues itself, so a
       full pass over KS_FS_PID_BUCKETS is spread over several work items. */
    for (ULONG run = 0; run < KS_FS_REEVAL_BUCKETS_PER_RUN && context->cursor < KS_FS_PID_BUCKETS; ++run) {
        ULONG count = 0;
        (VOID)KsFsPidCacheDumpBucket(context->cursor++, rows, KS_FS_REEVAL_ROWS, &count);
        /* Rows are copies made under the chain lock, so no lock is held while the rules are
           matched. */
        for (ULONG i = 0; i < count; ++i) {
            ULONG indexes[KS_FS_CACHED_RULES];
            /* The image length comes from scanning for the NUL within KS_FS_IMAGE_UNITS. */
            ULONG length = 0;
            while (length < KS_FS_IMAGE_UNITS && rows[i].image[length] != 0) ++length;
            /* The dumped generation makes the update skip entries changed since the dump. Entries
               whose process has exited return STATUS_NOT_FOUND, which is ignored. */
            ULONG n = KsFsComputeCachedRules(context->snapshot, rows[i].image, length, indexes);
            (VOID)KsFsPidCacheUpdateRules(rows[i].pid, rows[i].generation, context->snapshot, indexes, n);
        }
    }
    ExFreePoolWithTag(rows, KS_FS_TAG_WORK);
    /* Buckets remain, so the context and its references carry over to the next run. */
    if (context->cursor < KS_FS_PID_BUCKETS) {
        IoQueueWorkItem(context->work_item, KsFsReevalWorker, DelayedWorkQueue, context);
        return;
    }
    /* Every bucket is done, so the pass releases what it holds. */
    KsFsReevalFinish(context);
}
