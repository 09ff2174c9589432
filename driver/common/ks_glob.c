/* The pattern language: '?' one code unit (the backslash included), '*' any run of units without
 * a backslash, '**' any run at all; literals compare through the upcase table when asked; the
 * match is anchored at both ends.
 *
 * The language is regular, so the matcher runs it as a set of pattern positions advanced one
 * subject unit at a time: time bounded by pattern length x subject length whatever the stars,
 * no recursion, no allocation (the set is a bitmap on the stack), safe at DISPATCH_LEVEL. */
#include "driver/common/ks_glob.h"

#include "driver/common/upcase_table.h"

#define KS_GLOB_WORDS ((KS_GLOB_MAX_PATTERN_UNITS + 1 + 63) / 64)

typedef struct _KS_GLOB_SET {
    ULONG64 bits[KS_GLOB_WORDS];
} KS_GLOB_SET;

static BOOLEAN KsGlobTest(const KS_GLOB_SET* set, ULONG p)
{
    return (set->bits[p / 64] >> (p % 64)) & 1;
}

static VOID KsGlobAdd(KS_GLOB_SET* set, ULONG p)
{
    set->bits[p / 64] |= 1ULL << (p % 64);
}

/* A position at a '*' also stands at the position after its star token, which takes nothing;
 * every such step goes forward, so one ascending pass closes the set. */
static VOID KsGlobClose(KS_GLOB_SET* set, PCWSTR pattern, ULONG patternLength)
{
    for (ULONG p = 0; p < patternLength; ++p) {
        if (!KsGlobTest(set, p) || pattern[p] != '*') continue;
        if (p + 1 < patternLength && pattern[p + 1] == '*') {
            KsGlobAdd(set, p + 2);
        } else {
            KsGlobAdd(set, p + 1);
        }
    }
}

static BOOLEAN KsGlobSameUnit(WCHAR a, WCHAR b, BOOLEAN caseInsensitive)
{
    if (a == b) return TRUE;
    return caseInsensitive && KsUpcaseChar((uint16_t)a) == KsUpcaseChar((uint16_t)b);
}

BOOLEAN KsGlobMatchAt(PCWSTR pattern, ULONG patternLength, PCWSTR subject, ULONG subjectLength,
                      ULONG patternIndex, ULONG subjectIndex, BOOLEAN caseInsensitive)
{
    if (patternLength > KS_GLOB_MAX_PATTERN_UNITS || patternIndex > patternLength ||
        subjectIndex > subjectLength) {
        return FALSE;
    }
    if (patternIndex < patternLength && (!pattern || !subject)) return FALSE;
    KS_GLOB_SET current;
    RtlZeroMemory(&current, sizeof current);
    KsGlobAdd(&current, patternIndex);
    KsGlobClose(&current, pattern, patternLength);
    for (ULONG s = subjectIndex; s < subjectLength; ++s) {
        WCHAR c = subject[s];
        KS_GLOB_SET next;
        RtlZeroMemory(&next, sizeof next);
        BOOLEAN any = FALSE;
        for (ULONG w = 0; w < KS_GLOB_WORDS; ++w) {
            ULONG64 word = current.bits[w];
            while (word) {
                ULONG bit = 0;
                while (!((word >> bit) & 1)) ++bit;
                word &= word - 1;
                ULONG p = w * 64 + bit;
                if (p >= patternLength) continue;
                WCHAR token = pattern[p];
                if (token == '*') {
                    if (p + 1 < patternLength && pattern[p + 1] == '*') {
                        /* A trailing '**' takes the whole rest, separators included. */
                        if (p + 2 == patternLength) return TRUE;
                        KsGlobAdd(&next, p);
                        any = TRUE;
                    } else if (c != '\\') {
                        KsGlobAdd(&next, p);
                        any = TRUE;
                    }
                } else if (token == '?' || KsGlobSameUnit(token, c, caseInsensitive)) {
                    KsGlobAdd(&next, p + 1);
                    any = TRUE;
                }
            }
        }
        if (!any) return FALSE;
        KsGlobClose(&next, pattern, patternLength);
        current = next;
    }
    return KsGlobTest(&current, patternLength);
}

BOOLEAN KsGlobMatch(PCWSTR pattern, ULONG patternLength, PCWSTR subject, ULONG subjectLength,
                    BOOLEAN caseInsensitive)
{
    if (patternLength == 0) return subjectLength == 0;
    if (!pattern || !subject) return FALSE;
    return KsGlobMatchAt(pattern, patternLength, subject, subjectLength, 0, 0, caseInsensitive);
}

ULONG KsPrefilterMatch(const KS_PREFILTER_TABLE* table, PCWSTR subject, ULONG subjectLength)
{
    if (!table || !subject) return 0;
    ULONG count = table->count > 16 ? 16 : table->count;
    for (ULONG i = 0; i < count; ++i) {
        ULONG length = table->lengths[i];
        if (length == 0 || length > 64 || length > subjectLength) continue;
        for (ULONG j = 0; j + length <= subjectLength; ++j) {
            ULONG k = 0;
            while (k < length && KsUpcaseChar((uint16_t)subject[j + k]) == (uint16_t)table->rows[i][k]) ++k;
            if (k == length) return 1;
        }
    }
    return 0;
}
