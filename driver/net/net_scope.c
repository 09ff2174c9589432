/* ostriknet agent requests: APPLY_SCOPE_MARKS (with the re-evaluation of each marked process),
 * PUSH_IMAGE_FACTS and QUERY_APPLIST. The network driver logs none of their rejections. */
#include "driver/net/net_driver.h"

#include "driver/common/ks_image.h"

static VOID KsNetCountInsert(ScopeMarkCounters* counters, int result)
{
    switch (result) {
    case KS_TREE_INSERT_APPLIED: counters->applied++; break;
    case KS_TREE_INSERT_CREATE_TIME: counters->rejected_token++; break;
    case KS_TREE_INSERT_GENERATION: counters->rejected_generation++; break;
    case KS_TREE_INSERT_ROOT_LIMIT:
    case KS_TREE_INSERT_ENTRY_LIMIT: counters->refused++; break;
    case KS_TREE_INSERT_ALREADY: counters->already++; break;
    default: counters->alloc_failed++; break;
    }
}

static VOID KsNetEmitMarkMeta(PEPROCESS process, const ScopeMark* mark)
{
    WCHAR image[261];
    ULONG length = 0;
    FileIdentity identity;
    RtlZeroMemory(&identity, sizeof identity);
    KsGetProcessImage(process, image, 260, &length, &identity);
    if (length > 260) length = 260;
    if (PsGetProcessExitStatus(process) != STATUS_PENDING) return;
    ImageFactsKey key;
    RtlZeroMemory(&key, sizeof key);
    key.path_hash = KsVcHashPath(image, length);
    key.identity = identity;
    ImageFacts facts;
    RtlZeroMemory(&facts, sizeof facts);
    int lookup = KsVcLookup(&g_KsNet.cache, &key, &facts);
    KsNetEmitMeta(mark->pid, mark->create_time, 0, mark->root_pid, mark->root_create_time,
                  mark->pid == mark->root_pid ? KS_SCOPE_ROOT : KS_SCOPE_MEMBER, lookup, &facts, &identity);
}

NTSTATUS KsNetIoctlApplyScopeMarks(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    irp->IoStatus.Information = 0;
    if (in <= 7) return STATUS_INVALID_PARAMETER;
    const UCHAR* buffer = (const UCHAR*)irp->AssociatedIrp.SystemBuffer;
    ScopeMarkRequest head;
    RtlCopyMemory(&head, buffer, sizeof head);
    if (head.count > KS_SCOPE_MARKS_MAX) return STATUS_INVALID_PARAMETER;
    if ((ULONG64)in < (ULONG64)head.count * sizeof(ScopeMark) + sizeof head) return STATUS_INVALID_PARAMETER;
    if (out < sizeof(ScopeMarkCounters)) return STATUS_BUFFER_TOO_SMALL;
    /* The marks are copied out first: the counters are written over the same system buffer. */
    ScopeMarkCounters counters;
    RtlZeroMemory(&counters, sizeof counters);
    for (ULONG i = 0; i < head.count; ++i) {
        ScopeMark mark;
        RtlCopyMemory(&mark, buffer + sizeof head + (SIZE_T)i * sizeof(ScopeMark), sizeof mark);
        ULONG64 installed = KsNetPolicyGeneration();
        PEPROCESS process = NULL;
        if (!NT_SUCCESS(PsLookupProcessByProcessId((HANDLE)(ULONG_PTR)mark.pid, &process))) {
            counters.rejected_token++;
            continue;
        }
        ULONG64 actual = (ULONG64)PsGetProcessCreateTimeQuadPart(process);
        int result = KsAgentTreeInsert(&g_KsNet.tree, mark.pid, mark.create_time, actual, mark.root_pid,
                                       mark.root_create_time, mark.policy_generation, installed);
        KsNetCountInsert(&counters, result);
        if (result == KS_TREE_INSERT_APPLIED) {
            if (PsGetProcessExitStatus(process) != STATUS_PENDING) {
                /* Exited between look-up and insertion: no exit callback will remove it now. */
                KsAgentTreeRemove(&g_KsNet.tree, mark.pid);
            } else {
                /* Tree-scoped rules take effect for the process at once. */
                KsNetReevaluateProcess(process, mark.pid);
                if (head.flags & KS_SCOPE_MARKS_FLAG_EMIT_META) KsNetEmitMarkMeta(process, &mark);
            }
        } else if (result == KS_TREE_INSERT_ALREADY) {
            KsNetReevaluateProcess(process, mark.pid);
        }
        ObDereferenceObject(process);
    }
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &counters, sizeof counters);
    irp->IoStatus.Information = sizeof counters;
    return STATUS_SUCCESS;
}

NTSTATUS KsNetIoctlPushImageFacts(PIRP irp)
{
    ULONG in = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.InputBufferLength;
    irp->IoStatus.Information = 0;
    if (in < sizeof(PushImageFactsRequest)) return STATUS_INVALID_PARAMETER;
    const PushImageFactsRequest* request = (const PushImageFactsRequest*)irp->AssociatedIrp.SystemBuffer;
    return KsVcInsert(&g_KsNet.cache, &request->key, &request->facts);
}

NTSTATUS KsNetIoctlQueryAppList(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    irp->IoStatus.Information = 0;
    if (in < KS_APPLIST_MIN_INPUT) return STATUS_INVALID_PARAMETER;
    UCHAR* buffer = (UCHAR*)irp->AssociatedIrp.SystemBuffer;
    ULONG selector = 0;
    RtlCopyMemory(&selector, buffer, sizeof selector);
    switch (selector) {
    case KS_APPLIST_SELECTOR_REFUSAL_LATCH: {
        if (out < KS_APPLIST_LATCH_ROWS_OFFSET) return STATUS_BUFFER_TOO_SMALL;
        ULONG capacity = (out - KS_APPLIST_LATCH_ROWS_OFFSET) / sizeof(RefusalLatchRow);
        if (capacity > KS_REFUSAL_LATCH_SLOTS) capacity = KS_REFUSAL_LATCH_SLOTS;
        ULONG n = KsAgentTreeReadLatch(&g_KsNet.tree, (RefusalLatchRow*)(buffer + KS_APPLIST_LATCH_ROWS_OFFSET), capacity);
        RtlCopyMemory(buffer, &n, sizeof n);
        irp->IoStatus.Information = KS_APPLIST_LATCH_ROWS_OFFSET + (ULONG_PTR)n * sizeof(RefusalLatchRow);
        return STATUS_SUCCESS;
    }
    case KS_APPLIST_SELECTOR_IMAGE_FACTS: {
        if (in < sizeof(QueryAppListRequest)) return STATUS_INVALID_PARAMETER;
        if (out < sizeof(ImageFacts)) return STATUS_BUFFER_TOO_SMALL;
        ImageFactsKey key;
        RtlCopyMemory(&key, buffer + 8, sizeof key);
        ImageFacts facts;
        RtlZeroMemory(&facts, sizeof facts);
        if (KsVcLookup(&g_KsNet.cache, &key, &facts) != KS_VC_HIT) return STATUS_NOT_FOUND;
        RtlCopyMemory(buffer, &facts, sizeof facts);
        irp->IoStatus.Information = sizeof facts;
        return STATUS_SUCCESS;
    }
    case KS_APPLIST_SELECTOR_COUNTS: {
        if (out < sizeof(AppListCountsReply)) return STATUS_BUFFER_TOO_SMALL;
        AppListCountsReply reply;
        reply.entries = KsAgentTreeEntryCount(&g_KsNet.tree);
        reply.roots = KsAgentTreeRootCount(&g_KsNet.tree);
        RtlCopyMemory(buffer, &reply, sizeof reply);
        irp->IoStatus.Information = sizeof reply;
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
}
