// Shell calls: the command-line splitter and ShellExecuteW.
#pragma once

#include "windef.h"
#include "winuser.h"

OSTRIK_WIN32_BEGIN_DECLS

// The arguments of a command line, split as programs' startup code splits them; the array and
// its texts are one block for LocalFree.
LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs);

// The stand-in opens nothing: it records "open <file>" in the prefix's ui log and answers a
// value above 32 (success).
HINSTANCE WINAPI ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters,
                               LPCWSTR lpDirectory, INT nShowCmd);

OSTRIK_WIN32_END_DECLS
