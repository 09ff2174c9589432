/* A small driver written as Windows kernel code, used to test the kernel stand-in: a secure
 * control device, a table-free dispatcher with a remove lock, a cancel-safe queue of parked
 * out-direct requests completed from a work item, and a process-creation callback that vetoes
 * images named blocked.exe. */
#include "compat/wdk/tests/sample_driver.h"

#include <wdmsec.h>
#include "compat/wdk/ks_text.h"

/* Pool and remove-lock tags, one per kind of use. Each free passes the same tag as its allocation. */
#define SAMPLE_STATE_TAG 'SmpS'
#define SAMPLE_LOCK_TAG 'SmpR'
#define SAMPLE_SCRATCH_TAG 'SmpX'
#define SAMPLE_PAIR_TAG 'SmpW'

/* All driver state lives in one nonpaged block reached through g_state. ExAllocatePool2 zeroes it,
   so every flag, counter and pointer starts at zero, and SampleTeardown relies on that after a
   partial DriverEntry. */
typedef struct _SAMPLE_STATE {
  PDEVICE_OBJECT device;
  IO_REMOVE_LOCK remove_lock;
  /* csq manages the parked list of out-direct IRPs, linked through Tail.Overlay.ListEntry and
     guarded by queue_lock. */
  IO_CSQ csq;
  LIST_ENTRY parked;
  KSPIN_LOCK queue_lock;
  KSPIN_LOCK scratch_lock;
  PIO_WORKITEM work_item;
  /* Is 1 while the single work item is queued or running. SampleFill sets it with a
     compare-exchange and the worker clears it. */
  volatile LONG work_busy;
  /* Byte count for the next fill; SampleFill writes it before queueing the work item and the
     worker reads it. */
  ULONG fill_count;
  /* Set once by SampleUnload; after that, new requests and queue inserts are refused. */
  volatile LONG stopping;
  /* Process-callback counters that IOCTL_SAMPLE_STATS reports. */
  volatile LONG created;
  volatile LONG exited;
  volatile LONG vetoed;
  BOOLEAN notify_registered;
  BOOLEAN link_created;
  /* Notification event that holds back the creation callback for an image ending in \SLOW.EXE
     until SampleReleaseSlowCallback sets it. Once set, it stays set. */
  KEVENT slow_gate;
  volatile LONG slow_entered;
  /* Counters for IOCTL_SAMPLE_PAIR: arrivals in the current pair, finished workers, and pairs
     whose workers overlapped. */
  volatile LONG pair_arrived;
  volatile LONG pairs_finished;
  volatile LONG pairs_overlapped;
  ULONG64 after_complete;
} SAMPLE_STATE;

/* Set by DriverEntry and cleared by SampleTeardown. Every routine reaches the state through it, so
   there is one instance per load. */
static SAMPLE_STATE* g_state;
static BOOLEAN g_sloppy_entry;
static UNICODE_STRING g_device_name = RTL_CONSTANT_STRING(KS_TEXT("\\Device\\ksample"));
static UNICODE_STRING g_link_name = RTL_CONSTANT_STRING(KS_TEXT("\\DosDevices\\ksample"));

static NTSTATUS SampleCsqInsert(PIO_CSQ csq, PIRP irp, PVOID context) {
  UNREFERENCED_PARAMETER(csq);
  UNREFERENCED_PARAMETER(context);
  /* Called by the IoCsq routines with queue_lock held. Refusing once stopping is set keeps new
     requests out of the queue that SampleUnload drains. */
  if (InterlockedCompareExchange(&g_state->stopping, 0, 0) != 0) return STATUS_DEVICE_NOT_READY;
  InsertTailList(&g_state->parked, &irp->Tail.Overlay.ListEntry);
  return STATUS_SUCCESS;
}

static VOID SampleCsqRemove(PIO_CSQ csq, PIRP irp) {
  UNREFERENCED_PARAMETER(csq);
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
}

/* Returns the entry after irp, or the first entry when irp is NULL, and NULL on reaching the list
   head. IoCsqRemoveNextIrp with a NULL start therefore takes the oldest parked request. */
static PIRP SampleCsqPeek(PIO_CSQ csq, PIRP irp, PVOID context) {
  UNREFERENCED_PARAMETER(csq);
  UNREFERENCED_PARAMETER(context);
  PLIST_ENTRY next = irp ? irp->Tail.Overlay.ListEntry.Flink : g_state->parked.Flink;
  if (next == &g_state->parked) return NULL;
  return CONTAINING_RECORD(next, IRP, Tail.Overlay.ListEntry);
}

static VOID SampleCsqAcquire(PIO_CSQ csq, PKIRQL irql) {
  UNREFERENCED_PARAMETER(csq);
  KeAcquireSpinLock(&g_state->queue_lock, irql);
}

static VOID SampleCsqRelease(PIO_CSQ csq, KIRQL irql) {
  UNREFERENCED_PARAMETER(csq);
  KeReleaseSpinLock(&g_state->queue_lock, irql);
}

/* Finishes a request that took the remove lock in SampleDeviceControl. The release uses the IRP as
   tag, matching that acquire, and comes before IoCompleteRequest, after which the IRP is not
   touched. */
static VOID SampleComplete(PIRP irp, NTSTATUS status, ULONG_PTR bytes) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = bytes;
  IoReleaseRemoveLock(&g_state->remove_lock, irp);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

/* Called for a parked IRP that has been cancelled; it completes with STATUS_CANCELLED and no
   bytes. */
static VOID SampleCsqCompleteCanceled(PIO_CSQ csq, PIRP irp) {
  UNREFERENCED_PARAMETER(csq);
  SampleComplete(irp, STATUS_CANCELLED, 0);
}

static VOID SampleFillWorker(PDEVICE_OBJECT device, PVOID context) {
  UNREFERENCED_PARAMETER(device);
  UNREFERENCED_PARAMETER(context);
  /* Takes the oldest parked request, if any. With none queued, the worker only releases its hold. */
  PIRP irp = IoCsqRemoveNextIrp(&g_state->csq, NULL);
  if (irp) {
    PUCHAR out = (PUCHAR)MmGetSystemAddressForMdlSafe(irp->MdlAddress,
                                                      NormalPagePriority | MdlMappingNoExecute);
    if (!out) {
      SampleComplete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    } else {
      /* Never writes more than the output buffer holds. A fill of 12 into a 32-byte buffer writes
         bytes 0 to 11 and reports 12; into an 8-byte buffer it writes 8. */
      ULONG n = min(g_state->fill_count, MmGetMdlByteCount(irp->MdlAddress));
      for (ULONG i = 0; i < n; ++i) out[i] = (UCHAR)(i & 0xff);
      SampleComplete(irp, STATUS_SUCCESS, n);
    }
  }
  /* Busy is cleared before the release so that a FILL can queue the item again. The release comes
     last because SampleUnload may be waiting on the remove lock and frees the state once it is
     released. */
  InterlockedExchange(&g_state->work_busy, 0);
  IoReleaseRemoveLock(&g_state->remove_lock, g_state->work_item);
}

/* The system buffer holds the input and receives the output in place, so an output shorter than
   the input cannot hold the reversal. */
static NTSTATUS SampleEcho(PIRP irp, PIO_STACK_LOCATION stack) {
  ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  if (out < in) {
    irp->IoStatus.Information = in; /* tells the caller the size it needs */
    return STATUS_BUFFER_TOO_SMALL;
  }
  PUCHAR buffer = (PUCHAR)irp->AssociatedIrp.SystemBuffer;
  /* Swaps from both ends: for abc, indexes 0 and 2 trade places and the middle byte stays. */
  for (ULONG i = 0; i < in / 2; ++i) {
    UCHAR t = buffer[i];
    buffer[i] = buffer[in - 1 - i];
    buffer[in - 1 - i] = t;
  }
  irp->IoStatus.Information = in;
  return STATUS_SUCCESS;
}

/* Requires an MDL for the output. On success the IRP stays queued, still holding its remove-lock
   reference, until the fill worker, a cancel or SampleUnload completes it. */
static NTSTATUS SamplePark(PIRP irp, PIO_STACK_LOCATION stack) {
  UNREFERENCED_PARAMETER(stack);
  if (!irp->MdlAddress) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = IoCsqInsertIrpEx(&g_state->csq, irp, NULL, NULL);
  /* Insert fails only once stopping is set. The IRP is then marked pending and completed here, so
     the STATUS_PENDING return still matches an IRP marked pending. */
  if (!NT_SUCCESS(status)) {
    IoMarkIrpPending(irp);
    SampleComplete(irp, status, 0);
  }
  return STATUS_PENDING;
}

static NTSTATUS SampleFill(PIRP irp, PIO_STACK_LOCATION stack) {
  if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(ULONG)) {
    return STATUS_INVALID_PARAMETER;
  }
  /* Only one fill can be outstanding because there is one work item; a second FILL before the
     worker has run gets STATUS_DEVICE_BUSY. */
  if (InterlockedCompareExchange(&g_state->work_busy, 1, 0) != 0) return STATUS_DEVICE_BUSY;
  /* Taking the remove lock with the work item as tag keeps SampleUnload waiting until the worker
     has run. On failure, busy is undone so that a later FILL is not refused. */
  NTSTATUS status = IoAcquireRemoveLock(&g_state->remove_lock, g_state->work_item);
  if (!NT_SUCCESS(status)) {
    InterlockedExchange(&g_state->work_busy, 0);
    return status;
  }
  /* The first four input bytes are the count. This request completes at once with no output, and
     the worker fills a parked request later. */
  g_state->fill_count = *(ULONG*)irp->AssociatedIrp.SystemBuffer;
  IoQueueWorkItem(g_state->work_item, SampleFillWorker, DelayedWorkQueue, NULL);
  return STATUS_SUCCESS;
}

static NTSTATUS SamplePagedUnderLock(void) {
  KIRQL irql;
  KeAcquireSpinLock(&g_state->scratch_lock, &irql);
  PVOID p = ExAllocatePool2(POOL_FLAG_PAGED, 64, SAMPLE_SCRATCH_TAG);
  if (p) ExFreePoolWithTag(p, SAMPLE_SCRATCH_TAG);
  KeReleaseSpinLock(&g_state->scratch_lock, irql);
  return STATUS_SUCCESS;
}

static NTSTATUS SampleStats(PIRP irp, PIO_STACK_LOCATION stack) {
  /* Needs three ULONGs (12 bytes). With at least 28 bytes it also adds the pair counters and
     after_complete. Each value is read atomically by a compare-exchange with equal values. */
  if (stack->Parameters.DeviceIoControl.OutputBufferLength < 3 * sizeof(ULONG)) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  ULONG* out = (ULONG*)irp->AssociatedIrp.SystemBuffer;
  out[0] = (ULONG)InterlockedCompareExchange(&g_state->created, 0, 0);
  out[1] = (ULONG)InterlockedCompareExchange(&g_state->exited, 0, 0);
  out[2] = (ULONG)InterlockedCompareExchange(&g_state->vetoed, 0, 0);
  irp->IoStatus.Information = 3 * sizeof(ULONG);
  if (stack->Parameters.DeviceIoControl.OutputBufferLength >= 7 * sizeof(ULONG)) {
    /* Each pair has two workers, so finished workers divided by two counts pairs. */
    out[3] = (ULONG)InterlockedCompareExchange(&g_state->pairs_finished, 0, 0) / 2;
    out[4] = (ULONG)InterlockedCompareExchange(&g_state->pairs_overlapped, 0, 0);
    /* Copied bytewise because out[5] sits at byte offset 20, which is not 8-byte aligned. */
    RtlCopyMemory(&out[5], &g_state->after_complete, sizeof(ULONG64));
    irp->IoStatus.Information = 7 * sizeof(ULONG);
  }
  return STATUS_SUCCESS;
}

/* Input holds two ULONGs: a case selector and a flag that picks between two variants of the case's
   steps. Cases that complete the IRP themselves set completed, and SampleDeviceControl then
   returns without releasing or completing it again. */
static NTSTATUS SampleMisbehave(PIRP irp, PIO_STACK_LOCATION stack, PBOOLEAN completed) {
  ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  if (in < 2 * sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
  ULONG what = ((ULONG*)irp->AssociatedIrp.SystemBuffer)[0];
  BOOLEAN right = ((ULONG*)irp->AssociatedIrp.SystemBuffer)[1] != 0;
  KIRQL irql;
  *completed = FALSE;
  switch (what) {
    case SAMPLE_UPCASE_AT_DISPATCH: {
      if (!right) KeAcquireSpinLock(&g_state->scratch_lock, &irql);
      WCHAR c = RtlUpcaseUnicodeChar(KS_TEXT('a'));
      if (!right) KeReleaseSpinLock(&g_state->scratch_lock, irql);
      return c == KS_TEXT('A') ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    case SAMPLE_LOOKUP_AT_DISPATCH: {
      PEPROCESS process = NULL;
      if (!right) KeAcquireSpinLock(&g_state->scratch_lock, &irql);
      NTSTATUS status = PsLookupProcessByProcessId((HANDLE)(ULONG_PTR)4, &process);
      if (!right) KeReleaseSpinLock(&g_state->scratch_lock, irql);
      if (NT_SUCCESS(status)) ObDereferenceObject(process);
      return status;
    }
    case SAMPLE_WIDE_PRINT_AT_DISPATCH: {
      static const WCHAR text[] = KS_TEXT("wide");
      if (right) {
        DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL, "ksample: %ls\n", text);
        KeAcquireSpinLock(&g_state->scratch_lock, &irql);
        DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL, "ksample: %d%%s\n", 4);
        KeReleaseSpinLock(&g_state->scratch_lock, irql);
      } else {
        KeAcquireSpinLock(&g_state->scratch_lock, &irql);
        DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL, "ksample: %.*ls\n", 4, text);
        KeReleaseSpinLock(&g_state->scratch_lock, irql);
      }
      return STATUS_SUCCESS;
    }
    case SAMPLE_RELEASE_AND_WAIT_AT_APC: {
      IO_REMOVE_LOCK lock;
      IoInitializeRemoveLock(&lock, SAMPLE_LOCK_TAG, 0, 0);
      NTSTATUS status = IoAcquireRemoveLock(&lock, irp);
      if (!NT_SUCCESS(status)) return status;
      if (!right) KeRaiseIrql(APC_LEVEL, &irql);
      IoReleaseRemoveLockAndWait(&lock, irp);
      if (!right) KeLowerIrql(irql);
      return STATUS_SUCCESS;
    }
    case SAMPLE_PENDING_THEN_SUCCESS:
      IoMarkIrpPending(irp);
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoReleaseRemoveLock(&g_state->remove_lock, irp);
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      *completed = TRUE;
      return right ? STATUS_PENDING : STATUS_SUCCESS;
    case SAMPLE_COMPLETE_UNDER_LOCK:
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoReleaseRemoveLock(&g_state->remove_lock, irp);
      KeAcquireSpinLock(&g_state->scratch_lock, &irql);
      if (right) KeReleaseSpinLock(&g_state->scratch_lock, irql);
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      if (!right) KeReleaseSpinLock(&g_state->scratch_lock, irql);
      *completed = TRUE;
      return STATUS_SUCCESS;
    case SAMPLE_UNINITIALISED_OUTPUT:
      if (right) RtlZeroMemory(irp->AssociatedIrp.SystemBuffer, out);
      irp->IoStatus.Information = out;
      return STATUS_SUCCESS;
    case SAMPLE_UNINITIALISED_POOL: {
      PVOID p = right ? ExAllocatePool2(POOL_FLAG_NON_PAGED, out, SAMPLE_SCRATCH_TAG)
                      : ExAllocatePoolWithTag(NonPagedPoolNx, out, SAMPLE_SCRATCH_TAG);
      if (!p) return STATUS_INSUFFICIENT_RESOURCES;
      RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, p, out);
      ExFreePoolWithTag(p, SAMPLE_SCRATCH_TAG);
      irp->IoStatus.Information = out;
      return STATUS_SUCCESS;
    }
    case SAMPLE_POOL2_TAG_ZERO: {
      if (out < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
      ULONG tag = right ? SAMPLE_SCRATCH_TAG : 0;
      PVOID p = ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, tag);
      *(ULONG*)irp->AssociatedIrp.SystemBuffer = p == NULL ? 1 : 0;
      if (p) ExFreePoolWithTag(p, tag);
      irp->IoStatus.Information = sizeof(ULONG);
      return STATUS_SUCCESS;
    }
    case SAMPLE_TOUCH_AFTER_COMPLETE: {
      irp->IoStatus.Status = STATUS_SUCCESS;
      irp->IoStatus.Information = 0;
      IoReleaseRemoveLock(&g_state->remove_lock, irp);
      if (right) g_state->after_complete = (ULONG64)irp->IoStatus.Information;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      if (!right) g_state->after_complete = (ULONG64)irp->IoStatus.Information;
      *completed = TRUE;
      return STATUS_SUCCESS;
    }
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

/* Each item of a pair waits for the other to start: on a machine with more than one worker
 * thread both run at once. */
static VOID SamplePairWorker(PDEVICE_OBJECT device, PVOID context) {
  UNREFERENCED_PARAMETER(device);
  PIO_WORKITEM item = (PIO_WORKITEM)context;
  InterlockedIncrement(&g_state->pair_arrived);
  LARGE_INTEGER millisecond;
  millisecond.QuadPart = -10000;
  /* Polls every millisecond, up to 10000 times, until both items of the pair have arrived. */
  for (int i = 0; i < 10000 && InterlockedCompareExchange(&g_state->pair_arrived, 0, 0) < 2; ++i) {
    KeDelayExecutionThread(KernelMode, FALSE, &millisecond);
  }
  BOOLEAN overlapped = InterlockedCompareExchange(&g_state->pair_arrived, 0, 0) >= 2;
  /* Only the second worker of a pair to finish makes pairs_finished even, so each pair adds at
     most one overlap. */
  if (InterlockedIncrement(&g_state->pairs_finished) % 2 == 0 && overlapped) {
    InterlockedIncrement(&g_state->pairs_overlapped);
  }
  /* The item frees itself. Its pointer then serves only as the tag that matches the lock taken for
     it in SamplePair. */
  IoFreeWorkItem(item);
  IoReleaseRemoveLock(&g_state->remove_lock, item);
}

static NTSTATUS SamplePair(void) {
  PIO_WORKITEM items[2];
  /* Both items are allocated before either is queued, so an allocation failure leaves nothing
     running. */
  items[0] = IoAllocateWorkItem(g_state->device);
  items[1] = IoAllocateWorkItem(g_state->device);
  if (!items[0] || !items[1]) {
    if (items[0]) IoFreeWorkItem(items[0]);
    if (items[1]) IoFreeWorkItem(items[1]);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  /* Reset before queueing so that the workers count only this pair's arrivals. */
  InterlockedExchange(&g_state->pair_arrived, 0);
  for (int i = 0; i < 2; ++i) {
    NTSTATUS status = IoAcquireRemoveLock(&g_state->remove_lock, items[i]);
    if (!NT_SUCCESS(status)) {
      /* Frees the items not yet queued; an item already queued frees itself and releases its own
         hold. */
      for (int j = i; j < 2; ++j) IoFreeWorkItem(items[j]);
      return status;
    }
    IoQueueWorkItem(items[i], SamplePairWorker, DelayedWorkQueue, items[i]);
  }
  return STATUS_SUCCESS;
}

static NTSTATUS SampleDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
  UNREFERENCED_PARAMETER(device);
  /* Once SampleUnload has set stopping or is waiting on the lock, requests complete with
     STATUS_DEVICE_NOT_READY without reaching a handler. */
  if (InterlockedCompareExchange(&g_state->stopping, 0, 0) != 0 ||
      !NT_SUCCESS(IoAcquireRemoveLock(&g_state->remove_lock, irp))) {
    irp->IoStatus.Status = STATUS_DEVICE_NOT_READY;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_DEVICE_NOT_READY;
  }
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  irp->IoStatus.Information = 0;
  NTSTATUS status;
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_SAMPLE_ECHO: status = SampleEcho(irp, stack); break;
    /* PARK returns directly because SamplePark has either queued its IRP or already completed it,
       so the shared completion below must not run for it. */
    case IOCTL_SAMPLE_PARK: return SamplePark(irp, stack);
    case IOCTL_SAMPLE_FILL: status = SampleFill(irp, stack); break;
    case IOCTL_SAMPLE_PAGED_UNDER_LOCK: status = SamplePagedUnderLock(); break;
    case IOCTL_SAMPLE_STATS: status = SampleStats(irp, stack); break;
    case IOCTL_SAMPLE_PAIR: status = SamplePair(); break;
    case IOCTL_SAMPLE_MISBEHAVE: {
      BOOLEAN completed;
      status = SampleMisbehave(irp, stack, &completed);
      if (completed) return status;
      break;
    }
    default:
      DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL,
                 "ksample: unhandled IoControlCode 0x%08x\n",
                 stack->Parameters.DeviceIoControl.IoControlCode);
      status = STATUS_INVALID_DEVICE_REQUEST;
      break;
  }
  /* Shared tail for handlers that leave the IRP to the dispatcher: store the status, drop the
     request's hold, then complete it. */
  irp->IoStatus.Status = status;
  IoReleaseRemoveLock(&g_state->remove_lock, irp);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

/* Create and close complete with success and check nothing; access is decided by the device's SDDL
   when it is opened. */
static NTSTATUS SampleCreateClose(PDEVICE_OBJECT device, PIRP irp) {
  UNREFERENCED_PARAMETER(device);
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

static BOOLEAN EndsWith(PCUNICODE_STRING image, PCWSTR suffix, USHORT units) {
  if (!image || image->Length / sizeof(WCHAR) < units) return FALSE;
  PCWSTR tail = image->Buffer + image->Length / sizeof(WCHAR) - units;
  for (USHORT i = 0; i < units; ++i) {
    if (RtlUpcaseUnicodeChar(tail[i]) != suffix[i]) return FALSE;
  }
  return TRUE;
}

static BOOLEAN EndsWithSlow(PCUNICODE_STRING image) {
  static const WCHAR suffix[] = KS_TEXT("\\SLOW.EXE");
  /* Subtracting one leaves out the terminating null. */
  return EndsWith(image, suffix, (USHORT)(RTL_NUMBER_OF(suffix) - 1));
}

static BOOLEAN EndsWithBlocked(PCUNICODE_STRING image) {
  static const WCHAR suffix[] = KS_TEXT("\\BLOCKED.EXE");
  return EndsWith(image, suffix, (USHORT)(RTL_NUMBER_OF(suffix) - 1));
}

static VOID SampleProcessNotify(PEPROCESS process, HANDLE processId,
                                PPS_CREATE_NOTIFY_INFO createInfo) {
  UNREFERENCED_PARAMETER(process);
  /* A NULL createInfo marks a process exit. */
  if (!createInfo) {
    InterlockedIncrement(&g_state->exited);
    return;
  }
  if (EndsWithSlow(createInfo->ImageFileName)) {
    /* Blocks this creation until the gate is set. slow_entered lets a caller see that the callback
       has been entered. */
    InterlockedExchange(&g_state->slow_entered, 1);
    KeWaitForSingleObject(&g_state->slow_gate, Executive, KernelMode, FALSE, NULL);
  }
  if (EndsWithBlocked(createInfo->ImageFileName)) {
    /* A failing CreationStatus refuses the creation, which is counted as vetoed and not as
       created. */
    createInfo->CreationStatus = STATUS_ACCESS_DENIED;
    InterlockedIncrement(&g_state->vetoed);
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_INFO_LEVEL,
               "ksample: vetoed %llu from %llu — %wZ\n", (ULONGLONG)(ULONG_PTR)processId,
               (ULONGLONG)(ULONG_PTR)createInfo->CreatingThreadId.UniqueProcess,
               createInfo->ImageFileName);
    return;
  }
  InterlockedIncrement(&g_state->created);
}

static VOID SampleTeardown(void) {
  /* Undoes DriverEntry's steps in reverse, each guarded by its flag or pointer, so it also handles
     every partial failure. Clearing g_state makes the exported helpers see no driver. */
  if (g_state->notify_registered) PsSetCreateProcessNotifyRoutineEx(SampleProcessNotify, TRUE);
  if (g_state->work_item) IoFreeWorkItem(g_state->work_item);
  if (g_state->link_created) IoDeleteSymbolicLink(&g_link_name);
  if (g_state->device) IoDeleteDevice(g_state->device);
  ExFreePoolWithTag(g_state, SAMPLE_STATE_TAG);
  g_state = NULL;
}

static VOID SampleUnload(PDRIVER_OBJECT driverObject) {
  UNREFERENCED_PARAMETER(driverObject);
  /* Set first so that no new request or park can start while the queue is drained. */
  InterlockedExchange(&g_state->stopping, 1);
  PIRP irp;
  while ((irp = IoCsqRemoveNextIrp(&g_state->csq, NULL)) != NULL) {
    SampleComplete(irp, STATUS_CANCELLED, 0);
  }
  /* The acquire followed by release-and-wait blocks until every other holder has released, such as
     a queued fill work item or an in-flight request. */
  if (NT_SUCCESS(IoAcquireRemoveLock(&g_state->remove_lock, SampleUnload))) {
    IoReleaseRemoveLockAndWait(&g_state->remove_lock, SampleUnload);
  }
  DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_INFO_LEVEL, "ksample: unloaded\n");
  SampleTeardown();
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  UNREFERENCED_PARAMETER(registryPath);
  /* ExAllocatePool2 returns zeroed memory, so all flags and pointers in the state start cleared. */
  g_state = (SAMPLE_STATE*)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(SAMPLE_STATE),
                                           SAMPLE_STATE_TAG);
  if (!g_state) return STATUS_INSUFFICIENT_RESOURCES;
  IoInitializeRemoveLock(&g_state->remove_lock, SAMPLE_LOCK_TAG, 0, 0);
  InitializeListHead(&g_state->parked);
  KeInitializeSpinLock(&g_state->queue_lock);
  KeInitializeSpinLock(&g_state->scratch_lock);
  KeInitializeEvent(&g_state->slow_gate, NotificationEvent, FALSE);
  IoCsqInitializeEx(&g_state->csq, SampleCsqInsert, SampleCsqRemove, SampleCsqPeek,
                    SampleCsqAcquire, SampleCsqRelease, SampleCsqCompleteCanceled);

  /* Grants all access only to local system and built-in administrators. FILE_DEVICE_SECURE_OPEN
     applies the same check to opens of names below the device. */
  static const WCHAR sddl_text[] = KS_TEXT("D:P(A;;GA;;;SY)(A;;GA;;;BA)");
  UNICODE_STRING sddl;
  RtlInitUnicodeString(&sddl, sddl_text);
  NTSTATUS status = IoCreateDeviceSecure(driverObject, 0, &g_device_name, FILE_DEVICE_UNKNOWN,
                                         FILE_DEVICE_SECURE_OPEN, FALSE, &sddl, NULL,
                                         &g_state->device);
  if (!NT_SUCCESS(status)) {
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL,
               "ksample: IoCreateDeviceSecure failed 0x%08x\n", status);
    /* Cleared so that SampleTeardown does not delete a device that was never created. */
    g_state->device = NULL;
    SampleTeardown();
    return status;
  }
  g_state->device->Flags |= DO_BUFFERED_IO;
  status = IoCreateSymbolicLink(&g_link_name, &g_device_name);
  if (!NT_SUCCESS(status)) {
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL,
               "ksample: IoCreateSymbolicLink failed 0x%08x\n", status);
    SampleTeardown();
    return status;
  }
  /* Set only after success, so teardown deletes the link only when it exists. */
  g_state->link_created = TRUE;
  g_state->work_item = IoAllocateWorkItem(g_state->device);
  if (!g_state->work_item) {
    SampleTeardown();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  status = PsSetCreateProcessNotifyRoutineEx(SampleProcessNotify, FALSE);
  if (!NT_SUCCESS(status)) {
    SampleTeardown();
    return status;
  }
  g_state->notify_registered = TRUE;
  if (g_sloppy_entry) return STATUS_UNSUCCESSFUL; /* the bug: nothing undone */
  /* Dispatch routines and the unload routine are installed only after every step above has
     succeeded. */
  driverObject->MajorFunction[IRP_MJ_CREATE] = SampleCreateClose;
  driverObject->MajorFunction[IRP_MJ_CLOSE] = SampleCreateClose;
  driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = SampleDeviceControl;
  driverObject->DriverUnload = SampleUnload;
  DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_INFO_LEVEL, "ksample: loaded %wZ\n", &g_device_name);
  return STATUS_SUCCESS;
}

/* Reads as zero when no driver instance is loaded. */
LONG SampleSlowCallbackEntered(void) {
  return g_state ? InterlockedCompareExchange(&g_state->slow_entered, 0, 0) : 0;
}

VOID SampleReleaseSlowCallback(void) {
  if (g_state) KeSetEvent(&g_state->slow_gate, IO_NO_INCREMENT, FALSE);
}

/* When set, the next DriverEntry returns STATUS_UNSUCCESSFUL right after registering the process
   callback, without installing dispatch routines or the unload routine. */
VOID SampleSetSloppyEntry(BOOLEAN sloppy) { g_sloppy_entry = sloppy; }
