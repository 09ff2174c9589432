#pragma once

// The command-line splitter (shell32).

#include "windef.h"

#ifdef __cplusplus
extern "C" {
#endif

// The arguments of a command line, split as programs' startup code splits them; the array and
// its texts are one block for LocalFree.
LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs);

#ifdef __cplusplus
}
#endif
