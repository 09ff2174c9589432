/* Producers reserve a slot with one compare-exchange on head, copy their record and then publish
 * it through the slot's ready flag; they never wait. Consumers take finished records in
 * reservation order under the consumer lock and stop at the first slot still being written, so
 * a slow producer holds back the records reserved after it rather than letting them overtake. */
#include "driver/common/ks_event_ring.h"

/* Sets up the ring only once. A second call on an initialised ring returns success without
   resizing, and its arguments are ignored. */
NTSTATUS KsEventRingInit(EventRing* ring, ULONG slotSize, ULONG slotCount, ULONG tag)
{
    if (!ring || slotSize == 0 || slotCount == 0) return STATUS_INVALID_PARAMETER;
    if (ring->initialised) return STATUS_SUCCESS;
    KeInitializeSpinLock(&ring->consumer_lock);
    ring->slot_size = slotSize;
    ring->slot_count = slotCount;
    ring->tag = tag;
    ring->head = 0;
    ring->tail = 0;
    ring->drops = 0;
    ring->pushed = 0;
    /* The first factor is widened to SIZE_T, so the byte count is not computed in 32 bits.
       ExAllocatePool2 zeroes the memory, so every ready flag starts at 0. */
    ring->slots = (PUCHAR)ExAllocatePool2(POOL_FLAG_NON_PAGED, (SIZE_T)slotSize * slotCount, tag);
    ring->ready = (volatile LONG*)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(LONG) * (SIZE_T)slotCount, tag);
    /* A half-done allocation is undone and initialised stays 0, so KsEventRingFree does nothing
       for this ring. */
    if (!ring->slots || !ring->ready) {
        if (ring->slots) ExFreePoolWithTag(ring->slots, tag);
        if (ring->ready) ExFreePoolWithTag((PVOID)ring->ready, tag);
        ring->slots = NULL;
        ring->ready = NULL;
        ring->slot_count = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ring->initialised = 1;
    return STATUS_SUCCESS;
}

BOOLEAN KsEventRingPush(EventRing* ring, const VOID* record)
{
    /* A NULL ring has no drop counter to count in. */
    if (!ring) return FALSE;
    if (!record || !ring->slots || !ring->ready || ring->slot_count == 0) {
        InterlockedIncrement64(&ring->drops);
        return FALSE;
    }
    LONG64 reserved;
    for (;;) {
        LONG64 head = InterlockedCompareExchange64(&ring->head, 0, 0);
        LONG64 tail = InterlockedCompareExchange64(&ring->tail, 0, 0);
        /* For example, with 8 slots, head 10 and tail 2 leave 8 in use, so the ring is full and
           the record is dropped. */
        if (head - tail >= ring->slot_count) {
            /* A full ring never overwrites: the newest record is the one lost. */
            InterlockedIncrement64(&ring->drops);
            return FALSE;
        }
        /* The compare-exchange fails when another producer reserved first. The loop then reads
           head and tail again and retries, including the full check. */
        if (InterlockedCompareExchange64(&ring->head, head + 1, head) == head) {
            reserved = head;
            break;
        }
    }
    /* Reservation 13 in an 8-slot ring lands in slot 5. */
    LONG64 slot = reserved % ring->slot_count;
    RtlCopyMemory(ring->slots + slot * ring->slot_size, record, (SIZE_T)ring->slot_size);
    /* The barrier makes the copied record visible before the ready flag that publishes it. */
    KeMemoryBarrier();
    InterlockedExchange(&ring->ready[slot], 1);
    /* Pushed is counted only after publication, so a delivery run that sees the count change can
       pop that record. */
    InterlockedIncrement64(&ring->pushed);
    return TRUE;
}

/* Wanted counts records, not bytes. The destination must hold wanted times slot_size bytes, and
   success with a count of 0 means nothing was finished. */
NTSTATUS KsEventRingPop(EventRing* ring, PVOID destination, ULONG wanted, PULONG count)
{
    if (count) *count = 0;
    if (!ring || !destination || wanted == 0 || !count || !ring->slots || !ring->ready ||
        ring->slot_count == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    KIRQL irql;
    KeAcquireSpinLock(&ring->consumer_lock, &irql);
    /* Only consumers move tail, and they do so under this lock, so tail stays fixed for the whole
       pass. */
    LONG64 tail = InterlockedCompareExchange64(&ring->tail, 0, 0);
    PUCHAR out = (PUCHAR)destination;
    ULONG copied = 0;
    /* Bounding by slot_count keeps one pass from going round the ring more than once. */
    while (copied < wanted && (LONG64)copied < ring->slot_count) {
        LONG64 slot = (tail + copied) % ring->slot_count;
        if (InterlockedCompareExchange(&ring->ready[slot], 0, 0) == 0) break;
        RtlCopyMemory(out, ring->slots + slot * ring->slot_size, (SIZE_T)ring->slot_size);
        /* The ready flag is cleared before tail moves. A producer reuses this slot only after tail
           has passed it, since its full check is head minus tail. */
        InterlockedExchange(&ring->ready[slot], 0);
        out += ring->slot_size;
        copied++;
    }
    /* Tail moves once for the whole batch, which frees the consumed slots to producers. */
    InterlockedAdd64(&ring->tail, copied);
    KeReleaseSpinLock(&ring->consumer_lock, irql);
    *count = copied;
    return STATUS_SUCCESS;
}

/* Resets every count and clears initialised, so KsEventRingInit can set the ring up again. */
VOID KsEventRingFree(EventRing* ring)
{
    if (!ring || !ring->initialised) return;
    if (ring->slots) ExFreePoolWithTag(ring->slots, ring->tag);
    if (ring->ready) ExFreePoolWithTag((PVOID)ring->ready, ring->tag);
    ring->slots = NULL;
    ring->ready = NULL;
    ring->head = 0;
    ring->tail = 0;
    ring->drops = 0;
    ring->pushed = 0;
    ring->slot_count = 0;
    ring->initialised = 0;
}

LONG64 KsEventRingPushedCount(EventRing* ring)
{
    /* A 64-bit compare-exchange with equal values reads the count atomically. A NULL ring gives 0. */
    return ring ? InterlockedCompareExchange64(&ring->pushed, 0, 0) : 0;
}

/* ---- Queue of pended GET_EVENTS requests --------------------------------------------------- */

static KS_EVENT_QUEUE* KsQueueOf(PIO_CSQ csq)
{
    /* Recovers the queue from the IO_CSQ embedded in it. */
    return CONTAINING_RECORD(csq, KS_EVENT_QUEUE, csq);
}

/* Stores the stopping flag and remove lock by pointer; the caller owns both, and they must outlive
   the queue. */
NTSTATUS KsCsqInit(KS_EVENT_QUEUE* queue, volatile LONG* stopping, PIO_REMOVE_LOCK removeLock)
{
    if (!queue || !stopping || !removeLock) return STATUS_INVALID_PARAMETER;
    InitializeListHead(&queue->list);
    KeInitializeSpinLock(&queue->lock);
    queue->stopping = stopping;
    queue->remove_lock = removeLock;
    return IoCsqInitializeEx(&queue->csq, KsCsqInsertIrpEx, KsCsqRemoveIrp, KsCsqPeekNextIrp,
                             KsCsqAcquireLock, KsCsqReleaseLock, KsCsqCompleteCanceledIrp);
}

NTSTATUS KsCsqInsertIrpEx(PIO_CSQ csq, PIRP irp, PVOID insertContext)
{
    UNREFERENCED_PARAMETER(insertContext);
    KS_EVENT_QUEUE* queue = KsQueueOf(csq);
    /* Once stopping is nonzero, the request is refused and not queued. IoCsqInsertIrpEx hands this
       status back to its caller. */
    if (InterlockedCompareExchange(queue->stopping, 0, 0) != 0) return STATUS_DEVICE_NOT_READY;
    /* Tail insertion, together with removal from the front, keeps requests in arrival order. */
    InsertTailList(&queue->list, &irp->Tail.Overlay.ListEntry);
    return STATUS_SUCCESS;
}

VOID KsCsqRemoveIrp(PIO_CSQ csq, PIRP irp)
{
    UNREFERENCED_PARAMETER(csq);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
}

PIRP KsCsqPeekNextIrp(PIO_CSQ csq, PIRP irp, PVOID peekContext)
{
    UNREFERENCED_PARAMETER(peekContext);
    KS_EVENT_QUEUE* queue = KsQueueOf(csq);
    /* A NULL irp starts at the front. Since peekContext is ignored, every request matches and the
       next in line is returned. */
    PLIST_ENTRY next = irp ? irp->Tail.Overlay.ListEntry.Flink : queue->list.Flink;
    if (next == &queue->list) return NULL;
    return CONTAINING_RECORD(next, IRP, Tail.Overlay.ListEntry);
}

VOID KsCsqAcquireLock(PIO_CSQ csq, PKIRQL irql)
{
    KeAcquireSpinLock(&KsQueueOf(csq)->lock, irql);
}

VOID KsCsqReleaseLock(PIO_CSQ csq, KIRQL irql)
{
    KeReleaseSpinLock(&KsQueueOf(csq)->lock, irql);
}

VOID KsCsqCompleteIrp(KS_EVENT_QUEUE* queue, PIRP irp, NTSTATUS status, ULONG_PTR bytes)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = bytes;
    /* Releases the remove lock taken for this request, with the IRP as its tag, before completion
       hands the IRP back. */
    IoReleaseRemoveLock(queue->remove_lock, irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

VOID KsCsqCompleteCanceledIrp(PIO_CSQ csq, PIRP irp)
{
    KsCsqCompleteIrp(KsQueueOf(csq), irp, STATUS_CANCELLED, 0);
}

VOID KsCsqCancelAll(KS_EVENT_QUEUE* queue)
{
    PIRP irp;
    /* Drains the queue front to back, and each request completes as cancelled. */
    while ((irp = IoCsqRemoveNextIrp(&queue->csq, NULL)) != NULL) {
        KsCsqCompleteIrp(queue, irp, STATUS_CANCELLED, 0);
    }
}
