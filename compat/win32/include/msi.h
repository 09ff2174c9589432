#pragma once

// The Windows Installer's handle and context types. The calls themselves are reached through
// LoadLibraryW("msi.dll") and GetProcAddress by ordinal.

#include "windef.h"

typedef unsigned long MSIHANDLE;

typedef enum tagMSIINSTALLCONTEXT {
  MSIINSTALLCONTEXT_FIRSTVISIBLE = 0,
  MSIINSTALLCONTEXT_NONE = 0,
  MSIINSTALLCONTEXT_USERMANAGED = 1,
  MSIINSTALLCONTEXT_USERUNMANAGED = 2,
  MSIINSTALLCONTEXT_MACHINE = 4,
  MSIINSTALLCONTEXT_ALL = 7,
  MSIINSTALLCONTEXT_ALLUSERMANAGED = 8,
} MSIINSTALLCONTEXT;

#define MSIOPENPACKAGEFLAGS_IGNOREMACHINESTATE 0x00000001L
