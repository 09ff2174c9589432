/* The agent process tree every driver keeps: live processes that belong to an AI agent's tree,
 * each with its root, bounded in entries and roots, and the refusal latch of processes refused
 * for capacity. Look-ups and inserts run at up to DISPATCH_LEVEL. */
#ifndef OSTRIK_DRIVER_KS_AGENT_TREE_H
#define OSTRIK_DRIVER_KS_AGENT_TREE_H

#include <ntddk.h>

#include "ks_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KS_AGENT_TREE_BUCKETS 256u

/* KsAgentTreeInheritOnCreate results (also the process-meta scope type). */
#define KS_TREE_NOT_TRACKED 0
#define KS_TREE_ROOT 1
#define KS_TREE_MEMBER 2
#define KS_TREE_REFUSED_ROOTS 3
#define KS_TREE_REFUSED_ENTRIES 4
#define KS_TREE_REFUSED_ALLOCATION 5

/* KsAgentTreeInsert results. */
#define KS_TREE_INSERT_APPLIED 0
#define KS_TREE_INSERT_CREATE_TIME 1
#define KS_TREE_INSERT_GENERATION 2
#define KS_TREE_INSERT_ROOT_LIMIT 3
#define KS_TREE_INSERT_ALREADY 4
#define KS_TREE_INSERT_NOT_READY 5
#define KS_TREE_INSERT_ENTRY_LIMIT 6

typedef struct _KS_AGENT_NODE {
    struct _KS_AGENT_NODE* next;
    ULONG64 pid;
    ULONG64 create_time;
    ULONG64 root_pid;
    ULONG64 root_create_time;
    UCHAR is_root;
} KS_AGENT_NODE;

typedef struct _KS_AGENT_BUCKET {
    KSPIN_LOCK lock;
    KS_AGENT_NODE* head;
} KS_AGENT_BUCKET;

typedef struct AgentTree {
    KS_AGENT_BUCKET buckets[KS_AGENT_TREE_BUCKETS];
    volatile LONG entry_count;
    volatile LONG root_count;
    ULONG max_entries;
    ULONG max_roots;
    ULONG tag;
    KSPIN_LOCK latch_lock;
    RefusalLatchRow latch[KS_REFUSAL_LATCH_SLOTS];
    UCHAR latch_next;
    volatile LONG ready;
} AgentTree;

/* The bucket of a pid: the low byte of the MurmurHash3 64-bit finaliser (the pid caches use it too). */
ULONG KsPidBucket(ULONG64 pid);

NTSTATUS KsAgentTreeInit(AgentTree* tree, ULONG maxEntries, ULONG maxRoots, ULONG tag);
BOOLEAN KsAgentTreeLookup(AgentTree* tree, ULONG64 pid, ULONG64* rootPid);
int KsAgentTreeInheritOnCreate(AgentTree* tree, ULONG64 pid, ULONG64 createTime, ULONG64 creatorPid,
                               BOOLEAN admitted, ULONG64* rootPid, ULONG64* rootCreateTime);
int KsAgentTreeInsert(AgentTree* tree, ULONG64 pid, ULONG64 claimedCreateTime, ULONG64 actualCreateTime,
                      ULONG64 rootPid, ULONG64 rootCreateTime, ULONG64 claimedGeneration,
                      ULONG64 installedGeneration);
VOID KsAgentTreeRemove(AgentTree* tree, ULONG64 pid);
int KsAgentTreeDropStale(AgentTree* tree, ULONG64 pid, ULONG64 createTime);
ULONG KsAgentTreeEntryCount(AgentTree* tree);
ULONG KsAgentTreeRootCount(AgentTree* tree);
ULONG KsAgentTreeReadLatch(AgentTree* tree, RefusalLatchRow* rows, ULONG capacity);
VOID KsAgentTreeLatchRefusal(AgentTree* tree, ULONG64 pid, ULONG64 createTime, ULONG64 rootPid,
                             ULONG64 rootCreateTime, UCHAR reason);
VOID KsAgentTreeFlush(AgentTree* tree);
VOID KsAgentTreeFree(AgentTree* tree);

#ifdef __cplusplus
}
#endif

#endif
