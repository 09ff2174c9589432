/* ostrikfs policy: validation of KSFP blobs, the snapshot built from one, and its holder. */
#include "driver/fs/fs_policy.h"

#include "driver/common/ks_log.h"
#include "driver/common/ks_policy_check.h"
#include "driver/fs/fs_driver.h"

static ULONG KsFspRead32(const UCHAR* p)
{
    /* Little-endian read that does not depend on alignment; bytes 01 02 00 00 give 0x201. */
    return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24);
}

static ULONG KsFspValidatePatterns(const UCHAR* b, ULONG patternsOffset, ULONG patternCount, ULONG poolOffset,
                                   ULONG poolBytes)
{
    /* Each pattern record is 8 bytes, and its first 4 bytes are a byte offset into the string pool
       that KsPolicyCheckPattern checks against the pool. */
    for (ULONG i = 0; i < patternCount; ++i) {
        switch (KsPolicyCheckPattern(b + poolOffset, poolBytes, KsFspRead32(b + patternsOffset + 8u * i))) {
        case KS_PATTERN_CHECK_OK: break;
        case KS_PATTERN_CHECK_STARS: return KS_FSP_STARS;
        case KS_PATTERN_CHECK_NO_NUL: return KS_FSP_NO_NUL;
        /* Any other outcome of the check is reported as an out-of-range pattern. */
        default: return KS_FSP_RANGE;
        }
    }
    return KS_FSP_OK;
}

static ULONG KsFspValidatePrefilter(const UCHAR* b, ULONG length, ULONG poolOffset, ULONG poolBytes)
{
    /* 48 is where the version 2 prefilter fields begin: KsFsBuildPolicySnapshot reads their row
       count there and the row table offset at 52. */
    return KsPolicyPrefilterValid(b, length, 48, poolOffset, poolBytes) ? KS_FSP_OK : KS_FSP_PREFILTER;
}

ULONG KsFsValidatePolicyBlob(const void* blob, ULONG length)
{
    const UCHAR* b = (const UCHAR*)blob;
    /* Bounds are checked first; a NULL blob of acceptable length is caught on the next line. */
    if (length < KS_FS_POLICY_HEADER_V1_BYTES || length > KS_POLICY_BLOB_MAX_BYTES) return KS_FSP_LENGTH;
    if (b == NULL || KsFspRead32(b) != KS_FS_POLICY_MAGIC) return KS_FSP_MAGIC;
    ULONG version = KsFspRead32(b + 4);
    if (version != KS_POLICY_VERSION_1 && version != KS_POLICY_VERSION_2) return KS_FSP_VERSION;
    /* The blob's declared size at offset 8 must equal the buffer length exactly, so trailing bytes
       are rejected. */
    if (KsFspRead32(b + 8) != length) return KS_FSP_LENGTH;
    /* A version 2 blob needs the larger header, and the length is checked again against it. */
    ULONG header = version == KS_POLICY_VERSION_2 ? KS_FS_POLICY_HEADER_V2_BYTES : KS_FS_POLICY_HEADER_V1_BYTES;
    if (length < header) return KS_FSP_LENGTH;

    /* Bytes 36 and 37 hold the default and pending verdicts, which KsFsBuildPolicySnapshot copies
       into the snapshot. */
    if (b[36] > KS_VERDICT_LOG || b[37] > KS_VERDICT_LOG) return KS_FSP_VERDICT;
    /* Bytes 38 through 47 are reserved and must be zero. */
    for (ULONG i = 38; i < 48; ++i) {
        if (b[i] != 0) return KS_FSP_RESERVED;
    }
    ULONG ruleCount = KsFspRead32(b + 12);
    ULONG rulesOffset = KsFspRead32(b + 16);
    ULONG patternCount = KsFspRead32(b + 20);
    ULONG patternsOffset = KsFspRead32(b + 24);
    ULONG poolOffset = KsFspRead32(b + 28);
    ULONG poolBytes = KsFspRead32(b + 32);
    /* Count caps come before the size arithmetic below. */
    if (ruleCount > KS_FS_POLICY_MAX_RULES || patternCount > KS_FS_POLICY_MAX_PATTERNS) return KS_FSP_LENGTH;

    /* Sections are 28-byte rule records, 8-byte pattern records and a pool of raw bytes. Ends are
       summed in 64 bits so offset plus size cannot wrap: rulesOffset 0xFFFFFFF0 with one rule ends
       at 0x10000000C, past any length. */
    ULONG64 rulesEnd = (ULONG64)rulesOffset + 28ull * ruleCount;
    ULONG64 patternsEnd = (ULONG64)patternsOffset + 8ull * patternCount;
    ULONG64 poolEnd = (ULONG64)poolOffset + poolBytes;
    if (rulesEnd > length || patternsEnd > length || poolEnd > length) return KS_FSP_RANGE;
    /* Sections must appear in the order header, rules, patterns, pool, without overlap; gaps
       between them are allowed. */
    if (rulesOffset < header || patternsOffset < rulesEnd || poolOffset < patternsEnd) return KS_FSP_ORDER;

    /* Rule record layout: id at 0 (must be nonzero), creator first and count at 4 and 8, path
       first and count at 12 and 16, verdict at 20, op mask at 21, flags at 22 (not checked),
       enabled at 23 (0 or 1), reserved bytes 24 to 27. */
    for (ULONG i = 0; i < ruleCount; ++i) {
        const UCHAR* r = b + rulesOffset + 28u * i;
        if (r[20] > KS_VERDICT_LOG) return KS_FSP_VERDICT;
        if (r[23] > 1) return KS_FSP_ENABLED;
        if ((r[21] & ~KS_FS_OP_MASK_VALID) != 0) return KS_FSP_OP_MASK;
        if (KsFspRead32(r + 24) != 0) return KS_FSP_RESERVED;
        if (KsFspRead32(r) == 0) return KS_FSP_RULE_ID;
        /* 64-bit sums: a first index near 2^32 must not wrap back inside the table. */
        if ((ULONG64)KsFspRead32(r + 4) + KsFspRead32(r + 8) > patternCount) return KS_FSP_RANGE;
        if ((ULONG64)KsFspRead32(r + 12) + KsFspRead32(r + 16) > patternCount) return KS_FSP_RANGE;
    }
    /* Checks stop at the first failure, so the returned code names only the earliest problem
       found. */
    ULONG code = KsFspValidatePatterns(b, patternsOffset, patternCount, poolOffset, poolBytes);
    if (code != KS_FSP_OK) return code;
    /* Version 1 carries no prefilter table. */
    if (version == KS_POLICY_VERSION_1) return KS_FSP_OK;
    return KsFspValidatePrefilter(b, length, poolOffset, poolBytes);
}

static VOID KsFsSnapshotDestroy(FsPolicySnapshot* s)
{
    /* Each array is freed only if set. ExAllocatePool2 zeroes the snapshot, so unset pointers are
       NULL and a snapshot abandoned halfway through building can be destroyed here. */
    if (s->patterns) ExFreePoolWithTag(s->patterns, KS_FS_TAG_PATTERNS);
    if (s->rules) ExFreePoolWithTag(s->rules, KS_FS_TAG_RULES);
    if (s->pool) ExFreePoolWithTag(s->pool, KS_FS_TAG_POOL);
    ExFreePoolWithTag(s, KS_FS_TAG_SNAPSHOT);
}

NTSTATUS KsFsBuildPolicySnapshot(const void* blob, ULONG length, FsPolicySnapshot** snapshot)
{
    /* The blob must already have passed KsFsValidatePolicyBlob, because offsets and counts are
       used here without further range checks. */
    UNREFERENCED_PARAMETER(length);
    const UCHAR* b = (const UCHAR*)blob;
    *snapshot = NULL;
    FsPolicySnapshot* s =
        (FsPolicySnapshot*)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(FsPolicySnapshot), KS_FS_TAG_SNAPSHOT);
    if (!s) return STATUS_INSUFFICIENT_RESOURCES;
    /* The caller receives this single initial reference. generation stays 0 until
       KsFsPolicySnapshotSwap assigns one. */
    s->refs = 1;
    s->generation = 0;
    s->default_verdict = b[36];
    s->pending_verdict = b[37];
    s->rule_count = KsFspRead32(b + 12);
    s->pattern_count = KsFspRead32(b + 20);
    ULONG rulesOffset = KsFspRead32(b + 16);
    ULONG patternsOffset = KsFspRead32(b + 24);
    ULONG poolOffset = KsFspRead32(b + 28);
    ULONG poolBytes = KsFspRead32(b + 32);

    if (poolBytes != 0) {
        /* The pool is kept as UTF-16: an odd trailing byte is dropped and one NUL unit is
           appended. Example: poolBytes 7 gives 6 copied bytes, an 8-byte allocation, pool_units 3
           and pool[3] = 0. */
        ULONG even = poolBytes & ~1u;
        s->pool = (PWCHAR)ExAllocatePool2(POOL_FLAG_NON_PAGED, (SIZE_T)even + 2, KS_FS_TAG_POOL);
        if (!s->pool) goto oom;
        RtlCopyMemory(s->pool, b + poolOffset, even);
        s->pool[even / 2] = 0;
        s->pool_units = even / 2;
    }
    if (KsFspRead32(b + 4) == KS_POLICY_VERSION_2) {
        ULONG count = KsFspRead32(b + 48);
        ULONG offset = KsFspRead32(b + 52);
        /* Rows past KS_PREFILTER_MAX_ROWS are ignored. Rows with zero or oversize length, or with
           no pool, are skipped without taking a slot. */
        for (ULONG i = 0; i < count && i < KS_PREFILTER_MAX_ROWS; ++i) {
            ULONG stringOffset = KsFspRead32(b + offset + 8u * i);
            ULONG units = KsFspRead32(b + offset + 8u * i + 4);
            if (units < 1 || units > KS_PREFILTER_MAX_UNITS || !s->pool) continue;
            ULONG slot = s->prefilter.count++;
            /* The string offset is in bytes, so halving it gives the position in pool units. */
            RtlCopyMemory(s->prefilter.rows[slot], s->pool + stringOffset / 2, units * sizeof(WCHAR));
            s->prefilter.lengths[slot] = (USHORT)units;
        }
    }
    if (s->rule_count != 0) {
        /* Rules are copied field by field because the in-memory order differs from the 28-byte
           record, and enabled is widened to ULONG. */
        s->rules = (FsSnapshotRule*)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(FsSnapshotRule) * s->rule_count,
                                                    KS_FS_TAG_RULES);
        if (!s->rules) goto oom;
        for (ULONG i = 0; i < s->rule_count; ++i) {
            const UCHAR* r = b + rulesOffset + 28u * i;
            FsSnapshotRule* out = &s->rules[i];
            out->rule_id = KsFspRead32(r);
            out->creator_first = KsFspRead32(r + 4);
            out->creator_count = KsFspRead32(r + 8);
            out->path_first = KsFspRead32(r + 12);
            out->path_count = KsFspRead32(r + 16);
            out->verdict = r[20];
            out->op_mask = r[21];
            out->flags = r[22];
            out->enabled = r[23];
            out->zero = 0;
        }
    }
    if (s->pattern_count != 0) {
        s->patterns = (FsSnapshotPattern*)ExAllocatePool2(
            POOL_FLAG_NON_PAGED, sizeof(FsSnapshotPattern) * s->pattern_count, KS_FS_TAG_PATTERNS);
        if (!s->patterns) goto oom;
        for (ULONG i = 0; i < s->pattern_count; ++i) {
            /* Pattern offsets are in bytes; halving gives the pool unit where the pattern starts. */
            ULONG unit = KsFspRead32(b + patternsOffset + 8u * i) / 2;
            FsSnapshotPattern* p = &s->patterns[i];
            /* A start outside the pool gets an empty pattern pointing at the pool start. */
            if (!s->pool || unit >= s->pool_units) {
                p->text = s->pool;
                p->length = 0;
                continue;
            }
            p->text = s->pool + unit;
            ULONG n = 0;
            while (unit + n < s->pool_units && p->text[n] != 0) ++n;
            /* The scan stops at pool_units, so the appended terminator is never reached and a
               pattern without a NUL inside the pool gets length 0. Example: with pool "ab\0cd" (5
               units), a start at unit 3 scans c and d, reaches 5, and gets length 0. */
            p->length = unit + n < s->pool_units ? n : 0;
        }
    }
    *snapshot = s;
    return STATUS_SUCCESS;
/* Every allocation failure lands here. The partly built snapshot is destroyed and *snapshot stays
   NULL. */
oom:
    KsFsSnapshotDestroy(s);
    return STATUS_INSUFFICIENT_RESOURCES;
}

VOID KsFsPolicySnapshotReference(FsPolicySnapshot* snapshot)
{
    /* Accepts NULL, like Release, so callers can pass the result of an Acquire that found no
       policy. */
    if (snapshot) InterlockedIncrement(&snapshot->refs);
}

VOID KsFsPolicySnapshotRelease(FsPolicySnapshot* snapshot)
{
    /* The last release destroys the snapshot together with its arrays. */
    if (snapshot && InterlockedDecrement(&snapshot->refs) == 0) KsFsSnapshotDestroy(snapshot);
}

VOID KsFsPolicySnapshotInit(VOID)
{
    FsPolicyHolder* h = &g_KsFs.policy;
    KeInitializeSpinLock(&h->lock);
    h->installed = NULL;
    h->generation = 0;
    /* Set last; Acquire and Free do nothing until it is set. */
    h->initialised = 1;
}

FsPolicySnapshot* KsFsPolicySnapshotAcquire(VOID)
{
    FsPolicyHolder* h = &g_KsFs.policy;
    if (!h->initialised) return NULL;
    KIRQL irql;
    /* The increment happens under the holder lock, so Swap cannot drop the installed snapshot's
       last reference between the read and the increment. The caller owns the returned reference. */
    KeAcquireSpinLock(&h->lock, &irql);
    FsPolicySnapshot* s = h->installed;
    if (s) InterlockedIncrement(&s->refs);
    KeReleaseSpinLock(&h->lock, irql);
    return s;
}

VOID KsFsPolicySnapshotSwap(FsPolicySnapshot* snapshot, ULONG64* oldGeneration)
{
    FsPolicyHolder* h = &g_KsFs.policy;
    KIRQL irql;
    KeAcquireSpinLock(&h->lock, &irql);
    /* Generations come from a counter that is only incremented, giving 1 for the first install and
       2 for the next, so a newer install gets a larger number. */
    snapshot->generation = (ULONG64)InterlockedIncrement64(&h->generation);
    FsPolicySnapshot* old = h->installed;
    if (oldGeneration) *oldGeneration = old ? old->generation : 0;
    /* The caller's reference passes to the holder; no extra reference is taken. */
    h->installed = snapshot;
    KeReleaseSpinLock(&h->lock, irql);
    /* The holder's reference to the old snapshot is dropped outside the lock; readers that
       acquired it keep it alive. */
    KsFsPolicySnapshotRelease(old);
}

VOID KsFsPolicySnapshotFree(VOID)
{
    FsPolicyHolder* h = &g_KsFs.policy;
    if (!h->initialised) return;
    KIRQL irql;
    KeAcquireSpinLock(&h->lock, &irql);
    FsPolicySnapshot* old = h->installed;
    h->installed = NULL;
    KeReleaseSpinLock(&h->lock, irql);
    KsFsPolicySnapshotRelease(old);
    /* Cleared after the release, so later Acquire calls return NULL until KsFsPolicySnapshotInit
       runs again. */
    h->initialised = 0;
}

ULONG64 KsFsPolicyGeneration(VOID)
{
    /* A temporary reference keeps the snapshot alive while its generation is read. */
    FsPolicySnapshot* s = KsFsPolicySnapshotAcquire();
    ULONG64 generation = s ? s->generation : 0;
    KsFsPolicySnapshotRelease(s);
    return generation;
}

ULONG KsFsComputeCachedRules(const FsPolicySnapshot* snapshot, PCWSTR image, ULONG length, ULONG* indexes)
{
    if (!snapshot || !image || length == 0) return 0;
    ULONG count = 0;
    /* At most 16 indexes are written, so indexes needs room for 16. */
    for (ULONG i = 0; i < snapshot->rule_count && count < 16; ++i) {
        const FsSnapshotRule* rule = &snapshot->rules[i];
        /* Only enabled rules carrying the creator-cached flag are listed; no other rule enters a
           process's cached list. */
        if (!rule->enabled || !(rule->flags & KS_FS_RULE_CREATOR_CACHED)) continue;
        for (ULONG j = 0; j < rule->creator_count; ++j) {
            ULONG index = rule->creator_first + j;
            /* A creator range that runs past the pattern table ends the scan for that rule. */
            if (index >= snapshot->pattern_count) break;
            const FsSnapshotPattern* p = &snapshot->patterns[index];
            if (KsGlobMatch(p->text, p->length, image, length, TRUE)) {
                indexes[count++] = i;
                /* One matching pattern is enough, so a rule's index appears at most once. */
                break;
            }
        }
    }
    return count;
}

NTSTATUS KsFsIoctlSetPolicy(PIRP irp)
{
    ULONG in = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.InputBufferLength;
    irp->IoStatus.Information = 0;
    /* On every rejection Information carries the validator code back to the caller. */
    if (in < KS_FS_POLICY_HEADER_V1_BYTES || in > KS_POLICY_BLOB_MAX_BYTES) {
        KsLog(KS_LOG_TRACE, "keelstone-fs: SET_POLICY rejected \xe2\x80\x94 bad in_len=%lu\n", in);
        irp->IoStatus.Information = KS_FSP_LENGTH;
        return STATUS_INVALID_PARAMETER;
    }
    const void* blob = irp->AssociatedIrp.SystemBuffer;
    ULONG code = KsFsValidatePolicyBlob(blob, in);
    if (code != KS_FSP_OK) {
        KsLog(KS_LOG_TRACE, "keelstone-fs: SET_POLICY rejected \xe2\x80\x94 validator code %u\n", code);
        irp->IoStatus.Information = code;
        return STATUS_INVALID_PARAMETER;
    }
    FsPolicySnapshot* snapshot = NULL;
    /* A build failure leaves Information at 0 and the previous policy installed. */
    NTSTATUS status = KsFsBuildPolicySnapshot(blob, in, &snapshot);
    if (!NT_SUCCESS(status)) {
        KsLog(KS_LOG_ERROR, "keelstone-fs: SET_POLICY failed \xe2\x80\x94 snapshot alloc 0x%08x\n", status);
        return status;
    }
    ULONG rules = snapshot->rule_count;
    /* Building gave one reference, and Swap hands it to the holder. This second reference keeps
       the snapshot usable here even if another SET_POLICY replaces it at once. */
    KsFsPolicySnapshotReference(snapshot);
    ULONG64 oldGeneration = 0;
    KsFsPolicySnapshotSwap(snapshot, &oldGeneration);
    /* The cached rule lists of running processes are recomputed in the background against the new
       snapshot. */
    status = KsFsQueueReevalWork(snapshot, oldGeneration);
    /* A queueing failure does not fail the request: the policy is already installed, and only the
       cached lists keep their old rules. */
    if (!NT_SUCCESS(status)) {
        KsLog(KS_LOG_WARNING, "keelstone-fs: SET_POLICY \xe2\x80\x94 KsFsQueueReevalWork failed 0x%08x; re-eval skipped\n",
              status);
    }
    /* Drops the local reference taken above; the holder and any queued work keep their own. */
    KsFsPolicySnapshotRelease(snapshot);
    KsLog(KS_LOG_INFO, "keelstone-fs: SET_POLICY applied \xe2\x80\x94 old_gen=%llu rules=%u\n",
          (unsigned long long)oldGeneration, rules);
    return STATUS_SUCCESS;
}
