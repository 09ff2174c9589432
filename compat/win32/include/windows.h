// The Windows API as the Windows components of this product use it, declared for the Linux
// build: our own declarations with the Windows names, signatures and values, implemented by the
// stand-in library (compat/win32). On Windows the real SDK header is used instead.
#pragma once

#include "windef.h"
#include "winerror.h"
#include "winnt.h"
#include "winbase.h"
#include "winsvc.h"
#include "winreg.h"
#include "processthreadsapi.h"
#include "profileapi.h"
#include "winuser.h"
