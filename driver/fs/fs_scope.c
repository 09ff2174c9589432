/* ostrikfs handlers of the agent-tree requests: APPLY_SCOPE_MARKS and QUERY_APPLIST. */
#include "driver/fs/fs_driver.h"

#include "driver/common/ks_image.h"
#include "driver/common/ks_log.h"

static VOID KsFsCountInsert(ScopeMarkCounters* counters, int result)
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

static VOID KsFsEmitMarkMeta(PEPROCESS process, const ScopeMark* mark)
{
    WCHAR image[261];
    ULONG length = 0;
    FileIdentity identity;
    RtlZeroMemory(&identity, sizeof identity);
    KsGetProcessImage(process, image, 260, &length, &identity);
    if (length > 260) length = 260;
    image[length] = 0;
    if (PsGetProcessExitStatus(process) != STATUS_PENDING) return;
    ImageFactsKey key;
    RtlZeroMemory(&key, sizeof key);
    key.path_hash = KsVcHashPath(image, length);
    key.identity = identity;
    ImageFacts facts;
    RtlZeroMemory(&facts, sizeof facts);
    int lookup = KsVcLookup(&g_KsFs.cache, &key, &facts);
    KsFsEmitProcessMeta(0, mark->pid, mark->create_time, mark->root_pid, mark->root_create_time,
                        mark->pid == mark->root_pid ? KS_SCOPE_ROOT : KS_SCOPE_MEMBER, lookup, &facts, &identity,
                        image, length);
}

NTSTATUS KsFsIoctlApplyScopeMarks(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    irp->IoStatus.Information = 0;
    if (in <= 7) {
        KsLog(KS_LOG_TRACE, "keelstone-fs: APPLY_SCOPE_MARKS rejected \xe2\x80\x94 bad inLen=%lu\n", in);
        return STATUS_INVALID_PARAMETER;
    }
    if (out < sizeof(ScopeMarkCounters)) return STATUS_BUFFER_TOO_SMALL;
    const UCHAR* buffer = (const UCHAR*)irp->AssociatedIrp.SystemBuffer;
    ScopeMarkRequest head;
    RtlCopyMemory(&head, buffer, sizeof head);
    if (head.count > KS_SCOPE_MARKS_MAX) {
        KsLog(KS_LOG_TRACE, "keelstone-fs: APPLY_SCOPE_MARKS rejected \xe2\x80\x94 count=%lu exceeds cap\n",
              (unsigned long)head.count);
        return STATUS_INVALID_PARAMETER;
    }
    if ((ULONG64)in < (ULONG64)head.count * sizeof(ScopeMark) + sizeof head) {
        KsLog(KS_LOG_TRACE, "keelstone-fs: APPLY_SCOPE_MARKS rejected \xe2\x80\x94 inLen=%lu short for count=%lu\n", in,
              (unsigned long)head.count);
        return STATUS_INVALID_PARAMETER;
    }
    /* The marks are copied out first: the counters are written over the same system buffer. */
    ScopeMarkCounters counters;
    RtlZeroMemory(&counters, sizeof counters);
    for (ULONG i = 0; i < head.count; ++i) {
        ScopeMark mark;
        RtlCopyMemory(&mark, buffer + sizeof head + (SIZE_T)i * sizeof(ScopeMark), sizeof mark);
        ULONG64 installed = KsFsPolicyGeneration();
        PEPROCESS process = NULL;
        if (!NT_SUCCESS(PsLookupProcessByProcessId((HANDLE)(ULONG_PTR)mark.pid, &process))) {
            counters.rejected_token++;
            continue;
        }
        ULONG64 actual = (ULONG64)PsGetProcessCreateTimeQuadPart(process);
        int result = KsAgentTreeInsert(&g_KsFs.tree, mark.pid, mark.create_time, actual, mark.root_pid,
                                       mark.root_create_time, mark.policy_generation, installed);
        KsFsCountInsert(&counters, result);
        if (result == KS_TREE_INSERT_APPLIED) {
            if (PsGetProcessExitStatus(process) != STATUS_PENDING) {
                /* Exited between look-up and insertion: no exit callback will remove it now. */
                KsAgentTreeRemove(&g_KsFs.tree, mark.pid);
            } else if (head.flags & KS_SCOPE_MARKS_FLAG_EMIT_META) {
                KsFsEmitMarkMeta(process, &mark);
            }
        }
        ObDereferenceObject(process);
    }
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &counters, sizeof counters);
    irp->IoStatus.Information = sizeof counters;
    return STATUS_SUCCESS;
}

NTSTATUS KsFsIoctlQueryAppList(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    irp->IoStatus.Information = 0;
    if (in < KS_APPLIST_MIN_INPUT) {
        KsLog(KS_LOG_TRACE, "keelstone-fs: QUERY_APPLIST rejected \xe2\x80\x94 bad inLen=%lu\n", in);
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR* buffer = (UCHAR*)irp->AssociatedIrp.SystemBuffer;
    ULONG selector = 0;
    RtlCopyMemory(&selector, buffer, sizeof selector);
    switch (selector) {
    case KS_APPLIST_SELECTOR_REFUSAL_LATCH: {
        if (out < KS_APPLIST_LATCH_ROWS_OFFSET) return STATUS_BUFFER_TOO_SMALL;
        ULONG capacity = (out - KS_APPLIST_LATCH_ROWS_OFFSET) / sizeof(RefusalLatchRow);
        if (capacity > KS_REFUSAL_LATCH_SLOTS) capacity = KS_REFUSAL_LATCH_SLOTS;
        ULONG n = KsAgentTreeReadLatch(&g_KsFs.tree, (RefusalLatchRow*)(buffer + KS_APPLIST_LATCH_ROWS_OFFSET), capacity);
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
        if (KsVcLookup(&g_KsFs.cache, &key, &facts) != KS_VC_HIT) return STATUS_NOT_FOUND;
        RtlCopyMemory(buffer, &facts, sizeof facts);
        irp->IoStatus.Information = sizeof facts;
        return STATUS_SUCCESS;
    }
    case KS_APPLIST_SELECTOR_COUNTS: {
        if (out < sizeof(AppListCountsReply)) return STATUS_BUFFER_TOO_SMALL;
        AppListCountsReply reply;
        reply.entries = KsAgentTreeEntryCount(&g_KsFs.tree);
        reply.roots = KsAgentTreeRootCount(&g_KsFs.tree);
        RtlCopyMemory(buffer, &reply, sizeof reply);
        irp->IoStatus.Information = sizeof reply;
        return STATUS_SUCCESS;
    }
    default:
        KsLog(KS_LOG_TRACE, "keelstone-fs: QUERY_APPLIST rejected \xe2\x80\x94 unknown selector=%lu\n",
              (unsigned long)selector);
        return STATUS_INVALID_PARAMETER;
    }
}
