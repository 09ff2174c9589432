/* Entries live in one array linked by index: a hash chain per bucket (at most one entry per path
 * hash), a free list, and an LRU list whose tail is evicted when all 256 are in use. */
#include "driver/common/ks_verdict_cache.h"

#include "driver/common/upcase_table.h"

/* The entry layout is fixed at 440 bytes. A change to ImageFactsKey or ImageFacts fails this check
   at build time. */
KS_ABI_STATIC_ASSERT(sizeof(KS_VC_ENTRY) == 440, "verdict cache entry size");

static ULONG KsVcBucket(ULONG64 hash)
{
    /* The two 32-bit halves are XORed together and the low 8 bits pick one of 256 buckets.
       Example: hash 0x0000000100000002 goes to bucket 3. */
    return (ULONG)((hash ^ (hash >> 32)) & 0xff);
}

NTSTATUS KsVcInit(VerdictCache* cache, ULONG tag)
{
    if (!cache) return STATUS_INVALID_PARAMETER;
    /* Init on a ready cache returns success and changes nothing. */
    if (cache->ready) return STATUS_SUCCESS;
    cache->entries = (KS_VC_ENTRY*)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(KS_VC_ENTRY) * KS_VC_ENTRIES, tag);
    if (!cache->entries) return STATUS_INSUFFICIENT_RESOURCES;
    KeInitializeSpinLock(&cache->lock);
    for (ULONG i = 0; i < KS_VC_ENTRIES; ++i) {
        cache->entries[i].in_use = 0;
        /* All entries start on the free list in index order, 0 to 255, ending in KS_VC_NONE. */
        cache->entries[i].next = i + 1 < KS_VC_ENTRIES ? i + 1 : KS_VC_NONE;
        cache->entries[i].lru_prev = KS_VC_NONE;
        cache->entries[i].lru_next = KS_VC_NONE;
    }
    for (ULONG b = 0; b < 256; ++b) cache->heads[b] = KS_VC_NONE;
    cache->free_head = 0;
    cache->lru_head = KS_VC_NONE;
    cache->lru_tail = KS_VC_NONE;
    cache->used = 0;
    cache->tag = tag;
    cache->ready = 1;
    return STATUS_SUCCESS;
}

ULONG64 KsVcHashPath(PCWSTR path, ULONG length)
{
    ULONG64 hash = KS_PATH_HASH_OFFSET_BASIS;
    /* A NULL path hashes like an empty one, to the offset basis. */
    if (!path) return hash;
    for (ULONG i = 0; i < length; ++i) {
        /* Each unit is upper-cased, then folded in low byte first and high byte second. Paths that
           differ only in case therefore hash the same. */
        uint16_t unit = KsUpcaseChar((uint16_t)path[i]);
        hash ^= (UCHAR)(unit & 0xff);
        hash *= KS_PATH_HASH_PRIME;
        hash ^= (UCHAR)(unit >> 8);
        hash *= KS_PATH_HASH_PRIME;
    }
    return hash;
}

static ULONG KsVcFindLocked(VerdictCache* cache, ULONG64 hash)
{
    /* KsVcInsert keeps at most one entry per hash, so the first match is the only one. */
    for (ULONG i = cache->heads[KsVcBucket(hash)]; i != KS_VC_NONE; i = cache->entries[i].next) {
        if (cache->entries[i].key.path_hash == hash) return i;
    }
    return KS_VC_NONE;
}

static VOID KsVcLruUnlink(VerdictCache* cache, ULONG i)
{
    KS_VC_ENTRY* e = &cache->entries[i];
    if (e->lru_prev != KS_VC_NONE) cache->entries[e->lru_prev].lru_next = e->lru_next;
    else cache->lru_head = e->lru_next;
    if (e->lru_next != KS_VC_NONE) cache->entries[e->lru_next].lru_prev = e->lru_prev;
    else cache->lru_tail = e->lru_prev;
    e->lru_prev = KS_VC_NONE;
    e->lru_next = KS_VC_NONE;
}

static VOID KsVcLruPushHead(VerdictCache* cache, ULONG i)
{
    KS_VC_ENTRY* e = &cache->entries[i];
    e->lru_prev = KS_VC_NONE;
    e->lru_next = cache->lru_head;
    if (cache->lru_head != KS_VC_NONE) cache->entries[cache->lru_head].lru_prev = i;
    cache->lru_head = i;
    if (cache->lru_tail == KS_VC_NONE) cache->lru_tail = i;
}

static VOID KsVcChainUnlink(VerdictCache* cache, ULONG i)
{
    /* link always points at the index that refers to the next node, so removing the head and
       removing a node inside the chain take the same step. */
    ULONG* link = &cache->heads[KsVcBucket(cache->entries[i].key.path_hash)];
    while (*link != KS_VC_NONE && *link != i) link = &cache->entries[*link].next;
    if (*link == i) *link = cache->entries[i].next;
    cache->entries[i].next = KS_VC_NONE;
}

int KsVcLookup(VerdictCache* cache, const ImageFactsKey* key, ImageFacts* facts)
{
    /* facts is zeroed on every path, so absent and stale results leave it empty. */
    if (facts) RtlZeroMemory(facts, sizeof *facts);
    if (!cache || !key || !facts || !cache->ready) return KS_VC_ABSENT;
    int result = KS_VC_ABSENT;
    KIRQL irql;
    KeAcquireSpinLock(&cache->lock, &irql);
    ULONG i = KsVcFindLocked(cache, key->path_hash);
    if (i != KS_VC_NONE) {
        /* Only an exact match of the whole key, hash and file identity, is a hit. A hit moves the
           entry to the most-recent end of the LRU list. */
        if (RtlCompareMemory(&cache->entries[i].key, key, sizeof *key) == sizeof *key) {
            RtlCopyMemory(facts, &cache->entries[i].value, sizeof *facts);
            KsVcLruUnlink(cache, i);
            KsVcLruPushHead(cache, i);
            result = KS_VC_HIT;
        } else {
            /* The path is known but the file changed: the facts are pending. */
            result = KS_VC_STALE;
        }
    }
    KeReleaseSpinLock(&cache->lock, irql);
    return result;
}

NTSTATUS KsVcInsert(VerdictCache* cache, const ImageFactsKey* key, const ImageFacts* facts)
{
    if (!cache || !key || !facts || !cache->ready || facts->layout_version != KS_IMAGE_FACTS_LAYOUT_VERSION) {
        return STATUS_INVALID_PARAMETER;
    }
    ImageFacts value;
    RtlCopyMemory(&value, facts, sizeof value);
    /* The text fields are cut at their maximum lengths, so every stored string ends in a NUL. */
    value.signer_subject[KS_IMAGE_FACTS_SUBJECT_MAX_TEXT] = 0;
    value.signer_thumbprint[KS_IMAGE_FACTS_THUMBPRINT_MAX_TEXT] = 0;
    KIRQL irql;
    KeAcquireSpinLock(&cache->lock, &irql);
    ULONG i = KsVcFindLocked(cache, key->path_hash);
    if (i != KS_VC_NONE) {
        /* Same path: the new identity replaces the old one. */
        RtlCopyMemory(&cache->entries[i].key, key, sizeof *key);
        RtlCopyMemory(&cache->entries[i].value, &value, sizeof value);
        KsVcLruUnlink(cache, i);
        KsVcLruPushHead(cache, i);
    } else {
        /* When all 256 entries are in use, the least recently used entry is taken from its chain
           and from the LRU list and reused. used stays at 256 and the free list is not touched. */
        if (cache->used >= KS_VC_ENTRIES) {
            i = cache->lru_tail;
            KsVcChainUnlink(cache, i);
            KsVcLruUnlink(cache, i);
        } else {
            /* Below capacity, the entry is popped from the free list. */
            i = cache->free_head;
            cache->free_head = cache->entries[i].next;
            cache->used++;
        }
        KS_VC_ENTRY* e = &cache->entries[i];
        RtlCopyMemory(&e->key, key, sizeof *key);
        RtlCopyMemory(&e->value, &value, sizeof value);
        e->in_use = 1;
        ULONG bucket = KsVcBucket(key->path_hash);
        /* The entry goes in at the head of its bucket's chain and at the most-recent end of the
           LRU list. */
        e->next = cache->heads[bucket];
        cache->heads[bucket] = i;
        KsVcLruPushHead(cache, i);
    }
    KeReleaseSpinLock(&cache->lock, irql);
    return STATUS_SUCCESS;
}

VOID KsVcFree(VerdictCache* cache)
{
    if (!cache || !cache->ready) return;
    KIRQL irql;
    KeAcquireSpinLock(&cache->lock, &irql);
    KS_VC_ENTRY* entries = cache->entries;
    /* The array is detached under the lock and freed after the lock is released. With ready
       cleared, later calls return at their first check and never reach the old pointer. */
    cache->entries = NULL;
    for (ULONG b = 0; b < 256; ++b) cache->heads[b] = KS_VC_NONE;
    cache->free_head = KS_VC_NONE;
    cache->lru_head = KS_VC_NONE;
    cache->lru_tail = KS_VC_NONE;
    cache->used = 0;
    cache->ready = 0;
    KeReleaseSpinLock(&cache->lock, irql);
    if (entries) ExFreePoolWithTag(entries, cache->tag);
}
