/* ostrikex agent requests: APPLY_SCOPE_MARKS and QUERY_APPLIST with the agent-tree dump that only
 * this driver offers. Refused requests log nothing. */
#include "driver/exec/exec_driver.h"

#include "driver/common/ks_agent_tree_dump.h"
#include "driver/common/ks_image.h"

static VOID KsExecCountInsert(ScopeMarkCounters* counters, int result)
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

static VOID KsExecEmitMarkMeta(PEPROCESS process, const ScopeMark* mark)
{
    /* One unit beyond the record's 260 tells a longer path from one that fits. */
    WCHAR image[KS_EVENT_PATH_UNITS + 1];
    ULONG length = 0;
    FileIdentity identity;
    RtlZeroMemory(&identity, sizeof identity);
    KsGetProcessImage(process, image, KS_EVENT_PATH_UNITS + 1, &length, &identity);
    if (PsGetProcessExitStatus(process) != STATUS_PENDING) return;
    ULONG hashed = length < KS_EVENT_PATH_UNITS ? length : KS_EVENT_PATH_UNITS;
    ImageFactsKey key;
    RtlZeroMemory(&key, sizeof key);
    key.path_hash = KsVcHashPath(image, hashed);
    key.identity = identity;
    ImageFacts facts;
    RtlZeroMemory(&facts, sizeof facts);
    int lookup = KsVcLookup(&g_KsEx.cache, &key, &facts);
    KsExecEmitMeta(0, mark->pid, mark->create_time, mark->root_pid, mark->root_create_time,
                   mark->pid == mark->root_pid ? KS_SCOPE_ROOT : KS_SCOPE_MEMBER, lookup, &facts, &identity, image,
                   length);
}

NTSTATUS KsExecIoctlApplyScopeMarks(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    irp->IoStatus.Information = 0;
    if (in <= 7) return STATUS_INVALID_PARAMETER;
    if (out < sizeof(ScopeMarkCounters)) return STATUS_BUFFER_TOO_SMALL;
    const UCHAR* buffer = (const UCHAR*)irp->AssociatedIrp.SystemBuffer;
    ScopeMarkRequest head;
    RtlCopyMemory(&head, buffer, sizeof head);
    if (head.count > KS_SCOPE_MARKS_MAX) return STATUS_INVALID_PARAMETER;
    if ((ULONG64)in < (ULONG64)head.count * sizeof(ScopeMark) + sizeof head) return STATUS_INVALID_PARAMETER;
    /* The marks are read before the counters overwrite the same system buffer. */
    ScopeMarkCounters counters;
    RtlZeroMemory(&counters, sizeof counters);
    for (ULONG i = 0; i < head.count; ++i) {
        ScopeMark mark;
        RtlCopyMemory(&mark, buffer + sizeof head + (SIZE_T)i * sizeof(ScopeMark), sizeof mark);
        ULONG64 installed = KsExecPolicyGeneration(&g_KsEx.policy);
        PEPROCESS process = NULL;
        if (!NT_SUCCESS(PsLookupProcessByProcessId((HANDLE)(ULONG_PTR)mark.pid, &process))) {
            counters.rejected_token++;
            continue;
        }
        ULONG64 actual = (ULONG64)PsGetProcessCreateTimeQuadPart(process);
        int result = KsAgentTreeInsert(&g_KsEx.tree, mark.pid, mark.create_time, actual, mark.root_pid,
                                       mark.root_create_time, mark.policy_generation, installed);
        KsExecCountInsert(&counters, result);
        if (result == KS_TREE_INSERT_APPLIED) {
            if (PsGetProcessExitStatus(process) != STATUS_PENDING) {
                /* Exited between look-up and insertion: no exit callback will remove it now. */
                KsAgentTreeRemove(&g_KsEx.tree, mark.pid);
            } else if (head.flags & KS_SCOPE_MARKS_FLAG_EMIT_META) {
                KsExecEmitMarkMeta(process, &mark);
            }
        }
        ObDereferenceObject(process);
    }
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &counters, sizeof counters);
    irp->IoStatus.Information = sizeof counters;
    return STATUS_SUCCESS;
}

static NTSTATUS KsExecTreeDump(PIRP irp, ULONG out)
{
    if (out < sizeof(AgentTreeDumpHeader)) return STATUS_BUFFER_TOO_SMALL;
    UCHAR* buffer = (UCHAR*)irp->AssociatedIrp.SystemBuffer;
    ULONG capacity = (out - (ULONG)sizeof(AgentTreeDumpHeader)) / sizeof(AgentTreeRow);
    ULONG total = 0;
    ULONG rows = KsAgentTreeDump(&g_KsEx.tree, buffer + sizeof(AgentTreeDumpHeader), capacity, &total);
    AgentTreeDumpHeader head;
    head.total = total;
    head.rows = rows;
    RtlCopyMemory(buffer, &head, sizeof head);
    irp->IoStatus.Information = sizeof head + (ULONG_PTR)rows * sizeof(AgentTreeRow);
    return STATUS_SUCCESS;
}

NTSTATUS KsExecIoctlQueryAppList(PIRP irp)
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
        ULONG n = KsAgentTreeReadLatch(&g_KsEx.tree, (RefusalLatchRow*)(buffer + KS_APPLIST_LATCH_ROWS_OFFSET), capacity);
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
        if (KsVcLookup(&g_KsEx.cache, &key, &facts) != KS_VC_HIT) return STATUS_NOT_FOUND;
        RtlCopyMemory(buffer, &facts, sizeof facts);
        irp->IoStatus.Information = sizeof facts;
        return STATUS_SUCCESS;
    }
    case KS_APPLIST_SELECTOR_COUNTS: {
        if (out < sizeof(AppListCountsReply)) return STATUS_BUFFER_TOO_SMALL;
        AppListCountsReply reply;
        reply.entries = KsAgentTreeEntryCount(&g_KsEx.tree);
        reply.roots = KsAgentTreeRootCount(&g_KsEx.tree);
        RtlCopyMemory(buffer, &reply, sizeof reply);
        irp->IoStatus.Information = sizeof reply;
        return STATUS_SUCCESS;
    }
    case KS_APPLIST_SELECTOR_TREE_DUMP:
        return KsExecTreeDump(irp, out);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}
