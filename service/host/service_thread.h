#pragma once

// The one way the service starts its threads. Tests can make the next starts fail with
// std::system_error, as a thread the system cannot create does, so that every caller's
// thread-failure road can be reached.

#include <functional>
#include <thread>

namespace keelstone::windows {

// Starts `body` on a new thread; throws std::system_error when the thread cannot be created.
std::thread StartServiceThread(std::function<void()> body);

// Makes the next `count` starts throw (resource_unavailable_try_again), for tests.
void FailNextServiceThreadStarts(int count);

}  // namespace keelstone::windows
