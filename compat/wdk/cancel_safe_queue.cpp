// The kernel half of cancel-safe queues: the driver keeps the list and its lock; this side sets
// and clears cancel routines so that a queued request is removed exactly once, either by the
// driver or by cancellation.
#include "compat/wdk/kernel_internal.h"

namespace {

// DriverContext[3] of a queued request points at its queue, or at the caller's insert context
// when one was given; both structures start with their Type.
constexpr int kQueueSlot = 3;

PIO_CSQ QueueOfIrp(PIRP irp) {
  auto* slot = static_cast<ULONG*>(irp->Tail.Overlay.DriverContext[kQueueSlot]);
  if (!slot) return nullptr;
  if (*slot == IO_TYPE_CSQ_IRP_CONTEXT) return reinterpret_cast<PIO_CSQ_IRP_CONTEXT>(slot)->Csq;
  return reinterpret_cast<PIO_CSQ>(slot);
}

void ForgetQueue(PIRP irp) {
  auto* slot = static_cast<ULONG*>(irp->Tail.Overlay.DriverContext[kQueueSlot]);
  if (slot && *slot == IO_TYPE_CSQ_IRP_CONTEXT) reinterpret_cast<PIO_CSQ_IRP_CONTEXT>(slot)->Irp = nullptr;
  irp->Tail.Overlay.DriverContext[kQueueSlot] = nullptr;
}

VOID CsqCancelRoutine(PDEVICE_OBJECT device, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  PIO_CSQ csq = QueueOfIrp(irp);
  KIRQL irql;
  csq->CsqAcquireLock(csq, &irql);
  csq->CsqRemoveIrp(csq, irp);
  ForgetQueue(irp);
  csq->CsqReleaseLock(csq, irql);
  csq->CsqCompleteCanceledIrp(csq, irp);
}

void Fill(PIO_CSQ csq, ULONG type, PVOID insert, PIO_CSQ_REMOVE_IRP removeIrp,
          PIO_CSQ_PEEK_NEXT_IRP peekNextIrp, PIO_CSQ_ACQUIRE_LOCK acquireLock,
          PIO_CSQ_RELEASE_LOCK releaseLock, PIO_CSQ_COMPLETE_CANCELED_IRP completeCanceledIrp) {
  csq->Type = type;
  csq->CsqInsertIrp = reinterpret_cast<PIO_CSQ_INSERT_IRP>(insert);
  csq->CsqRemoveIrp = removeIrp;
  csq->CsqPeekNextIrp = peekNextIrp;
  csq->CsqAcquireLock = acquireLock;
  csq->CsqReleaseLock = releaseLock;
  csq->CsqCompleteCanceledIrp = completeCanceledIrp;
  csq->ReservePointer = nullptr;
}

}  // namespace

extern "C" {

NTSTATUS IoCsqInitialize(PIO_CSQ csq, PIO_CSQ_INSERT_IRP insertIrp, PIO_CSQ_REMOVE_IRP removeIrp,
                         PIO_CSQ_PEEK_NEXT_IRP peekNextIrp, PIO_CSQ_ACQUIRE_LOCK acquireLock,
                         PIO_CSQ_RELEASE_LOCK releaseLock,
                         PIO_CSQ_COMPLETE_CANCELED_IRP completeCanceledIrp) {
  Fill(csq, IO_TYPE_CSQ, reinterpret_cast<PVOID>(insertIrp), removeIrp, peekNextIrp, acquireLock,
       releaseLock, completeCanceledIrp);
  return STATUS_SUCCESS;
}

NTSTATUS IoCsqInitializeEx(PIO_CSQ csq, PIO_CSQ_INSERT_IRP_EX insertIrp,
                           PIO_CSQ_REMOVE_IRP removeIrp, PIO_CSQ_PEEK_NEXT_IRP peekNextIrp,
                           PIO_CSQ_ACQUIRE_LOCK acquireLock, PIO_CSQ_RELEASE_LOCK releaseLock,
                           PIO_CSQ_COMPLETE_CANCELED_IRP completeCanceledIrp) {
  Fill(csq, IO_TYPE_CSQ_EX, reinterpret_cast<PVOID>(insertIrp), removeIrp, peekNextIrp,
       acquireLock, releaseLock, completeCanceledIrp);
  return STATUS_SUCCESS;
}

NTSTATUS IoCsqInsertIrpEx(PIO_CSQ csq, PIRP irp, PIO_CSQ_IRP_CONTEXT context,
                          PVOID insertContext) {
  KIRQL irql;
  NTSTATUS status = STATUS_SUCCESS;
  csq->CsqAcquireLock(csq, &irql);
  if (csq->Type == IO_TYPE_CSQ_EX) {
    auto insert = reinterpret_cast<PIO_CSQ_INSERT_IRP_EX>(reinterpret_cast<void*>(csq->CsqInsertIrp));
    status = insert(csq, irp, insertContext);
    if (!NT_SUCCESS(status)) {
      csq->CsqReleaseLock(csq, irql);
      return status;
    }
  } else {
    csq->CsqInsertIrp(csq, irp);
  }
  if (context) {
    context->Type = IO_TYPE_CSQ_IRP_CONTEXT;
    context->Irp = irp;
    context->Csq = csq;
    irp->Tail.Overlay.DriverContext[kQueueSlot] = context;
  } else {
    irp->Tail.Overlay.DriverContext[kQueueSlot] = csq;
  }
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, CsqCancelRoutine);
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
    // Cancelled before it was queued and the cancel routine did not run: cancel it here.
    csq->CsqRemoveIrp(csq, irp);
    ForgetQueue(irp);
    csq->CsqReleaseLock(csq, irql);
    csq->CsqCompleteCanceledIrp(csq, irp);
    return status;
  }
  csq->CsqReleaseLock(csq, irql);
  return status;
}

VOID IoCsqInsertIrp(PIO_CSQ csq, PIRP irp, PIO_CSQ_IRP_CONTEXT context) {
  IoCsqInsertIrpEx(csq, irp, context, nullptr);
}

PIRP IoCsqRemoveNextIrp(PIO_CSQ csq, PVOID peekContext) {
  KIRQL irql;
  csq->CsqAcquireLock(csq, &irql);
  PIRP irp = csq->CsqPeekNextIrp(csq, nullptr, peekContext);
  while (irp) {
    // A request whose cancel routine is already gone is being cancelled: leave it to that.
    if (IoSetCancelRoutine(irp, nullptr) != nullptr) {
      csq->CsqRemoveIrp(csq, irp);
      ForgetQueue(irp);
      break;
    }
    irp = csq->CsqPeekNextIrp(csq, irp, peekContext);
  }
  csq->CsqReleaseLock(csq, irql);
  return irp;
}

PIRP IoCsqRemoveIrp(PIO_CSQ csq, PIO_CSQ_IRP_CONTEXT context) {
  KIRQL irql;
  csq->CsqAcquireLock(csq, &irql);
  PIRP irp = context->Irp;
  if (irp && IoSetCancelRoutine(irp, nullptr) != nullptr) {
    csq->CsqRemoveIrp(csq, irp);
    ForgetQueue(irp);
  } else {
    irp = nullptr;
  }
  csq->CsqReleaseLock(csq, irql);
  return irp;
}

}  // extern "C"
