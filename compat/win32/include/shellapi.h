// Shell calls: ShellExecuteW.
#pragma once

#include "windef.h"
#include "winuser.h"

OSTRIK_WIN32_BEGIN_DECLS

// The stand-in opens nothing: it records "open <file>" in the prefix's ui log and answers a
// value above 32 (success).
HINSTANCE WINAPI ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters,
                               LPCWSTR lpDirectory, INT nShowCmd);

OSTRIK_WIN32_END_DECLS
