/* ostrikfs handlers of the agent requests: the common ones over this driver's tree and cache,
 * logging their rejections. */
#include "driver/fs/fs_driver.h"

#include "driver/common/ks_scope.h"

/* Emits a META record for a scope mark with the image path, identity and facts that
   KsScopeMarkFacts fetches for the process from this driver's cache; when that call fails nothing
   is emitted. The parent pid is passed as 0. */
static VOID KsFsEmitMarkMeta(PEPROCESS process, const ScopeMark* mark)
{
    WCHAR image[261];
    ULONG length = 0;
    FileIdentity identity;
    ImageFacts facts;
    int lookup = 0;
    if (!KsScopeMarkFacts(&g_KsFs.cache, process, image, 260, &length, &identity, &facts, &lookup)) return;
    /* image holds 261 units, so even a full 260-unit length leaves room for the NUL written next. */
    if (length > 260) length = 260;
    image[length] = 0;
    KsFsEmitProcessMeta(0, mark->pid, mark->create_time, mark->root_pid, mark->root_create_time, KsScopeMarkType(mark),
                        lookup, &facts, &identity, image, length);
}

/* The descriptor handed to the shared scope handlers: this driver's tree, cache, log name and
   callbacks, with no reevaluate callback. */
static const KsScopeDriver g_KsFsScope = {
    .tree = &g_KsFs.tree,
    .cache = &g_KsFs.cache,
    .log_name = "keelstone-fs",
    .policy_generation = KsFsPolicyGeneration,
    .emit_mark_meta = KsFsEmitMarkMeta,
    .reevaluate = NULL,
    .counters_checked_last = FALSE,
    .tree_dump = FALSE,
};

/* Each handler passes the IRP to the shared handler with this descriptor and returns its status
   unchanged. */
NTSTATUS KsFsIoctlApplyScopeMarks(PIRP irp)
{
    return KsScopeApplyMarks(&g_KsFsScope, irp);
}

NTSTATUS KsFsIoctlPushImageFacts(PIRP irp)
{
    return KsScopePushImageFacts(&g_KsFsScope, irp);
}

NTSTATUS KsFsIoctlQueryAppList(PIRP irp)
{
    return KsScopeQueryAppList(&g_KsFsScope, irp);
}
