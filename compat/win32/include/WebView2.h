// The one loader call of the web-view runtime the desktop program makes before any window: the
// installed runtime's version. The stand-in answers from the runtime's registration in the
// prefix registry (see webview2_loader.cpp).
#pragma once

#include "windef.h"
#include "winerror.h"

OSTRIK_WIN32_BEGIN_DECLS

HRESULT WINAPI GetAvailableCoreWebView2BrowserVersionString(PCWSTR browserExecutableFolder, LPWSTR* versionInfo);

OSTRIK_WIN32_END_DECLS
