/* ostrikfs event records: the decision result and completion context the file emitters take, and
 * the emitters of every record kind. Emitters run at up to DISPATCH_LEVEL. */
#ifndef OSTRIK_DRIVER_FS_RECORDS_H
#define OSTRIK_DRIVER_FS_RECORDS_H

#include <ntddk.h>

#include "ks_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KS_FS_TAG_COMPLETION 'KsfO'
#define KS_FS_RECORD_PATH_UNITS 259u /* file kinds: a NUL always follows */

/* Reasons of pending and volume records. */
#define KS_FS_REASON_PENDING 2u
#define KS_FS_REASON_NO_VOLUME_ENTRY 9u
#define KS_FS_REASON_VOLUME_UNRESOLVED 10u

typedef struct FsEvalResult {
    UCHAR verdict;
    UCHAR in_scope;
    ULONG rule_id;
    ULONG match_count;
    ULONG match_indexes[16]; /* ascending by rule id */
    UCHAR overflow;          /* more than 16 rules matched */
} FsEvalResult;

struct _FLT_FILE_NAME_INFORMATION;

typedef struct FsCompletionContext {
    struct _FLT_FILE_NAME_INFORMATION* name; /* referenced */
    ULONG64 pid;
    ULONG64 sequence; /* of the decision's record, 0 when none */
    UCHAR op_class;
    UCHAR verdict;
    UCHAR backfilled;
    WCHAR image[260];
    WCHAR alias[64];
} FsCompletionContext;

ULONG64 KsFsNextSequence(VOID);
/* The record reason of a name-information failure status, and its GET_STATS bucket. */
UCHAR KsFsStatusToReason(NTSTATUS status, PULONG bucket);

VOID KsFsEmitFileEvent(ULONG64 pid, PCWSTR image, ULONG imageLength, PCWSTR target, ULONG targetLength, UCHAR opClass,
                       const FsEvalResult* result, ULONG64 sequence, BOOLEAN backfilled, BOOLEAN destination);
/* verdict: what the decision applied (1 when pending_verdict denied the request, else 0). */
VOID KsFsEmitPending(ULONG64 pid, UCHAR opClass, UCHAR reason, UCHAR verdict);
VOID KsFsEmitVolumeUnresolved(ULONG64 pid, UCHAR opClass, BOOLEAN unresolved, UCHAR verdict);
VOID KsFsEmitNameInfoFailure(ULONG64 pid, UCHAR opClass, NTSTATUS status, UCHAR verdict);
VOID KsFsEmitTunneling(const FsCompletionContext* context, PCWSTR tunneled, ULONG tunneledLength);
VOID KsFsEmitProcessMeta(ULONG64 parentPid, ULONG64 pid, ULONG64 createTime, ULONG64 rootPid, ULONG64 rootCreateTime,
                         UCHAR scopeType, int factsLookup, const ImageFacts* facts, const FileIdentity* identity,
                         PCWSTR imagePath, ULONG imageLength);

#ifdef __cplusplus
}
#endif

#endif
