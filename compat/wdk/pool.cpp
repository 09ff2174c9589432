// Tagged pool memory with per-tag accounting, a leak report per driver, and the IRQL rule for
// paged memory.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "compat/wdk/kernel_internal.h"

namespace keelstone::wdk {
namespace {

// One record per live allocation, keyed in g_live by its address.
struct Live {
  ULONG tag;
  bool paged;
  size_t bytes;
  LoadedDriver* driver;
};

// Guards g_live and g_usage. It is not held while Allocate calls malloc or while Free calls free.
std::mutex g_mutex;
std::unordered_map<void*, Live> g_live;
std::map<ULONG, PoolTagUsage> g_usage;

// Pool types with the low bit set count as paged; for example, PagedPool (1) is paged and
// NonPagedPool (0) is not.
bool IsPagedType(POOL_TYPE type) { return (static_cast<int>(type) & 1) != 0; }

void* Allocate(bool paged, size_t bytes, ULONG tag, bool zero, const char* routine) {
  // Memory a driver asked for uninitialised comes filled with a pattern, so a field it forgets to
  // set shows up in a test rather than reading as the zero that fresh malloc memory often holds.
  if (paged && CurrentContext().irql >= DISPATCH_LEVEL) {
    ReportViolation(std::string("IRQL_NOT_LESS_OR_EQUAL: paged pool allocation (tag '") +
                    TagText(tag) + "', " + std::to_string(bytes) + " bytes) by " + routine +
                    " at IRQL " + std::to_string(CurrentContext().irql) + " in driver " +
                    DriverName(CurrentContext().driver));
  }
  // Both violations are only reported; the allocation still goes ahead.
  if (tag == 0) ReportViolation(std::string("BAD_POOL_CALLER: ") + routine + " with tag 0");
  // A failure injected under "pool:" plus the tag in decimal is taken first. Because ||
  // short-circuits, a "pool:0" failure, which matches any tag, is consumed only when no
  // tag-specific one fired.
  bool fail = TakeInjectedFailure("pool:" + std::to_string(tag)).has_value() ||
              TakeInjectedFailure("pool:0").has_value();
  void* p = nullptr;
  if (!fail) {
    // A 0-byte request mallocs 1 byte so a unique pointer comes back, and the memset covers 0
    // bytes.
    p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p) std::memset(p, zero ? 0 : kUninitialisedFill, bytes);
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  // A usage entry is created for the tag even when the allocation fails, so failed_allocations
  // shows up in PoolUsageByTag.
  PoolTagUsage& usage = g_usage[tag];
  usage.tag = tag;
  if (!p) {
    usage.failed_allocations++;
    return nullptr;
  }
  usage.live_allocations++;
  usage.live_bytes += bytes;
  usage.total_allocations++;
  // The owner is the driver in the current context at allocation time; LivePoolAllocations reports
  // by that driver's name.
  g_live[p] = Live{tag, paged, bytes, CurrentContext().driver};
  return p;
}

// A null or unknown pointer, or a tag mismatch, is reported and returns without freeing, so the
// memory stays live and counted. A paged free at DISPATCH_LEVEL is reported but still frees.
void Free(void* p, std::optional<ULONG> tag, const char* routine) {
  if (!p) {
    ReportViolation(std::string("BAD_POOL_CALLER: ") + routine + " of a null pointer");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_live.find(p);
    if (it == g_live.end()) {
      ReportViolation(std::string("BAD_POOL_CALLER: ") + routine +
                      " of memory that is not a live pool allocation");
      return;
    }
    if (tag && *tag != it->second.tag) {
      ReportViolation(std::string("BAD_POOL_CALLER: ") + routine + " with tag '" + TagText(*tag) +
                      "' of memory allocated with tag '" + TagText(it->second.tag) + "'");
      return;
    }
    if (it->second.paged && CurrentContext().irql >= DISPATCH_LEVEL) {
      ReportViolation(std::string("IRQL_NOT_LESS_OR_EQUAL: ") + routine +
                      " of paged memory at DISPATCH_LEVEL");
    }
    PoolTagUsage& usage = g_usage[it->second.tag];
    usage.live_allocations--;
    usage.live_bytes -= it->second.bytes;
    g_live.erase(it);
  }
  // free runs after the lock is released, once the record is gone.
  std::free(p);
}

}  // namespace

std::string TagText(ULONG tag) {
  // Multi-character constants put the first character in the most significant byte.
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = static_cast<char>((tag >> shift) & 0xff);
    text += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  return text;
}

// Matches on the driver's name string, not the pointer, and walks every live allocation.
std::vector<PoolAllocation> LivePoolAllocations(const std::string& driver) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<PoolAllocation> out;
  for (const auto& [p, live] : g_live) {
    std::string name = DriverName(live.driver);
    if (name == driver) out.push_back({live.tag, live.paged, live.bytes, name});
  }
  return out;
}

// Ordered by tag because g_usage is a std::map.
std::vector<PoolTagUsage> PoolUsageByTag() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<PoolTagUsage> out;
  for (const auto& [tag, usage] : g_usage) out.push_back(usage);
  return out;
}

// Clears the per-tag counters only; g_live is kept, so LivePoolAllocations still reports
// allocations made before the reset.
void ResetPool() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_usage.clear();
}

}  // namespace keelstone::wdk

extern "C" {

PVOID ExAllocatePool2(POOL_FLAGS flags, SIZE_T numberOfBytes, ULONG tag) {
  // Returns before Allocate, so a zero tag is neither reported nor counted.
  if (tag == 0) return nullptr;  // documented: a zero tag is an invalid parameter, not a crash
  bool paged = (flags & POOL_FLAG_PAGED) != 0;
  // Exactly one pool type must be set. With flags 0, paged is false and so is the non-paged test,
  // so the violation fires and the allocation proceeds as non-paged.
  if (paged == ((flags & (POOL_FLAG_NON_PAGED | POOL_FLAG_NON_PAGED_EXECUTE)) != 0)) {
    keelstone::wdk::ReportViolation("BAD_POOL_CALLER: ExAllocatePool2 needs exactly one pool type flag");
  }
  // Memory is zeroed unless POOL_FLAG_UNINITIALIZED is given, in which case it carries the fill
  // pattern.
  void* p = keelstone::wdk::Allocate(paged, numberOfBytes, tag,
                                     (flags & POOL_FLAG_UNINITIALIZED) == 0, "ExAllocatePool2");
  // The raise is modelled as a reported violation; null is still returned.
  if (!p && (flags & POOL_FLAG_RAISE_ON_FAILURE)) {
    keelstone::wdk::ReportViolation("ExAllocatePool2 raised STATUS_INSUFFICIENT_RESOURCES");
  }
  return p;
}

// Never zeroed, so the driver sees the fill pattern.
PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag) {
  return keelstone::wdk::Allocate(keelstone::wdk::IsPagedType(poolType), numberOfBytes, tag, false,
                                  "ExAllocatePoolWithTag");
}

PVOID ExAllocatePoolZero(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag) {
  return keelstone::wdk::Allocate(keelstone::wdk::IsPagedType(poolType), numberOfBytes, tag, true,
                                  "ExAllocatePoolZero");
}

VOID ExFreePoolWithTag(PVOID p, ULONG tag) { keelstone::wdk::Free(p, tag, "ExFreePoolWithTag"); }

// No tag check is made, unlike ExFreePoolWithTag.
VOID ExFreePool(PVOID p) { keelstone::wdk::Free(p, std::nullopt, "ExFreePool"); }

}  // extern "C"
