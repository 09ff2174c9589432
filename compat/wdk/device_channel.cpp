/*
 * Turns the asynchronous Ioctl into a blocking call: the completion stores the result under a
 * local mutex and signals, and the caller waits until it has run.
 */
#include "compat/wdk/device_channel.h"

#include <condition_variable>
#include <mutex>

namespace keelstone::wdk {

IoResult IoctlAndWait(DeviceHandle& handle, uint32_t code, const std::vector<uint8_t>& input,
                      uint32_t output_length) {
  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;
  IoResult result;
  handle.Ioctl(code, input, output_length, 0, [&](const IoResult& r) {
    std::lock_guard<std::mutex> lock(mutex);
    result = r;
    finished = true;
    changed.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  // Waiting on finished also covers a completion that ran before Ioctl returned.
  changed.wait(lock, [&] { return finished; });
  return result;
}

}  // namespace keelstone::wdk
