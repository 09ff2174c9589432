/* The verdict cache: the last 256 image facts the service pushed, keyed by path hash and file
 * identity, with least-recently-used eviction and no allocation after init. */
#ifndef OSTRIK_DRIVER_KS_VERDICT_CACHE_H
#define OSTRIK_DRIVER_KS_VERDICT_CACHE_H

#include <ntddk.h>

#include "ks_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KS_VC_ENTRIES 256u
#define KS_VC_NONE 0xFFFFFFFFu

/* KsVcLookup results */
#define KS_VC_ABSENT 0
#define KS_VC_HIT 1
#define KS_VC_STALE 2

typedef struct _KS_VC_ENTRY {
    ImageFactsKey key;
    ImageFacts value;
    UCHAR in_use;
    ULONG next;     /* hash chain, or the free list */
    ULONG lru_prev; /* towards the most recent */
    ULONG lru_next; /* towards the least recent */
} KS_VC_ENTRY;

typedef struct VerdictCache {
    KSPIN_LOCK lock;
    KS_VC_ENTRY* entries;
    ULONG heads[256];
    ULONG free_head;
    ULONG lru_head;
    ULONG lru_tail;
    ULONG used;
    ULONG tag;
    ULONG ready;
} VerdictCache;

NTSTATUS KsVcInit(VerdictCache* cache, ULONG tag);
ULONG64 KsVcHashPath(PCWSTR path, ULONG length);
int KsVcLookup(VerdictCache* cache, const ImageFactsKey* key, ImageFacts* facts);
NTSTATUS KsVcInsert(VerdictCache* cache, const ImageFactsKey* key, const ImageFacts* facts);
VOID KsVcFree(VerdictCache* cache);

#ifdef __cplusplus
}
#endif

#endif
