/* ostrikex policy: validation of KSEP blobs, the snapshot built from one, its holder and
 * SET_POLICY. Nothing here logs: a refused blob is reported to the caller as
 * STATUS_INVALID_PARAMETER only. */
#include "driver/exec/exec_policy.h"

#include "driver/common/ks_policy_check.h"

/* Little-endian read that works at any alignment: bytes 01 02 00 00 give 0x201. */
static ULONG KsExpRead32(const UCHAR* p)
{
    return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24);
}

static ULONG KsExpValidatePatterns(const UCHAR* b, ULONG patternsOffset, ULONG patternCount, ULONG poolOffset,
                                   ULONG poolBytes)
{
    /* Each pattern-table slot holds a 4-byte pool offset that the common pattern check examines. A
       stars failure keeps its own code; every other failure is reported as a bounds error. */
    for (ULONG i = 0; i < patternCount; ++i) {
        switch (KsPolicyCheckPattern(b + poolOffset, poolBytes, KsExpRead32(b + patternsOffset + 4u * i))) {
        case KS_PATTERN_CHECK_OK: break;
        case KS_PATTERN_CHECK_STARS: return KS_EXP_STARS;
        default: return KS_EXP_BOUNDS;
        }
    }
    return KS_EXP_OK;
}

static ULONG KsExpValidatePrefilter(const UCHAR* b, ULONG size, ULONG poolOffset, ULONG poolBytes)
{
    /* The prefilter check gets the 48-byte fixed header length and the pool section, whose bounds
       have already been checked by the time this runs. */
    return KsPolicyPrefilterValid(b, size, 48, poolOffset, poolBytes) ? KS_EXP_OK : KS_EXP_PREFILTER;
}

ULONG KsExecValidatePolicyBlob(const void* blob, ULONG size)
{
    const UCHAR* b = (const UCHAR*)blob;
    /* Both size limits are checked before any byte is read, so the header reads below stay inside
       the blob. */
    if (size < KS_EXEC_POLICY_HEADER_V1_BYTES) return KS_EXP_TOO_SMALL;
    if (size > KS_POLICY_BLOB_MAX_BYTES) return KS_EXP_TOO_LARGE;
    if (b == NULL || KsExpRead32(b) != KS_EXEC_POLICY_MAGIC) return KS_EXP_NOT_EXEC;
    ULONG version = KsExpRead32(b + 4);
    if (version != KS_POLICY_VERSION_1 && version != KS_POLICY_VERSION_2) return KS_EXP_NOT_EXEC;
    /* Version 2 has the longer header, so a blob big enough for version 1 can still be too small
       once its version is known. */
    ULONG header = version == KS_POLICY_VERSION_2 ? KS_EXEC_POLICY_HEADER_V2_BYTES : KS_EXEC_POLICY_HEADER_V1_BYTES;
    if (size < header) return KS_EXP_TOO_SMALL;

    /* Byte 40 is the default action and byte 41 the untracked action, both capped at LOG. The
       untracked action may not be DENY, and bytes 42 to 47 must be zero. */
    if (b[40] > KS_VERDICT_LOG || b[41] > KS_VERDICT_LOG) return KS_EXP_VALUE;
    if (b[41] == KS_VERDICT_DENY) return KS_EXP_UNTRACKED_DENY;
    for (ULONG i = 42; i < 48; ++i) {
        if (b[i] != 0) return KS_EXP_RESERVED;
    }
    ULONG ruleCount = KsExpRead32(b + 16);
    ULONG rulesOffset = KsExpRead32(b + 20);
    ULONG patternCount = KsExpRead32(b + 24);
    ULONG patternsOffset = KsExpRead32(b + 28);
    ULONG poolBytes = KsExpRead32(b + 32);
    ULONG poolOffset = KsExpRead32(b + 36);
    if (ruleCount > KS_EXEC_POLICY_MAX_RULES || patternCount > KS_EXEC_POLICY_MAX_PATTERNS) return KS_EXP_COUNTS;

    /* Ends are summed in 64 bits so an offset near 2^32 cannot wrap. The sections must then lie in
       order without overlap: header, rules, patterns, pool. For example, a 48-byte header with two
       36-byte rules at 48 ends the rules at 120, so patterns may start at 120 or later. */
    ULONG64 rulesEnd = (ULONG64)rulesOffset + 36ull * ruleCount;
    ULONG64 patternsEnd = (ULONG64)patternsOffset + 4ull * patternCount;
    ULONG64 poolEnd = (ULONG64)poolOffset + poolBytes;
    if (rulesEnd > size || patternsEnd > size || poolEnd > size || rulesOffset < header || patternsOffset < rulesEnd ||
        poolOffset < patternsEnd) {
        return KS_EXP_BOUNDS;
    }
    for (ULONG i = 0; i < ruleCount; ++i) {
        const UCHAR* r = b + rulesOffset + 36u * i;
        /* Layout of each 36-byte rule: a nonzero id at 0, enabled 0 or 1 at 4, and an action at 8
           no higher than LOG. The reserved bit of the flags at 9, bytes 10 and 11, and the words
           at 28 and 32 must all be zero. */
        if (r[8] > KS_VERDICT_LOG || KsExpRead32(r + 4) > 1 || KsExpRead32(r) == 0) return KS_EXP_VALUE;
        if ((r[9] & KS_EXEC_RULE_RESERVED_BIT0) != 0 || KsExpRead32(r + 28) != 0 || r[10] != 0 || r[11] != 0 ||
            KsExpRead32(r + 32) != 0) {
            return KS_EXP_RESERVED;
        }
        /* 64-bit sums: a first index near 2^32 must not wrap back inside the table. */
        if ((ULONG64)KsExpRead32(r + 12) + KsExpRead32(r + 16) > patternCount ||
            (ULONG64)KsExpRead32(r + 20) + KsExpRead32(r + 24) > patternCount) {
            return KS_EXP_BOUNDS;
        }
    }
    ULONG code = KsExpValidatePatterns(b, patternsOffset, patternCount, poolOffset, poolBytes);
    /* Version 1 has no prefilter, so its result is the pattern check's result. */
    if (code != KS_EXP_OK || version == KS_POLICY_VERSION_1) return code;
    return KsExpValidatePrefilter(b, size, poolOffset, poolBytes);
}

static VOID KsExecSnapshotDestroy(KsExecPolicySnapshot* s)
{
    if (s->patterns) ExFreePoolWithTag(s->patterns, KS_EXEC_TAG_SNAPSHOT);
    if (s->rules) ExFreePoolWithTag(s->rules, KS_EXEC_TAG_SNAPSHOT);
    if (s->pool) ExFreePoolWithTag(s->pool, KS_EXEC_TAG_SNAPSHOT);
    ExFreePoolWithTag(s, KS_EXEC_TAG_SNAPSHOT);
}

KsExecPolicySnapshot* KsExecBuildPolicySnapshot(const void* blob, ULONG size)
{
    const UCHAR* b = (const UCHAR*)blob;
    /* Only the header length is checked again. Every offset read below relies on the blob having
       passed KsExecValidatePolicyBlob. */
    if (!b || size < KS_EXEC_POLICY_HEADER_V1_BYTES) return NULL;
    /* The allocation is zeroed, so prefilter.count starts at 0 and the array pointers are NULL for
       the frees on the oom path. */
    KsExecPolicySnapshot* s = (KsExecPolicySnapshot*)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(KsExecPolicySnapshot),
                                                                      KS_EXEC_TAG_SNAPSHOT);
    if (!s) return NULL;
    s->refs = 1;
    s->default_action = b[40];
    s->untracked_action = b[41];
    s->rule_count = KsExpRead32(b + 16);
    s->pattern_count = KsExpRead32(b + 24);
    ULONG rulesOffset = KsExpRead32(b + 20);
    ULONG patternsOffset = KsExpRead32(b + 28);
    ULONG poolBytes = KsExpRead32(b + 32);
    ULONG poolOffset = KsExpRead32(b + 36);

    /* An odd final byte is dropped and one NUL unit is appended. For example, poolBytes 7 copies 6
       bytes into an 8-byte buffer, giving pool_units 3 and pool[3] equal to 0. */
    ULONG even = poolBytes & ~1u;
    s->pool = (PWCHAR)ExAllocatePool2(POOL_FLAG_NON_PAGED, (SIZE_T)even + sizeof(WCHAR), KS_EXEC_TAG_SNAPSHOT);
    if (!s->pool) goto oom;
    if (even) RtlCopyMemory(s->pool, b + poolOffset, even);
    s->pool[even / 2] = 0;
    s->pool_units = even / 2;

    if (KsExpRead32(b + 4) == KS_POLICY_VERSION_2 && size >= KS_EXEC_POLICY_HEADER_V2_BYTES) {
        ULONG count = KsExpRead32(b + 48);
        ULONG offset = KsExpRead32(b + 52);
        /* Rows are taken only while fewer than KS_PREFILTER_MAX_ROWS have been taken. A row with 0
           units, too many units, or text running past the pool copy is skipped rather than failing
           the build. An odd byte offset is rounded down to a unit. */
        for (ULONG i = 0; i < count && i < KS_PREFILTER_MAX_ROWS; ++i) {
            ULONG stringOffset = KsExpRead32(b + offset + 8u * i);
            ULONG units = KsExpRead32(b + offset + 8u * i + 4);
            if (units < 1 || units > KS_PREFILTER_MAX_UNITS) continue;
            if ((ULONG64)stringOffset / 2 + units > s->pool_units) continue;
            ULONG slot = s->prefilter.count++;
            RtlCopyMemory(s->prefilter.rows[slot], s->pool + stringOffset / 2, units * sizeof(WCHAR));
            s->prefilter.lengths[slot] = (USHORT)units;
        }
    }
    if (s->rule_count != 0) {
        s->rules = (KsExecSnapshotRule*)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(KsExecSnapshotRule) * s->rule_count,
                                                        KS_EXEC_TAG_SNAPSHOT);
        if (!s->rules) goto oom;
        /* Rule fields are read from their blob offsets. The reserved bytes stay zero from the
           allocation. */
        for (ULONG i = 0; i < s->rule_count; ++i) {
            const UCHAR* r = b + rulesOffset + 36u * i;
            KsExecSnapshotRule* out = &s->rules[i];
            out->rule_id = KsExpRead32(r);
            out->enabled = KsExpRead32(r + 4);
            out->action = r[8];
            out->flags = r[9];
            out->parent_first = KsExpRead32(r + 12);
            out->parent_count = KsExpRead32(r + 16);
            out->child_first = KsExpRead32(r + 20);
            out->child_count = KsExpRead32(r + 24);
        }
    }
    if (s->pattern_count != 0) {
        s->patterns = (KsExecSnapshotPattern*)ExAllocatePool2(
            POOL_FLAG_NON_PAGED, sizeof(KsExecSnapshotPattern) * s->pattern_count, KS_EXEC_TAG_SNAPSHOT);
        if (!s->patterns) goto oom;
        for (ULONG i = 0; i < s->pattern_count; ++i) {
            /* A pattern's byte offset becomes a unit index into the pool copy. An index at or past
               the copy's end yields empty text at the pool start. The length scan stops at the
               latest on the appended NUL. */
            ULONG unit = KsExpRead32(b + patternsOffset + 4u * i) / 2;
            KsExecSnapshotPattern* p = &s->patterns[i];
            p->text = s->pool;
            p->length = 0;
            if (unit >= s->pool_units) continue;
            p->text = s->pool + unit;
            ULONG n = 0;
            while (p->text[n] != 0) ++n; /* the pool copy ends in a NUL */
            p->length = n;
        }
    }
    return s;
oom:
    /* Frees whatever has been allocated so far, so a partly built snapshot is never returned. */
    KsExecSnapshotDestroy(s);
    return NULL;
}

VOID KsExecPolicySnapshotReference(KsExecPolicySnapshot* snapshot)
{
    if (snapshot) InterlockedIncrement(&snapshot->refs);
}

VOID KsExecPolicySnapshotRelease(KsExecPolicySnapshot* snapshot)
{
    /* The last release destroys the snapshot. NULL is accepted, so callers can release the result
       of an acquire that found nothing. */
    if (snapshot && InterlockedDecrement(&snapshot->refs) == 0) KsExecSnapshotDestroy(snapshot);
}

VOID KsExecPolicySnapshotInit(KsExecPolicyHolder* holder)
{
    KeInitializeSpinLock(&holder->lock);
    holder->installed = NULL;
    holder->generation = 0;
    /* initialised lets Acquire return NULL and Free do nothing on a holder that was never set up
       or has already been freed. */
    holder->initialised = 1;
}

KsExecPolicySnapshot* KsExecPolicySnapshotAcquire(KsExecPolicyHolder* holder)
{
    if (!holder->initialised) return NULL;
    KIRQL irql;
    KeAcquireSpinLock(&holder->lock, &irql);
    KsExecPolicySnapshot* s = holder->installed;
    /* The reference is taken under the lock, so a concurrent Swap cannot drop the last reference
       between the read and the increment. */
    if (s) InterlockedIncrement(&s->refs);
    KeReleaseSpinLock(&holder->lock, irql);
    return s;
}

VOID KsExecPolicySnapshotSwap(KsExecPolicyHolder* holder, KsExecPolicySnapshot* snapshot)
{
    KIRQL irql;
    KeAcquireSpinLock(&holder->lock, &irql);
    /* The generation is 1 after the first swap and rises by one with each swap. 0 is left for when
       nothing is installed, which is what KsExecPolicyGeneration reports then. */
    snapshot->generation = (ULONG64)InterlockedIncrement64(&holder->generation);
    KsExecPolicySnapshot* old = holder->installed;
    holder->installed = snapshot;
    KeReleaseSpinLock(&holder->lock, irql);
    /* The old snapshot is released after the spinlock is dropped. Anyone still holding a reference
       keeps it alive until they release it. */
    KsExecPolicySnapshotRelease(old);
}

VOID KsExecPolicySnapshotFree(KsExecPolicyHolder* holder)
{
    if (!holder->initialised) return;
    KIRQL irql;
    KeAcquireSpinLock(&holder->lock, &irql);
    KsExecPolicySnapshot* old = holder->installed;
    holder->installed = NULL;
    KeReleaseSpinLock(&holder->lock, irql);
    /* Once this returns, the holder is empty and later acquires return NULL. */
    KsExecPolicySnapshotRelease(old);
    holder->initialised = 0;
}

ULONG64 KsExecPolicyGeneration(KsExecPolicyHolder* holder)
{
    /* Reads the generation through a counted reference, giving 0 when no snapshot is installed. */
    KsExecPolicySnapshot* s = KsExecPolicySnapshotAcquire(holder);
    ULONG64 generation = s ? s->generation : 0;
    KsExecPolicySnapshotRelease(s);
    return generation;
}
