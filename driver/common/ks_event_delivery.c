/* Queue-first delivery of event records to pended GET_EVENTS requests. A run remembers the ring's
 * pushed count: when a request found nothing but a producer finished a record meanwhile, the run
 * goes round again rather than leave that record waiting for the next push. */
#include "driver/common/ks_event_delivery.h"

#define KS_DELIVERY_EMPTY_ATTEMPTS 4u

/* Uses the MDL's system address when it already has one or describes nonpaged pool. Otherwise it
   maps the pages, no-execute. Returns NULL when there is no MDL or the mapping fails. */
static PVOID KsDeliveryMapOutput(PIRP irp)
{
    PMDL mdl = irp->MdlAddress;
    if (!mdl) return NULL;
    if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return mdl->MappedSystemVa;
    return MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, NULL, FALSE,
                                        NormalPagePriority | MdlMappingNoExecute);
}

/* Takes the smaller of the stated output length and the MDL's byte count, in whole records. For
   example, 4096 and 4000 bytes with 96-byte records give 41, and a max_records of 32 lowers that
   to 32. */
static ULONG KsDeliveryCapacity(const KS_EVENT_DELIVERY* delivery, PIRP irp)
{
    ULONG output = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    ULONG mdl = irp->MdlAddress ? MmGetMdlByteCount(irp->MdlAddress) : 0;
    ULONG usable = output < mdl ? output : mdl;
    ULONG capacity = usable / delivery->record_size;
    if (delivery->max_records != 0 && capacity > delivery->max_records) capacity = delivery->max_records;
    return capacity;
}

VOID KsEventServeQueueHead(const KS_EVENT_DELIVERY* delivery)
{
    if (!delivery || !delivery->ring || !delivery->queue || delivery->record_size == 0) return;
    KS_EVENT_QUEUE* queue = delivery->queue;
    /* The snapshot is taken before the first pop, so a record finished during this run shows up as
       a changed count. */
    LONG64 seen = KsEventRingPushedCount(delivery->ring);
    ULONG empty = 0;
    for (;;) {
        PIRP irp = IoCsqRemoveNextIrp(&queue->csq, NULL);
        if (!irp) return;
        PVOID out = KsDeliveryMapOutput(irp);
        if (!out) {
            KsCsqCompleteIrp(queue, irp, STATUS_INSUFFICIENT_RESOURCES, 0);
            return;
        }
        ULONG capacity = KsDeliveryCapacity(delivery, irp);
        if (capacity == 0) {
            KsCsqCompleteIrp(queue, irp, STATUS_BUFFER_TOO_SMALL, 0);
            return;
        }
        ULONG popped = 0;
        /* A failed pop counts as an empty one. */
        if (!NT_SUCCESS(KsEventRingPop(delivery->ring, out, capacity, &popped))) popped = 0;
        if (popped != 0) {
            KsCsqCompleteIrp(queue, irp, STATUS_SUCCESS, (ULONG_PTR)popped * delivery->record_size);
            return;
        }
        if (++empty >= KS_DELIVERY_EMPTY_ATTEMPTS) {
            KsCsqCompleteIrp(queue, irp, STATUS_SUCCESS, 0);
            return;
        }
        /* An empty request goes back to the tail, behind any others. An insertion refused once
           stopping is set completes the request with that status. */
        NTSTATUS status = IoCsqInsertIrpEx(&queue->csq, irp, NULL, NULL);
        if (!NT_SUCCESS(status)) {
            KsCsqCompleteIrp(queue, irp, status, 0);
            return;
        }
        /* With no push since the snapshot, the run ends. Any push after this read runs its own
           delivery. */
        LONG64 now = KsEventRingPushedCount(delivery->ring);
        if (now == seen) return;
        seen = now;
    }
}

NTSTATUS KsEventQueueAndServe(const KS_EVENT_DELIVERY* delivery, PIRP irp)
{
    /* The request is marked pending before it is queued, because once queued another run or a
       cancel may complete it. */
    IoMarkIrpPending(irp);
    NTSTATUS status = IoCsqInsertIrpEx(&delivery->queue->csq, irp, NULL, NULL);
    if (!NT_SUCCESS(status)) {
        KsCsqCompleteIrp(delivery->queue, irp, status, 0);
        return STATUS_PENDING;
    }
    KsEventServeQueueHead(delivery);
    return STATUS_PENDING;
}
