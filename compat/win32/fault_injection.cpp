/*
 * Keeps the armed failures of Win32 functions in a map keyed by function name and guarded by a
 * mutex, with an atomic count of its entries so that TakeInjectedFailure returns without locking
 * while nothing is armed. Tests arm entries through InjectFailure and InjectFailureOnThisThread, a
 * child process through its environment at static initialisation, and each failing call takes one
 * use until the entry is erased. A second mutex guards the file read hook and the registry value
 * growth counts, which use the same atomic fast path.
 */
#include "compat/win32/fault_injection.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "compat/win32/text.h"

namespace keelstone::win32 {

namespace {

struct Armed {
  DWORD error;
  int remaining;          // < 0: unlimited
  std::thread::id thread;  // the one thread whose calls fail; none: every thread's
};

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, Armed>& Failures() {
  // Allocated and never deleted, so calls made while other statics are being destroyed still find
  // the map.
  static auto* failures = new std::map<std::string, Armed>();
  return *failures;
}
// Mirrors Failures().size(); it is stored right after each change of the map.
std::atomic<int> armed_count{0};

// A child process under test is armed from its environment: OSTRIK_WIN32_FAIL holds
// "Function=code[*count]" items separated by commas (code decimal or 0x hex; count 1 when left
// out, -1 for every call).
struct ArmFromEnvironment {
  // For example CreateEventW=0x8*2,ReportEventW=5 arms CreateEventW for two failures with code 8
  // and ReportEventW for one with code 5; items with no name, no parsable code or a count of 0 are
  // skipped, and a later item of the same name replaces an earlier one.
  ArmFromEnvironment() {
    const char* spec = std::getenv("OSTRIK_WIN32_FAIL");
    if (spec == nullptr) return;
    std::string text(spec);
    size_t start = 0;
    // The <= bound lets the item after the last comma be parsed; an empty text or a trailing comma
    // yields only empty items, which are skipped.
    while (start <= text.size()) {
      size_t end = text.find(',', start);
      if (end == std::string::npos) end = text.size();
      const std::string item = text.substr(start, end - start);
      start = end + 1;
      const size_t eq = item.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      const std::string name = item.substr(0, eq);
      std::string rest = item.substr(eq + 1);
      int count = 1;
      const size_t star = rest.find('*');
      if (star != std::string::npos) {
        count = static_cast<int>(std::strtol(rest.c_str() + star + 1, nullptr, 10));
        rest.resize(star);
      }
      char* parsed_end = nullptr;
      const unsigned long code = std::strtoul(rest.c_str(), &parsed_end, 0);
      if (parsed_end == rest.c_str() || count == 0) continue;
      Failures()[name] = Armed{static_cast<DWORD>(code), count, std::thread::id()};
    }
    armed_count.store(static_cast<int>(Failures().size()));
  }
};
const ArmFromEnvironment arm_from_environment;

}  // namespace

void InjectFailure(const std::string& function, DWORD error, int count) {
  std::lock_guard<std::mutex> lock(Mu());
  Failures()[function] = Armed{error, count, std::thread::id()};
  armed_count.store(static_cast<int>(Failures().size()));
}

void InjectFailureOnThisThread(const std::string& function, DWORD error, int count) {
  std::lock_guard<std::mutex> lock(Mu());
  Failures()[function] = Armed{error, count, std::this_thread::get_id()};
  armed_count.store(static_cast<int>(Failures().size()));
}

void ClearInjectedFailures() {
  std::lock_guard<std::mutex> lock(Mu());
  Failures().clear();
  armed_count.store(0);
}

// Entries armed for another thread are left untouched. A positive count drops by one per call and
// the entry is erased at zero, so count 2 fails two calls; a negative count never reaches zero and
// fails until cleared.
bool TakeInjectedFailure(const char* function, DWORD* error) {
  if (armed_count.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard<std::mutex> lock(Mu());
  auto it = Failures().find(function);
  if (it == Failures().end()) return false;
  if (it->second.thread != std::thread::id() && it->second.thread != std::this_thread::get_id()) return false;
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

namespace {

std::mutex& HookMu() {
  static std::mutex mu;
  return mu;
}
std::function<void(const std::string&)>& ReadHook() {
  static auto* hook = new std::function<void(const std::string&)>();
  return *hook;
}
std::atomic<bool> read_hook_set{false};
std::map<std::wstring, int>& Growth() {
  static auto* growth = new std::map<std::wstring, int>();
  return *growth;
}
std::atomic<int> growth_count{0};

}  // namespace

void SetFileReadHook(std::function<void(const std::string& native)> hook) {
  std::lock_guard<std::mutex> lock(HookMu());
  read_hook_set.store(static_cast<bool>(hook));
  ReadHook() = std::move(hook);
}

// The hook is copied under the lock and run outside it, so a hook that calls SetFileReadHook does
// not deadlock on HookMu.
void RunFileReadHook(const std::string& native) {
  if (!read_hook_set.load(std::memory_order_relaxed)) return;
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(HookMu());
    hook = ReadHook();
  }
  if (hook) hook(native);
}

// Both this and TakeRegistryValueGrowth key the map by AsciiLower of the name, so a value's size
// queries match it in either letter case; times of zero or less disarm it.
void GrowRegistryValueAfterSizeQuery(const std::wstring& value_name, int times) {
  std::lock_guard<std::mutex> lock(HookMu());
  if (times > 0) {
    Growth()[AsciiLower(value_name)] = times;
  } else {
    Growth().erase(AsciiLower(value_name));
  }
  growth_count.store(static_cast<int>(Growth().size()));
}

bool TakeRegistryValueGrowth(const std::wstring& value_name) {
  if (growth_count.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard<std::mutex> lock(HookMu());
  auto it = Growth().find(AsciiLower(value_name));
  if (it == Growth().end()) return false;
  if (--it->second == 0) Growth().erase(it);
  growth_count.store(static_cast<int>(Growth().size()));
  return true;
}

}  // namespace keelstone::win32
