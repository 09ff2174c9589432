// Shell folder queries.
#pragma once

#include "combaseapi.h"
#include "knownfolders.h"

// Bit values for dwFlags of SHGetKnownFolderPath; they may be combined with |, and KF_FLAG_DEFAULT
// sets none.
#define KF_FLAG_DEFAULT 0x00000000
#define KF_FLAG_CREATE 0x00008000
#define KF_FLAG_DONT_VERIFY 0x00004000

OSTRIK_WIN32_BEGIN_DECLS

HRESULT WINAPI SHGetKnownFolderPath(REFKNOWNFOLDERID rfid, DWORD dwFlags, HANDLE hToken,
                                    PWSTR* ppszPath);

OSTRIK_WIN32_END_DECLS
