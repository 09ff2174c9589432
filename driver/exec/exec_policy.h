/* ostrikex policy: the KSEP validator (a pure function over bytes), the immutable
 * reference-counted snapshot built from a valid blob, its holder, and the rule evaluation of a
 * process creation. */
#ifndef OSTRIK_DRIVER_EXEC_POLICY_H
#define OSTRIK_DRIVER_EXEC_POLICY_H

#include <ntddk.h>

#include "driver/common/ks_glob.h"
#include "ks_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KS_EXEC_TAG_SNAPSHOT 'KxSp'

/* Validator codes. */
#define KS_EXP_OK 0u
#define KS_EXP_TOO_SMALL 1u
#define KS_EXP_TOO_LARGE 2u
#define KS_EXP_NOT_EXEC 3u
#define KS_EXP_COUNTS 4u
#define KS_EXP_BOUNDS 5u
#define KS_EXP_VALUE 6u
#define KS_EXP_RESERVED 7u
#define KS_EXP_STARS 8u
#define KS_EXP_PREFILTER 9u
#define KS_EXP_UNTRACKED_DENY 10u

/* Rules a tracker entry keeps and an evaluation stores. */
#define KS_EXEC_MAX_RULES_KEPT 16u

typedef struct KsExecSnapshotRule { /* the first 28 bytes of a blob rule, reserved bytes cleared */
    ULONG rule_id;
    ULONG enabled;
    UCHAR action;
    UCHAR flags;
    UCHAR reserved[2];
    ULONG parent_first;
    ULONG parent_count;
    ULONG child_first;
    ULONG child_count;
} KsExecSnapshotRule;

typedef struct KsExecSnapshotPattern {
    PCWSTR text;  /* inside the pool copy */
    ULONG length; /* units before the first NUL; 0 outside the pool or without a NUL */
} KsExecSnapshotPattern;

typedef struct KsExecPolicySnapshot {
    volatile LONG refs;
    ULONG64 generation;
    UCHAR default_action;
    UCHAR untracked_action;
    ULONG rule_count;
    ULONG pattern_count;
    KsExecSnapshotRule* rules;
    PWCHAR pool; /* pool copy and one NUL unit */
    ULONG pool_units;
    KsExecSnapshotPattern* patterns;
    KS_PREFILTER_TABLE prefilter;
} KsExecPolicySnapshot;

typedef struct KsExecPolicyHolder {
    KSPIN_LOCK lock;
    LONG initialised;
    KsExecPolicySnapshot* installed;
    volatile LONG64 generation;
} KsExecPolicyHolder;

ULONG KsExecValidatePolicyBlob(const void* blob, ULONG size);
/* A new snapshot with one reference, or NULL (null blob, under 48 bytes, allocation failure). The
 * blob must have passed the validator. */
KsExecPolicySnapshot* KsExecBuildPolicySnapshot(const void* blob, ULONG size);
VOID KsExecPolicySnapshotReference(KsExecPolicySnapshot* snapshot);
VOID KsExecPolicySnapshotRelease(KsExecPolicySnapshot* snapshot);

VOID KsExecPolicySnapshotInit(KsExecPolicyHolder* holder);
KsExecPolicySnapshot* KsExecPolicySnapshotAcquire(KsExecPolicyHolder* holder);
/* Installs the snapshot (its reference passes to the holder) with the next generation. */
VOID KsExecPolicySnapshotSwap(KsExecPolicyHolder* holder, KsExecPolicySnapshot* snapshot);
VOID KsExecPolicySnapshotFree(KsExecPolicyHolder* holder);
ULONG64 KsExecPolicyGeneration(KsExecPolicyHolder* holder);

typedef struct KsExecEvalResult {
    UCHAR verdict;
    ULONG rule_id;
    BOOLEAN applied;  /* at least one rule applied */
    BOOLEAN overflow; /* more rules applied than the 16 stored */
    ULONG count;
    ULONG indexes[KS_EXEC_MAX_RULES_KEPT]; /* into the installed snapshot, ascending by rule_id */
} KsExecEvalResult;

/* The rules that apply to a creation. `creatorSnapshot` and `creatorRules` describe the creator's
 * tracker entry (NULL / 0 rules when it has none). */
VOID KsExecEvaluateRules(const KsExecPolicySnapshot* installed, const KsExecPolicySnapshot* creatorSnapshot,
                         const ULONG* creatorRules, ULONG creatorRuleCount, PCWSTR creatorImage, ULONG creatorLength,
                         PCWSTR image, ULONG imageLength, BOOLEAN creatorInTree, KsExecEvalResult* result);

/* The rule list of a process met by the START backfill: own rules whose parent and child sets
 * both match its image, then the inheritable rules of its parent's list when that was built under
 * the same snapshot. Returns the count (at most 16), ascending by rule_id. */
ULONG KsExecBackfillRules(const KsExecPolicySnapshot* snapshot, PCWSTR image, ULONG length, BOOLEAN inTree,
                          const KsExecPolicySnapshot* parentSnapshot, const ULONG* parentRules, ULONG parentRuleCount,
                          ULONG* indexes);

NTSTATUS KsExecIoctlSetPolicy(PIRP irp);

#ifdef __cplusplus
}
#endif

#endif
