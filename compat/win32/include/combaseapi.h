// COM task memory, which the shell's known-folder query allocates, and the per-thread COM
// initialisation.
#pragma once

#include "winbase.h"

OSTRIK_WIN32_BEGIN_DECLS

LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb);
void WINAPI CoTaskMemFree(LPVOID pv);

#define STDMETHODCALLTYPE
#define REFCLSID const CLSID&

typedef enum tagCLSCTX {
  CLSCTX_INPROC_SERVER = 0x1,
  CLSCTX_INPROC_HANDLER = 0x2,
  CLSCTX_LOCAL_SERVER = 0x4,
  CLSCTX_ALL = 0x17,
} CLSCTX;

OSTRIK_WIN32_END_DECLS

#ifdef __cplusplus
inline bool IsEqualGUID(REFGUID a, REFGUID b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         __builtin_memcmp(a.Data4, b.Data4, sizeof(a.Data4)) == 0;
}
#define IsEqualIID IsEqualGUID
#define IsEqualCLSID IsEqualGUID

// The root of every COM interface.
struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

 protected:
  ~IUnknown() = default;
};
typedef IUnknown* LPUNKNOWN;
extern "C" const IID IID_IUnknown;
#endif

OSTRIK_WIN32_BEGIN_DECLS

// Creates an object of a class this layer knows (the common item dialogs, shobjidl.h) on a
// thread that initialised COM: CO_E_NOTINITIALIZED otherwise, REGDB_E_CLASSNOTREG for other
// classes, E_NOINTERFACE for an interface the object lacks. The failure "CoCreateInstance"
// returns the HRESULT a test chose.
HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);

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
