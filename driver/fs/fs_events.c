/* ostrikfs events: the ring wrappers, GET_EVENTS and the delivery of records to pended
 * requests. A pended request is completed by whichever producer pushes next. */
#include "driver/fs/fs_driver.h"

/* Wraps this driver's event ring and cancel-safe queue, and hands records to GET_EVENTS requests
   through their MDL-mapped output buffers. KsFsIoctlGetEvents pops at once when records are
   waiting; otherwise it marks the request pending, queues it and runs one delivery pass to catch a
   record pushed in between. Each successful KsFsEventPush runs a delivery pass on the pushing
   thread. The ring's pushed count tells a pass whether records arrived while it was requeueing an
   empty-handed request. */
NTSTATUS KsFsEventRingInit(ULONG slotCount)
{
    return KsEventRingInit(&g_KsFs.ring, KS_FS_EVENT_V2_BYTES, slotCount, KS_FS_TAG_RING);
}

NTSTATUS KsFsEventRingPop(PVOID destination, ULONG wanted, PULONG count)
{
    ULONG popped = 0;
    /* An unset ring or any other failure reads as an empty ring. */
    if (!NT_SUCCESS(KsEventRingPop(&g_KsFs.ring, destination, wanted, &popped))) popped = 0;
    if (count) *count = popped;
    return STATUS_SUCCESS;
}

BOOLEAN KsFsEventPush(const FsEventRecord* record)
{
    /* Delivery runs only after the ring accepted the record, so a refused push wakes no pended
       request. */
    BOOLEAN pushed = KsEventRingPush(&g_KsFs.ring, record);
    if (pushed) KsFsDeliverPendingEvents();
    return pushed;
}

VOID KsFsEventRingFree(VOID)
{
    KsEventRingFree(&g_KsFs.ring);
}

NTSTATUS KsFsCsqInit(VOID)
{
    return KsCsqInit(&g_KsFs.queue, &g_KsFs.stopping, &g_KsFs.remove_lock);
}

VOID KsFsCsqCancelAll(VOID)
{
    KsCsqCancelAll(&g_KsFs.queue);
}

static PVOID KsFsMapOutput(PIRP irp)
{
    PMDL mdl = irp->MdlAddress;
    if (!mdl) return NULL;
    /* An MDL that is already mapped or describes nonpaged pool reuses its system address;
       otherwise the pages are mapped cached and non-executable, and NULL comes back when that
       mapping fails. */
    if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return mdl->MappedSystemVa;
    return MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, NULL, FALSE,
                                        NormalPagePriority | MdlMappingNoExecute);
}

static ULONG KsFsUsableLength(PIRP irp)
{
    ULONG output = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    ULONG mdl = irp->MdlAddress ? MmGetMdlByteCount(irp->MdlAddress) : 0;
    /* The smaller of the stated length and the MDL's byte count, so a pop never writes beyond the
       described pages: a stated 4096 with a 3000-byte MDL gives 3000. */
    return output < mdl ? output : mdl;
}

VOID KsFsDeliverPendingEvents(VOID)
{
    LONG64 seen = KsEventRingPushedCount(&g_KsFs.ring);
    ULONG requeued = 0;
    for (;;) {
        PIRP irp = IoCsqRemoveNextIrp(&g_KsFs.queue.csq, NULL);
        if (!irp) return;
        ULONG capacity = KsFsUsableLength(irp) / KS_FS_EVENT_V2_BYTES;
        /* A buffer that holds 40 records still receives at most 32 here; a buffer smaller than one
           record gives 0 and takes the requeue path. */
        if (capacity > KS_FS_DELIVER_MAX_RECORDS) capacity = KS_FS_DELIVER_MAX_RECORDS;
        PVOID out = KsFsMapOutput(irp);
        if (!out) {
            KsCsqCompleteIrp(&g_KsFs.queue, irp, STATUS_INSUFFICIENT_RESOURCES, 0);
            return;
        }
        ULONG popped = 0;
        if (capacity != 0) KsFsEventRingPop(out, capacity, &popped);
        if (popped != 0) {
            KsCsqCompleteIrp(&g_KsFs.queue, irp, STATUS_SUCCESS, (ULONG_PTR)popped * KS_FS_EVENT_V2_BYTES);
            if (popped < capacity) return; /* the ring is empty */
            seen = KsEventRingPushedCount(&g_KsFs.ring);
            continue;
        }
        /* Nothing for this request: after four fruitless turns it goes back empty-handed, so a
         * request that can take no record does not circulate for ever. */
        if (++requeued >= 4) {
            KsCsqCompleteIrp(&g_KsFs.queue, irp, STATUS_SUCCESS, 0);
            return;
        }
        NTSTATUS status = IoCsqInsertIrpEx(&g_KsFs.queue.csq, irp, NULL, NULL);
        if (!NT_SUCCESS(status)) {
            KsCsqCompleteIrp(&g_KsFs.queue, irp, status, 0);
            return;
        }
        LONG64 now = KsEventRingPushedCount(&g_KsFs.ring);
        /* No push since the last look, so the pass stops and the next push starts a new one;
           otherwise a record came in during this turn and the loop tries again. */
        if (now == seen) return;
        seen = now;
    }
}

NTSTATUS KsFsIoctlGetEvents(PIRP irp)
{
    ULONG output = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    if (output < KS_FS_EVENT_V2_BYTES) {
        irp->IoStatus.Information = KS_FS_EVENT_V2_BYTES;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (!irp->MdlAddress) return STATUS_INVALID_PARAMETER;
    PVOID out = KsFsMapOutput(irp);
    if (!out) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG usable = KsFsUsableLength(irp);
    if (usable < KS_FS_EVENT_V2_BYTES) {
        irp->IoStatus.Information = KS_FS_EVENT_V2_BYTES;
        return STATUS_BUFFER_TOO_SMALL;
    }
    ULONG popped = 0;
    KsFsEventRingPop(out, usable / KS_FS_EVENT_V2_BYTES, &popped);
    if (popped != 0) {
        irp->IoStatus.Information = (ULONG_PTR)popped * KS_FS_EVENT_V2_BYTES;
        return STATUS_SUCCESS;
    }
    /* Marked pending before insertion, because a delivery on another thread may complete the
       request as soon as it is queued. */
    IoMarkIrpPending(irp);
    NTSTATUS status = IoCsqInsertIrpEx(&g_KsFs.queue.csq, irp, NULL, NULL);
    if (!NT_SUCCESS(status)) {
        KsCsqCompleteIrp(&g_KsFs.queue, irp, status, 0);
    } else {
        /* A record may have arrived between the pop and the insertion. */
        KsFsDeliverPendingEvents();
    }
    /* STATUS_PENDING is returned on every path from here, also when the insertion failed and the
       request was already completed, since it was marked pending. */
    return STATUS_PENDING;
}
