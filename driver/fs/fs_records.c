/* ostrikfs event records: the driver-wide sequence and the emitter of each record kind. */
#include "driver/fs/fs_driver.h"

#include "driver/common/ks_verdict_cache.h"

/* Atomic increment, so concurrent emitters each get a distinct value one above the last; the first
   call after the counter holds 0 returns 1. */
ULONG64 KsFsNextSequence(VOID)
{
    return (ULONG64)InterlockedIncrement64(&g_KsFs.sequence);
}

/* System time in 100-nanosecond units, read with the precise clock so records close together can
   still be told apart. */
static VOID KsFsStamp(FsEventRecord* record)
{
    LARGE_INTEGER now;
    KeQuerySystemTimePrecise(&now);
    record->timestamp = (uint64_t)now.QuadPart;
}

#ifndef STATUS_FLT_INVALID_NAME_REQUEST
/* Defined only when the included headers lack it, so the switch below compiles either way. */
#define STATUS_FLT_INVALID_NAME_REQUEST ((NTSTATUS)0xC01C0005L)
#endif
#ifndef STATUS_FLT_NAME_CACHE_MISS
#define STATUS_FLT_NAME_CACHE_MISS ((NTSTATUS)0xC01C0018L)
#endif

/* Known statuses get their own bucket and reason; anything else falls to bucket 7 and reason 6.
   E.g. STATUS_OBJECT_NAME_NOT_FOUND gives bucket 1, reason 12. bucket may be NULL when only the
   reason is wanted. */
UCHAR KsFsStatusToReason(NTSTATUS status, PULONG bucket)
{
    ULONG b = 7;
    UCHAR reason = 6;
    switch (status) {
    case STATUS_OBJECT_PATH_NOT_FOUND: b = 0; reason = 11; break;
    case STATUS_OBJECT_NAME_NOT_FOUND: b = 1; reason = 12; break;
    case STATUS_FLT_INVALID_NAME_REQUEST: b = 2; reason = 6; break;
    case STATUS_FLT_NAME_CACHE_MISS: b = 3; reason = 7; break;
    case STATUS_INSUFFICIENT_RESOURCES: b = 4; reason = 6; break;
    case STATUS_NOT_SAME_DEVICE: b = 5; reason = 8; break;
    case STATUS_ACCESS_DENIED: b = 6; reason = 6; break;
    default: break;
    }
    if (bucket) *bucket = b;
    return reason;
}

/* Copies a counted path up to its length or first NUL, at most 259 units so a NUL follows;
 * returns TRUE when it had to cut. */
static BOOLEAN KsFsCopyRecordPath(uint16_t* field, PCWSTR path, ULONG length)
{
    if (!path) return FALSE;
    ULONG n = 0;
    /* Stops at length, at the first NUL or at 259 units, whichever comes first; the record was
       zeroed by KsFsRecordStart, so the unit after the copy is already NUL. */
    while (n < length && n < KS_FS_RECORD_PATH_UNITS && path[n] != 0) {
        field[n] = path[n];
        ++n;
    }
    /* Reports a cut only when all 259 slots are filled and the source still has a non-NUL unit at
       index 259 within its length; a path of exactly 259 units is not cut. */
    return n == KS_FS_RECORD_PATH_UNITS && length > KS_FS_RECORD_PATH_UNITS && path[n] != 0;
}

static VOID KsFsRecordStart(FsEventRecord* record, ULONG64 pid, UCHAR kind, UCHAR opClass, ULONG64 sequence)
{
    RtlZeroMemory(record, sizeof *record);
    KsFsStamp(record);
    /* A nonzero sequence ties this record to an earlier decision record; 0 draws a fresh one. */
    record->sequence = sequence ? sequence : KsFsNextSequence();
    /* Both pid fields get the same value for these kinds; only KsFsEmitProcessMeta sets a distinct
       parent. */
    record->parent_pid = pid;
    record->pid = pid;
    record->kind = kind;
    record->op = opClass;
}

VOID KsFsEmitFileEvent(ULONG64 pid, PCWSTR image, ULONG imageLength, PCWSTR target, ULONG targetLength, UCHAR opClass,
                       const FsEvalResult* result, ULONG64 sequence, BOOLEAN backfilled, BOOLEAN destination)
{
    FsEventRecord record;
    KsFsRecordStart(&record, pid, KS_FS_EVENT_DECISION, opClass, sequence);
    if (backfilled) record.flags |= KS_FS_EVENT_FLAG_BACKFILLED;
    if (destination) record.flags |= KS_FS_EVENT_FLAG_DESTINATION;
    if (result) {
        record.verdict = result->verdict;
        record.rule_id = result->rule_id;
        /* At most 16 indexes fit: e.g. 20 matches store the first 16, set match_count to 16 and
           set CUT. CUT is also set when the evaluator itself reported overflow. */
        ULONG count = result->match_count < 16u ? result->match_count : 16u;
        record.match_count = count;
        for (ULONG i = 0; i < count; ++i) record.match_indexes[i] = result->match_indexes[i];
        if (result->overflow || result->match_count > 16u) record.flags |= KS_FS_EVENT_FLAG_CUT;
    }
    /* A truncated image or target path sets the same CUT flag as truncated matches. */
    if (KsFsCopyRecordPath(record.path1, image, imageLength)) record.flags |= KS_FS_EVENT_FLAG_CUT;
    if (KsFsCopyRecordPath(record.path2, target, targetLength)) record.flags |= KS_FS_EVENT_FLAG_CUT;
    KsFsEventPush(&record);
}

VOID KsFsEmitPending(ULONG64 pid, UCHAR opClass, UCHAR reason, UCHAR verdict)
{
    FsEventRecord record;
    KsFsRecordStart(&record, pid, KS_FS_EVENT_PENDING, opClass, 0);
    record.reason = reason;
    record.verdict = verdict;
    KsFsEventPush(&record);
}

VOID KsFsEmitVolumeUnresolved(ULONG64 pid, UCHAR opClass, BOOLEAN unresolved, UCHAR verdict)
{
    FsEventRecord record;
    KsFsRecordStart(&record, pid, KS_FS_EVENT_VOLUME_UNRESOLVED, opClass, 0);
    /* unresolved picks the unresolved reason; FALSE means no volume entry was found. */
    record.reason = unresolved ? KS_FS_REASON_VOLUME_UNRESOLVED : KS_FS_REASON_NO_VOLUME_ENTRY;
    record.verdict = verdict;
    KsFsEventPush(&record);
}

VOID KsFsEmitNameInfoFailure(ULONG64 pid, UCHAR opClass, NTSTATUS status, UCHAR verdict)
{
    FsEventRecord record;
    KsFsRecordStart(&record, pid, KS_FS_EVENT_NAME_INFO_FAILURE, opClass, 0);
    /* Only the reason is recorded; the stats bucket is not needed here. */
    record.reason = KsFsStatusToReason(status, NULL);
    record.verdict = verdict;
    KsFsEventPush(&record);
}

VOID KsFsEmitTunneling(const FsCompletionContext* context, PCWSTR tunneled, ULONG tunneledLength)
{
    /* With no context nothing is emitted and no sequence is drawn. */
    if (!context) return;
    FsEventRecord record;
    KsFsRecordStart(&record, context->pid, KS_FS_EVENT_TUNNELING, context->op_class, context->sequence);
    record.verdict = context->verdict;
    if (context->backfilled) record.flags |= KS_FS_EVENT_FLAG_BACKFILLED;
    /* The context image is a 260-unit array, so 260 bounds the read; its truncation is not
       flagged, unlike the tunneled path. */
    KsFsCopyRecordPath(record.path1, context->image, 260);
    if (KsFsCopyRecordPath(record.path2, tunneled, tunneledLength)) record.flags |= KS_FS_EVENT_FLAG_CUT;
    KsFsEventPush(&record);
}

/* Fills the record itself rather than through KsFsRecordStart: a fresh sequence, separate parent
   and child pids, verdict LOG and the image in path2. */
VOID KsFsEmitProcessMeta(ULONG64 parentPid, ULONG64 pid, ULONG64 createTime, ULONG64 rootPid, ULONG64 rootCreateTime,
                         UCHAR scopeType, int factsLookup, const ImageFacts* facts, const FileIdentity* identity,
                         PCWSTR imagePath, ULONG imageLength)
{
    FsEventRecord record;
    RtlZeroMemory(&record, sizeof record);
    KsFsStamp(&record);
    record.sequence = KsFsNextSequence();
    record.parent_pid = parentPid;
    record.pid = pid;
    record.kind = KS_FS_EVENT_META;
    record.verdict = KS_VERDICT_LOG;
    if (imagePath) {
        ULONG n = 0;
        /* Up to 260 units, without NUL when the path fills the field; imageLength is the path's
         * whole length, which may exceed what the caller's buffer holds beyond 260 units. */
        while (n < imageLength && n < 260u && imagePath[n] != 0) {
            record.path2[n] = imagePath[n];
            ++n;
        }
        /* Cut only when all 260 units were copied and the stated length is longer; a path of
           exactly 260 units is not cut. */
        if (n == 260u && imageLength > 260u) record.flags |= KS_FS_EVENT_FLAG_CUT;
    }
    record.create_time = createTime;
    record.root_pid = rootPid;
    record.root_create_time = rootCreateTime;
    if (identity) record.image_identity = *identity;
    record.scope_type = scopeType;
    /* Only a hit with facts present counts as final, and its first byte becomes the facts field. A
       stale lookup reports pending facts, any other result none, and both are marked provisional. */
    if (factsLookup == KS_VC_HIT && facts) {
        record.facts = ((const UCHAR*)facts)[0];
        record.provisional = 0;
    } else {
        record.facts = factsLookup == KS_VC_STALE ? KS_FACTS_PENDING : KS_FACTS_NONE;
        record.provisional = 1;
    }
    /* Only the three refusal scopes carry a refusal reason; every other scope records none. */
    switch (scopeType) {
    case KS_SCOPE_REFUSED_ROOT_LIMIT: record.refusal_reason = KS_REFUSAL_ROOT_LIMIT; break;
    case KS_SCOPE_REFUSED_ENTRY_LIMIT: record.refusal_reason = KS_REFUSAL_ENTRY_LIMIT; break;
    case KS_SCOPE_REFUSED_ALLOCATION: record.refusal_reason = KS_REFUSAL_ALLOCATION; break;
    default: record.refusal_reason = KS_REFUSAL_NONE; break;
    }
    KsFsEventPush(&record);
}
