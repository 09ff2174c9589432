#pragma once

// Version resources of executables: the RT_VERSION resource of a PE image, and the queries into
// its tree of blocks.

#include "windef.h"

#ifdef __cplusplus
extern "C" {
#endif

// The size of the block GetFileVersionInfoW fills; 0 (last error set) when the file has no
// version resource.
DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle);
BOOL WINAPI GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
// "\" gives the fixed information, "\VarFileInfo\Translation" the language and code-page pairs
// (bytes), "\StringFileInfo\<lang><cp>\<name>" a string (characters, the NUL included). The
// pointer stays valid as long as the block.
BOOL WINAPI VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, unsigned int* puLen);

#ifdef __cplusplus
}
#endif
