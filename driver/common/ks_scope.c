/* The agent requests over a driver's agent tree and verdict cache. */
#include "driver/common/ks_scope.h"

#include "driver/common/ks_agent_tree_dump.h"
#include "driver/common/ks_image.h"
#include "driver/common/ks_log.h"

/* A create-time mismatch shares rejected_token with a failed pid look-up in KsScopeApplyMarks.
   Both capacity limits count as refused. Any result not listed, such as a not-ready tree, counts
   as alloc_failed. */
static VOID KsScopeCountInsert(ScopeMarkCounters* counters, int result)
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

/* A mark whose pid equals its root pid makes its process a root. Any other mark makes it a member. */
UCHAR KsScopeMarkType(const ScopeMark* mark)
{
    return mark->pid == mark->root_pid ? KS_SCOPE_ROOT : KS_SCOPE_MEMBER;
}

BOOLEAN KsScopeMarkFacts(VerdictCache* cache, PEPROCESS process, PWCHAR image, ULONG capacity, PULONG length,
                         FileIdentity* identity, ImageFacts* facts, int* lookup)
{
    *length = 0;
    /* The identity is cleared before the image is read, so any part KsGetProcessImage leaves
       unwritten stays zero. */
    RtlZeroMemory(identity, sizeof *identity);
    KsGetProcessImage(process, image, capacity, length, identity);
    /* STATUS_PENDING means the process is still running. This is checked after the image read, so
       an exit during the read is also caught. */
    if (PsGetProcessExitStatus(process) != STATUS_PENDING) return FALSE;
    /* The key hashes the path as a record carries it: its first 260 units. */
    ULONG hashed = *length < KS_EVENT_PATH_UNITS ? *length : KS_EVENT_PATH_UNITS;
    ImageFactsKey key;
    /* The whole key is zeroed first. KsVcLookup compares keys byte for byte, so any padding must
       match too. */
    RtlZeroMemory(&key, sizeof key);
    key.path_hash = KsVcHashPath(image, hashed);
    key.identity = *identity;
    RtlZeroMemory(facts, sizeof *facts);
    *lookup = KsVcLookup(cache, &key, facts);
    return TRUE;
}

NTSTATUS KsScopeApplyMarks(const KsScopeDriver* driver, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    irp->IoStatus.Information = 0;
    /* Every length check happens before the head is copied out of the system buffer. */
    if (in <= 7) {
        if (driver->log_name) {
            KsLog(KS_LOG_TRACE, "%s: APPLY_SCOPE_MARKS rejected \xe2\x80\x94 bad inLen=%lu\n", driver->log_name, in);
        }
        return STATUS_INVALID_PARAMETER;
    }
    /* Which of the two checks runs depends on counters_checked_last. Example: a request that is
       both short in input and too small in output gets STATUS_BUFFER_TOO_SMALL when the flag is
       FALSE, and STATUS_INVALID_PARAMETER when it is TRUE. */
    if (!driver->counters_checked_last && out < sizeof(ScopeMarkCounters)) return STATUS_BUFFER_TOO_SMALL;
    const UCHAR* buffer = (const UCHAR*)irp->AssociatedIrp.SystemBuffer;
    ScopeMarkRequest head;
    RtlCopyMemory(&head, buffer, sizeof head);
    if (head.count > KS_SCOPE_MARKS_MAX) {
        if (driver->log_name) {
            KsLog(KS_LOG_TRACE, "%s: APPLY_SCOPE_MARKS rejected \xe2\x80\x94 count=%lu exceeds cap\n", driver->log_name,
                  (unsigned long)head.count);
        }
        return STATUS_INVALID_PARAMETER;
    }
    /* The count is already capped and the product is computed in 64 bits, so a large count cannot
       wrap into a small required length. */
    if ((ULONG64)in < (ULONG64)head.count * sizeof(ScopeMark) + sizeof head) {
        if (driver->log_name) {
            KsLog(KS_LOG_TRACE, "%s: APPLY_SCOPE_MARKS rejected \xe2\x80\x94 inLen=%lu short for count=%lu\n",
                  driver->log_name, in, (unsigned long)head.count);
        }
        return STATUS_INVALID_PARAMETER;
    }
    if (driver->counters_checked_last && out < sizeof(ScopeMarkCounters)) return STATUS_BUFFER_TOO_SMALL;
    /* The marks are copied out first: the counters are written over the same system buffer. */
    ScopeMarkCounters counters;
    RtlZeroMemory(&counters, sizeof counters);
    for (ULONG i = 0; i < head.count; ++i) {
        ScopeMark mark;
        RtlCopyMemory(&mark, buffer + sizeof head + (SIZE_T)i * sizeof(ScopeMark), sizeof mark);
        /* The installed generation is read again for each mark, so a policy installed during the
           request applies to the later marks. */
        ULONG64 installed = driver->policy_generation();
        PEPROCESS process = NULL;
        /* A pid that no longer resolves is counted as rejected_token, the same as a create-time
           mismatch. */
        if (!NT_SUCCESS(PsLookupProcessByProcessId((HANDLE)(ULONG_PTR)mark.pid, &process))) {
            counters.rejected_token++;
            continue;
        }
        /* The tree compares the mark's claimed create time with this actual one, which catches a
           pid that now names another process. */
        ULONG64 actual = (ULONG64)PsGetProcessCreateTimeQuadPart(process);
        int result = KsAgentTreeInsert(driver->tree, mark.pid, mark.create_time, actual, mark.root_pid,
                                       mark.root_create_time, mark.policy_generation, installed);
        KsScopeCountInsert(&counters, result);
        if (result == KS_TREE_INSERT_APPLIED) {
            if (PsGetProcessExitStatus(process) != STATUS_PENDING) {
                /* Exited between look-up and insertion: no exit callback will remove it now. */
                KsAgentTreeRemove(driver->tree, mark.pid);
            } else {
                /* Re-evaluation runs before the meta record is emitted. */
                if (driver->reevaluate) driver->reevaluate(process, mark.pid);
                if (head.flags & KS_SCOPE_MARKS_FLAG_EMIT_META) driver->emit_mark_meta(process, &mark);
            }
        } else if (result == KS_TREE_INSERT_ALREADY && driver->reevaluate) {
            driver->reevaluate(process, mark.pid);
        }
        /* This drops the reference PsLookupProcessByProcessId took. It runs for every process that
           was looked up, whatever the insert result. */
        ObDereferenceObject(process);
    }
    /* The counters go to the start of the same buffer the marks were read from. This is why the
       loop finished reading them first. */
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &counters, sizeof counters);
    irp->IoStatus.Information = sizeof counters;
    return STATUS_SUCCESS;
}

NTSTATUS KsScopePushImageFacts(const KsScopeDriver* driver, PIRP irp)
{
    ULONG in = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.InputBufferLength;
    irp->IoStatus.Information = 0;
    if (in < sizeof(PushImageFactsRequest)) {
        if (driver->log_name) {
            KsLog(KS_LOG_TRACE, "%s: PUSH_IMAGE_FACTS rejected \xe2\x80\x94 bad inLen=%lu\n", driver->log_name, in);
        }
        return STATUS_INVALID_PARAMETER;
    }
    const PushImageFactsRequest* request = (const PushImageFactsRequest*)irp->AssociatedIrp.SystemBuffer;
    /* No output is written. The status is KsVcInsert's, which refuses a wrong layout version with
       STATUS_INVALID_PARAMETER. */
    return KsVcInsert(driver->cache, &request->key, &request->facts);
}

static NTSTATUS KsScopeTreeDump(const KsScopeDriver* driver, PIRP irp, ULONG out)
{
    if (out < sizeof(AgentTreeDumpHeader)) return STATUS_BUFFER_TOO_SMALL;
    UCHAR* buffer = (UCHAR*)irp->AssociatedIrp.SystemBuffer;
    /* Only whole rows are counted. Example: room for the header plus 2.5 rows gives a capacity of
       2. */
    ULONG capacity = (out - (ULONG)sizeof(AgentTreeDumpHeader)) / sizeof(AgentTreeRow);
    ULONG total = 0;
    /* The rows are written straight after the header. total can exceed rows, which tells the
       caller the dump was cut short. */
    ULONG rows = KsAgentTreeDump(driver->tree, buffer + sizeof(AgentTreeDumpHeader), capacity, &total);
    AgentTreeDumpHeader head;
    head.total = total;
    head.rows = rows;
    RtlCopyMemory(buffer, &head, sizeof head);
    irp->IoStatus.Information = sizeof head + (ULONG_PTR)rows * sizeof(AgentTreeRow);
    return STATUS_SUCCESS;
}

NTSTATUS KsScopeQueryAppList(const KsScopeDriver* driver, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    irp->IoStatus.Information = 0;
    if (in < KS_APPLIST_MIN_INPUT) {
        if (driver->log_name) {
            KsLog(KS_LOG_TRACE, "%s: QUERY_APPLIST rejected \xe2\x80\x94 bad inLen=%lu\n", driver->log_name, in);
        }
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR* buffer = (UCHAR*)irp->AssociatedIrp.SystemBuffer;
    ULONG selector = 0;
    /* The first 4 bytes of the input choose the reply. */
    RtlCopyMemory(&selector, buffer, sizeof selector);
    switch (selector) {
    case KS_APPLIST_SELECTOR_REFUSAL_LATCH: {
        if (out < KS_APPLIST_LATCH_ROWS_OFFSET) return STATUS_BUFFER_TOO_SMALL;
        ULONG capacity = (out - KS_APPLIST_LATCH_ROWS_OFFSET) / sizeof(RefusalLatchRow);
        /* The reply never holds more rows than the latch has slots. The row count is written at
           the start of the buffer, and the rows begin at KS_APPLIST_LATCH_ROWS_OFFSET. */
        if (capacity > KS_REFUSAL_LATCH_SLOTS) capacity = KS_REFUSAL_LATCH_SLOTS;
        ULONG n = KsAgentTreeReadLatch(driver->tree, (RefusalLatchRow*)(buffer + KS_APPLIST_LATCH_ROWS_OFFSET), capacity);
        RtlCopyMemory(buffer, &n, sizeof n);
        irp->IoStatus.Information = KS_APPLIST_LATCH_ROWS_OFFSET + (ULONG_PTR)n * sizeof(RefusalLatchRow);
        return STATUS_SUCCESS;
    }
    case KS_APPLIST_SELECTOR_IMAGE_FACTS: {
        /* The image-facts selector needs the full request, with the key at byte 8. */
        if (in < sizeof(QueryAppListRequest)) return STATUS_INVALID_PARAMETER;
        if (out < sizeof(ImageFacts)) return STATUS_BUFFER_TOO_SMALL;
        ImageFactsKey key;
        RtlCopyMemory(&key, buffer + 8, sizeof key);
        ImageFacts facts;
        RtlZeroMemory(&facts, sizeof facts);
        /* Both a stale entry and an absent one answer STATUS_NOT_FOUND. */
        if (KsVcLookup(driver->cache, &key, &facts) != KS_VC_HIT) return STATUS_NOT_FOUND;
        RtlCopyMemory(buffer, &facts, sizeof facts);
        irp->IoStatus.Information = sizeof facts;
        return STATUS_SUCCESS;
    }
    case KS_APPLIST_SELECTOR_COUNTS: {
        if (out < sizeof(AppListCountsReply)) return STATUS_BUFFER_TOO_SMALL;
        AppListCountsReply reply;
        reply.entries = KsAgentTreeEntryCount(driver->tree);
        reply.roots = KsAgentTreeRootCount(driver->tree);
        RtlCopyMemory(buffer, &reply, sizeof reply);
        irp->IoStatus.Information = sizeof reply;
        return STATUS_SUCCESS;
    }
    case KS_APPLIST_SELECTOR_TREE_DUMP:
        /* Without tree_dump, this selector falls through to the unknown-selector rejection below. */
        if (driver->tree_dump) return KsScopeTreeDump(driver, irp, out);
        break;
    default:
        break;
    }
    if (driver->log_name) {
        KsLog(KS_LOG_TRACE, "%s: QUERY_APPLIST rejected \xe2\x80\x94 unknown selector=%lu\n", driver->log_name,
              (unsigned long)selector);
    }
    return STATUS_INVALID_PARAMETER;
}
