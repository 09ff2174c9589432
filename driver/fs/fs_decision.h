/* ostrikfs file operation decision: the operation classes, the rule evaluation (single and dual),
 * the in-scope test and the verdict of a failed name or volume, and the pre- and post-operation
 * callbacks that apply them. */
#ifndef OSTRIK_DRIVER_FS_DECISION_H
#define OSTRIK_DRIVER_FS_DECISION_H

#include <fltKernel.h>

#include "driver/fs/fs_policy.h"
#include "driver/fs/fs_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KS_FS_OP_ALL 15u

/* Requested-access bits that make a create a write. */
#define KS_FS_WRITE_ACCESS_MASK 0x400C0116u
/* Offsets in the x64 rename and link buffers. */
#define KS_FS_RENAME_NAME_LENGTH_OFFSET 16u
#define KS_FS_RENAME_NAME_OFFSET 20u
/* Pool of the whole-path buffers of a decision. */
#define KS_FS_TAG_NAME 'KsfN'
#define KS_FS_REQUESTOR_MAX_NAME_BYTES 1056u
/* Unclassified name-information failures logged per START. */
#define KS_FS_UNCLASSIFIED_LOG_LIMIT 16

UCHAR KsFsClassifyCreate(ACCESS_MASK desiredAccess, ULONG options);
UCHAR KsFsClassifySetInfo(FILE_INFORMATION_CLASS informationClass, const VOID* buffer, ULONG length);

VOID KsFsEvaluateRules(const FsPolicySnapshot* s, const FsPolicySnapshot* o, PCWSTR image, ULONG imageLength,
                       const ULONG* cached, ULONG cachedCount, PCWSTR target, ULONG targetLength, UCHAR opClass,
                       BOOLEAN tracked, FsEvalResult* result);

/* Who a dual decision's records are about. */
typedef struct FsRecordContext {
    ULONG64 pid;
    PCWSTR image;
    ULONG image_length;
    BOOLEAN backfilled;
} FsRecordContext;

UCHAR KsFsEvaluateRulesDual(const FsPolicySnapshot* s, const FsPolicySnapshot* o, PCWSTR image, ULONG imageLength,
                            const ULONG* cached, ULONG cachedCount, PCWSTR source, ULONG sourceLength,
                            PCWSTR destination, ULONG destinationLength, UCHAR opClass, BOOLEAN tracked,
                            ULONG64 sequence, const FsRecordContext* record, PULONG winningId, PUCHAR inScope);

BOOLEAN KsFsIsInScope(const FsPolicySnapshot* s, BOOLEAN tracked, ULONG64 pid, PEPROCESS process);
/* The verdict of a name or volume failure; *deny tells whether the request is refused. */
UCHAR KsFsFailureVerdict(BOOLEAN inScope, UCHAR opClass, PBOOLEAN deny);
NTSTATUS KsFsQueryRequestorImage(PEPROCESS process, PWCHAR buffer, ULONG capacity);
VOID KsFsCountNameInfoFailure(NTSTATUS status);

FLT_PREOP_CALLBACK_STATUS KsFsPreCreate(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS fltObjects,
                                        PVOID* completionContext);
FLT_PREOP_CALLBACK_STATUS KsFsPreSetInformation(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS fltObjects,
                                                PVOID* completionContext);
FLT_POSTOP_CALLBACK_STATUS KsFsPostOperation(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS fltObjects,
                                             PVOID completionContext, FLT_POST_OPERATION_FLAGS flags);
FLT_POSTOP_CALLBACK_STATUS KsFsTunnelCheck(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS fltObjects,
                                           PVOID completionContext, FLT_POST_OPERATION_FLAGS flags);

#ifdef __cplusplus
}
#endif

#endif
