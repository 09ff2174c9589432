/* ostrikfs event records: the driver-wide sequence and the process-meta record. */
#include "driver/fs/fs_driver.h"

#include "driver/common/ks_verdict_cache.h"

ULONG64 KsFsNextSequence(VOID)
{
    return (ULONG64)InterlockedIncrement64(&g_KsFs.sequence);
}

static VOID KsFsStamp(FsEventRecord* record)
{
    LARGE_INTEGER now;
    KeQuerySystemTimePrecise(&now);
    record->timestamp = (uint64_t)now.QuadPart;
}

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
        if (n == 260u && imageLength > 260u) record.flags |= KS_FS_EVENT_FLAG_CUT;
    }
    record.create_time = createTime;
    record.root_pid = rootPid;
    record.root_create_time = rootCreateTime;
    if (identity) record.image_identity = *identity;
    record.scope_type = scopeType;
    if (factsLookup == KS_VC_HIT && facts) {
        record.facts = ((const UCHAR*)facts)[0];
        record.provisional = 0;
    } else {
        record.facts = factsLookup == KS_VC_STALE ? KS_FACTS_PENDING : KS_FACTS_NONE;
        record.provisional = 1;
    }
    switch (scopeType) {
    case KS_SCOPE_REFUSED_ROOT_LIMIT: record.refusal_reason = KS_REFUSAL_ROOT_LIMIT; break;
    case KS_SCOPE_REFUSED_ENTRY_LIMIT: record.refusal_reason = KS_REFUSAL_ENTRY_LIMIT; break;
    case KS_SCOPE_REFUSED_ALLOCATION: record.refusal_reason = KS_REFUSAL_ALLOCATION; break;
    default: record.refusal_reason = KS_REFUSAL_NONE; break;
    }
    KsFsEventPush(&record);
}
