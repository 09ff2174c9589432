/* The pid table every driver keeps its per-process entries in: 256 chains under their own spin
 * locks, holding reference-counted entries that embed a KsPidLink. A look-up hands out a reference,
 * so an entry outlives its removal until its last holder lets go; the table's own reference is
 * dropped through the driver's release function, which frees the entry that holds the link.
 * Everything here runs at up to DISPATCH_LEVEL. */
#ifndef OSTRIK_DRIVER_KS_PID_TABLE_H
#define OSTRIK_DRIVER_KS_PID_TABLE_H

#include <ntddk.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KS_PID_TABLE_BUCKETS 256u

/* The part of an entry the table owns; each driver's entry holds one and finds itself again with
 * CONTAINING_RECORD. `refs` counts the table's reference and every look-up's. */
typedef struct KsPidLink {
    struct KsPidLink* next;
    volatile LONG refs;
    ULONG64 pid;
} KsPidLink;

typedef struct KsPidChain {
    KSPIN_LOCK lock;
    KsPidLink* head;
} KsPidChain;

/* Drops one reference of the entry holding `link`, freeing it with the last. */
typedef VOID (*KsPidReleaseFn)(KsPidLink* link);

typedef struct KsPidTable {
    KsPidChain buckets[KS_PID_TABLE_BUCKETS];
    volatile LONG count; /* linked entries, kept beside the chains for status replies */
    KsPidReleaseFn release;
} KsPidTable;

/* Sets the link of a new entry: one reference, the caller's, which an insert hands to the table. */
VOID KsPidLinkInit(KsPidLink* link, ULONG64 pid);
/* Drops one reference; TRUE when it was the last, and the caller frees the entry. */
BOOLEAN KsPidLinkDereference(KsPidLink* link);

VOID KsPidTableInit(KsPidTable* table, KsPidReleaseFn release);
/* The pid's chain, for walks and in-place updates under its lock. */
KsPidChain* KsPidTableChainOf(KsPidTable* table, ULONG64 pid);
/* The pid's link in a chain whose lock the caller holds, or NULL; no reference is taken. */
KsPidLink* KsPidChainFindLocked(KsPidChain* chain, ULONG64 pid);
/* The pid's entry with a reference for the caller, or NULL. */
KsPidLink* KsPidTableLookup(KsPidTable* table, ULONG64 pid);
/* Links `link` in front of its chain, releasing an entry of the same pid it displaces. */
VOID KsPidTableInsert(KsPidTable* table, KsPidLink* link);
/* Links `link` unless its pid has an entry already; FALSE then, and `link` stays the caller's. */
BOOLEAN KsPidTableInsertIfAbsent(KsPidTable* table, KsPidLink* link);
/* Links `newLink` in place of `oldLink` when that is still the pid's entry, releasing it:
 * STATUS_NOT_FOUND when the pid has none, STATUS_ALREADY_COMMITTED when another has replaced it. */
NTSTATUS KsPidTableReplaceIfSame(KsPidTable* table, KsPidLink* oldLink, KsPidLink* newLink);
/* Unlinks and releases the pid's entry; FALSE when it had none. */
BOOLEAN KsPidTableRemove(KsPidTable* table, ULONG64 pid);
/* Unlinks and releases `link` when it is still linked; FALSE when it is not. */
BOOLEAN KsPidTableRemoveExact(KsPidTable* table, KsPidLink* link);
/* Unlinks and releases every entry. */
VOID KsPidTableFlush(KsPidTable* table);

#ifdef __cplusplus
}
#endif

#endif
