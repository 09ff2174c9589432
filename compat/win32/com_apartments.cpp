// COM initialisation per thread: which model the thread chose and how many successful
// initialisations still wait for their CoUninitialize. Tests read the count through
// com_apartments.h to see that a caller balanced its calls.
#include "compat/win32/com_apartments.h"

#include <objbase.h>

#include "compat/win32/fault_injection.h"

namespace keelstone::win32 {
namespace {

thread_local int com_model = -1;  // COINIT_APARTMENTTHREADED or COINIT_MULTITHREADED; -1: none
thread_local int com_count = 0;

}  // namespace

int ComInitCountOnThisThread() { return com_count; }

}  // namespace keelstone::win32

using keelstone::win32::com_count;
using keelstone::win32::com_model;

extern "C" HRESULT WINAPI CoInitializeEx(LPVOID, DWORD dwCoInit) {
  DWORD injected;
  if (keelstone::win32::TakeInjectedFailure("CoInitializeEx", &injected)) return static_cast<HRESULT>(injected);
  const int model = (dwCoInit & COINIT_APARTMENTTHREADED) ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
  if (com_count == 0) {
    com_model = model;
    com_count = 1;
    return S_OK;
  }
  if (com_model != model) return RPC_E_CHANGED_MODE;
  ++com_count;
  return S_FALSE;
}

extern "C" void WINAPI CoUninitialize(void) {
  if (com_count > 0 && --com_count == 0) com_model = -1;
}
