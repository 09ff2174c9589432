/* Queue-first serving of pended GET_EVENTS requests: the handler queues every request and then
 * runs the delivery routine, which serves the request at the head of the queue (possibly an older
 * one) from the ring. Used by the drivers whose requests always wait in the queue. */
#ifndef OSTRIK_DRIVER_KS_EVENT_DELIVERY_H
#define OSTRIK_DRIVER_KS_EVENT_DELIVERY_H

#include <ntddk.h>

#include "driver/common/ks_event_ring.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Serves at most one queued request with up to (its output length / recordSize) records, capped
 * at maxRecords when that is not 0. A request that found nothing goes back to the tail; on the
 * fourth empty attempt of one run it completes with 0 bytes. The run ends when the ring's pushed
 * counter has not moved since the last look. */
VOID KsEventDeliverQueued(KS_EVENT_QUEUE* queue, EventRing* ring, ULONG recordSize, ULONG maxRecords);

/* The handler's part: queues the request (marked pending) and runs the delivery routine; returns
 * STATUS_PENDING in every case. A refused insertion completes the request with that status. */
NTSTATUS KsEventQueueAndDeliver(KS_EVENT_QUEUE* queue, EventRing* ring, PIRP irp, ULONG recordSize,
                                ULONG maxRecords);

#ifdef __cplusplus
}
#endif

#endif
