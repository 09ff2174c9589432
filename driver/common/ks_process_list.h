/* One listing of the running processes as (pid, parent pid) pairs sorted by pid, for the drivers'
 * backfills. PASSIVE_LEVEL. */
#ifndef OSTRIK_DRIVER_KS_PROCESS_LIST_H
#define OSTRIK_DRIVER_KS_PROCESS_LIST_H

#include <ntddk.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KS_PROCESS_LIST_FIRST_BYTES (1024u * 1024u)
#define KS_PROCESS_LIST_MAX_BYTES (8u * 1024u * 1024u)

typedef struct KS_PROCESS_PAIR {
    ULONG64 pid;
    ULONG64 parent_pid;
} KS_PROCESS_PAIR;

/* Queries the system's process records into a buffer of 1 MiB, doubled on a length mismatch up to
 * 8 MiB, and returns the pairs (allocated with tag; free with KsProcessListFree) and their count.
 * A mismatch at 8 MiB or another query error returns that status, an allocation failure
 * STATUS_INSUFFICIENT_RESOURCES; the outputs are then NULL and 0. */
NTSTATUS KsProcessListQuery(ULONG tag, KS_PROCESS_PAIR** pairs, ULONG* count);
VOID KsProcessListFree(KS_PROCESS_PAIR* pairs, ULONG tag);

#ifdef __cplusplus
}
#endif

#endif
