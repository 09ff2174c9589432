#pragma once

// Waits for a condition with a generous limit: CI may have two cores and run under sanitizers.

#include <chrono>
#include <functional>
#include <thread>

namespace keelstone::windows::test {

inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace keelstone::windows::test
