/* Queue-first serving of GET_EVENTS requests from the event ring. */
#include "driver/common/ks_event_delivery.h"

static PVOID KsDeliveryMap(PIRP irp)
{
    PMDL mdl = irp->MdlAddress;
    if (!mdl) return NULL;
    if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return mdl->MappedSystemVa;
    return MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, NULL, FALSE, NormalPagePriority | MdlMappingNoExecute);
}

static ULONG KsDeliveryLength(PIRP irp)
{
    ULONG output = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    ULONG mdl = irp->MdlAddress ? MmGetMdlByteCount(irp->MdlAddress) : 0;
    return output < mdl ? output : mdl;
}

VOID KsEventDeliverQueued(KS_EVENT_QUEUE* queue, EventRing* ring, ULONG recordSize, ULONG maxRecords)
{
    LONG64 remembered = KsEventRingPushedCount(ring);
    ULONG empty = 0;
    for (;;) {
        PIRP irp = IoCsqRemoveNextIrp(&queue->csq, NULL);
        if (!irp) return;
        PVOID out = KsDeliveryMap(irp);
        if (!out) {
            KsCsqCompleteIrp(queue, irp, STATUS_INSUFFICIENT_RESOURCES, 0);
            return;
        }
        ULONG capacity = KsDeliveryLength(irp) / recordSize;
        if (maxRecords != 0 && capacity > maxRecords) capacity = maxRecords;
        ULONG popped = 0;
        if (capacity != 0 && !NT_SUCCESS(KsEventRingPop(ring, out, capacity, &popped))) popped = 0;
        if (popped != 0) {
            KsCsqCompleteIrp(queue, irp, STATUS_SUCCESS, (ULONG_PTR)popped * recordSize);
            return;
        }
        if (++empty >= 4) {
            KsCsqCompleteIrp(queue, irp, STATUS_SUCCESS, 0);
            return;
        }
        NTSTATUS status = IoCsqInsertIrpEx(&queue->csq, irp, NULL, NULL);
        if (!NT_SUCCESS(status)) {
            KsCsqCompleteIrp(queue, irp, status, 0);
            return;
        }
        /* A producer that was mid-push when the ring looked empty has moved the counter: look again. */
        LONG64 now = KsEventRingPushedCount(ring);
        if (now == remembered) return;
        remembered = now;
    }
}

NTSTATUS KsEventQueueAndDeliver(KS_EVENT_QUEUE* queue, EventRing* ring, PIRP irp, ULONG recordSize,
                                ULONG maxRecords)
{
    IoMarkIrpPending(irp);
    NTSTATUS status = IoCsqInsertIrpEx(&queue->csq, irp, NULL, NULL);
    if (!NT_SUCCESS(status)) {
        KsCsqCompleteIrp(queue, irp, status, 0);
        return STATUS_PENDING;
    }
    KsEventDeliverQueued(queue, ring, recordSize, maxRecords);
    return STATUS_PENDING;
}
