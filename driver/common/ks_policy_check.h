/* Checks the three policy formats share: a glob pattern in the string pool, and the prefilter
 * table. Each driver maps a failure to its own validation code. No state, so the service's tests
 * run these through the drivers' validators too. */
#ifndef OSTRIK_DRIVER_KS_POLICY_CHECK_H
#define OSTRIK_DRIVER_KS_POLICY_CHECK_H

#include <ntddk.h>

#ifdef __cplusplus
extern "C" {
#endif

/* KsPolicyCheckPattern results */
#define KS_PATTERN_CHECK_OK 0
#define KS_PATTERN_CHECK_OFFSET 1 /* zero, odd, or with no whole unit left in the pool */
#define KS_PATTERN_CHECK_STARS 2  /* more stars than a pattern may hold */
#define KS_PATTERN_CHECK_NO_NUL 3 /* no NUL within the longest pattern or the pool */

/* The pattern at byte `offset` of a pool of `poolBytes`. */
int KsPolicyCheckPattern(const UCHAR* pool, ULONG poolBytes, ULONG offset);

/* The prefilter table whose row count and offset are at `headAt` and `headAt + 4` of the blob:
 * rows inside the blob and after the pool, each a string of 1 to KS_PREFILTER_MAX_UNITS
 * characters in the pool, all ASCII without lower-case letters. */
BOOLEAN KsPolicyPrefilterValid(const UCHAR* blob, ULONG size, ULONG headAt, ULONG poolOffset, ULONG poolBytes);

#ifdef __cplusplus
}
#endif

#endif
