/*
 * Opens named kernel devices through an opener function and wraps each one as a handle object
 * whose DeviceControl forwards I/O control codes to the device. Synchronous calls, and every call
 * on a handle opened without FILE_FLAG_OVERLAPPED, wait for the result. Overlapped calls are
 * tagged with an id in pending_, so that Cancel can name them, and they complete the caller's
 * OVERLAPPED from the device's callback. KernelHostDeviceProvider supplies an opener that reaches
 * devices through the host socket under the machine prefix.
 */
#include "compat/win32/kernel_device.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "compat/wdk/device_protocol.h"
#include "compat/wdk/host_client.h"
#include "compat/wdk/ntstatus_win32.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/overlapped_io.h"
#include "compat/win32/text.h"

namespace keelstone::win32 {
namespace {

// STATUS_PENDING: the request was queued and its callback runs later.
constexpr int32_t kStatusPending = 0x103;

class KernelDeviceObject : public HandleObject {
 public:
  KernelDeviceObject(std::shared_ptr<wdk::DeviceHandle> device, bool overlapped)
      : device_(std::move(device)), overlapped_(overlapped) {}
  HandleKind Kind() const override { return HandleKind::kDevice; }

  DWORD DeviceControl(DWORD code, void* in, DWORD in_size, void* out, DWORD out_size,
                      DWORD* returned, OVERLAPPED* ov) override {
    *returned = 0;
    // A nonzero size with a null buffer is refused before anything is copied.
    if ((in_size && !in) || (out_size && !out)) return ERROR_INVALID_USER_BUFFER;
    std::vector<uint8_t> input(static_cast<uint8_t*>(in), static_cast<uint8_t*>(in) + in_size);
    if (!overlapped_ || !ov) {
      wdk::IoResult result = wdk::IoctlAndWait(*device_, code, input, out_size);
      *returned = CopyOut(result, out, out_size);
      return wdk::Win32ErrorFromNtStatus(result.status);
    }
    // Shared with the callback, so that a completion running inside Ioctl leaves its result where
    // the code after Ioctl can read it.
    struct Outcome {
      std::mutex mutex;
      bool done = false;
      DWORD error = 0;
      DWORD bytes = 0;
    };
    auto outcome = std::make_shared<Outcome>();
    uint64_t id;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      id = next_id_++;
      // Registered before Ioctl because the callback may run inside that call and erase the entry;
      // inserting afterwards would leave a stale entry.
      pending_[id] = ov;
    }
    BeginOverlapped(ov);
    // The caller's buffer and OVERLAPPED stay valid until completion, as on Windows.
    int32_t dispatched = device_->Ioctl(
        code, input, out_size, id, [this, id, out, out_size, ov, outcome](const wdk::IoResult& r) {
          DWORD bytes = CopyOut(r, out, out_size);
          DWORD error = wdk::Win32ErrorFromNtStatus(r.status);
          {
            std::lock_guard<std::mutex> lock(outcome->mutex);
            outcome->done = true;
            outcome->error = error;
            outcome->bytes = bytes;
          }
          {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_.erase(id);
          }
          CompleteOverlapped(ov, error, bytes);
        });
    if (dispatched == kStatusPending) return ERROR_IO_PENDING;
    // Completed (or refused) at once: the completion has already run.
    std::lock_guard<std::mutex> lock(outcome->mutex);
    *returned = outcome->bytes;
    // A refusal that never invoked the callback falls back to the status that Ioctl returned.
    return outcome->done ? outcome->error : wdk::Win32ErrorFromNtStatus(dispatched);
  }

  DWORD Cancel(OVERLAPPED* ov) override {
    std::vector<uint64_t> ids;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& [id, pending] : pending_) {
        if (!ov || pending == ov) ids.push_back(id);
      }
    }
    // ERROR_NOT_FOUND when no pending overlapped request of this handle matches; a null ov matches
    // every one of them.
    if (ids.empty()) return ERROR_NOT_FOUND;
    for (uint64_t id : ids) device_->Cancel(id);
    return ERROR_SUCCESS;
  }

  // Requests still pending keep running, as on Windows; the caller cancels first if it must.
  void OnClose() override { device_->Close(); }

 private:
  static DWORD CopyOut(const wdk::IoResult& result, void* out, DWORD out_size) {
    // Output longer than the caller's buffer is truncated to out_size, and the truncated count is
    // what gets reported.
    size_t count = std::min<size_t>(result.output.size(), out_size);
    if (count) std::memcpy(out, result.output.data(), count);
    return static_cast<DWORD>(count);
  }

  std::shared_ptr<wdk::DeviceHandle> device_;
  bool overlapped_;
  std::mutex mutex_;
  std::map<uint64_t, OVERLAPPED*> pending_;
  uint64_t next_id_ = 1;
};

class KernelDeviceProvider : public DeviceProvider {
 public:
  explicit KernelDeviceProvider(DeviceOpener opener) : opener_(std::move(opener)) {}

  DWORD Open(const std::wstring& name, DWORD access, DWORD flags,
             std::shared_ptr<HandleObject>* object) override {
    wdk::OpenResult open = opener_("\\\\.\\" + ToUtf8(name), access);
    if (open.status < 0 || !open.handle) {
      DWORD error = wdk::Win32ErrorFromNtStatus(open.status);
      // A failure whose status maps to no Win32 error still reports ERROR_FILE_NOT_FOUND.
      return error ? error : ERROR_FILE_NOT_FOUND;
    }
    *object = std::make_shared<KernelDeviceObject>(open.handle, (flags & FILE_FLAG_OVERLAPPED) != 0);
    return ERROR_SUCCESS;
  }

 private:
  DeviceOpener opener_;
};

}  // namespace

std::shared_ptr<DeviceProvider> MakeKernelDeviceProvider(DeviceOpener opener) {
  return std::make_shared<KernelDeviceProvider>(std::move(opener));
}

std::shared_ptr<DeviceProvider> KernelHostDeviceProvider() {
  return MakeKernelDeviceProvider([](const std::string& name, DWORD access) {
    return wdk::OpenHostDevice(wdk::HostSocketPath(MachineRoot()), name, access);
  });
}

}  // namespace keelstone::win32
