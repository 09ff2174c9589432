/* The event ring (lock-free producers, serialised consumers) and the queue of pended GET_EVENTS
 * requests, shared by the three drivers. */
#ifndef OSTRIK_DRIVER_KS_EVENT_RING_H
#define OSTRIK_DRIVER_KS_EVENT_RING_H

#include <ntddk.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EventRing {
    PUCHAR slots;
    volatile LONG* ready; /* 1 = the slot holds a finished record not yet consumed */
    LONG64 slot_count;
    LONG64 slot_size;
    volatile LONG64 head; /* slots ever reserved */
    volatile LONG64 tail; /* slots ever consumed */
    volatile LONG64 drops;
    volatile LONG64 pushed;
    KSPIN_LOCK consumer_lock;
    ULONG tag;
    ULONG initialised;
} EventRing;

NTSTATUS KsEventRingInit(EventRing* ring, ULONG slotSize, ULONG slotCount, ULONG tag);
BOOLEAN KsEventRingPush(EventRing* ring, const VOID* record);
NTSTATUS KsEventRingPop(EventRing* ring, PVOID destination, ULONG wanted, PULONG count);
VOID KsEventRingFree(EventRing* ring);
LONG64 KsEventRingPushedCount(EventRing* ring);

/* The queue of pended GET_EVENTS requests. */
typedef struct _KS_EVENT_QUEUE {
    IO_CSQ csq;
    LIST_ENTRY list;
    KSPIN_LOCK lock;
    volatile LONG* stopping;
    PIO_REMOVE_LOCK remove_lock;
} KS_EVENT_QUEUE;

NTSTATUS KsCsqInit(KS_EVENT_QUEUE* queue, volatile LONG* stopping, PIO_REMOVE_LOCK removeLock);
NTSTATUS KsCsqInsertIrpEx(PIO_CSQ csq, PIRP irp, PVOID insertContext);
VOID KsCsqRemoveIrp(PIO_CSQ csq, PIRP irp);
PIRP KsCsqPeekNextIrp(PIO_CSQ csq, PIRP irp, PVOID peekContext);
VOID KsCsqAcquireLock(PIO_CSQ csq, PKIRQL irql);
VOID KsCsqReleaseLock(PIO_CSQ csq, KIRQL irql);
VOID KsCsqCompleteCanceledIrp(PIO_CSQ csq, PIRP irp);
VOID KsCsqCompleteIrp(KS_EVENT_QUEUE* queue, PIRP irp, NTSTATUS status, ULONG_PTR bytes);
VOID KsCsqCancelAll(KS_EVENT_QUEUE* queue);

#ifdef __cplusplus
}
#endif

#endif
