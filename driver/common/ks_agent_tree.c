/* The agent process tree. Counts are reserved before a node exists (increment, compare, undo) so
 * the limits hold under concurrent creations; a lost race shows in the second look-up under the
 * bucket lock. No path holds two bucket locks, and the latch lock is taken only after the bucket
 * lock is released. */
#include "driver/common/ks_agent_tree.h"

ULONG KsPidBucket(ULONG64 pid)
{
    /* Mixes all 64 bits of the pid with shifts and multiplies, so pids that differ only in high
       bits still spread out. The low 8 bits pick the bucket, always in 0..255. */
    ULONG64 x = pid;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return (ULONG)(x & 0xFFu);
}

static BOOLEAN KsAgentTreeReady(AgentTree* tree)
{
    /* Compare-exchange with 0, 0 is an interlocked read that never changes the flag. */
    return tree != NULL && InterlockedCompareExchange(&tree->ready, 0, 0) != 0;
}

static KS_AGENT_NODE* KsAgentTreeFind(KS_AGENT_BUCKET* bucket, ULONG64 pid)
{
    /* The caller holds the bucket lock. */
    for (KS_AGENT_NODE* node = bucket->head; node; node = node->next) {
        if (node->pid == pid) return node;
    }
    return NULL;
}

/* Unlinks the pid's node; the caller holds the bucket lock. */
static KS_AGENT_NODE* KsAgentTreeUnlink(KS_AGENT_BUCKET* bucket, ULONG64 pid)
{
    /* Walks the links rather than the nodes, so removing the head and removing an inner node take
       the same path. Only the first match is taken. */
    for (KS_AGENT_NODE** link = &bucket->head; *link; link = &(*link)->next) {
        if ((*link)->pid == pid) {
            KS_AGENT_NODE* node = *link;
            *link = node->next;
            return node;
        }
    }
    return NULL;
}

static VOID KsAgentTreeDropNode(AgentTree* tree, KS_AGENT_NODE* node)
{
    /* Called only after the node is unlinked and the bucket lock is released, so the counts are
       given back outside any lock. */
    InterlockedDecrement(&tree->entry_count);
    if (node->is_root) InterlockedDecrement(&tree->root_count);
    ExFreePoolWithTag(node, tree->tag);
}

NTSTATUS KsAgentTreeInit(AgentTree* tree, ULONG maxEntries, ULONG maxRoots, ULONG tag)
{
    /* A zero limit is rejected, because with it every creation would be refused. */
    if (tree == NULL || maxEntries == 0 || maxRoots == 0) return STATUS_INVALID_PARAMETER;
    /* A second Init on a ready tree changes nothing, and its new limits and tag are ignored. */
    if (KsAgentTreeReady(tree)) return STATUS_SUCCESS;
    for (ULONG i = 0; i < KS_AGENT_TREE_BUCKETS; ++i) {
        KeInitializeSpinLock(&tree->buckets[i].lock);
        tree->buckets[i].head = NULL;
    }
    KeInitializeSpinLock(&tree->latch_lock);
    RtlZeroMemory(tree->latch, sizeof tree->latch);
    tree->latch_next = 0;
    tree->entry_count = 0;
    tree->root_count = 0;
    tree->max_entries = maxEntries;
    tree->max_roots = maxRoots;
    tree->tag = tag;
    /* Set last, so no caller that sees ready meets half-set fields. */
    InterlockedExchange(&tree->ready, 1);
    return STATUS_SUCCESS;
}

BOOLEAN KsAgentTreeLookup(AgentTree* tree, ULONG64 pid, ULONG64* rootPid)
{
    /* Cleared before the ready check, so a failed look-up never leaves an old value. */
    if (rootPid) *rootPid = 0;
    if (!KsAgentTreeReady(tree)) return FALSE;
    KS_AGENT_BUCKET* bucket = &tree->buckets[KsPidBucket(pid)];
    KIRQL irql;
    KeAcquireSpinLock(&bucket->lock, &irql);
    KS_AGENT_NODE* node = KsAgentTreeFind(bucket, pid);
    if (node && rootPid) *rootPid = node->root_pid;
    KeReleaseSpinLock(&bucket->lock, irql);
    return node != NULL;
}

/* Copies the pid's root under the bucket lock; returns 1 root, 2 member, 0 absent. */
static int KsAgentTreeRootOf(AgentTree* tree, ULONG64 pid, ULONG64* rootPid, ULONG64* rootCreateTime)
{
    KS_AGENT_BUCKET* bucket = &tree->buckets[KsPidBucket(pid)];
    KIRQL irql;
    KeAcquireSpinLock(&bucket->lock, &irql);
    KS_AGENT_NODE* node = KsAgentTreeFind(bucket, pid);
    /* An absent pid leaves rootPid and rootCreateTime untouched. */
    int result = KS_TREE_NOT_TRACKED;
    if (node) {
        if (rootPid) *rootPid = node->root_pid;
        if (rootCreateTime) *rootCreateTime = node->root_create_time;
        result = node->is_root ? KS_TREE_ROOT : KS_TREE_MEMBER;
    }
    KeReleaseSpinLock(&bucket->lock, irql);
    return result;
}

static VOID KsAgentTreeUndoCounts(AgentTree* tree, BOOLEAN entry, BOOLEAN root)
{
    /* Gives back counts reserved by an increment whose compare failed or whose insert did not
       happen. */
    if (entry) InterlockedDecrement(&tree->entry_count);
    if (root) InterlockedDecrement(&tree->root_count);
}

int KsAgentTreeInheritOnCreate(AgentTree* tree, ULONG64 pid, ULONG64 createTime, ULONG64 creatorPid,
                               BOOLEAN admitted, ULONG64* rootPid, ULONG64* rootCreateTime)
{
    if (rootPid) *rootPid = 0;
    if (rootCreateTime) *rootCreateTime = 0;
    if (!KsAgentTreeReady(tree)) return KS_TREE_NOT_TRACKED;
    /* A node with the same pid but a different create time belongs to an exited process whose pid
       was reused, so it is dropped before the pid is judged. */
    KsAgentTreeDropStale(tree, pid, createTime);

    ULONG64 candidatePid = pid;
    ULONG64 candidateTime = createTime;
    BOOLEAN newRoot = TRUE;
    /* A tracked creator makes the new process a member under the creator's root. An untracked
       creator, or none, makes it a new root, and only when `admitted`. */
    if (creatorPid != 0 &&
        KsAgentTreeRootOf(tree, creatorPid, &candidatePid, &candidateTime) != KS_TREE_NOT_TRACKED) {
        newRoot = FALSE;
    } else {
        /* Restores the pid as its own root for the new-root case. */
        candidatePid = pid;
        candidateTime = createTime;
        if (!admitted) return KS_TREE_NOT_TRACKED;
    }

    /* Already tracked: its stored role and root are returned, and no count is reserved. */
    int existing = KsAgentTreeRootOf(tree, pid, rootPid, rootCreateTime);
    if (existing != KS_TREE_NOT_TRACKED) return existing;

    /* Reserve, then compare. With max_roots 4 and 4 roots, the increment gives 5 > 4, so it is
       undone back to 4, the refusal is latched and nothing is inserted. */
    if (newRoot && (ULONG)InterlockedIncrement(&tree->root_count) > tree->max_roots) {
        KsAgentTreeUndoCounts(tree, FALSE, TRUE);
        KsAgentTreeLatchRefusal(tree, pid, createTime, candidatePid, candidateTime, KS_LATCH_ROOT_CAPACITY);
        return KS_TREE_REFUSED_ROOTS;
    }
    if ((ULONG)InterlockedIncrement(&tree->entry_count) > tree->max_entries) {
        /* A new root reserved a root slot too, so both counts are given back. */
        KsAgentTreeUndoCounts(tree, TRUE, newRoot);
        KsAgentTreeLatchRefusal(tree, pid, createTime, candidatePid, candidateTime, KS_LATCH_ENTRY_CAPACITY);
        return KS_TREE_REFUSED_ENTRIES;
    }

    /* Allocated before the bucket lock so the lock is never held across the pool. */
    KS_AGENT_NODE* node = (KS_AGENT_NODE*)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(KS_AGENT_NODE), tree->tag);
    KS_AGENT_BUCKET* bucket = &tree->buckets[KsPidBucket(pid)];
    KIRQL irql;
    KeAcquireSpinLock(&bucket->lock, &irql);
    /* Another creation may have inserted this pid since the look-up above. The one already in the
       list wins, this caller gets its role, and both reservations and the spare node are returned. */
    KS_AGENT_NODE* raced = KsAgentTreeFind(bucket, pid);
    if (raced) {
        if (rootPid) *rootPid = raced->root_pid;
        if (rootCreateTime) *rootCreateTime = raced->root_create_time;
        int result = raced->is_root ? KS_TREE_ROOT : KS_TREE_MEMBER;
        KeReleaseSpinLock(&bucket->lock, irql);
        KsAgentTreeUndoCounts(tree, TRUE, newRoot);
        if (node) ExFreePoolWithTag(node, tree->tag);
        return result;
    }
    if (!node) {
        /* The refusal is latched only after the bucket lock is released, keeping the two locks
           from being held together. */
        KeReleaseSpinLock(&bucket->lock, irql);
        KsAgentTreeUndoCounts(tree, TRUE, newRoot);
        KsAgentTreeLatchRefusal(tree, pid, createTime, candidatePid, candidateTime, KS_LATCH_ALLOCATION);
        return KS_TREE_REFUSED_ALLOCATION;
    }
    node->pid = pid;
    node->create_time = createTime;
    node->root_pid = candidatePid;
    node->root_create_time = candidateTime;
    node->is_root = newRoot ? 1 : 0;
    /* New nodes go to the front of the bucket's list. */
    node->next = bucket->head;
    bucket->head = node;
    KeReleaseSpinLock(&bucket->lock, irql);
    if (rootPid) *rootPid = candidatePid;
    if (rootCreateTime) *rootCreateTime = candidateTime;
    return newRoot ? KS_TREE_ROOT : KS_TREE_MEMBER;
}

static VOID KsAgentTreeClearLatchFor(AgentTree* tree, ULONG64 pid, BOOLEAN anyTime, ULONG64 createTime)
{
    KIRQL irql;
    KeAcquireSpinLock(&tree->latch_lock, &irql);
    for (ULONG i = 0; i < KS_REFUSAL_LATCH_SLOTS; ++i) {
        RefusalLatchRow* row = &tree->latch[i];
        /* With anyTime set, every row for the pid is cleared. Otherwise only rows with the given
           create time are cleared, so a refusal for a later process that reuses the pid stays. */
        if (row->valid && row->pid == pid && (anyTime || row->create_time == createTime)) row->valid = 0;
    }
    KeReleaseSpinLock(&tree->latch_lock, irql);
}

int KsAgentTreeInsert(AgentTree* tree, ULONG64 pid, ULONG64 claimedCreateTime, ULONG64 actualCreateTime,
                      ULONG64 rootPid, ULONG64 rootCreateTime, ULONG64 claimedGeneration,
                      ULONG64 installedGeneration)
{
    if (!KsAgentTreeReady(tree)) return KS_TREE_INSERT_NOT_READY;
    /* A process whose create time differs from the claim is refused before any count moves, and so
       is a generation mismatch. */
    if (claimedCreateTime != actualCreateTime) return KS_TREE_INSERT_CREATE_TIME;
    if (claimedGeneration != installedGeneration) return KS_TREE_INSERT_GENERATION;
    KsAgentTreeDropStale(tree, pid, actualCreateTime);
    if (KsAgentTreeRootOf(tree, pid, NULL, NULL) != KS_TREE_NOT_TRACKED) return KS_TREE_INSERT_ALREADY;

    /* A node is a root exactly when it names itself as root. */
    BOOLEAN isRoot = pid == rootPid;
    if (isRoot && (ULONG)InterlockedIncrement(&tree->root_count) > tree->max_roots) {
        KsAgentTreeUndoCounts(tree, FALSE, TRUE);
        return KS_TREE_INSERT_ROOT_LIMIT;
    }
    if ((ULONG)InterlockedIncrement(&tree->entry_count) > tree->max_entries) {
        KsAgentTreeUndoCounts(tree, TRUE, isRoot);
        return KS_TREE_INSERT_ENTRY_LIMIT;
    }
    KS_AGENT_NODE* node = (KS_AGENT_NODE*)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(KS_AGENT_NODE), tree->tag);
    KS_AGENT_BUCKET* bucket = &tree->buckets[KsPidBucket(pid)];
    KIRQL irql;
    KeAcquireSpinLock(&bucket->lock, &irql);
    if (KsAgentTreeFind(bucket, pid)) {
        KeReleaseSpinLock(&bucket->lock, irql);
        KsAgentTreeUndoCounts(tree, TRUE, isRoot);
        if (node) ExFreePoolWithTag(node, tree->tag);
        return KS_TREE_INSERT_ALREADY;
    }
    if (!node) {
        KeReleaseSpinLock(&bucket->lock, irql);
        KsAgentTreeUndoCounts(tree, TRUE, isRoot);
        /* A failed allocation returns the not-ready code after giving back both reservations. */
        return KS_TREE_INSERT_NOT_READY;
    }
    node->pid = pid;
    node->create_time = claimedCreateTime;
    node->root_pid = rootPid;
    node->root_create_time = rootCreateTime;
    node->is_root = isRoot ? 1 : 0;
    node->next = bucket->head;
    bucket->head = node;
    KeReleaseSpinLock(&bucket->lock, irql);
    /* Once the pid is in the tree, its earlier refusals for this same process are no longer kept. */
    KsAgentTreeClearLatchFor(tree, pid, FALSE, claimedCreateTime);
    return KS_TREE_INSERT_APPLIED;
}

VOID KsAgentTreeRemove(AgentTree* tree, ULONG64 pid)
{
    if (!KsAgentTreeReady(tree)) return;
    KS_AGENT_BUCKET* bucket = &tree->buckets[KsPidBucket(pid)];
    KIRQL irql;
    KeAcquireSpinLock(&bucket->lock, &irql);
    /* Unlinked under the lock and freed after it, so the pool is never touched with the spin lock
       held. */
    KS_AGENT_NODE* node = KsAgentTreeUnlink(bucket, pid);
    KeReleaseSpinLock(&bucket->lock, irql);
    if (node) KsAgentTreeDropNode(tree, node);
    /* Clears the pid's refusal rows even when no node was found. */
    KsAgentTreeClearLatchFor(tree, pid, TRUE, 0);
}

int KsAgentTreeDropStale(AgentTree* tree, ULONG64 pid, ULONG64 createTime)
{
    if (!KsAgentTreeReady(tree)) return 0;
    KS_AGENT_BUCKET* bucket = &tree->buckets[KsPidBucket(pid)];
    KIRQL irql;
    KeAcquireSpinLock(&bucket->lock, &irql);
    KS_AGENT_NODE* node = KsAgentTreeFind(bucket, pid);
    /* Drops only a node with a different create time. For example, a node made at time 100 and
       asked about with 100 stays and gives 0, while asked with 200 it is dropped and gives 1. */
    if (node && node->create_time != createTime) {
        node = KsAgentTreeUnlink(bucket, pid);
    } else {
        node = NULL;
    }
    KeReleaseSpinLock(&bucket->lock, irql);
    if (!node) return 0;
    KsAgentTreeDropNode(tree, node);
    return 1;
}

ULONG KsAgentTreeEntryCount(AgentTree* tree)
{
    if (!KsAgentTreeReady(tree)) return 0;
    /* Interlocked read of the shared count. */
    return (ULONG)InterlockedCompareExchange(&tree->entry_count, 0, 0);
}

ULONG KsAgentTreeRootCount(AgentTree* tree)
{
    if (!KsAgentTreeReady(tree)) return 0;
    return (ULONG)InterlockedCompareExchange(&tree->root_count, 0, 0);
}

ULONG KsAgentTreeReadLatch(AgentTree* tree, RefusalLatchRow* rows, ULONG capacity)
{
    if (!KsAgentTreeReady(tree) || rows == NULL) return 0;
    ULONG n = 0;
    KIRQL irql;
    KeAcquireSpinLock(&tree->latch_lock, &irql);
    /* Valid rows are packed to the front of `rows`, and at most `capacity` are copied. A capacity
       of 0 copies nothing. */
    for (ULONG i = 0; i < KS_REFUSAL_LATCH_SLOTS && n < capacity; ++i) {
        /* Byte copies: the rows of a QUERY_APPLIST reply start at offset 4, not 8-aligned. */
        if (tree->latch[i].valid) RtlCopyMemory((PUCHAR)rows + (SIZE_T)n++ * sizeof(RefusalLatchRow), &tree->latch[i], sizeof(RefusalLatchRow));
    }
    KeReleaseSpinLock(&tree->latch_lock, irql);
    return n;
}

VOID KsAgentTreeLatchRefusal(AgentTree* tree, ULONG64 pid, ULONG64 createTime, ULONG64 rootPid,
                             ULONG64 rootCreateTime, UCHAR reason)
{
    if (!KsAgentTreeReady(tree)) return;
    KIRQL irql;
    KeAcquireSpinLock(&tree->latch_lock, &irql);
    /* The slots form a ring: once all are used, the oldest row is overwritten whether or not it is
       still valid. */
    RefusalLatchRow* row = &tree->latch[tree->latch_next];
    /* Zeroed first, so no byte of the previous row survives in fields not set here. */
    RtlZeroMemory(row, sizeof *row);
    row->pid = pid;
    row->create_time = createTime;
    row->root_pid = rootPid;
    row->root_create_time = rootCreateTime;
    row->reason = reason;
    row->valid = 1;
    tree->latch_next = (UCHAR)(tree->latch_next + 1); /* wraps from 255 to 0 */
    KeReleaseSpinLock(&tree->latch_lock, irql);
}

static VOID KsAgentTreeEmpty(AgentTree* tree)
{
    for (ULONG i = 0; i < KS_AGENT_TREE_BUCKETS; ++i) {
        KS_AGENT_BUCKET* bucket = &tree->buckets[i];
        KIRQL irql;
        KeAcquireSpinLock(&bucket->lock, &irql);
        /* Each list is detached under its lock and freed after it. DropNode brings the counts down
           node by node. */
        KS_AGENT_NODE* list = bucket->head;
        bucket->head = NULL;
        KeReleaseSpinLock(&bucket->lock, irql);
        while (list) {
            KS_AGENT_NODE* next = list->next;
            KsAgentTreeDropNode(tree, list);
            list = next;
        }
    }
    KIRQL irql;
    KeAcquireSpinLock(&tree->latch_lock, &irql);
    /* All rows are marked invalid and writing starts again at slot 0. */
    for (ULONG i = 0; i < KS_REFUSAL_LATCH_SLOTS; ++i) tree->latch[i].valid = 0;
    tree->latch_next = 0;
    KeReleaseSpinLock(&tree->latch_lock, irql);
}

VOID KsAgentTreeFlush(AgentTree* tree)
{
    if (!KsAgentTreeReady(tree)) return;
    /* The tree stays ready with the same limits, so it can be used again straight away. */
    KsAgentTreeEmpty(tree);
}

VOID KsAgentTreeFree(AgentTree* tree)
{
    if (!KsAgentTreeReady(tree)) return;
    KsAgentTreeEmpty(tree);
    /* Unlike Flush, Free also zeroes the row bytes and the counts, then clears ready. After that,
       each non-static function here that takes the tree returns early until Init runs again. */
    RtlZeroMemory(tree->latch, sizeof tree->latch);
    InterlockedExchange(&tree->entry_count, 0);
    InterlockedExchange(&tree->root_count, 0);
    InterlockedExchange(&tree->ready, 0);
}
