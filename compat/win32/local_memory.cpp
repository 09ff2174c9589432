// LocalAlloc/LocalFree and the COM task allocator: plain heap blocks, so that every buffer the
// layer hands out (SID texts, security descriptors, known-folder paths) is freed the Windows way.
#include <combaseapi.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>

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
