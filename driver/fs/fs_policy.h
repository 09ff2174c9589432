/* ostrikfs policy: the KSFP validator (a pure function over bytes), the immutable reference-counted
 * snapshot built from a valid blob, and the holder that installs snapshots with a generation. */
#ifndef OSTRIK_DRIVER_FS_POLICY_H
#define OSTRIK_DRIVER_FS_POLICY_H

#include <ntddk.h>

#include "driver/common/ks_glob.h"
#include "ks_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KS_FS_TAG_SNAPSHOT 'KsfT'
#define KS_FS_TAG_RULES 'KsfR'
#define KS_FS_TAG_PATTERNS 'KsfP'
#define KS_FS_TAG_POOL 'KsfS'

/* Validator codes. */
#define KS_FSP_OK 0u
#define KS_FSP_MAGIC 1u
#define KS_FSP_VERSION 2u
#define KS_FSP_LENGTH 3u
#define KS_FSP_RANGE 4u
#define KS_FSP_ORDER 5u
#define KS_FSP_VERDICT 6u
#define KS_FSP_ENABLED 7u
#define KS_FSP_OP_MASK 8u
#define KS_FSP_RESERVED 9u
#define KS_FSP_RULE_ID 10u
#define KS_FSP_NO_NUL 11u
#define KS_FSP_STARS 13u
#define KS_FSP_PREFILTER 14u

typedef struct FsSnapshotRule { /* 28 bytes */
    ULONG rule_id;
    ULONG enabled;
    UCHAR verdict;
    UCHAR op_mask;
    UCHAR flags;
    UCHAR zero;
    ULONG creator_first;
    ULONG creator_count;
    ULONG path_first;
    ULONG path_count;
} FsSnapshotRule;

typedef struct FsSnapshotPattern {
    PCWSTR text;   /* inside the pool copy */
    ULONG length;  /* code units up to the NUL; 0 without one */
} FsSnapshotPattern;

typedef struct FsPolicySnapshot {
    volatile LONG refs;
    ULONG64 generation;
    UCHAR default_verdict;
    UCHAR pending_verdict;
    ULONG rule_count;
    FsSnapshotRule* rules;
    ULONG pattern_count;
    FsSnapshotPattern* patterns;
    PWCHAR pool;
    ULONG pool_units;
    KS_PREFILTER_TABLE prefilter;
} FsPolicySnapshot;

typedef struct FsPolicyHolder {
    KSPIN_LOCK lock;
    LONG initialised;
    FsPolicySnapshot* installed;
    volatile LONG64 generation;
} FsPolicyHolder;

ULONG KsFsValidatePolicyBlob(const void* blob, ULONG length);
NTSTATUS KsFsBuildPolicySnapshot(const void* blob, ULONG length, FsPolicySnapshot** snapshot);
VOID KsFsPolicySnapshotReference(FsPolicySnapshot* snapshot);

VOID KsFsPolicySnapshotInit(VOID);
FsPolicySnapshot* KsFsPolicySnapshotAcquire(VOID);
VOID KsFsPolicySnapshotRelease(FsPolicySnapshot* snapshot);
VOID KsFsPolicySnapshotSwap(FsPolicySnapshot* snapshot, ULONG64* oldGeneration);
VOID KsFsPolicySnapshotFree(VOID);
/* The installed generation, 0 without a policy. */
ULONG64 KsFsPolicyGeneration(VOID);

/* For each enabled creator-cached rule in table order whose creator patterns match the image,
 * its index, at most 16; returns the count. */
ULONG KsFsComputeCachedRules(const FsPolicySnapshot* snapshot, PCWSTR image, ULONG length, ULONG* indexes);

NTSTATUS KsFsIoctlSetPolicy(PIRP irp);

#ifdef __cplusplus
}
#endif

#endif
