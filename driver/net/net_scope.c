/* ostriknet agent requests: the common handlers over this driver's tree and cache, with the
 * re-evaluation of each marked process. The network driver logs none of their rejections. */
#include "driver/net/net_driver.h"

#include "driver/common/ks_scope.h"

static VOID KsNetEmitMarkMeta(PEPROCESS process, const ScopeMark* mark)
{
    WCHAR image[261];
    ULONG length = 0;
    FileIdentity identity;
    ImageFacts facts;
    int lookup = 0;
    if (!KsScopeMarkFacts(&g_KsNet.cache, process, image, 260, &length, &identity, &facts, &lookup)) return;
    KsNetEmitMeta(mark->pid, mark->create_time, 0, mark->root_pid, mark->root_create_time, KsScopeMarkType(mark),
                  lookup, &facts, &identity);
}

static const KsScopeDriver g_KsNetScope = {
    .tree = &g_KsNet.tree,
    .cache = &g_KsNet.cache,
    .log_name = NULL,
    .policy_generation = KsNetPolicyGeneration,
    .emit_mark_meta = KsNetEmitMarkMeta,
    /* Tree-scoped rules take effect for the process at once. */
    .reevaluate = KsNetReevaluateProcess,
    .counters_checked_last = TRUE,
    .tree_dump = FALSE,
};

NTSTATUS KsNetIoctlApplyScopeMarks(PIRP irp)
{
    return KsScopeApplyMarks(&g_KsNetScope, irp);
}

NTSTATUS KsNetIoctlPushImageFacts(PIRP irp)
{
    return KsScopePushImageFacts(&g_KsNetScope, irp);
}

NTSTATUS KsNetIoctlQueryAppList(PIRP irp)
{
    return KsScopeQueryAppList(&g_KsNetScope, irp);
}
