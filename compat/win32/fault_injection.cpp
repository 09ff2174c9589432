#include "compat/win32/fault_injection.h"

#include <atomic>
#include <map>
#include <mutex>

namespace keelstone::win32 {

namespace {

struct Armed {
  DWORD error;
  int remaining;  // < 0: unlimited
};

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, Armed>& Failures() {
  static auto* failures = new std::map<std::string, Armed>();
  return *failures;
}
std::atomic<int> armed_count{0};

}  // namespace

void InjectFailure(const std::string& function, DWORD error, int count) {
  std::lock_guard<std::mutex> lock(Mu());
  Failures()[function] = Armed{error, count};
  armed_count.store(static_cast<int>(Failures().size()));
}

void ClearInjectedFailures() {
  std::lock_guard<std::mutex> lock(Mu());
  Failures().clear();
  armed_count.store(0);
}

bool TakeInjectedFailure(const char* function, DWORD* error) {
  if (armed_count.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard<std::mutex> lock(Mu());
  auto it = Failures().find(function);
  if (it == Failures().end()) return false;
  *error = it->second.error;
  if (it->second.remaining > 0 && --it->second.remaining == 0) {
    Failures().erase(it);
    armed_count.store(static_cast<int>(Failures().size()));
  }
  return true;
}

bool FailInjected(const char* function) {
  DWORD error = 0;
  if (!TakeInjectedFailure(function, &error)) return false;
  SetLastError(error);
  return true;
}

}  // namespace keelstone::win32
