// LocalAlloc/LocalFree and the COM task allocator: plain heap blocks, so that every buffer the
// layer hands out (SID texts, security descriptors, known-folder paths) is freed the Windows way.
#include <combaseapi.h>
#include <windows.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "compat/win32/fault_injection.h"

extern "C" HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  void* p = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, uBytes ? uBytes : 1)
                                     : std::malloc(uBytes ? uBytes : 1);
  if (p == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

extern "C" HLOCAL WINAPI LocalFree(HLOCAL hMem) {
  std::free(hMem);
  return nullptr;
}

extern "C" LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb ? cb : 1); }
extern "C" void WINAPI CoTaskMemFree(LPVOID pv) { std::free(pv); }

// The trim gives the C library's free memory back to the system; tests make it fail by name.
extern "C" BOOL WINAPI HeapSetInformation(HANDLE HeapHandle, HEAP_INFORMATION_CLASS HeapInformationClass,
                                          PVOID HeapInformation, SIZE_T HeapInformationLength) {
  (void)HeapHandle;
  if (keelstone::win32::FailInjected("HeapSetInformation")) return FALSE;
  if (HeapInformationClass != HeapOptimizeResources || HeapInformation == nullptr ||
      HeapInformationLength < sizeof(HEAP_OPTIMIZE_RESOURCES_INFORMATION)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto* information = static_cast<const HEAP_OPTIMIZE_RESOURCES_INFORMATION*>(HeapInformation);
  if (information->Version != HEAP_OPTIMIZE_RESOURCES_CURRENT_VERSION) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  malloc_trim(0);
  return TRUE;
}
