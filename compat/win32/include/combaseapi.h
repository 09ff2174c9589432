// COM task memory, which the shell's known-folder query allocates, and the per-thread COM
// initialisation.
#pragma once

#include "winbase.h"

OSTRIK_WIN32_BEGIN_DECLS

LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb);
void WINAPI CoTaskMemFree(LPVOID pv);

typedef enum tagCOINIT {
  COINIT_MULTITHREADED = 0x0,
  COINIT_APARTMENTTHREADED = 0x2,
  COINIT_DISABLE_OLE1DDE = 0x4,
  COINIT_SPEED_OVER_MEMORY = 0x8,
} COINIT;

// Per thread: the first call picks the model (S_OK), a repeat in the same model counts (S_FALSE),
// another model fails with RPC_E_CHANGED_MODE; every successful call is balanced by one
// CoUninitialize. The failure "CoInitializeEx" returns the HRESULT a test chose.
HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
void WINAPI CoUninitialize(void);

OSTRIK_WIN32_END_DECLS
