/* <ntddstor.h> of the kit: the stand-in declares its GUIDs in <ntddk.h>. */
#pragma once

#include "ntddk.h"
