/* The one upper-case table of the system: the simple upper-case mapping of every UTF-16 code
 * unit. The drivers fold with it at any IRQL (it is plain constant data), the kernel stand-in's
 * RtlUpcaseUnicodeChar answers from it, and user-mode code that must fold as the drivers do links
 * it too. */
#ifndef OSTRIK_DRIVER_UPCASE_TABLE_H
#define OSTRIK_DRIVER_UPCASE_TABLE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint16_t KsUpcaseChar(uint16_t c);

#ifdef __cplusplus
}
#endif

#endif
