/* ostrikfs pre- and post-operation callbacks: the common gate, the name, volume and path steps,
 * the decision through the process cache or the requestor's image, and the tunneling check.
 * Paths are translated whole into buffers sized from the name, so patterns see every unit; only
 * records cut them. */
#include "driver/fs/fs_decision.h"

#include "driver/common/ks_log.h"
#include "driver/fs/fs_driver.h"

/* Each create or set-information request passes a gate that drops paging, kernel-mode and some
   requestor pids, and takes a policy snapshot. The target name is then queried, parsed, matched to
   a resolved volume and translated with that volume's alias into a pool buffer. The decision comes
   from the process cache entry, else the requestor's image, else the scope test with the
   snapshot's pending verdict; a rename or link whose destination resolves and whose image is known
   is judged on both paths at once. A denial completes the operation in the pre-callback; otherwise
   a completion context holding a name reference goes to the post-callback, which compares the
   tunneled name and records a difference. */
typedef struct FsRequest {
    /* Acquired last in the gate and released by each pre-callback on all of its exits; stays NULL
       when the gate stops earlier. */
    FsPolicySnapshot* snapshot;
    PEPROCESS process;
    ULONG64 pid;
    /* Whether the agent tree holds this pid; it takes part in every scope test and rule evaluation
       below. */
    BOOLEAN tracked;
} FsRequest;

/* A translated path of a decision. */
typedef struct FsPath {
    /* Paged pool tagged KS_FS_TAG_NAME, owned by the FsPath and freed by KsFsFreePath; the length
       is in WCHAR units as the translation returned it. */
    PWCHAR text;
    ULONG length;
} FsPath;

static BOOLEAN KsFsGate(PFLT_CALLBACK_DATA data, BOOLEAN create, FsRequest* request)
{
    /* Zeroed first so a FALSE return always leaves snapshot NULL for the caller's release. */
    RtlZeroMemory(request, sizeof *request);
    if (InterlockedCompareExchange(&g_KsFs.filtering, 0, 0) == 0) return FALSE;
    /* Paging I/O, kernel-mode requests and the pids tested below pass unfiltered. */
    if (data->Iopb->IrpFlags & IRP_PAGING_IO) return FALSE;
    if (data->RequestorMode == KernelMode) return FALSE;
    PEPROCESS process = FltGetRequestorProcess(data);
    ULONG pid = FltGetRequestorProcessId(data);
    if (!process || pid == 0 || pid == 4) return FALSE;
    request->process = process;
    request->pid = pid;
    request->tracked = KsAgentTreeLookup(&g_KsFs.tree, pid, NULL);
    /* A create without a security context passes, since the classification reads its desired
       access. */
    if (create && !data->Iopb->Parameters.Create.SecurityContext) return FALSE;
    request->snapshot = KsFsPolicySnapshotAcquire();
    return request->snapshot != NULL;
}

/* Completes the operation in the pre-callback with the given status and no information, so it goes
   no further down the stack. */
static FLT_PREOP_CALLBACK_STATUS KsFsDeny(PFLT_CALLBACK_DATA data, NTSTATUS status)
{
    data->IoStatus.Status = status;
    data->IoStatus.Information = 0;
    return FLT_PREOP_COMPLETE;
}

static VOID KsFsFreeContext(FsCompletionContext* context)
{
    if (!context) return;
    if (context->name) FltReleaseFileNameInformation(context->name);
    ExFreePoolWithTag(context, KS_FS_TAG_COMPLETION);
}

static VOID KsFsFreePath(FsPath* path)
{
    if (path->text) ExFreePoolWithTag(path->text, KS_FS_TAG_NAME);
    path->text = NULL;
    path->length = 0;
}

/* Counts units up to the first zero or the capacity: "abc" with capacity 10 gives 3, five nonzero
   units with capacity 5 give 5. */
static ULONG KsFsUnits(PCWSTR text, ULONG capacity)
{
    ULONG n = 0;
    while (n < capacity && text[n] != 0) ++n;
    return n;
}

/* The name without its stream, translated with the alias into a buffer that holds all of it. */
static NTSTATUS KsFsTranslateWhole(PFLT_FILE_NAME_INFORMATION name, PCWSTR alias, FsPath* path)
{
    /* The stream is cut off by length: a 40-byte name with a 10-byte stream gives (40-10)/2 = 15
       units. */
    ULONG units = (name->Name.Length - name->Stream.Length) / sizeof(WCHAR);
    /* A stream longer than the name would wrap the unsigned subtraction, so the whole name is
       taken instead. */
    if (name->Stream.Length > name->Name.Length) units = name->Name.Length / sizeof(WCHAR);
    /* Room for the alias that replaces the volume part: 15 units give 15 +
       KS_FS_VOLMAP_ALIAS_UNITS. */
    ULONG capacity = units + KS_FS_VOLMAP_ALIAS_UNITS;
    path->text = (PWCHAR)ExAllocatePool2(POOL_FLAG_PAGED, (SIZE_T)capacity * sizeof(WCHAR), KS_FS_TAG_NAME);
    if (!path->text) return STATUS_INSUFFICIENT_RESOURCES;
    path->length = KsFsTranslateVolumePath(name->Name.Buffer, units, alias, path->text, capacity);
    return STATUS_SUCCESS;
}

/* A failed name, volume part or path buffer: a record when in scope, and the request passes or is
 * refused. `queryFailure`: the status is that of the create's own name query, which returns
 * STATUS_OBJECT_PATH_NOT_FOUND as such and reports it without denial. */
static FLT_PREOP_CALLBACK_STATUS KsFsNameFailure(const FsRequest* request, PFLT_CALLBACK_DATA data, UCHAR opClass,
                                                 NTSTATUS status, BOOLEAN queryFailure)
{
    BOOLEAN inScope = KsFsIsInScope(request->snapshot, request->tracked, request->pid, request->process);
    BOOLEAN deny = FALSE;
    UCHAR verdict = KsFsFailureVerdict(inScope, opClass, &deny);
    BOOLEAN pathNotFound = queryFailure && status == STATUS_OBJECT_PATH_NOT_FOUND;
    /* When the create's own query reports path not found and policy would deny, the record carries
       the out-of-scope verdict instead; the create is still completed here, with path not found
       rather than access denied. */
    if (deny && pathNotFound) verdict = KsFsFailureVerdict(FALSE, opClass, NULL);
    /* Out of scope, nothing is recorded, but the failure verdict still decides. */
    if (inScope) KsFsEmitNameInfoFailure(request->pid, opClass, status, verdict);
    if (!deny) return FLT_PREOP_SUCCESS_NO_CALLBACK;
    return KsFsDeny(data, pathNotFound ? STATUS_OBJECT_PATH_NOT_FOUND : STATUS_ACCESS_DENIED);
}

/* Parse, volume look-up and translation of a queried name. On failure the name is released and
 * *outcome says what the request gets. */
static BOOLEAN KsFsResolveTarget(const FsRequest* request, PFLT_CALLBACK_DATA data, UCHAR opClass,
                                 PFLT_FILE_NAME_INFORMATION name, VolMapAliases* aliases, FsPath* path,
                                 FLT_PREOP_CALLBACK_STATUS* outcome)
{
    UNICODE_STRING volume;
    /* Parse and split failures share one path, reported with queryFailure FALSE. */
    NTSTATUS status = FltParseFileNameInformation(name);
    if (NT_SUCCESS(status)) status = KsFsSplitVolumeName(&name->Name, &volume);
    if (!NT_SUCCESS(status)) {
        FltReleaseFileNameInformation(name);
        *outcome = KsFsNameFailure(request, data, opClass, status, FALSE);
        return FALSE;
    }
    LONG state = KsFsVolMapLookup(&volume, aliases);
    if (state != KS_FS_VOL_RESOLVED) {
        BOOLEAN inScope = KsFsIsInScope(request->snapshot, request->tracked, request->pid, request->process);
        BOOLEAN deny = FALSE;
        UCHAR verdict = KsFsFailureVerdict(inScope, opClass, &deny);
        /* The record tells an unresolved volume apart from any other state that is not resolved. */
        if (inScope) KsFsEmitVolumeUnresolved(request->pid, opClass, state == KS_FS_VOL_UNRESOLVED, verdict);
        /* The name is released on each FALSE return, so callers release it only after TRUE. */
        FltReleaseFileNameInformation(name);
        *outcome = deny ? KsFsDeny(data, STATUS_ACCESS_DENIED) : FLT_PREOP_SUCCESS_NO_CALLBACK;
        return FALSE;
    }
    if (!NT_SUCCESS(KsFsTranslateWhole(name, aliases->alias0, path))) {
        /* Like a failed name query, but not one of the name-information buckets. */
        FltReleaseFileNameInformation(name);
        *outcome = KsFsNameFailure(request, data, opClass, STATUS_INSUFFICIENT_RESOURCES, FALSE);
        return FALSE;
    }
    /* On TRUE the caller still holds the name and owns the buffer in path. */
    return TRUE;
}

/* A completion context holding a reference on the name, or NULL. */
static FsCompletionContext* KsFsNewContext(PFLT_FILE_NAME_INFORMATION name, ULONG64 pid, UCHAR opClass,
                                           PCWSTR alias)
{
    /* A NULL context later means no post-callback, since KsFsApply then returns without asking for
       one. */
    if (!name || !name->Name.Buffer) return NULL;
    FsCompletionContext* context = (FsCompletionContext*)ExAllocatePool2(
        POOL_FLAG_NON_PAGED, sizeof(FsCompletionContext), KS_FS_TAG_COMPLETION);
    if (!context) return NULL;
    /* Its own reference, so the caller may release the name right after. */
    FltReferenceFileNameInformation(name);
    context->name = name;
    context->pid = pid;
    context->op_class = opClass;
    /* The alias is cut to KS_FS_VOLMAP_ALIAS_UNITS - 1 units, leaving room for the terminator. */
    ULONG n = KsFsUnits(alias, KS_FS_VOLMAP_ALIAS_UNITS - 1);
    RtlCopyMemory(context->alias, alias, n * sizeof(WCHAR));
    context->alias[n] = 0;
    return context;
}

static VOID KsFsFillContext(FsCompletionContext* context, PCWSTR image, ULONG imageLength, ULONG64 sequence,
                            UCHAR backfilled, UCHAR verdict)
{
    if (!context) return;
    /* Images longer than 259 units are cut there, and the terminator follows the copied part. */
    ULONG n = imageLength < 259 ? imageLength : 259;
    if (n) RtlCopyMemory(context->image, image, n * sizeof(WCHAR));
    context->image[n] = 0;
    context->sequence = sequence;
    context->backfilled = backfilled;
    context->verdict = verdict;
}

static FLT_PREOP_CALLBACK_STATUS KsFsApply(PFLT_CALLBACK_DATA data, UCHAR verdict, FsCompletionContext* context,
                                           PVOID* completionContext)
{
    if (verdict == KS_VERDICT_DENY) {
        /* No post-callback runs for a completed operation, so the context is freed here. */
        KsFsFreeContext(context);
        return KsFsDeny(data, STATUS_ACCESS_DENIED);
    }
    /* Without a context an allowed operation goes on with no post-callback; with one, the context
       passes to the post-callback. */
    if (!context) return FLT_PREOP_SUCCESS_NO_CALLBACK;
    *completionContext = context;
    return FLT_PREOP_SUCCESS_WITH_CALLBACK;
}

/* The pending case: a process in scope without a cache entry for which no rule wins. */
static FLT_PREOP_CALLBACK_STATUS KsFsPending(const FsRequest* request, PFLT_CALLBACK_DATA data, UCHAR opClass,
                                             PCWSTR image, ULONG imageLength, FsCompletionContext* context,
                                             PVOID* completionContext)
{
    /* The verdict is the snapshot's pending verdict; the record marks 1 when it denies and 0
       otherwise. */
    UCHAR verdict = request->snapshot->pending_verdict;
    KsFsEmitPending(request->pid, opClass, KS_FS_REASON_PENDING, verdict == KS_VERDICT_DENY ? 1 : 0);
    KsFsFillContext(context, image, imageLength, 0, 0, verdict);
    return KsFsApply(data, verdict, context, completionContext);
}

/* One evaluation of the target: through the cache entry, else the requestor's image, else the
 * in-scope test alone. */
static FLT_PREOP_CALLBACK_STATUS KsFsDecideSingle(const FsRequest* request, PFLT_CALLBACK_DATA data, UCHAR opClass,
                                                  const FsPath* target, FsCompletionContext* context,
                                                  PVOID* completionContext)
{
    FsPolicySnapshot* s = request->snapshot;
    FsEvalResult result;
    FsProcessEntry* entry = KsFsPidCacheLookup(request->pid);
    if (entry) {
        FsProcessView view;
        KsFsPidCacheView(entry, &view);
        /* The entry is released right after its view is copied; the view's snapshot, when set, is
           released on both exits below. */
        KsFsPidCacheRelease(entry);
        ULONG imageLength = KsFsUnits(view.image, KS_FS_IMAGE_UNITS);
        /* The entry's snapshot, when set, takes the place of the request's as the second snapshot,
           and its cached rule indexes are passed along. */
        KsFsEvaluateRules(s, view.snapshot ? view.snapshot : s, view.image, imageLength, view.rule_indexes,
                          view.rule_count, target->text, target->length, opClass, request->tracked, &result);
        if (!result.in_scope) {
            KsFsPolicySnapshotRelease(view.snapshot);
            KsFsFreeContext(context);
            return FLT_PREOP_SUCCESS_NO_CALLBACK;
        }
        /* A sequence is drawn only in scope and shared by the context and the record. */
        ULONG64 sequence = KsFsNextSequence();
        KsFsFillContext(context, view.image, imageLength, sequence, view.backfilled, result.verdict);
        /* Allowed operations leave no record here. */
        if (result.verdict != KS_VERDICT_ALLOW) {
            KsFsEmitFileEvent(request->pid, view.image, imageLength, target->text, target->length, opClass, &result,
                              sequence, view.backfilled, FALSE);
        }
        KsFsPolicySnapshotRelease(view.snapshot);
        return KsFsApply(data, result.verdict, context, completionContext);
    }
    WCHAR image[KS_FS_IMAGE_UNITS];
    /* An empty image counts as a failed query and falls through to the scope test. */
    if (NT_SUCCESS(KsFsQueryRequestorImage(request->process, image, KS_FS_IMAGE_UNITS)) && image[0] != 0) {
        ULONG imageLength = KsFsUnits(image, KS_FS_IMAGE_UNITS);
        KsFsEvaluateRules(s, s, image, imageLength, NULL, 0, target->text, target->length, opClass, request->tracked,
                          &result);
        if (!result.in_scope) {
            KsFsFreeContext(context);
            return FLT_PREOP_SUCCESS_NO_CALLBACK;
        }
        /* A rule id of 0 means no rule won, which leads to the pending verdict. */
        if (result.rule_id == 0) {
            return KsFsPending(request, data, opClass, image, imageLength, context, completionContext);
        }
        ULONG64 sequence = KsFsNextSequence();
        KsFsFillContext(context, image, imageLength, sequence, 0, result.verdict);
        if (result.verdict != KS_VERDICT_ALLOW) {
            KsFsEmitFileEvent(request->pid, image, imageLength, target->text, target->length, opClass, &result,
                              sequence, FALSE, FALSE);
        }
        return KsFsApply(data, result.verdict, context, completionContext);
    }
    /* Without an image only the scope test decides, and an in-scope request gets the pending
       verdict. */
    if (!KsFsIsInScope(s, request->tracked, request->pid, request->process)) {
        KsFsFreeContext(context);
        return FLT_PREOP_SUCCESS_NO_CALLBACK;
    }
    return KsFsPending(request, data, opClass, NULL, 0, context, completionContext);
}

FLT_PREOP_CALLBACK_STATUS KsFsPreCreate(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS fltObjects,
                                        PVOID* completionContext)
{
    UNREFERENCED_PARAMETER(fltObjects);
    *completionContext = NULL;
    FsRequest request;
    if (!KsFsGate(data, TRUE, &request)) {
        KsFsPolicySnapshotRelease(request.snapshot);
        return FLT_PREOP_SUCCESS_NO_CALLBACK;
    }
    PIO_SECURITY_CONTEXT security = data->Iopb->Parameters.Create.SecurityContext;
    /* The operation class comes from the desired access and create options and selects the rules
       and failure verdicts below. */
    UCHAR opClass = KsFsClassifyCreate(security->DesiredAccess, data->Iopb->Parameters.Create.Options);
    FLT_PREOP_CALLBACK_STATUS outcome;
    PFLT_FILE_NAME_INFORMATION name = NULL;
    NTSTATUS status = FltGetFileNameInformation(data, FLT_FILE_NAME_NORMALIZED | FLT_FILE_NAME_QUERY_DEFAULT, &name);
    if (!NT_SUCCESS(status)) {
        /* Failed name queries are counted here and in the destination query, not in the later
           steps. */
        KsFsCountNameInfoFailure(status);
        outcome = KsFsNameFailure(&request, data, opClass, status, TRUE);
        KsFsPolicySnapshotRelease(request.snapshot);
        return outcome;
    }
    VolMapAliases aliases;
    FsPath target = { NULL, 0 };
    if (!KsFsResolveTarget(&request, data, opClass, name, &aliases, &target, &outcome)) {
        KsFsPolicySnapshotRelease(request.snapshot);
        return outcome;
    }
    /* The context takes its own reference before the name is released, so the tunnel check can
       still read it; the context may be NULL. */
    FsCompletionContext* context = KsFsNewContext(name, request.pid, opClass, aliases.alias0);
    FltReleaseFileNameInformation(name);
    outcome = KsFsDecideSingle(&request, data, opClass, &target, context, completionContext);
    /* The context holds no pointer into the path, so the translated path can go once the decision
       is made. */
    KsFsFreePath(&target);
    KsFsPolicySnapshotRelease(request.snapshot);
    return outcome;
}

static BOOLEAN KsFsHasDestination(FILE_INFORMATION_CLASS informationClass)
{
    ULONG c = (ULONG)informationClass;
    /* The four class values accepted here are the only ones for which a destination is resolved. */
    return c == 10 || c == 65 || c == 11 || c == 72;
}

/* The destination of a rename or link, translated whole; FALSE (with a record when in scope, and
 * no denial) when it cannot be had. */
static BOOLEAN KsFsResolveDestination(const FsRequest* request, PFLT_CALLBACK_DATA data,
                                      PCFLT_RELATED_OBJECTS fltObjects, UCHAR opClass,
                                      PFLT_FILE_NAME_INFORMATION* destination, VolMapAliases* aliases, FsPath* path)
{
    const UCHAR* buffer = (const UCHAR*)data->Iopb->Parameters.SetFileInformation.InfoBuffer;
    HANDLE root = NULL;
    ULONG nameLength = 0;
    /* Root handle and name length are copied out of the caller's buffer rather than read in place,
       so the fields' alignment does not matter. */
    RtlCopyMemory(&root, buffer + 8, sizeof root);
    RtlCopyMemory(&nameLength, buffer + KS_FS_RENAME_NAME_LENGTH_OFFSET, sizeof nameLength);
    PFLT_FILE_NAME_INFORMATION name = NULL;
    NTSTATUS status = FltGetDestinationFileNameInformation(
        fltObjects->Instance, fltObjects->FileObject, root, (PWSTR)(buffer + KS_FS_RENAME_NAME_OFFSET), nameLength,
        FLT_FILE_NAME_NORMALIZED | FLT_FILE_NAME_QUERY_DEFAULT, &name);
    if (!NT_SUCCESS(status)) {
        KsFsCountNameInfoFailure(status);
    } else {
        UNICODE_STRING volume;
        status = FltParseFileNameInformation(name);
        if (NT_SUCCESS(status)) status = KsFsSplitVolumeName(&name->Name, &volume);
        /* A destination on a volume that is not resolved becomes STATUS_UNRECOGNIZED_VOLUME and
           joins the same failure path. */
        if (NT_SUCCESS(status) && KsFsVolMapLookup(&volume, aliases) != KS_FS_VOL_RESOLVED) {
            status = STATUS_UNRECOGNIZED_VOLUME;
        }
        if (NT_SUCCESS(status)) status = KsFsTranslateWhole(name, aliases->alias0, path);
        /* On success the caller takes over the name reference and the path buffer. */
        if (NT_SUCCESS(status)) {
            *destination = name;
            return TRUE;
        }
        FltReleaseFileNameInformation(name);
    }
    if (KsFsIsInScope(request->snapshot, request->tracked, request->pid, request->process)) {
        /* The record carries the out-of-scope verdict, and the operation is never refused for its
           destination. */
        KsFsEmitNameInfoFailure(request->pid, opClass, status, KsFsFailureVerdict(FALSE, opClass, NULL));
    }
    return FALSE;
}

FLT_PREOP_CALLBACK_STATUS KsFsPreSetInformation(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS fltObjects,
                                                PVOID* completionContext)
{
    *completionContext = NULL;
    FsRequest request;
    if (!KsFsGate(data, FALSE, &request)) {
        KsFsPolicySnapshotRelease(request.snapshot);
        return FLT_PREOP_SUCCESS_NO_CALLBACK;
    }
    FILE_INFORMATION_CLASS informationClass = data->Iopb->Parameters.SetFileInformation.FileInformationClass;
    UCHAR opClass = KsFsClassifySetInfo(informationClass, data->Iopb->Parameters.SetFileInformation.InfoBuffer,
                                        data->Iopb->Parameters.SetFileInformation.Length);
    /* A class of 0 passes at once, with no post-callback. */
    if (opClass == 0) {
        KsFsPolicySnapshotRelease(request.snapshot);
        return FLT_PREOP_SUCCESS_NO_CALLBACK;
    }
    PFLT_FILE_NAME_INFORMATION destination = NULL;
    VolMapAliases destinationAliases;
    FsPath destinationPath = { NULL, 0 };
    /* The destination is resolved before the source; a failure is ignored and leaves
       destinationPath.text NULL, which sends the decision down the single-path route on the
       source. */
    if (KsFsHasDestination(informationClass)) {
        (VOID)KsFsResolveDestination(&request, data, fltObjects, opClass, &destination, &destinationAliases,
                                     &destinationPath);
    }
    FLT_PREOP_CALLBACK_STATUS outcome;
    PFLT_FILE_NAME_INFORMATION name = NULL;
    VolMapAliases aliases;
    FsPath source = { NULL, 0 };
    NTSTATUS status = FltGetFileNameInformation(data, FLT_FILE_NAME_NORMALIZED | FLT_FILE_NAME_QUERY_DEFAULT, &name);
    if (!NT_SUCCESS(status)) {
        KsFsCountNameInfoFailure(status);
        outcome = KsFsNameFailure(&request, data, opClass, status, FALSE);
    } else if (KsFsResolveTarget(&request, data, opClass, name, &aliases, &source, &outcome)) {
        FltReleaseFileNameInformation(name);
        name = NULL;
        /* The context is built from the destination name, so the tunnel check compares against the
           destination; without a destination there is no context and no post-callback. */
        FsCompletionContext* context =
            destination ? KsFsNewContext(destination, request.pid, opClass, destinationAliases.alias0) : NULL;
        if (destination) {
            FltReleaseFileNameInformation(destination);
            destination = NULL;
        }
        /* The cache is consulted only when a destination path exists. */
        FsProcessEntry* entry = destinationPath.text ? KsFsPidCacheLookup(request.pid) : NULL;
        FsProcessView view;
        /* Zeroed so view.snapshot stays NULL when no cache entry supplies one. */
        RtlZeroMemory(&view, sizeof view);
        BOOLEAN haveImage = FALSE;
        if (entry) {
            KsFsPidCacheView(entry, &view);
            KsFsPidCacheRelease(entry);
            haveImage = TRUE;
        } else if (destinationPath.text) {
            haveImage = NT_SUCCESS(KsFsQueryRequestorImage(request.process, view.image, KS_FS_IMAGE_UNITS)) &&
                        view.image[0] != 0;
        }
        /* Both paths are judged together only with a nonempty destination and a known image;
           otherwise the source alone decides. */
        if (destinationPath.text && destinationPath.length != 0 && haveImage) {
            ULONG imageLength = KsFsUnits(view.image, KS_FS_IMAGE_UNITS);
            ULONG64 sequence = KsFsNextSequence();
            FsRecordContext record = { request.pid, view.image, imageLength, view.backfilled };
            ULONG winner = 0;
            UCHAR inScope = 0;
            /* Cached rule indexes apply only with a cache entry; the record context carries pid,
               image and backfilled flag, and the call returns the verdict and sets inScope. */
            UCHAR verdict = KsFsEvaluateRulesDual(
                request.snapshot, view.snapshot ? view.snapshot : request.snapshot, view.image, imageLength,
                entry ? view.rule_indexes : NULL, entry ? view.rule_count : 0, source.text, source.length,
                destinationPath.text, destinationPath.length, opClass, request.tracked, sequence, &record, &winner,
                &inScope);
            if (!inScope) {
                KsFsFreeContext(context);
                outcome = FLT_PREOP_SUCCESS_NO_CALLBACK;
            } else {
                KsFsFillContext(context, view.image, imageLength, sequence, view.backfilled, verdict);
                outcome = KsFsApply(data, verdict, context, completionContext);
            }
        } else {
            outcome = KsFsDecideSingle(&request, data, opClass, &source, context, completionContext);
        }
        /* Released on every branch after the source resolved; without a cache entry it is still
           NULL from the zeroing. */
        KsFsPolicySnapshotRelease(view.snapshot);
    }
    /* The destination is still held here only when the source failed before its release above. */
    if (destination) FltReleaseFileNameInformation(destination);
    KsFsFreePath(&destinationPath);
    KsFsFreePath(&source);
    KsFsPolicySnapshotRelease(request.snapshot);
    return outcome;
}

/* Carries a name reference from a completion at or above DISPATCH_LEVEL to a work item. */
typedef struct FsNameHolder {
    PFLT_FILE_NAME_INFORMATION name;
} FsNameHolder;

/* Runs from the delayed work queue, releasing the name and then freeing its holder and the item
   itself. */
static VOID KsFsReleaseNameWork(PFLT_GENERIC_WORKITEM item, PVOID fltObject, PVOID context)
{
    UNREFERENCED_PARAMETER(fltObject);
    FsNameHolder* holder = (FsNameHolder*)context;
    FltReleaseFileNameInformation(holder->name);
    ExFreePoolWithTag(holder, KS_FS_TAG_COMPLETION);
    FltFreeGenericWorkItem(item);
}

/* Frees the context; its name is released here below DISPATCH_LEVEL, else in a generic work item. */
static VOID KsFsRetireContext(FsCompletionContext* context)
{
    /* The name is taken out before the context is freed, so only this local reference remains to
       release. */
    PFLT_FILE_NAME_INFORMATION name = context->name;
    context->name = NULL;
    ExFreePoolWithTag(context, KS_FS_TAG_COMPLETION);
    if (!name) return;
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        FltReleaseFileNameInformation(name);
        return;
    }
    FsNameHolder* holder =
        (FsNameHolder*)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(FsNameHolder), KS_FS_TAG_COMPLETION);
    PFLT_GENERIC_WORKITEM item = holder ? FltAllocateGenericWorkItem() : NULL;
    if (holder && item) {
        holder->name = name;
        /* Once queued, the work item owns the holder and releases the name. */
        if (NT_SUCCESS(FltQueueGenericWorkItem(item, g_KsFs.filter, KsFsReleaseNameWork, DelayedWorkQueue, holder))) {
            return;
        }
    }
    /* Nothing can release the name at this level now. */
    if (item) FltFreeGenericWorkItem(item);
    if (holder) ExFreePoolWithTag(holder, KS_FS_TAG_COMPLETION);
}

FLT_POSTOP_CALLBACK_STATUS KsFsPostOperation(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS fltObjects,
                                             PVOID completionContext, FLT_POST_OPERATION_FLAGS flags)
{
    FsCompletionContext* context = (FsCompletionContext*)completionContext;
    if (!context) return FLT_POSTOP_FINISHED_PROCESSING;
    /* While the instance drains, the context is retired without a tunneling check. */
    if (flags & FLTFL_POST_OPERATION_DRAINING) {
        KsFsRetireContext(context);
        return FLT_POSTOP_FINISHED_PROCESSING;
    }
    FLT_POSTOP_CALLBACK_STATUS status = FLT_POSTOP_FINISHED_PROCESSING;
    /* The check runs now or is posted to a safe point; when this returns TRUE its status is
       returned and the context belongs to the check. */
    if (FltDoCompletionProcessingWhenSafe(data, fltObjects, context, flags, KsFsTunnelCheck, &status)) return status;
    /* No tunneling check this time. */
    KsFsRetireContext(context);
    return FLT_POSTOP_FINISHED_PROCESSING;
}

FLT_POSTOP_CALLBACK_STATUS KsFsTunnelCheck(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS fltObjects,
                                           PVOID completionContext, FLT_POST_OPERATION_FLAGS flags)
{
    UNREFERENCED_PARAMETER(fltObjects);
    UNREFERENCED_PARAMETER(flags);
    FsCompletionContext* context = (FsCompletionContext*)completionContext;
    if (!context) return FLT_POSTOP_FINISHED_PROCESSING;
    PFLT_FILE_NAME_INFORMATION tunneled = NULL;
    /* Only a successful operation with a stored name is checked. */
    if (NT_SUCCESS(data->IoStatus.Status) && context->name &&
        NT_SUCCESS(FltGetTunneledName(data, context->name, &tunneled)) && tunneled) {
        /* Lengths are compared first, so the memory compare runs only on names of equal length;
           equal lengths with one differing byte still count as different. */
        BOOLEAN differs = tunneled->Name.Length != context->name->Name.Length ||
                          RtlCompareMemory(tunneled->Name.Buffer, context->name->Name.Buffer,
                                           tunneled->Name.Length) != tunneled->Name.Length;
        UNICODE_STRING volume;
        if (differs && NT_SUCCESS(KsFsSplitVolumeName(&tunneled->Name, &volume))) {
            /* The whole tunneled name is translated, its stream part included, with the alias
               stored in the context. */
            ULONG units = tunneled->Name.Length / sizeof(WCHAR);
            ULONG capacity = units + KS_FS_VOLMAP_ALIAS_UNITS;
            PWCHAR path = (PWCHAR)ExAllocatePool2(POOL_FLAG_PAGED, (SIZE_T)capacity * sizeof(WCHAR), KS_FS_TAG_NAME);
            if (path) {
                ULONG length = KsFsTranslateVolumePath(tunneled->Name.Buffer, units, context->alias, path, capacity);
                KsFsEmitTunneling(context, path, length);
                ExFreePoolWithTag(path, KS_FS_TAG_NAME);
            }
        }
        /* The tunneled name's reference is released whether or not a record was made. */
        FltReleaseFileNameInformation(tunneled);
    }
    /* Frees the context and releases the name reference it holds. */
    KsFsFreeContext(context);
    return FLT_POSTOP_FINISHED_PROCESSING;
}
