/* ostrikex events: the ring of ExecEventRecords, GET_EVENTS served queue-first, and the record
 * emitters. Emitters never wait; a full ring drops the record and counts it. */
#include "driver/exec/exec_driver.h"

/* These delivery parameters are shared by push and GET_EVENTS: the ring, the queue of pended
   requests, the fixed record size and a cap of KS_EXEC_DELIVER_MAX_RECORDS (32). */
static const KS_EVENT_DELIVERY g_KsExecDelivery = {
    &g_KsEx.ring, &g_KsEx.queue, KS_EXEC_EVENT_V2_BYTES, KS_EXEC_DELIVER_MAX_RECORDS,
};

NTSTATUS KsExecEventRingInit(VOID)
{
    /* Allocates 8192 slots, each one fixed-size record, under the ring tag. */
    return KsEventRingInit(&g_KsEx.ring, KS_EXEC_EVENT_V2_BYTES, KS_EXEC_EVENT_SLOTS, KS_EXEC_TAG_RING);
}

VOID KsExecEventRingFree(VOID)
{
    KsEventRingFree(&g_KsEx.ring);
}

VOID KsExecDeliverPendingEvents(VOID)
{
    KsEventServeQueueHead(&g_KsExecDelivery);
}

BOOLEAN KsExecEventPush(const ExecEventRecord* record)
{
    /* A pushed record is offered at once to the request at the queue head. When the ring refuses
       the record, no delivery is tried and the caller gets FALSE. */
    BOOLEAN pushed = KsEventRingPush(&g_KsEx.ring, record);
    if (pushed) KsExecDeliverPendingEvents();
    return pushed;
}

NTSTATUS KsExecIoctlGetEvents(PIRP irp)
{
    ULONG output = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    /* The buffer must hold whole records. With record size R, 3R bytes pass, 3R+1 is invalid and
       anything under R is too small. The request also needs an MDL for its output. */
    if (output < KS_EXEC_EVENT_V2_BYTES) return STATUS_BUFFER_TOO_SMALL;
    if (output % KS_EXEC_EVENT_V2_BYTES != 0 || !irp->MdlAddress) return STATUS_INVALID_PARAMETER;
    return KsEventQueueAndServe(&g_KsExecDelivery, irp);
}

/* ---- Records ------------------------------------------------------------------------------ */

static VOID KsExecRecordStart(ExecEventRecord* record, ULONG64 parentPid, ULONG64 pid, UCHAR kind)
{
    /* The whole record is zeroed, so text past the copied units, unset ids and the identity all go
       out as zeros. */
    RtlZeroMemory(record, sizeof *record);
    LARGE_INTEGER now;
    /* System time in 100-nanosecond units, read precisely rather than at tick resolution. */
    KeQuerySystemTimePrecise(&now);
    record->timestamp = (uint64_t)now.QuadPart;
    record->parent_pid = parentPid;
    record->pid = pid;
    record->kind = kind;
}

/* Copies at most `max` units to the field at `offset` of the record; returns the bytes used. The
 * record is packed, so the fields are reached through byte offsets. */
static USHORT KsExecCopyText(ExecEventRecord* record, SIZE_T offset, PCWSTR text, ULONG units, ULONG max)
{
    /* A NULL text counts as empty, so the length is 0 whatever units says. */
    if (!text) units = 0;
    ULONG n = units < max ? units : max;
    if (n) RtlCopyMemory((PUCHAR)record + offset, text, n * sizeof(WCHAR));
    /* The result is in bytes, not units: copying 10 units returns 20. */
    return (USHORT)(n * sizeof(WCHAR));
}

static VOID KsExecPutImage(ExecEventRecord* record, PCWSTR image, ULONG units)
{
    record->image_len = KsExecCopyText(record, FIELD_OFFSET(ExecEventRecord, image), image, units, KS_EVENT_PATH_UNITS);
    /* The cut flag is set only when the caller's text was longer than the field. For example,
       KS_EVENT_PATH_UNITS + 1 units stores a full field and marks IMAGE_CUT. */
    if (image && units > KS_EVENT_PATH_UNITS) record->flags |= KS_EXEC_FLAG_IMAGE_CUT;
}

VOID KsExecEmitDecision(ULONG64 creatorPid, ULONG64 pid, ULONG ruleId, UCHAR verdict, UCHAR kind, UCHAR flags,
                        PCWSTR image, ULONG imageUnits, PCWSTR cmdline, ULONG cmdlineUnits)
{
    ExecEventRecord record;
    KsExecRecordStart(&record, creatorPid, pid, kind);
    record.rule_id = ruleId;
    record.verdict = verdict;
    /* Only the backfilled bit is taken from the caller; the cut bits are computed here. flags must
       be assigned before the text copies because those copies OR their bits into it. */
    record.flags = flags & KS_EXEC_FLAG_BACKFILLED;
    KsExecPutImage(&record, image, imageUnits);
    record.cmdline_len =
        KsExecCopyText(&record, FIELD_OFFSET(ExecEventRecord, cmdline), cmdline, cmdlineUnits, KS_EXEC_CMDLINE_UNITS);
    if (cmdline && cmdlineUnits > KS_EXEC_CMDLINE_UNITS) record.flags |= KS_EXEC_FLAG_CMDLINE_CUT;
    (VOID)KsExecEventPush(&record);
}

VOID KsExecEmitExit(ULONG64 pid)
{
    ExecEventRecord record;
    /* An exit record carries no parent and no text, so parent_pid stays 0. */
    KsExecRecordStart(&record, 0, pid, KS_EXEC_KIND_EXIT);
    (VOID)KsExecEventPush(&record);
}

VOID KsExecEmitMeta(ULONG64 parentPid, ULONG64 pid, ULONG64 createTime, ULONG64 rootPid, ULONG64 rootCreateTime,
                    UCHAR scopeType, int factsLookup, const ImageFacts* facts, const FileIdentity* identity,
                    PCWSTR image, ULONG imageUnits)
{
    ExecEventRecord record;
    KsExecRecordStart(&record, parentPid, pid, KS_EXEC_KIND_META);
    KsExecPutImage(&record, image, imageUnits);
    record.create_time = createTime;
    record.root_pid = rootPid;
    record.root_create_time = rootCreateTime;
    /* The identity is copied by byte offset because the record is packed. With no identity the
       field stays zero. */
    if (identity) RtlCopyMemory((PUCHAR)&record + FIELD_OFFSET(ExecEventRecord, image_identity), identity, sizeof *identity);
    record.scope_type = scopeType;
    /* Only the three refused scope types carry a refusal reason; any other scope type reports
       none. */
    switch (scopeType) {
    case KS_SCOPE_REFUSED_ROOT_LIMIT: record.refusal_reason = KS_REFUSAL_ROOT_LIMIT; break;
    case KS_SCOPE_REFUSED_ENTRY_LIMIT: record.refusal_reason = KS_REFUSAL_ENTRY_LIMIT; break;
    case KS_SCOPE_REFUSED_ALLOCATION: record.refusal_reason = KS_REFUSAL_ALLOCATION; break;
    default: record.refusal_reason = KS_REFUSAL_NONE; break;
    }
    /* Trust facts go out as final only on a cache hit with facts given. A stale lookup reports
       them as pending. Any other result, including a hit without facts, reports none. Both of
       those cases are marked provisional. */
    if (factsLookup == KS_VC_HIT && facts) {
        record.facts = facts->trust;
        record.provisional = 0;
    } else {
        record.facts = factsLookup == KS_VC_STALE ? KS_FACTS_PENDING : KS_FACTS_NONE;
        record.provisional = 1;
    }
    (VOID)KsExecEventPush(&record);
}
