/* ostrikex agent requests: the common handlers over this driver's tree and cache, with the
 * agent-tree dump that only this driver offers. Refused requests log nothing. */
#include "driver/exec/exec_driver.h"

#include "driver/common/ks_scope.h"

static ULONG64 KsExecScopePolicyGeneration(VOID)
{
    return KsExecPolicyGeneration(&g_KsEx.policy);
}

static VOID KsExecEmitMarkMeta(PEPROCESS process, const ScopeMark* mark)
{
    /* One unit beyond the record's 260 tells a longer path from one that fits. */
    WCHAR image[KS_EVENT_PATH_UNITS + 1];
    ULONG length = 0;
    FileIdentity identity;
    ImageFacts facts;
    int lookup = 0;
    if (!KsScopeMarkFacts(&g_KsEx.cache, process, image, KS_EVENT_PATH_UNITS + 1, &length, &identity, &facts, &lookup)) {
        return;
    }
    KsExecEmitMeta(0, mark->pid, mark->create_time, mark->root_pid, mark->root_create_time, KsScopeMarkType(mark),
                   lookup, &facts, &identity, image, length);
}

static const KsScopeDriver g_KsExecScope = {
    .tree = &g_KsEx.tree,
    .cache = &g_KsEx.cache,
    .log_name = NULL,
    .policy_generation = KsExecScopePolicyGeneration,
    .emit_mark_meta = KsExecEmitMarkMeta,
    .reevaluate = NULL,
    .counters_checked_last = FALSE,
    .tree_dump = TRUE,
};

NTSTATUS KsExecIoctlApplyScopeMarks(PIRP irp)
{
    return KsScopeApplyMarks(&g_KsExecScope, irp);
}

NTSTATUS KsExecIoctlPushImageFacts(PIRP irp)
{
    return KsScopePushImageFacts(&g_KsExecScope, irp);
}

NTSTATUS KsExecIoctlQueryAppList(PIRP irp)
{
    return KsScopeQueryAppList(&g_KsExecScope, irp);
}
