/* The dump of a whole agent tree (QUERY_APPLIST selector 4 of the process-execution driver). */
#ifndef OSTRIK_DRIVER_KS_AGENT_TREE_DUMP_H
#define OSTRIK_DRIVER_KS_AGENT_TREE_DUMP_H

#include <ntddk.h>

#include "driver/common/ks_agent_tree.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Visits all 256 buckets, each under its lock, counts every tracked process into *total and
 * writes an AgentTreeRow per process while fewer than `capacity` are written (byte copies: the
 * rows may sit at any alignment). Returns the rows written; 0 and a total of 0 when the tree is
 * not ready. */
ULONG KsAgentTreeDump(AgentTree* tree, PVOID rows, ULONG capacity, PULONG total);

#ifdef __cplusplus
}
#endif

#endif
