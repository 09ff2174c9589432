/* The drivers' pattern language (KsGlobMatch) and the prefilter substring test. Both run at up
 * to DISPATCH_LEVEL, allocate nothing and take no lock. */
#ifndef OSTRIK_DRIVER_KS_GLOB_H
#define OSTRIK_DRIVER_KS_GLOB_H

#include <ntddk.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Longest pattern the matcher takes (the blob validators allow 259 units); longer ones match
 * nothing. */
#define KS_GLOB_MAX_PATTERN_UNITS 1023u

/* The prefilter part of a policy snapshot: at most 16 rows of upper-case ASCII. */
typedef struct _KS_PREFILTER_TABLE {
    ULONG count;
    USHORT lengths[16];
    WCHAR rows[16][64];
} KS_PREFILTER_TABLE, *PKS_PREFILTER_TABLE;

BOOLEAN KsGlobMatch(PCWSTR pattern, ULONG patternLength, PCWSTR subject, ULONG subjectLength,
                    BOOLEAN caseInsensitive);
BOOLEAN KsGlobMatchAt(PCWSTR pattern, ULONG patternLength, PCWSTR subject, ULONG subjectLength,
                      ULONG patternIndex, ULONG subjectIndex, BOOLEAN caseInsensitive);
ULONG KsPrefilterMatch(const KS_PREFILTER_TABLE* table, PCWSTR subject, ULONG subjectLength);

#ifdef __cplusplus
}
#endif

#endif
