/* ostriknet policy: the snapshot over the driver's copy of a KSNP blob, its holder and SET_POLICY
 * (the blob's validation is in net_policy_validate.c). */
#include "driver/net/net_policy.h"

#include "driver/common/ks_log.h"
#include "driver/net/net_driver.h"

/* On success the snapshot owns blobCopy and destroy frees it; on failure the caller still owns it.
   Only the header size is checked here, so the blob must already have passed
   KsNetValidatePolicyBlob. */
NTSTATUS KsNetBuildPolicySnapshot(PUCHAR blobCopy, ULONG size, KsNetPolicySnapshot** snapshot)
{
    *snapshot = NULL;
    if (!blobCopy || size < KS_NET_POLICY_HEADER_V1_BYTES) return STATUS_INSUFFICIENT_RESOURCES;
    /* ExAllocatePool2 returns zeroed memory, so prefilter.count and the rows start at 0. */
    KsNetPolicySnapshot* s =
        (KsNetPolicySnapshot*)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(KsNetPolicySnapshot), KS_NET_TAG_POLICY);
    if (!s) return STATUS_INSUFFICIENT_RESOURCES;
    const UCHAR* b = blobCopy;
    /* This first reference is the one KsPolicySnapshotSwap hands to the holder. */
    s->refs = 1;
    s->generation = 0;
    /* Header counts and section offsets sit at fixed byte offsets; the section pointers below aim
       into the copy itself. */
    s->rule_count = KsNetRead32(b + 16);
    s->app_pattern_count = KsNetRead32(b + 24);
    s->cidr_count = KsNetRead32(b + 32);
    s->string_pool_bytes = KsNetRead32(b + 40);
    s->default_action = b[48];
    s->stale_generation_action = b[49];
    s->loopback_unmatched_action = b[50];
    s->blob = blobCopy;
    s->blob_size = size;
    s->rules = b + KsNetRead32(b + 20);
    s->app_patterns = b + KsNetRead32(b + 28);
    s->cidrs = b + KsNetRead32(b + 36);
    s->string_pool = b + KsNetRead32(b + 44);
    /* A version-2 header adds the prefilter table: a count at 56 and an offset at 60 to 8-byte
       rows, each a string-pool offset followed by a length in UTF-16 units. */
    if (KsNetRead32(b + 4) == KS_POLICY_VERSION_2 && size >= KS_NET_POLICY_HEADER_V2_BYTES) {
        ULONG count = KsNetRead32(b + 56);
        ULONG offset = KsNetRead32(b + 60);
        for (ULONG i = 0; i < count && s->prefilter.count < KS_PREFILTER_MAX_ROWS; ++i) {
            ULONG stringOffset = KsNetRead32(b + offset + 8u * i);
            ULONG units = KsNetRead32(b + offset + 8u * i + 4);
            /* Rows of 0 units, or more than KS_PREFILTER_MAX_UNITS, are skipped without taking a
               slot: lengths 3, 0, 7 store two rows, in slots 0 and 1. */
            if (units < 1 || units > KS_PREFILTER_MAX_UNITS) continue;
            ULONG slot = s->prefilter.count++;
            /* Copies units × 2 bytes from the pool into the fixed-size row. */
            RtlCopyMemory(s->prefilter.rows[slot], s->string_pool + stringOffset, units * sizeof(WCHAR));
            s->prefilter.lengths[slot] = (USHORT)units;
        }
    }
    *snapshot = s;
    return STATUS_SUCCESS;
}

VOID KsNetPolicySnapshotDestroy(KsNetPolicySnapshot* snapshot)
{
    if (!snapshot) return;
    if (snapshot->blob) ExFreePoolWithTag(snapshot->blob, KS_NET_TAG_POLICY);
    ExFreePoolWithTag(snapshot, KS_NET_TAG_POLICY);
}

/* The index is not checked here; callers keep it below rule_count. */
VOID KsNetSnapshotRule(const KsNetPolicySnapshot* snapshot, ULONG index, NetPolicyRule* rule)
{
    RtlCopyMemory(rule, snapshot->rules + (SIZE_T)index * sizeof(NetPolicyRule), sizeof *rule);
}

VOID KsNetSnapshotCidr(const KsNetPolicySnapshot* snapshot, ULONG index, NetCidrEntry* entry)
{
    RtlCopyMemory(entry, snapshot->cidrs + (SIZE_T)index * sizeof(NetCidrEntry), sizeof *entry);
}

/* The string-pool offset is the first four bytes of a pattern entry. */
ULONG KsNetSnapshotPatternOffset(const KsNetPolicySnapshot* snapshot, ULONG index)
{
    return KsNetRead32(snapshot->app_patterns + (SIZE_T)index * sizeof(NetAppPattern));
}

/* ---- Holder ------------------------------------------------------------------------------------ */

VOID KsPolicySnapshotInit(VOID)
{
    KsNetPolicyHolder* h = &g_KsNet.policy;
    KeInitializeSpinLock(&h->lock);
    h->installed = NULL;
    h->generation = 0;
    /* Acquire and Free return at once while this is 0, so they can run before init or after free. */
    h->initialised = 1;
}

KsNetPolicySnapshot* KsPolicySnapshotAcquire(VOID)
{
    KsNetPolicyHolder* h = &g_KsNet.policy;
    if (!h->initialised) return NULL;
    KIRQL irql;
    /* The reference is taken under the lock, so a concurrent swap cannot drop the last one between
       reading installed and incrementing; the caller must release it. */
    KeAcquireSpinLock(&h->lock, &irql);
    KsNetPolicySnapshot* s = h->installed;
    if (s) InterlockedIncrement(&s->refs);
    KeReleaseSpinLock(&h->lock, irql);
    return s;
}

VOID KsPolicySnapshotReference(KsNetPolicySnapshot* snapshot)
{
    if (snapshot) InterlockedIncrement(&snapshot->refs);
}

VOID KsPolicySnapshotRelease(KsNetPolicySnapshot* snapshot)
{
    /* Dropping the last reference destroys the snapshot together with its blob. */
    if (snapshot && InterlockedDecrement(&snapshot->refs) == 0) KsNetPolicySnapshotDestroy(snapshot);
}

VOID KsPolicySnapshotSwap(KsNetPolicySnapshot* snapshot)
{
    KsNetPolicyHolder* h = &g_KsNet.policy;
    KIRQL irql;
    KeAcquireSpinLock(&h->lock, &irql);
    /* Generations count installs from 1: the holder starts at 0 and is incremented before use. */
    snapshot->generation = (ULONG64)InterlockedIncrement64(&h->generation);
    KsNetPolicySnapshot* old = h->installed;
    h->installed = snapshot;
    KeReleaseSpinLock(&h->lock, irql);
    /* The caller's reference from KsNetBuildPolicySnapshot becomes the holder's. The old snapshot
       is released outside the spin lock, and readers still holding it keep it alive. */
    KsPolicySnapshotRelease(old);
}

VOID KsPolicySnapshotFree(VOID)
{
    KsNetPolicyHolder* h = &g_KsNet.policy;
    if (!h->initialised) return;
    KIRQL irql;
    KeAcquireSpinLock(&h->lock, &irql);
    KsNetPolicySnapshot* old = h->installed;
    h->installed = NULL;
    KeReleaseSpinLock(&h->lock, irql);
    KsPolicySnapshotRelease(old);
    /* Cleared last, so a later Acquire returns NULL. */
    h->initialised = 0;
}

ULONG64 KsNetPolicyGeneration(VOID)
{
    KsNetPolicySnapshot* s = KsPolicySnapshotAcquire();
    /* 0 while no policy is installed. */
    ULONG64 generation = s ? s->generation : 0;
    KsPolicySnapshotRelease(s);
    return generation;
}

/* ---- SET_POLICY -------------------------------------------------------------------------------- */

static NTSTATUS KsNetSetPolicyLocked(PIRP irp)
{
    ULONG in = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.InputBufferLength;
    const void* blob = irp->AssociatedIrp.SystemBuffer;
    if (!blob || in == 0) return STATUS_INVALID_PARAMETER;
    if (in > KS_POLICY_BLOB_MAX_BYTES) {
        KsLog(KS_LOG_ERROR, "ksnet: SET_POLICY: blob size %lu exceeds cap %u\n", (unsigned long)in,
              KS_POLICY_BLOB_MAX_BYTES);
        return STATUS_INVALID_PARAMETER;
    }
    /* Checked on the request's buffer before the copy is made. Any non-zero code becomes
       STATUS_INVALID_PARAMETER, and the code itself is only logged. */
    int code = KsNetValidatePolicyBlob(blob, in);
    if (code != KS_NETP_OK) {
        KsLog(KS_LOG_ERROR, "ksnet: SET_POLICY: validator rejected blob, code=%d\n", code);
        return STATUS_INVALID_PARAMETER;
    }
    PUCHAR copy = (PUCHAR)ExAllocatePool2(POOL_FLAG_NON_PAGED, in, KS_NET_TAG_POLICY);
    if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(copy, blob, in);
    KsNetPolicySnapshot* snapshot = NULL;
    NTSTATUS status = KsNetBuildPolicySnapshot(copy, in, &snapshot);
    if (!NT_SUCCESS(status)) {
        /* Building failed, so the copy still belongs here and is freed. */
        ExFreePoolWithTag(copy, KS_NET_TAG_POLICY);
        return status;
    }
    KsPolicySnapshotSwap(snapshot);
    KsRematchSignal();
    /* A fresh reference, taken after the swap, goes to the incremental backfill. SET_POLICY still
       succeeds if queuing fails, and the reference is then released here. */
    KsNetPolicySnapshot* current = KsPolicySnapshotAcquire();
    if (current) {
        /* The queued item owns this reference from here on. */
        status = KsNetQueueIncrementalBackfill(current);
        if (!NT_SUCCESS(status)) {
            KsLog(KS_LOG_WARNING, "ksnet: SET_POLICY: incremental backfill queue failed 0x%x\n", status);
            KsPolicySnapshotRelease(current);
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS KsNetIoctlSetPolicy(PIRP irp)
{
    irp->IoStatus.Information = 0;
    /* A second SET_POLICY while one runs gets STATUS_DEVICE_BUSY rather than waiting; the flag is
       cleared on every path out. */
    if (InterlockedCompareExchange(&g_KsNet.push_in_progress, 1, 0) != 0) return STATUS_DEVICE_BUSY;
    NTSTATUS status = KsNetSetPolicyLocked(irp);
    InterlockedExchange(&g_KsNet.push_in_progress, 0);
    return status;
}
