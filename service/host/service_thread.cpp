/*
 * Starts service threads through one function whose next starts can be made to fail on demand.
 */
#include "service/host/service_thread.h"

#include <atomic>
#include <system_error>

namespace keelstone::windows {

namespace {
std::atomic<int> failures_armed{0};
}

std::thread StartServiceThread(std::function<void()> body) {
  int armed = failures_armed.load();
  // The counter is decremented only while it is positive, so exactly `count` starts throw, even
  // across threads.
  while (armed > 0 && !failures_armed.compare_exchange_weak(armed, armed - 1)) {
  }
  if (armed > 0) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "thread start failed");
  }
  return std::thread(std::move(body));
}

void FailNextServiceThreadStarts(int count) { failures_armed.store(count); }

}  // namespace keelstone::windows
