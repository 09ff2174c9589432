/* The agent-tree dump: one pass over the buckets, so the total and the rows describe the same
 * walk even while processes come and go in buckets already visited or not yet reached. */
#include "driver/common/ks_agent_tree_dump.h"

ULONG KsAgentTreeDump(AgentTree* tree, PVOID rows, ULONG capacity, PULONG total)
{
    ULONG counted = 0;
    ULONG written = 0;
    if (total) *total = 0;
    if (!tree || InterlockedCompareExchange(&tree->ready, 0, 0) == 0) return 0;
    for (ULONG i = 0; i < KS_AGENT_TREE_BUCKETS; ++i) {
        KS_AGENT_BUCKET* bucket = &tree->buckets[i];
        KIRQL irql;
        KeAcquireSpinLock(&bucket->lock, &irql);
        for (KS_AGENT_NODE* node = bucket->head; node; node = node->next) {
            ++counted;
            if (rows && written < capacity) {
                AgentTreeRow row;
                row.pid = node->pid;
                row.create_time = node->create_time;
                row.root_pid = node->root_pid;
                row.root_create_time = node->root_create_time;
                RtlCopyMemory((PUCHAR)rows + (SIZE_T)written * sizeof(AgentTreeRow), &row, sizeof row);
                ++written;
            }
        }
        KeReleaseSpinLock(&bucket->lock, irql);
    }
    if (total) *total = counted;
    return written;
}
