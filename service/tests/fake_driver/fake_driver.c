/* A fake of one of the three drivers for the service's tests, built once per driver
 * (FAKE_KIND 0 exec, 1 fs, 2 net) and loaded by ostrik-kernel-host under the real name: the real
 * device and link names, the drivers' SDDL and IOCTL codes, the real version replies and
 * statistics layouts, SET_POLICY keeping the last blob with a generation, START/STOP, GET_EVENTS
 * pended in a cancel-safe queue, the agent-tree requests answered empty, and the test-only codes
 * of fake_driver.h. One debug line per request, so that a test reads the call order from the
 * host's log. */
#include <ntddk.h>
#include <wdmsec.h>

#include "compat/wdk/ks_text.h"
#include "ks_abi.h"
#include "service/tests/fake_driver/fake_driver.h"

/* Pool tags for the state block and the policy blob; each free passes the same tag that its
   allocation used. */
#define FAKE_TAG 'FkeS'
#define FAKE_BLOB_TAG 'FkeB'

#if FAKE_KIND == 0
#define FAKE_NAME "fake_ostrikex"
#define FAKE_DEVICE_TYPE KS_EXEC_DEVICE_TYPE
static UNICODE_STRING g_device_name = RTL_CONSTANT_STRING(KS_TEXT("\\Device\\ostrikex"));
static UNICODE_STRING g_link_name = RTL_CONSTANT_STRING(KS_TEXT("\\DosDevices\\ostrikex"));
/* The position in g_codes is the op number that FakeDeviceControl switches on: 0 stats, 1 set
   policy, 2 start, 3 stop, 4 get events, 5 version, 6 scope marks, 7 image facts, 8 applist.
   g_op_names must keep the same order. */
static const ULONG g_codes[9] = {KS_EXEC_IOCTL_GET_STATS, KS_EXEC_IOCTL_SET_POLICY, KS_EXEC_IOCTL_START,
                                 KS_EXEC_IOCTL_STOP, KS_EXEC_IOCTL_GET_EVENTS, KS_EXEC_IOCTL_GET_VERSION,
                                 KS_EXEC_IOCTL_APPLY_SCOPE_MARKS, KS_EXEC_IOCTL_PUSH_IMAGE_FACTS,
                                 KS_EXEC_IOCTL_QUERY_APPLIST};
#elif FAKE_KIND == 1
#define FAKE_NAME "fake_ostrikfs"
#define FAKE_DEVICE_TYPE KS_FS_DEVICE_TYPE
static UNICODE_STRING g_device_name = RTL_CONSTANT_STRING(KS_TEXT("\\Device\\ostrikfs"));
static UNICODE_STRING g_link_name = RTL_CONSTANT_STRING(KS_TEXT("\\DosDevices\\ostrikfs"));
static const ULONG g_codes[9] = {KS_FS_IOCTL_GET_STATS, KS_FS_IOCTL_SET_POLICY, KS_FS_IOCTL_START,
                                 KS_FS_IOCTL_STOP, KS_FS_IOCTL_GET_EVENTS, KS_FS_IOCTL_GET_VERSION,
                                 KS_FS_IOCTL_APPLY_SCOPE_MARKS, KS_FS_IOCTL_PUSH_IMAGE_FACTS,
                                 KS_FS_IOCTL_QUERY_APPLIST};
#else
#define FAKE_NAME "fake_ostriknet"
#define FAKE_DEVICE_TYPE KS_NET_DEVICE_TYPE
static UNICODE_STRING g_device_name = RTL_CONSTANT_STRING(KS_TEXT("\\Device\\ostriknet"));
static UNICODE_STRING g_link_name = RTL_CONSTANT_STRING(KS_TEXT("\\DosDevices\\ostriknet"));
static const ULONG g_codes[9] = {KS_NET_IOCTL_GET_STATS, KS_NET_IOCTL_SET_POLICY, KS_NET_IOCTL_START,
                                 KS_NET_IOCTL_STOP, KS_NET_IOCTL_GET_EVENTS, KS_NET_IOCTL_GET_VERSION,
                                 KS_NET_IOCTL_APPLY_SCOPE_MARKS, KS_NET_IOCTL_PUSH_IMAGE_FACTS,
                                 KS_NET_IOCTL_QUERY_APPLIST};
#endif

/* Indexed by the same op number; the names only label the debug line for each request. */
static const char* const g_op_names[9] = {"GET_STATS", "SET_POLICY", "START", "STOP", "GET_EVENTS",
                                          "GET_VERSION", "APPLY_SCOPE_MARKS", "PUSH_IMAGE_FACTS",
                                          "QUERY_APPLIST"};

/* Means no op: as the lookup result, an IOCTL code not in g_codes, and in fail.op, no injected
   failure armed. */
#define FAKE_NO_OP 0xFFFFFFFFu

/* One instance is allocated in DriverEntry, reached through g_state, and freed in FakeTeardown. */
typedef struct FAKE_STATE {
    PDEVICE_OBJECT device;
    BOOLEAN link_created;
    /* Each device-control request that gets past entry holds this lock until it is completed, a
       pended GET_EVENTS included, so the unload's wait covers all of them. */
    IO_REMOVE_LOCK remove_lock;
    /* A cancel-safe queue over the pended list, serialized by queue_lock through the acquire and
       release callbacks. */
    IO_CSQ csq;
    LIST_ENTRY pended;
    KSPIN_LOCK queue_lock;
    BOOLEAN unloading; /* under queue_lock: no request is queued once the unload drained the queue */
    KSPIN_LOCK lock; /* everything below */
    /* The GET_VERSION reply bytes; the test code SET_VERSION can replace them with up to 24 bytes. */
    UCHAR version[24];
    ULONG version_length;
    ULONG started;
    /* Raised by one on each accepted SET_POLICY and reported as policy_generation by GET_STATS. */
    ULONG64 generation;
    PUCHAR blob;
    ULONG blob_length;
    /* A one-shot injected failure, consumed by the next request whose op equals fail.op. */
    KsFakeFailNext fail;
} FAKE_STATE;

static FAKE_STATE* g_state;

/* Runs with queue_lock held, so the unloading check cannot interleave with FakeUnload setting the
   flag. A failing status makes IoCsqInsertIrpEx refuse the IRP, and the caller then completes it. */
static NTSTATUS FakeCsqInsert(PIO_CSQ csq, PIRP irp, PVOID context) {
    UNREFERENCED_PARAMETER(csq);
    UNREFERENCED_PARAMETER(context);
    if (g_state->unloading) return STATUS_DELETE_PENDING;
    InsertTailList(&g_state->pended, &irp->Tail.Overlay.ListEntry);
    return STATUS_SUCCESS;
}

static VOID FakeCsqRemove(PIO_CSQ csq, PIRP irp) {
    UNREFERENCED_PARAMETER(csq);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
}

/* Walks from the given IRP, or from the list head when irp is NULL, and ignores context.
   IoCsqRemoveNextIrp therefore yields the oldest entry, since inserts go to the tail. */
static PIRP FakeCsqPeek(PIO_CSQ csq, PIRP irp, PVOID context) {
    UNREFERENCED_PARAMETER(csq);
    UNREFERENCED_PARAMETER(context);
    PLIST_ENTRY next = irp ? irp->Tail.Overlay.ListEntry.Flink : g_state->pended.Flink;
    if (next == &g_state->pended) return NULL;
    return CONTAINING_RECORD(next, IRP, Tail.Overlay.ListEntry);
}

static VOID FakeCsqAcquire(PIO_CSQ csq, PKIRQL irql) {
    UNREFERENCED_PARAMETER(csq);
    KeAcquireSpinLock(&g_state->queue_lock, irql);
}

static VOID FakeCsqRelease(PIO_CSQ csq, KIRQL irql) {
    UNREFERENCED_PARAMETER(csq);
    KeReleaseSpinLock(&g_state->queue_lock, irql);
}

/* Completes a request that holds the remove lock and releases that hold; a pended request must end
   here, or the unload's wait never returns. */
static VOID FakeComplete(PIRP irp, NTSTATUS status, ULONG_PTR bytes) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = bytes;
    IoReleaseRemoveLock(&g_state->remove_lock, irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

/* Called by the queue for a cancelled GET_EVENTS; it completes the IRP as cancelled and releases
   its remove-lock hold. */
static VOID FakeCsqCompleteCanceled(PIO_CSQ csq, PIRP irp) {
    UNREFERENCED_PARAMETER(csq);
    FakeComplete(irp, STATUS_CANCELLED, 0);
}

/* Builds the version reply for the compiled kind, with the matching magic and version numbers; the
   net reply layout has one more field. */
static VOID FakeSetDefaultVersion(void) {
#if FAKE_KIND == 2
    NetVersionReply reply = {KS_NET_POLICY_MAGIC, KS_INTERFACE_VERSION, KS_NET_VERSION_MAJOR, KS_NET_VERSION_MINOR,
                             KS_NET_VERSION_PATCH, 0};
#elif FAKE_KIND == 1
    DriverVersionReply reply = {KS_FS_POLICY_MAGIC, KS_INTERFACE_VERSION, KS_FS_VERSION_MAJOR, KS_FS_VERSION_MINOR,
                                KS_FS_VERSION_REVISION};
#else
    DriverVersionReply reply = {KS_EXEC_POLICY_MAGIC, KS_INTERFACE_VERSION, KS_EXEC_VERSION_MAJOR,
                                KS_EXEC_VERSION_MINOR, KS_EXEC_VERSION_REVISION};
#endif
    RtlCopyMemory(g_state->version, &reply, sizeof reply);
    g_state->version_length = sizeof reply;
}

/* Copies `length` reply bytes into the system buffer, as far as the caller's buffer takes. */
static ULONG FakeReply(PIRP irp, ULONG out, const void* reply, ULONG length) {
    /* Truncation is silent: for example, a 40-byte reply into a 16-byte output buffer copies 16
       bytes, reports 16, and still succeeds. */
    ULONG n = length < out ? length : out;
    if (n > 0) RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, reply, n);
    return n;
}

static NTSTATUS FakeStats(PIRP irp, ULONG out, ULONG* bytes) {
    KIRQL irql;
    /* Copies the shared values under the lock and builds the reply outside it. */
    KeAcquireSpinLock(&g_state->lock, &irql);
    ULONG started = g_state->started;
    ULONG64 generation = g_state->generation;
    KeReleaseSpinLock(&g_state->lock, irql);
#if FAKE_KIND == 0
    ExecStatsReply reply;
    RtlZeroMemory(&reply, sizeof reply);
    reply.started = started;
    reply.policy_generation = generation;
#elif FAKE_KIND == 1
    FsStatsReply reply;
    RtlZeroMemory(&reply, sizeof reply);
    /* The fs layout names the started flag filtering and also carries a layout version. */
    reply.filtering = started;
    reply.layout_version = KS_FS_STATS_LAYOUT_VERSION;
    reply.policy_generation = generation;
#else
    NetStatsReply reply;
    RtlZeroMemory(&reply, sizeof reply);
    reply.started = started;
    reply.policy_generation = generation;
#endif
    *bytes = FakeReply(irp, out, &reply, sizeof reply);
    return STATUS_SUCCESS;
}

static NTSTATUS FakeSetPolicy(PIRP irp, ULONG in) {
    PUCHAR copy = NULL;
    /* The size limit is checked before allocating. A zero-length input stores a NULL blob of
       length 0 and still counts as a new generation. */
    if (in > KS_POLICY_BLOB_MAX_BYTES) return STATUS_INVALID_PARAMETER;
    if (in > 0) {
        /* The allocation and copy happen before taking the spin lock, and the old blob is freed
           after releasing it, so the lock only covers the pointer swap. */
        copy = (PUCHAR)ExAllocatePool2(POOL_FLAG_NON_PAGED, in, FAKE_BLOB_TAG);
        if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
        RtlCopyMemory(copy, irp->AssociatedIrp.SystemBuffer, in);
    }
    KIRQL irql;
    KeAcquireSpinLock(&g_state->lock, &irql);
    PUCHAR old = g_state->blob;
    g_state->blob = copy;
    g_state->blob_length = in;
    g_state->generation++;
    KeReleaseSpinLock(&g_state->lock, irql);
    if (old) ExFreePoolWithTag(old, FAKE_BLOB_TAG);
    return STATUS_SUCCESS;
}

static NTSTATUS FakeQueryApplist(PIRP irp, ULONG in, ULONG out, ULONG* bytes) {
    if (in < KS_APPLIST_MIN_INPUT) return STATUS_INVALID_PARAMETER;
    /* The selector is the leading ULONG of the input buffer. */
    ULONG selector = *(const ULONG*)irp->AssociatedIrp.SystemBuffer;
    UCHAR zeros[8];
    RtlZeroMemory(zeros, sizeof zeros);
    /* Refusal latch, counts and, in the exec kind only, tree dump succeed with replies copied from
       the zero buffer. Image facts always report not found, and any other selector is invalid. */
    switch (selector) {
        case KS_APPLIST_SELECTOR_REFUSAL_LATCH:
            *bytes = FakeReply(irp, out, zeros, KS_APPLIST_LATCH_ROWS_OFFSET);
            return STATUS_SUCCESS;
        case KS_APPLIST_SELECTOR_IMAGE_FACTS:
            return STATUS_NOT_FOUND;
        case KS_APPLIST_SELECTOR_COUNTS:
            *bytes = FakeReply(irp, out, zeros, sizeof(AppListCountsReply));
            return STATUS_SUCCESS;
#if FAKE_KIND == 0
        case KS_APPLIST_SELECTOR_TREE_DUMP:
            *bytes = FakeReply(irp, out, zeros, sizeof(AgentTreeDumpHeader));
            return STATUS_SUCCESS;
#endif
        default:
            return STATUS_INVALID_PARAMETER;
    }
}

static NTSTATUS FakeScopeMarks(PIRP irp, ULONG in, ULONG out, ULONG* bytes) {
    if (in < sizeof(ScopeMarkRequest)) return STATUS_INVALID_PARAMETER;
    ScopeMarkRequest head;
    RtlCopyMemory(&head, irp->AssociatedIrp.SystemBuffer, sizeof head);
    /* The input must be exactly the header plus count marks; for example, count 3 needs
       sizeof(ScopeMarkRequest) + 3 * sizeof(ScopeMark) bytes. The reply reports all count marks as
       applied and every other counter as zero. */
    if (head.count > KS_SCOPE_MARKS_MAX || in != sizeof head + head.count * sizeof(ScopeMark)) {
        return STATUS_INVALID_PARAMETER;
    }
    ScopeMarkCounters counters;
    RtlZeroMemory(&counters, sizeof counters);
    counters.applied = head.count;
    *bytes = FakeReply(irp, out, &counters, sizeof counters);
    return STATUS_SUCCESS;
}

/* Completes the oldest pended GET_EVENTS with the caller's input as its data, cut to the size of
   that request's buffer, and answers not found when no GET_EVENTS is waiting. */
static NTSTATUS FakeCompleteEvents(PIRP irp, ULONG in) {
    PIRP pended = IoCsqRemoveNextIrp(&g_state->csq, NULL);
    if (!pended) return STATUS_NOT_FOUND;
    /* A GET_EVENTS is only pended with an MDL, so its data is written through a system mapping of
       that MDL rather than through the system buffer. */
    PUCHAR target = (PUCHAR)MmGetSystemAddressForMdlSafe(pended->MdlAddress, NormalPagePriority | MdlMappingNoExecute);
    if (!target) {
        /* If the mapping fails, the pended request is still completed, with an error, while the
           test call itself succeeds. */
        FakeComplete(pended, STATUS_INSUFFICIENT_RESOURCES, 0);
        return STATUS_SUCCESS;
    }
    ULONG room = MmGetMdlByteCount(pended->MdlAddress);
    ULONG n = in < room ? in : room;
    if (n > 0) RtlCopyMemory(target, irp->AssociatedIrp.SystemBuffer, n);
    FakeComplete(pended, STATUS_SUCCESS, n);
    return STATUS_SUCCESS;
}

/* function is bits 2 to 13 of the IOCTL code, as extracted by FakeDeviceControl. */
static NTSTATUS FakeTestCode(PIRP irp, ULONG function, ULONG in, ULONG out, ULONG* bytes) {
    KIRQL irql;
    NTSTATUS status = STATUS_SUCCESS;
    switch (function) {
        case KS_FAKE_FUNCTION_SET_VERSION:
            /* Zero-length input is allowed and makes GET_VERSION return no bytes. */
            if (in > sizeof g_state->version) return STATUS_INVALID_PARAMETER;
            KeAcquireSpinLock(&g_state->lock, &irql);
            RtlCopyMemory(g_state->version, irp->AssociatedIrp.SystemBuffer, in);
            g_state->version_length = in;
            KeReleaseSpinLock(&g_state->lock, irql);
            return STATUS_SUCCESS;
        case KS_FAKE_FUNCTION_FAIL_NEXT:
            if (in != sizeof(KsFakeFailNext)) return STATUS_INVALID_PARAMETER;
            KeAcquireSpinLock(&g_state->lock, &irql);
            /* Arms fail for the next request whose op equals fail.op, replacing any failure armed
               earlier. */
            RtlCopyMemory(&g_state->fail, irp->AssociatedIrp.SystemBuffer, sizeof(KsFakeFailNext));
            KeReleaseSpinLock(&g_state->lock, irql);
            return STATUS_SUCCESS;
        case KS_FAKE_FUNCTION_READ_BLOB:
            KeAcquireSpinLock(&g_state->lock, &irql);
            /* A short buffer is refused rather than truncated, so the test gets the whole last
               policy blob or an error with zero bytes. */
            if (out < g_state->blob_length) {
                status = STATUS_BUFFER_TOO_SMALL;
            } else {
                *bytes = FakeReply(irp, out, g_state->blob, g_state->blob_length);
            }
            KeReleaseSpinLock(&g_state->lock, irql);
            return status;
        case KS_FAKE_FUNCTION_COMPLETE_EVENTS:
            return FakeCompleteEvents(irp, in);
        case KS_FAKE_FUNCTION_FAIL_EVENTS: {
            if (in != sizeof(LONG)) return STATUS_INVALID_PARAMETER;
            /* The caller's LONG becomes the completion status of the oldest pended GET_EVENTS. */
            LONG fail_status = *(const LONG*)irp->AssociatedIrp.SystemBuffer;
            PIRP pended = IoCsqRemoveNextIrp(&g_state->csq, NULL);
            if (!pended) return STATUS_NOT_FOUND;
            FakeComplete(pended, fail_status, 0);
            return STATUS_SUCCESS;
        }
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
    }
}

static NTSTATUS FakeDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    UNREFERENCED_PARAMETER(device);
    /* Once the unload is waiting on the remove lock, acquisition fails, and the request is
       completed here without touching the queue or the state fields. */
    if (!NT_SUCCESS(IoAcquireRemoveLock(&g_state->remove_lock, irp))) {
        irp->IoStatus.Status = STATUS_DEVICE_NOT_READY;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_DEVICE_NOT_READY;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    ULONG op = FAKE_NO_OP;
    /* Maps the IOCTL code to its op index; a code found in none of the nine slots is treated as a
       test code. */
    for (ULONG i = 0; i < 9; ++i) {
        if (g_codes[i] == code) op = i;
    }
    ULONG bytes = 0;
    NTSTATUS status;
    if (op == FAKE_NO_OP) {
        /* In CTL_CODE layout, the device type sits in bits 16 to 31, so test codes are accepted
           only for this driver's own device type. */
        ULONG function = (code >> 2) & 0xFFFu;
        DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL, FAKE_NAME ": TEST 0x%x in=%lu out=%lu\n", function, in, out);
        if ((code >> 16) != FAKE_DEVICE_TYPE) {
            status = STATUS_INVALID_DEVICE_REQUEST;
        } else {
            status = FakeTestCode(irp, function, in, out, &bytes);
        }
    } else {
        DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL, FAKE_NAME ": %s in=%lu out=%lu\n", g_op_names[op], in, out);
        KIRQL irql;
        KeAcquireSpinLock(&g_state->lock, &irql);
        /* Reading and disarming under the lock means exactly one request consumes an armed
           failure. For example, with fail.op 1 and a nonzero status, the next SET_POLICY fails
           with that status and stores nothing; with status 0, the request runs normally and its
           reply is then cut to short_length. */
        KsFakeFailNext fail = g_state->fail;
        BOOLEAN armed = fail.op == op;
        if (armed) g_state->fail.op = FAKE_NO_OP;
        KeReleaseSpinLock(&g_state->lock, irql);
        if (armed && fail.status != 0) {
            status = fail.status;
        } else if (op == 4) {
            if (!irp->MdlAddress) {
                status = STATUS_INVALID_PARAMETER;
            } else {
                IoMarkIrpPending(irp);
                status = IoCsqInsertIrpEx(&g_state->csq, irp, NULL, NULL);
                if (!NT_SUCCESS(status)) FakeComplete(irp, status, 0);
                return STATUS_PENDING;
            }
        } else {
            switch (op) {
                case 0:
                    status = FakeStats(irp, out, &bytes);
                    break;
                case 1:
                    status = FakeSetPolicy(irp, in);
                    break;
                case 2:
                case 3:
                    /* START sets started to 1 and STOP sets it to 0; repeating either call leaves
                       the value unchanged. */
                    KeAcquireSpinLock(&g_state->lock, &irql);
                    g_state->started = op == 2 ? 1u : 0u;
                    KeReleaseSpinLock(&g_state->lock, irql);
                    status = STATUS_SUCCESS;
                    break;
                case 5:
                    KeAcquireSpinLock(&g_state->lock, &irql);
                    bytes = FakeReply(irp, out, g_state->version, g_state->version_length);
                    KeReleaseSpinLock(&g_state->lock, irql);
                    status = STATUS_SUCCESS;
                    break;
                case 6:
                    status = FakeScopeMarks(irp, in, out, &bytes);
                    break;
                case 7:
                    /* Only the exact input size is checked; nothing is stored. */
                    status = in == sizeof(PushImageFactsRequest) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
                    break;
                default:
                    status = FakeQueryApplist(irp, in, out, &bytes);
                    break;
            }
            /* A failure armed with status 0 shortens a successful reply. For example, short_length
               4 on a 20-byte version reply reports 4 bytes. */
            if (armed && NT_SUCCESS(status) && fail.short_length < bytes) bytes = fail.short_length;
        }
    }
    irp->IoStatus.Status = status;
    /* Failed requests report zero bytes even if reply data was already copied. */
    irp->IoStatus.Information = NT_SUCCESS(status) ? bytes : 0;
    IoReleaseRemoveLock(&g_state->remove_lock, irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

/* Open and close always succeed and keep no per-handle state; access is limited by the device's
   security descriptor. */
static NTSTATUS FakeCreateClose(PDEVICE_OBJECT device, PIRP irp) {
    UNREFERENCED_PARAMETER(device);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

/* Handles a partly built state, deleting the link and device only if they exist, so both
   DriverEntry failure paths and the unload can use it. */
static VOID FakeTeardown(void) {
    if (g_state->link_created) IoDeleteSymbolicLink(&g_link_name);
    if (g_state->device) IoDeleteDevice(g_state->device);
    if (g_state->blob) ExFreePoolWithTag(g_state->blob, FAKE_BLOB_TAG);
    ExFreePoolWithTag(g_state, FAKE_TAG);
    g_state = NULL;
}

static VOID FakeUnload(PDRIVER_OBJECT driverObject) {
    UNREFERENCED_PARAMETER(driverObject);
    PIRP irp;
    KIRQL irql;
    /* A GET_EVENTS that got past the remove lock before the unload must not be queued after the
     * drain below: it would hold the remove lock the unload waits for. */
    KeAcquireSpinLock(&g_state->queue_lock, &irql);
    g_state->unloading = TRUE;
    KeReleaseSpinLock(&g_state->queue_lock, irql);
    while ((irp = IoCsqRemoveNextIrp(&g_state->csq, NULL)) != NULL) FakeComplete(irp, STATUS_CANCELLED, 0);
    /* Taking the lock once and then calling release-and-wait blocks until every request still
       holding the remove lock has completed. */
    if (NT_SUCCESS(IoAcquireRemoveLock(&g_state->remove_lock, FakeUnload))) {
        IoReleaseRemoveLockAndWait(&g_state->remove_lock, FakeUnload);
    }
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_INFO_LEVEL, FAKE_NAME ": unloaded\n");
    FakeTeardown();
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    UNREFERENCED_PARAMETER(registryPath);
    /* ExAllocatePool2 zeroes the block, so flags, counters, the blob pointer and the device
       pointer all start at zero or NULL. */
    g_state = (FAKE_STATE*)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(FAKE_STATE), FAKE_TAG);
    if (!g_state) return STATUS_INSUFFICIENT_RESOURCES;
    IoInitializeRemoveLock(&g_state->remove_lock, FAKE_TAG, 0, 0);
    InitializeListHead(&g_state->pended);
    KeInitializeSpinLock(&g_state->queue_lock);
    KeInitializeSpinLock(&g_state->lock);
    IoCsqInitializeEx(&g_state->csq, FakeCsqInsert, FakeCsqRemove, FakeCsqPeek, FakeCsqAcquire, FakeCsqRelease,
                      FakeCsqCompleteCanceled);
    /* Set explicitly because the zeroed value 0 would arm op 0, GET_STATS. */
    g_state->fail.op = FAKE_NO_OP;
    FakeSetDefaultVersion();

    /* A protected DACL that grants all access to LocalSystem and to the built-in Administrators
       group only. */
    static const WCHAR sddl_text[] = KS_TEXT("D:P(A;;GA;;;SY)(A;;GA;;;BA)");
    UNICODE_STRING sddl;
    RtlInitUnicodeString(&sddl, sddl_text);
    NTSTATUS status = IoCreateDeviceSecure(driverObject, 0, &g_device_name, FAKE_DEVICE_TYPE, FILE_DEVICE_SECURE_OPEN,
                                           FALSE, &sddl, NULL, &g_state->device);
    if (!NT_SUCCESS(status)) {
        /* Cleared so that FakeTeardown does not delete a device that was never created. */
        g_state->device = NULL;
        FakeTeardown();
        return status;
    }
    /* This flag governs read and write requests; each IOCTL uses the transfer method encoded in
       its own code. */
    g_state->device->Flags |= DO_BUFFERED_IO;
    status = IoCreateSymbolicLink(&g_link_name, &g_device_name);
    if (!NT_SUCCESS(status)) {
        FakeTeardown();
        return status;
    }
    g_state->link_created = TRUE;
    /* The dispatch routines are installed only after the device and link exist, and failure paths
       return before this point. */
    driverObject->MajorFunction[IRP_MJ_CREATE] = FakeCreateClose;
    driverObject->MajorFunction[IRP_MJ_CLOSE] = FakeCreateClose;
    driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = FakeDeviceControl;
    driverObject->DriverUnload = FakeUnload;
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_INFO_LEVEL, FAKE_NAME ": loaded\n");
    return STATUS_SUCCESS;
}
