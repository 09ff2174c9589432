// One open device as its user sees it, whether the driver runs in this process or in
// ostrik-kernel-host: device-control requests that complete later, cancellation and close.
// Kept free of kernel and Win32 declarations so both sides can include it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace keelstone::wdk {

struct IoResult {
  int32_t status = 0;            // the NTSTATUS the request completed with
  uint64_t information = 0;      // IoStatus.Information as the driver left it
  std::vector<uint8_t> output;   // bytes returned to the caller (none for an error status)
};
using IoCompletion = std::function<void(const IoResult&)>;

class DeviceHandle {
 public:
  virtual ~DeviceHandle() = default;
  // Sends a device-control request. `done` runs exactly once, on whichever thread completes
  // the request (possibly before this returns). Returns what the dispatch routine returned
  // (STATUS_PENDING when the driver kept the request), or the I/O manager's own refusal, in
  // which case `done` has also been called with it.
  virtual int32_t Ioctl(uint32_t code, const std::vector<uint8_t>& input, uint32_t output_length,
                        uint64_t request_id, IoCompletion done) = 0;
  // Cancels the handle's requests with this id, or all of them for 0.
  virtual void Cancel(uint64_t request_id) = 0;
  // Cleanup and close; requests still pending keep the file open until they complete.
  virtual void Close() = 0;
  // The device went away (its driver was unloaded): every request fails.
  virtual bool Stale() const = 0;
};

struct OpenResult {
  int32_t status = 0;
  std::shared_ptr<DeviceHandle> handle;
};

// Synchronous convenience: sends and waits for completion.
IoResult IoctlAndWait(DeviceHandle& handle, uint32_t code, const std::vector<uint8_t>& input,
                      uint32_t output_length);

}  // namespace keelstone::wdk
