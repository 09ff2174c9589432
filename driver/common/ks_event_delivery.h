/* Serving pended GET_EVENTS requests queue-first: a request is always queued behind the older
 * ones, and each run hands records to the request at the head of the queue only. The network and
 * process-execution drivers serve their requests this way, each with its record size and its own
 * cap of records per request. */
#ifndef OSTRIK_DRIVER_KS_EVENT_DELIVERY_H
#define OSTRIK_DRIVER_KS_EVENT_DELIVERY_H

#include <ntddk.h>

#include "driver/common/ks_event_ring.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _KS_EVENT_DELIVERY {
    EventRing* ring;
    KS_EVENT_QUEUE* queue;
    ULONG record_size;
    ULONG max_records; /* records one request takes at most; 0: as many as its buffer holds */
} KS_EVENT_DELIVERY;

/* The caller has checked the output length and the MDL. Marks the request pending, queues it at
 * the tail (an insertion refused because unload has begun completes it with that status), runs
 * KsEventServeQueueHead once and returns STATUS_PENDING in every case. */
NTSTATUS KsEventQueueAndServe(const KS_EVENT_DELIVERY* delivery, PIRP irp);

/* One delivery run: hands records to the request at the head of the queue; a request that finds
 * nothing goes back to the tail, and on the fourth empty attempt of a run it completes with 0
 * bytes. Serves at most one request per run. Runs after every successful push. */
VOID KsEventServeQueueHead(const KS_EVENT_DELIVERY* delivery);

#ifdef __cplusplus
}
#endif

#endif
