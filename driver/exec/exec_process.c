/* ostrikex process tracking: the creation and exit callback, the decision on each creation and the
 * START backfill. Every failure to gather information decides with less information rather than
 * denying: only a verdict of 1 denies. */
#include "driver/exec/exec_driver.h"

#include "driver/common/ks_image.h"
#include "driver/common/ks_process_list.h"

/* PS_CREATE_NOTIFY_INFO.Flags bit 1: a subsystem (pico) process. */
#define KS_EXEC_CREATE_SUBSYSTEM_PROCESS 0x2u
/* The part of a creation's image name that the decision copies. */
#define KS_EXEC_COPY_UNITS 260u

ULONG KsExecQueryImage(PEPROCESS process, PWCHAR buffer, ULONG capacity)
{
    HANDLE handle = NULL;
    if (!process || !NT_SUCCESS(ObOpenObjectByPointer(process, OBJ_KERNEL_HANDLE, NULL,
                                                      PROCESS_QUERY_LIMITED_INFORMATION, *PsProcessType, KernelMode,
                                                      &handle))) {
        return 0;
    }
    ULONG size = 0;
    (VOID)ZwQueryInformationProcess(handle, ProcessImageFileNameWin32, NULL, 0, &size);
    ZwClose(handle);
    if (size < 1 || size > KS_EXEC_MAX_IMAGE_NAME_BYTES) return 0;
    /* A drive path gets "\??\" in front, the form creation reports and child patterns are written
     * in, so a process is matched alike whether it was met at creation, as a creator without an
     * entry or by the backfill. */
    ULONG length = 0;
    if (!NT_SUCCESS(KsQueryProcessImagePath(process, buffer, capacity, &length))) return 0;
    return length;
}

static VOID KsExecReportScope(PPS_CREATE_NOTIFY_INFO info, ULONG64 creatorPid, ULONG64 pid, ULONG64 createTime,
                              int scope, ULONG64 rootPid, ULONG64 rootCreateTime, PCWSTR copy, ULONG copyLength,
                              PCWSTR image, ULONG imageLength)
{
    ImageFactsKey key;
    RtlZeroMemory(&key, sizeof key);
    if (info->FileObject) (VOID)KsQueryFileIdentity(info->FileObject, &key.identity);
    key.path_hash = KsVcHashPath(copy, copyLength);
    ImageFacts facts;
    RtlZeroMemory(&facts, sizeof facts);
    int lookup = KsVcLookup(&g_KsEx.cache, &key, &facts);
    KsExecEmitMeta(creatorPid, pid, createTime, rootPid, rootCreateTime, (UCHAR)scope, lookup, &facts, &key.identity,
                   image, imageLength);
}

VOID KsExecDecideProcessCreation(PEPROCESS process, ULONG64 pid, PPS_CREATE_NOTIFY_INFO info)
{
    if (info->Flags & KS_EXEC_CREATE_SUBSYSTEM_PROCESS) return;
    KsExecPolicySnapshot* installed = KsExecPolicySnapshotAcquire(&g_KsEx.policy);
    if (!installed) return;

    /* The creating thread's process, not the parent named in the creation information. */
    ULONG64 creatorPid = (ULONG64)(ULONG_PTR)info->CreatingThreadId.UniqueProcess;
    KsExecPidEntry* creator = KsExecPidCacheLookup(creatorPid);
    WCHAR creatorBuffer[KS_EXEC_IMAGE_UNITS];
    PCWSTR creatorImage = creatorBuffer;
    ULONG creatorLength = 0;
    if (creator) {
        creatorImage = creator->image_path;
        creatorLength = creator->image_path ? creator->image_path_len / sizeof(WCHAR) : 0;
    } else {
        PEPROCESS creatorProcess = NULL;
        if (NT_SUCCESS(PsLookupProcessByProcessId((HANDLE)(ULONG_PTR)creatorPid, &creatorProcess))) {
            creatorLength = KsExecQueryImage(creatorProcess, creatorBuffer, KS_EXEC_IMAGE_UNITS);
            ObDereferenceObject(creatorProcess);
        }
    }

    /* The new image: a copy of at most 260 units with any short name expanded; a longer name is
     * matched and recorded whole from the creation information. */
    WCHAR copy[KS_EXEC_COPY_UNITS];
    ULONG copyLength = 0;
    PCWSTR fullImage = NULL;
    ULONG fullLength = 0;
    if (info->ImageFileName && info->ImageFileName->Buffer) {
        fullImage = info->ImageFileName->Buffer;
        fullLength = info->ImageFileName->Length / sizeof(WCHAR);
        copyLength = fullLength < KS_EXEC_COPY_UNITS ? fullLength : KS_EXEC_COPY_UNITS;
        if (copyLength) RtlCopyMemory(copy, fullImage, copyLength * sizeof(WCHAR));
    }
    if (fullLength <= KS_EXEC_COPY_UNITS && info->FileObject) {
        (VOID)KsExpandShortImagePath(info->FileObject, copy, KS_EXEC_COPY_UNITS, &copyLength);
    }
    PCWSTR image = copy;
    ULONG imageLength = copyLength;
    if (fullLength > KS_EXEC_COPY_UNITS) {
        image = fullImage;
        imageLength = fullLength;
    }
    ULONG64 createTime = (ULONG64)PsGetProcessCreateTimeQuadPart(process);

    /* Agent tree: a prefilter hit admits a root; a name that cannot be trusted is a candidate. */
    BOOLEAN hit = KsPrefilterMatch(&installed->prefilter, copy, copyLength) != 0;
    if (!hit && !info->FileOpenNameAvailable) hit = TRUE;
    ULONG64 rootPid = 0;
    ULONG64 rootCreateTime = 0;
    int scope = KsAgentTreeInheritOnCreate(&g_KsEx.tree, pid, createTime, creatorPid, hit, &rootPid, &rootCreateTime);
    if (scope != KS_TREE_NOT_TRACKED) {
        KsExecReportScope(info, creatorPid, pid, createTime, scope, rootPid, rootCreateTime, copy, copyLength, image,
                          imageLength);
    }

    KsExecEvalResult result;
    BOOLEAN creatorInTree = KsAgentTreeLookup(&g_KsEx.tree, creatorPid, NULL);
    KsExecEvaluateRules(installed, creator ? creator->snapshot : installed, creator ? creator->rules : NULL,
                        creator ? creator->rule_count : 0, creatorImage, creatorLength, image, imageLength,
                        creatorInTree, &result);

    BOOLEAN untracked = !creator && !result.applied;
    UCHAR verdict = untracked ? installed->untracked_action : result.verdict;
    ULONG ruleId = untracked ? 0 : result.rule_id;
    UCHAR kind = untracked ? KS_EXEC_KIND_UNTRACKED : KS_EXEC_KIND_DECISION;
    UCHAR flags = creator && creator->backfilled ? KS_EXEC_FLAG_BACKFILLED : 0;

    if (verdict != KS_VERDICT_ALLOW) {
        PCWSTR cmdline = info->CommandLine ? info->CommandLine->Buffer : NULL;
        ULONG cmdlineLength = info->CommandLine && cmdline ? info->CommandLine->Length / sizeof(WCHAR) : 0;
        KsExecEmitDecision(creatorPid, pid, ruleId, verdict, kind, flags, image, imageLength, cmdline, cmdlineLength);
        if (result.overflow) {
            KsExecEmitDecision(creatorPid, pid, ruleId, verdict, KS_EXEC_KIND_TRUNCATION, flags, image, imageLength,
                               NULL, 0);
        }
    }
    if (verdict == KS_VERDICT_DENY) {
        info->CreationStatus = STATUS_ACCESS_DENIED;
        /* A denied process never runs: keeping its node would let denied spawns fill the tree's
         * caps and push later agent children out of it. Its meta record stays reported. */
        if (scope == KS_TREE_ROOT || scope == KS_TREE_MEMBER) KsAgentTreeRemove(&g_KsEx.tree, pid);
    } else if (!untracked) {
        KsExecPidEntry* entry = KsExecPidEntryCreate(pid, creatorPid, process, image, imageLength, installed,
                                                     result.indexes, result.count, flags ? 1 : 0);
        if (entry) KsExecPidCacheInsert(entry);
    }
    KsExecPidEntryRelease(creator);
    KsExecPolicySnapshotRelease(installed);
}

VOID KsExecProcessNotify(PEPROCESS process, HANDLE processId, PPS_CREATE_NOTIFY_INFO createInfo)
{
    if (InterlockedCompareExchange(&g_KsEx.started, 0, 0) == 0) return;
    ULONG64 pid = (ULONG64)(ULONG_PTR)processId;
    if (createInfo) {
        KsExecDecideProcessCreation(process, pid, createInfo);
        return;
    }
    KsExecPidCacheRemove(pid);
    KsAgentTreeRemove(&g_KsEx.tree, pid);
    KsExecEmitExit(pid);
}

/* ---- Start backfill ------------------------------------------------------------------------- */

static VOID KsExecBackfillOne(KsExecPolicySnapshot* snapshot, ULONG64 pid, ULONG64 parentPid)
{
    PEPROCESS process = NULL;
    if (!NT_SUCCESS(PsLookupProcessByProcessId((HANDLE)(ULONG_PTR)pid, &process))) return;
    WCHAR image[KS_EXEC_IMAGE_UNITS];
    ULONG length = KsExecQueryImage(process, image, KS_EXEC_IMAGE_UNITS);
    if (length != 0) {
        BOOLEAN inTree = KsAgentTreeLookup(&g_KsEx.tree, pid, NULL);
        KsExecPidEntry* parent = KsExecPidCacheLookup(parentPid);
        ULONG indexes[KS_EXEC_MAX_RULES_KEPT];
        ULONG n = KsExecBackfillRules(snapshot, image, length, inTree, parent ? parent->snapshot : NULL,
                                      parent ? parent->rules : NULL, parent ? parent->rule_count : 0, indexes);
        KsExecPidEntryRelease(parent);
        if (n != 0) {
            KsExecPidEntry* entry = KsExecPidEntryCreate(pid, parentPid, process, image, length, snapshot, indexes, n, 1);
            if (entry) (VOID)KsExecPidCacheInsertIfAbsent(entry);
        }
    }
    ObDereferenceObject(process);
}

NTSTATUS KsExecBackfill(VOID)
{
    if (InterlockedCompareExchange(&g_KsEx.backfill_done, 1, 0) != 0) return STATUS_SUCCESS;
    KsExecPolicySnapshot* snapshot = KsExecPolicySnapshotAcquire(&g_KsEx.policy);
    if (!snapshot) {
        InterlockedExchange(&g_KsEx.backfill_done, 0);
        return STATUS_SUCCESS;
    }
    KS_PROCESS_PAIR* pairs = NULL;
    ULONG count = 0;
    NTSTATUS status = KsProcessListQuery(KS_EXEC_TAG_GLOBAL, &pairs, &count);
    if (NT_SUCCESS(status)) {
        for (ULONG i = 0; i < count; ++i) {
            if (pairs[i].pid != 0) KsExecBackfillOne(snapshot, pairs[i].pid, pairs[i].parent_pid);
        }
        KsProcessListFree(pairs, KS_EXEC_TAG_GLOBAL);
    }
    KsExecPolicySnapshotRelease(snapshot);
    return status; /* the flag stays set after a failed listing too, until STOP */
}
