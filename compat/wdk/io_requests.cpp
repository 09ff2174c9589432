// The request path of the I/O manager: opening devices with their security check, building
// IRPs for METHOD_BUFFERED and direct transfers, completion, cancellation and close.
#include <algorithm>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "compat/wdk/io_internal.h"

#if defined(__SANITIZE_ADDRESS__)
// Defined when AddressSanitizer is on, detected through GCC's __SANITIZE_ADDRESS__ or Clang's
// __has_feature. This enables the poisoning of completed IRPs below.
#define OSTRIK_WDK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSTRIK_WDK_ASAN 1
#endif
#endif
#ifdef OSTRIK_WDK_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace keelstone::wdk {
namespace {

class FileHandle;

// One request owns its IRP, its single stack location, its MDL and all its buffers. The driver
// only ever sees pointers into this object, so the object must outlive the driver's use of the
// IRP.
struct Request {
  IRP irp{};
  IO_STACK_LOCATION stack{};
  MDL mdl{};
  IO_SECURITY_CONTEXT security{};
  // system_buffer holds buffered or direct input. user_input and user_output back the
  // METHOD_NEITHER pointers and the direct output MDL.
  std::vector<uint8_t> system_buffer;
  std::vector<uint8_t> user_input;
  std::vector<uint8_t> user_output;
  uint32_t method = METHOD_BUFFERED;
  uint32_t output_length = 0;
  uint64_t id = 0;
  bool tracked = false;  // counted among the handle's pending requests
  IoCompletion done;
  // A weak link to the handle, so a request still in flight does not keep a dropped handle alive.
  std::weak_ptr<FileHandle> owner;
  LoadedDriver* driver = nullptr;
  // Set by Dispatch. IoCompleteRequest moves it out, which frees the request once the last other
  // holder lets go.
  std::shared_ptr<Request> self;  // keeps the request alive until it completes
  std::atomic<bool> completed{false};
  // Guarded by g_irp_mutex:
  bool pending_marked = false;  // IoMarkIrpPending seen, kept when the IRP is poisoned
  int cancel_calls = 0;         // IoCancelIrp calls of the stand-in running on this IRP
  bool poisoned = false;

  // Lifts the AddressSanitizer poisoning so the allocator can reuse this memory without reports.
  ~Request() {
#ifdef OSTRIK_WDK_ASAN
    ASAN_UNPOISON_MEMORY_REGION(&irp, sizeof irp);
    ASAN_UNPOISON_MEMORY_REGION(&stack, sizeof stack);
    ASAN_UNPOISON_MEMORY_REGION(&mdl, sizeof mdl);
#endif
  }
};

// Guards g_irps, g_completed, g_transfer_faults and the Request fields marked above.
// IoCompleteRequest takes it, so no code may call that function while holding this mutex.
std::mutex g_irp_mutex;
// IRPs in flight. An IRP leaves this map on its first completion, so a second IoCompleteRequest no
// longer finds it and is reported.
std::unordered_map<PIRP, Request*> g_irps;
std::vector<CompletedRequest> g_completed;
// Caps the completion log; completions beyond this many are not recorded.
constexpr size_t kCompletionLogLimit = 100000;
// Armed transfer faults (guarded by g_irp_mutex): what the next device-control completions of a
// driver hand back is cut short or overwritten, as a faulty driver would do.
struct ArmedTransferFault {
  std::string driver;
  TransferFault fault;
  int remaining;
};
std::vector<ArmedTransferFault> g_transfer_faults;

// Applies and uses up the driver's armed fault, if any.
void DamageTransferLocked(const std::string& driver, std::vector<uint8_t>* output, uint64_t* information) {
  for (auto it = g_transfer_faults.begin(); it != g_transfer_faults.end(); ++it) {
    if (it->driver != driver || output->empty()) continue;
    if (it->fault == TransferFault::kShort) {
      // A transfer that ends inside a record: a third of it less, and an odd count.
      const size_t cut = output->size() - output->size() / 3;
      output->resize(cut > 1 ? cut - 1 : cut);
    } else {
      uint32_t state = 0x9E3779B9u;
      for (uint8_t& byte : *output) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(state >> 24);
      }
    }
    *information = output->size();
    // A fault armed with a count of 0 or less is still applied once and then dropped.
    if (--it->remaining <= 0) g_transfer_faults.erase(it);
    return;
  }
}
KSPIN_LOCK g_cancel_lock = 0;

// After completion the IRP belongs to the I/O manager again: its memory is filled with a pattern
// and, under AddressSanitizer, made unreadable, so a driver that touches a completed IRP is caught.
void PoisonLocked(Request* request) {
  // The flag makes poisoning idempotent. Both IoCompleteRequest and FileHandle::Cancel may reach
  // this point for the same request.
  if (request->poisoned) return;
  request->poisoned = true;
  std::memset(static_cast<void*>(&request->irp), kUninitialisedFill, sizeof request->irp);
  std::memset(static_cast<void*>(&request->stack), kUninitialisedFill, sizeof request->stack);
  std::memset(static_cast<void*>(&request->mdl), kUninitialisedFill, sizeof request->mdl);
#ifdef OSTRIK_WDK_ASAN
  ASAN_POISON_MEMORY_REGION(&request->irp, sizeof request->irp);
  ASAN_POISON_MEMORY_REGION(&request->stack, sizeof request->stack);
  ASAN_POISON_MEMORY_REGION(&request->mdl, sizeof request->mdl);
#endif
}

// Every IRP gets one stack location. Its list heads are initialised so a driver may queue it
// through Tail.Overlay.ListEntry, which the checked list routines require.
std::shared_ptr<Request> NewRequest(DeviceBlock* block, PFILE_OBJECT file, UCHAR major) {
  auto request = std::make_shared<Request>();
  request->driver = block->driver;
  IRP& irp = request->irp;
  irp.Type = 6;
  irp.Size = sizeof(IRP);
  irp.StackCount = 1;
  irp.CurrentLocation = 1;
  irp.RequestorMode = UserMode;
  InitializeListHead(&irp.ThreadListEntry);
  InitializeListHead(&irp.Tail.Overlay.ListEntry);
  irp.Tail.Overlay.CurrentStackLocation = &request->stack;
  irp.Tail.Overlay.OriginalFileObject = file;
  irp.Tail.Overlay.Thread = PsGetCurrentThread();
  request->stack.MajorFunction = major;
  request->stack.DeviceObject = block->device;
  request->stack.FileObject = file;
  return request;
}

// Hands the request to its driver. `done` is called at completion.
NTSTATUS Dispatch(DeviceBlock* block, const std::shared_ptr<Request>& request, PEPROCESS process,
                  const char* what) {
  request->self = request;
  {
    std::lock_guard<std::mutex> lock(g_irp_mutex);
    g_irps[&request->irp] = request.get();
  }
  PDRIVER_DISPATCH dispatch =
      block->device->DriverObject->MajorFunction[request->stack.MajorFunction];
  NTSTATUS status;
  {
    DriverCall call(block->driver, what, process);
    status = dispatch(block->device, &request->irp);
  }
  bool marked;
  bool completed;
  {
    std::lock_guard<std::mutex> lock(g_irp_mutex);
    completed = request->completed.load();
    marked = completed ? request->pending_marked : (request->stack.Control & SL_PENDING_RETURNED) != 0;
  }
  if (status == STATUS_PENDING) {
    if (!marked) {
      ReportViolation(std::string(what) + " returned STATUS_PENDING without marking the IRP pending");
    }
  } else {
    if (marked) {
      char text[32];
      snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(status));
      ReportViolation(std::string(what) + " marked the IRP pending and returned " + text +
                      " instead of STATUS_PENDING");
    }
    if (!completed) {
      ReportViolation(std::string(what) + " returned without completing the IRP or pending it");
    }
  }
  return status;
}

// Turns an asynchronous completion into a blocking call. The callback may fire inside start on the
// same thread or later on another, and WaitFor returns only after it has run.
IoResult WaitFor(const std::function<void(IoCompletion)>& start) {
  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;
  IoResult result;
  start([&](const IoResult& r) {
    std::lock_guard<std::mutex> lock(mutex);
    result = r;
    finished = true;
    changed.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [&] { return finished; });
  return result;
}

class FileHandle : public DeviceHandle, public std::enable_shared_from_this<FileHandle> {
 public:
  FileHandle(DeviceBlock* block, ACCESS_MASK granted, uint64_t pid)
      : block_(block), granted_(granted), pid_(pid) {
    // The file object is handed to RegisterObject with a deleter. Release later drops the file's
    // reference.
    file_ = new FILE_OBJECT();
    file_->Type = 5;
    file_->Size = sizeof(FILE_OBJECT);
    file_->DeviceObject = block->device;
    file_->ReadAccess = (granted & FILE_READ_DATA) != 0;
    file_->WriteAccess = (granted & FILE_WRITE_DATA) != 0;
    // Counted here and uncounted in Release; the count backs LoadedDriver's wait for open handles.
    if (block->driver) block->driver->open_files++;
    PFILE_OBJECT file = file_;
    RegisterObject(file_, ObjectKind::kFile, [file] { delete file; });
  }

  ~FileHandle() override {
    if (!released_) Release();
  }

  // Blocks until the driver completes the create and returns its status. The security context
  // carries the mask asked for, not the granted one.
  NTSTATUS Create(ACCESS_MASK desired) {
    auto request = NewRequest(block_, file_, IRP_MJ_CREATE);
    request->security.DesiredAccess = desired;
    request->stack.Parameters.Create.SecurityContext = &request->security;
    IoResult result = WaitFor([&](IoCompletion done) {
      request->done = std::move(done);
      Dispatch(block_, request, ProcessForCall(pid_), "IRP_MJ_CREATE dispatch");
    });
    return result.status;
  }

  int32_t Ioctl(uint32_t code, const std::vector<uint8_t>& input, uint32_t output_length,
                uint64_t request_id, IoCompletion done) override {
    NTSTATUS refusal = STATUS_SUCCESS;
    if (closed_ || DeviceDeleted(block_)) {
      refusal = STATUS_INVALID_HANDLE;
    } else {
      // Example: code 0x00226004 gives (code >> 14) & 3 = 1, which is FILE_READ_ACCESS. The ioctl
      // then needs FILE_READ_DATA in the granted mask, or it is refused with STATUS_ACCESS_DENIED.
      ULONG access = (code >> 14) & 3;
      if (((access & FILE_READ_ACCESS) && !(granted_ & FILE_READ_DATA)) ||
          ((access & FILE_WRITE_ACCESS) && !(granted_ & FILE_WRITE_DATA))) {
        refusal = STATUS_ACCESS_DENIED;
      }
    }
    // A refusal completes through done before returning, and no IRP is built, so the driver never
    // sees the request.
    if (refusal != STATUS_SUCCESS) {
      IoResult result;
      result.status = refusal;
      done(result);
      return refusal;
    }
    auto request = NewRequest(block_, file_, IRP_MJ_DEVICE_CONTROL);
    request->id = request_id;
    request->done = std::move(done);
    request->owner = weak_from_this();
    request->method = code & 3;
    request->output_length = output_length;
    auto& parameters = request->stack.Parameters.DeviceIoControl;
    parameters.IoControlCode = code;
    parameters.InputBufferLength = static_cast<ULONG>(input.size());
    parameters.OutputBufferLength = output_length;
    IRP& irp = request->irp;
    switch (request->method) {
      case METHOD_BUFFERED:
        // The part beyond the input is not cleared: a driver must write what it returns.
        request->system_buffer.assign(std::max<size_t>(input.size(), output_length), kUninitialisedFill);
        std::copy(input.begin(), input.end(), request->system_buffer.begin());
        irp.AssociatedIrp.SystemBuffer =
            request->system_buffer.empty() ? nullptr : request->system_buffer.data();
        break;
      case METHOD_IN_DIRECT:
      case METHOD_OUT_DIRECT:
        request->system_buffer = input;
        irp.AssociatedIrp.SystemBuffer =
            request->system_buffer.empty() ? nullptr : request->system_buffer.data();
        request->user_output.assign(output_length, 0);
        // The MDL is only marked locked, so MmGetSystemAddressForMdlSafe goes through
        // MmMapLockedPagesSpecifyCache, where failure can be injected. A zero output length leaves
        // MdlAddress null.
        if (output_length > 0) {
          MDL& mdl = request->mdl;
          mdl.Size = sizeof(MDL);
          mdl.MdlFlags = MDL_PAGES_LOCKED;
          mdl.StartVa = request->user_output.data();
          mdl.MappedSystemVa = request->user_output.data();
          mdl.ByteCount = output_length;
          mdl.ByteOffset = 0;
          irp.MdlAddress = &mdl;
        }
        break;
      default:
        request->user_input = input;
        parameters.Type3InputBuffer = request->user_input.empty() ? nullptr : request->user_input.data();
        request->user_output.assign(output_length, 0);
        irp.UserBuffer = request->user_output.empty() ? nullptr : request->user_output.data();
        break;
    }
    {
      // Listed before dispatch, so Cancel can find the request and RequestDone can remove it even
      // when the driver completes it inside the dispatch call.
      std::lock_guard<std::mutex> lock(mutex_);
      pending_.push_back(request);
      request->tracked = true;
    }
    return Dispatch(block_, request, ProcessForCall(pid_), "IRP_MJ_DEVICE_CONTROL dispatch");
  }

  void Cancel(uint64_t request_id) override {
    std::vector<std::shared_ptr<Request>> targets;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& request : pending_) {
        // An id of 0 targets every pending request of this handle.
        if (request_id == 0 || request->id == request_id) targets.push_back(request);
      }
    }
    for (auto& request : targets) {
      // The request may complete (and its IRP be poisoned) at any moment: cancel only one that
      // is still in flight, and hold off the poisoning while IoCancelIrp works on it.
      {
        std::lock_guard<std::mutex> lock(g_irp_mutex);
        if (!g_irps.count(&request->irp)) continue;
        request->cancel_calls++;
      }
      IoCancelIrp(&request->irp);
      std::lock_guard<std::mutex> lock(g_irp_mutex);
      // If the request completed while IoCancelIrp held it, poisoning was deferred, and the last
      // canceller does it here.
      if (--request->cancel_calls == 0 && request->completed.load()) PoisonLocked(request.get());
    }
  }

  void Close() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return;
      closed_ = true;
    }
    // The cleanup IRP is sent synchronously. The close IRP waits until no request of this handle
    // is pending, and then the last RequestDone triggers it.
    if (!DeviceDeleted(block_)) SendFileRequest(IRP_MJ_CLEANUP);
    bool idle;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      idle = pending_.empty();
    }
    if (idle) FinishClose();
  }

  bool Stale() const override { return DeviceDeleted(block_); }

  // Called when one of this handle's requests completes.
  void RequestDone(Request* request) {
    bool finish;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                    [request](const auto& r) { return r.get() == request; }),
                     pending_.end());
      // close_started_ keeps FinishClose from running twice when Close and the last completion
      // race.
      finish = closed_ && pending_.empty() && !close_started_;
    }
    if (finish) {
      // The last request of a closed handle: close the file from a thread of our own, not from
      // inside the completing driver code (which may hold its locks).
      std::thread([self = shared_from_this()] { self->FinishClose(); }).detach();
    }
  }

 private:
  void SendFileRequest(UCHAR major) {
    PDRIVER_DISPATCH dispatch = block_->device->DriverObject->MajorFunction[major];
    // A slot still holding the default handler means the driver has no routine for it, so no IRP
    // is built.
    if (dispatch == InvalidDeviceRequest) return;
    auto request = NewRequest(block_, file_, major);
    WaitFor([&](IoCompletion done) {
      request->done = std::move(done);
      Dispatch(block_, request, ProcessForCall(pid_),
               major == IRP_MJ_CLEANUP ? "IRP_MJ_CLEANUP dispatch" : "IRP_MJ_CLOSE dispatch");
    });
  }

  void FinishClose() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (close_started_) return;
      close_started_ = true;
    }
    // The close IRP is skipped on a deleted device, but the references are still released.
    if (!DeviceDeleted(block_)) SendFileRequest(IRP_MJ_CLOSE);
    Release();
  }

  void Release() {
    // Marks the references as dropped so the destructor does not drop them a second time.
    released_ = true;
    if (block_->driver) block_->driver->open_files--;
    ObfDereferenceObject(file_);
    ObfDereferenceObject(block_->device);
  }

  DeviceBlock* block_;
  PFILE_OBJECT file_ = nullptr;
  ACCESS_MASK granted_;
  uint64_t pid_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Request>> pending_;
  bool closed_ = false;
  bool close_started_ = false;
  bool released_ = false;
};

}  // namespace

OpenResult OpenDevice(const std::string& name, ACCESS_MASK desired, const Token& token,
                      uint64_t pid) {
  OpenResult result;
  // ReferenceDeviceByName takes a device reference. Each early return below drops it, while a
  // successful open hands it to the FileHandle.
  DeviceBlock* block = ReferenceDeviceByName(name);
  if (!block) {
    result.status = STATUS_OBJECT_NAME_NOT_FOUND;
    return result;
  }
  if (block->driver && block->driver->unload_waiting.load()) {
    ObfDereferenceObject(block->device);
    result.status = STATUS_DELETE_PENDING;
    return result;
  }
  auto granted = CheckSddlAccess(block->sddl, token, desired);
  if (!granted) {
    ObfDereferenceObject(block->device);
    result.status = STATUS_ACCESS_DENIED;
    return result;
  }
  auto handle = std::make_shared<FileHandle>(block, *granted, pid);
  NTSTATUS status = handle->Create(desired);
  if (!NT_SUCCESS(status)) {
    result.status = status;
    // No cleanup or close IRP is sent for a failed create. The handle's destructor runs Release
    // and drops both references.
    return result;  // the handle releases its references
  }
  result.handle = handle;
  return result;
}

std::vector<CompletedRequest> CompletedRequests() {
  std::lock_guard<std::mutex> lock(g_irp_mutex);
  return g_completed;
}

void ClearCompletedRequests() {
  std::lock_guard<std::mutex> lock(g_irp_mutex);
  g_completed.clear();
}

// The sum of the remaining counts, not the number of entries. Example: two entries with 3 and 1
// give 4.
int ArmedTransferFaults() {
  std::lock_guard<std::mutex> lock(g_irp_mutex);
  int armed = 0;
  for (const auto& fault : g_transfer_faults) armed += fault.remaining;
  return armed;
}

void InjectTransferFault(const std::string& driver, TransferFault fault, int count) {
  std::lock_guard<std::mutex> lock(g_irp_mutex);
  g_transfer_faults.push_back(ArmedTransferFault{driver, fault, count});
}

size_t OutstandingRequestsOf(const LoadedDriver* driver) {
  std::lock_guard<std::mutex> lock(g_irp_mutex);
  size_t count = 0;
  for (const auto& [irp, request] : g_irps) {
    if (request->driver == driver) count++;
  }
  return count;
}

size_t FailRequestsOfDriver(LoadedDriver* driver, NTSTATUS status) {
  // IRPs are gathered under the mutex and completed after it is released, because
  // IoCompleteRequest locks g_irp_mutex itself. The cancel routine is cleared first to avoid the
  // CANCEL_STATE_IN_COMPLETED_IRP report.
  std::vector<PIRP> irps;
  {
    std::lock_guard<std::mutex> lock(g_irp_mutex);
    for (auto& [irp, request] : g_irps) {
      if (request->driver == driver) irps.push_back(irp);
    }
  }
  for (PIRP irp : irps) {
    irp->CancelRoutine = nullptr;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
  return irps.size();
}

}  // namespace keelstone::wdk

using namespace keelstone::wdk;

extern "C" {

VOID IoCompleteRequest(PIRP irp, CCHAR priorityBoost) {
  if (CurrentContext().spin_locks_held > 0) {
    ReportViolation("IoCompleteRequest while holding a spin lock (driver " +
                    DriverName(CurrentContext().driver) + ")");
  }
  Request* request;
  {
    std::lock_guard<std::mutex> lock(g_irp_mutex);
    // Absence from g_irps means the IRP was already completed or never dispatched, so the call is
    // reported and ignored.
    auto it = g_irps.find(irp);
    if (it == g_irps.end()) {
      ReportViolation("MULTIPLE_IRP_COMPLETE_REQUESTS: IoCompleteRequest of an IRP that is not in flight");
      return;
    }
    request = it->second;
    g_irps.erase(it);
    if (g_completed.size() < kCompletionLogLimit) {
      const IO_STACK_LOCATION& stack = request->stack;
      g_completed.push_back(CompletedRequest{
          DriverName(request->driver), stack.MajorFunction,
          stack.MajorFunction == IRP_MJ_DEVICE_CONTROL ? stack.Parameters.DeviceIoControl.IoControlCode : 0,
          irp->IoStatus.Status, irp->IoStatus.Information});
    }
  }
  if (irp->CancelRoutine) {
    ReportViolation("CANCEL_STATE_IN_COMPLETED_IRP: IoCompleteRequest with a cancel routine set");
  }
  std::shared_ptr<Request> keep = std::move(request->self);
  IoResult result;
  result.status = irp->IoStatus.Status;
  result.information = irp->IoStatus.Information;
  // Error statuses return no data, but warning statuses still do. Example: Information 100 with a
  // 64-byte output gives 64 bytes. A buffered buffer sized by a larger input is still cut to the
  // output length.
  if (!NT_ERROR(result.status) && request->stack.MajorFunction == IRP_MJ_DEVICE_CONTROL) {
    size_t count = std::min<uint64_t>(result.information, request->output_length);
    const std::vector<uint8_t>& source =
        request->method == METHOD_BUFFERED ? request->system_buffer : request->user_output;
    count = std::min(count, source.size());
    result.output.assign(source.begin(), source.begin() + static_cast<long>(count));
    std::lock_guard<std::mutex> lock(g_irp_mutex);
    if (!g_transfer_faults.empty()) DamageTransferLocked(DriverName(request->driver), &result.output, &result.information);
  }
  {
    std::lock_guard<std::mutex> lock(g_irp_mutex);
    // The pending bit is saved before poisoning overwrites the stack. Dispatch reads this saved
    // copy when the driver completed the IRP inside its dispatch routine.
    request->pending_marked = (request->stack.Control & SL_PENDING_RETURNED) != 0;
    request->completed.store(true);
    if (request->cancel_calls == 0) PoisonLocked(request);
  }
  // The caller's callback runs with no lock held. The handle's bookkeeping follows it, which may
  // start the deferred close.
  IoCompletion done = std::move(request->done);
  if (done) done(result);
  if (request->tracked) {
    if (auto owner = request->owner.lock()) owner->RequestDone(request);
  }
}

PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL cancelRoutine) {
  // The atomic exchange returns the old routine, so only one of a driver and IoCancelIrp can
  // obtain a non-null routine.
  return __atomic_exchange_n(&irp->CancelRoutine, cancelRoutine, __ATOMIC_SEQ_CST);
}

VOID IoAcquireCancelSpinLock(PKIRQL irql) { KeAcquireSpinLock(&g_cancel_lock, irql); }

VOID IoReleaseCancelSpinLock(KIRQL irql) { KeReleaseSpinLock(&g_cancel_lock, irql); }

BOOLEAN IoCancelIrp(PIRP irp) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Cancel is set before the routine is taken. A driver that finds no routine to clear can still
  // see the flag and complete the IRP as cancelled itself.
  __atomic_store_n(&irp->Cancel, TRUE, __ATOMIC_SEQ_CST);
  PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
  if (!routine) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  irp->CancelIrql = irql;
  // The routine releases the cancel lock itself; it runs as the IRP's driver.
  ThreadContext& context = CurrentContext();
  LoadedDriver* saved = context.driver;
  PDEVICE_OBJECT device = irp->Tail.Overlay.CurrentStackLocation->DeviceObject;
  context.driver = DriverOfDevice(device);
  routine(device, irp);
  context.driver = saved;
  // A routine that released the cancel lock has brought the IRQL back to the level saved at
  // acquisition. Any other level is reported.
  if (context.irql != irql) {
    ReportViolation("cancel routine returned at IRQL " + std::to_string(context.irql) +
                    " (did it release the cancel spin lock?)");
  }
  return TRUE;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode,
                                   MEMORY_CACHING_TYPE cacheType, PVOID requestedAddress,
                                   ULONG bugCheckOnFailure, ULONG priority) {
  if (CurrentContext().irql > DISPATCH_LEVEL) {
    ReportViolation("IRQL_NOT_LESS_OR_EQUAL: MmMapLockedPagesSpecifyCache above DISPATCH_LEVEL");
  }
  if (TakeInjectedFailure("MmMapLockedPagesSpecifyCache")) {
    if (bugCheckOnFailure) ReportViolation("NO_MORE_SYSTEM_PTES: MDL mapping failed");
    return nullptr;
  }
  // No mapping is made: the address Ioctl stored is returned. Setting the flag makes later
  // MmGetSystemAddressForMdlSafe calls skip this function.
  mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  return mdl->MappedSystemVa;
}

}  // extern "C"
