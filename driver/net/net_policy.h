/* ostriknet policy: the KSNP validator (a pure function over bytes, also called from C++ tests),
 * the immutable snapshot that owns a private copy of a valid blob, and its holder. */
#ifndef OSTRIK_DRIVER_NET_POLICY_H
#define OSTRIK_DRIVER_NET_POLICY_H

#include <ntddk.h>

#include "driver/common/ks_glob.h"
#include "ks_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KS_NET_TAG_POLICY 'KSNp'

/* Validator codes. */
#define KS_NETP_OK 0
#define KS_NETP_HEADER 1
#define KS_NETP_BOUNDS 2
#define KS_NETP_APP_STRING 3
#define KS_NETP_RULE_REFS 4
#define KS_NETP_RANGE 5
#define KS_NETP_RESERVED 6
#define KS_NETP_STARS 7
#define KS_NETP_PREFILTER 8

typedef struct KsNetPolicySnapshot {
    volatile LONG refs;
    ULONG64 generation;
    ULONG rule_count;
    ULONG app_pattern_count;
    ULONG cidr_count;
    ULONG string_pool_bytes;
    UCHAR default_action;
    UCHAR stale_generation_action;
    UCHAR loopback_unmatched_action;
    PUCHAR blob;       /* the driver's own copy, owned by the snapshot */
    ULONG blob_size;
    const UCHAR* rules;        /* sections inside the copy; read through the accessors below */
    const UCHAR* app_patterns;
    const UCHAR* cidrs;
    const UCHAR* string_pool;
    KS_PREFILTER_TABLE prefilter;
} KsNetPolicySnapshot;

typedef struct KsNetPolicyHolder {
    KSPIN_LOCK lock;
    LONG initialised;
    KsNetPolicySnapshot* installed;
    volatile LONG64 generation;
} KsNetPolicyHolder;

/* Little-endian reads of blob fields, which may be unaligned. */
static inline ULONG KsNetRead32(const UCHAR* p)
{
    return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24);
}

static inline USHORT KsNetRead16(const UCHAR* p)
{
    return (USHORT)(p[0] | (p[1] << 8));
}

int KsNetValidatePolicyBlob(const void* blob, ULONG size);
NTSTATUS KsNetBuildPolicySnapshot(PUCHAR blobCopy, ULONG size, KsNetPolicySnapshot** snapshot);
/* Frees a snapshot that was never installed together with its blob copy. */
VOID KsNetPolicySnapshotDestroy(KsNetPolicySnapshot* snapshot);

/* Copies of table entries (sections may sit at any offset of the copy). */
VOID KsNetSnapshotRule(const KsNetPolicySnapshot* snapshot, ULONG index, NetPolicyRule* rule);
VOID KsNetSnapshotCidr(const KsNetPolicySnapshot* snapshot, ULONG index, NetCidrEntry* entry);
ULONG KsNetSnapshotPatternOffset(const KsNetPolicySnapshot* snapshot, ULONG index);

VOID KsPolicySnapshotInit(VOID);
KsNetPolicySnapshot* KsPolicySnapshotAcquire(VOID);
VOID KsPolicySnapshotReference(KsNetPolicySnapshot* snapshot);
VOID KsPolicySnapshotRelease(KsNetPolicySnapshot* snapshot);
VOID KsPolicySnapshotSwap(KsNetPolicySnapshot* snapshot);
VOID KsPolicySnapshotFree(VOID);
ULONG64 KsNetPolicyGeneration(VOID);

NTSTATUS KsNetIoctlSetPolicy(PIRP irp);

#ifdef __cplusplus
}
#endif

#endif
