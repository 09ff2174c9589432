/* The agent requests every driver answers the same way over its own agent tree and verdict cache:
 * APPLY_SCOPE_MARKS, PUSH_IMAGE_FACTS and QUERY_APPLIST. What differs between the drivers (the
 * process-meta record, the network driver's re-evaluation, which rejections are logged, the tree
 * dump only ostrikex offers) comes in through a KsScopeDriver. */
#ifndef OSTRIK_DRIVER_KS_SCOPE_H
#define OSTRIK_DRIVER_KS_SCOPE_H

#include <ntddk.h>

#include "driver/common/ks_agent_tree.h"
#include "driver/common/ks_verdict_cache.h"
#include "ks_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KsScopeDriver {
    AgentTree* tree;
    VerdictCache* cache;
    /* The head of the trace lines rejected requests log ("keelstone-fs"); NULL logs none. */
    const char* log_name;
    /* The installed policy generation a mark's claimed generation is checked against. */
    ULONG64 (*policy_generation)(VOID);
    /* For a mark just applied to a live process when the request asks for process-meta records. */
    VOID (*emit_mark_meta)(PEPROCESS process, const ScopeMark* mark);
    /* When set, for a mark just applied to a live process (before its meta record) and for one
     * already in the tree: makes tree-scoped rules hold for the process at once. */
    VOID (*reevaluate)(PEPROCESS process, ULONG64 pid);
    /* The counters' room is checked after the marks rather than before them; it decides which
     * error a request wrong in both ways gets. */
    BOOLEAN counters_checked_last;
    /* QUERY_APPLIST answers the agent-tree dump selector. */
    BOOLEAN tree_dump;
} KsScopeDriver;

NTSTATUS KsScopeApplyMarks(const KsScopeDriver* driver, PIRP irp);
NTSTATUS KsScopePushImageFacts(const KsScopeDriver* driver, PIRP irp);
NTSTATUS KsScopeQueryAppList(const KsScopeDriver* driver, PIRP irp);

/* For a process-meta record of a marked process: reads its image path (at most `capacity` units
 * into `image`, its whole length into *length) and file identity, and looks up their facts
 * (*lookup: a KsVcLookup result). FALSE when the process has exited meanwhile: no record then. */
BOOLEAN KsScopeMarkFacts(VerdictCache* cache, PEPROCESS process, PWCHAR image, ULONG capacity, PULONG length,
                         FileIdentity* identity, ImageFacts* facts, int* lookup);

/* The scope type a mark gives its process. */
UCHAR KsScopeMarkType(const ScopeMark* mark);

#ifdef __cplusplus
}
#endif

#endif
