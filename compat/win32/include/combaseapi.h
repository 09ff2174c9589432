// COM task memory, which the shell's known-folder query allocates.
#pragma once

#include "winbase.h"

OSTRIK_WIN32_BEGIN_DECLS

LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb);
void WINAPI CoTaskMemFree(LPVOID pv);

OSTRIK_WIN32_END_DECLS
