/* The pattern language: '?' one code unit (the backslash included), '*' any run of units without
 * a backslash, '**' any run at all; literals compare through the upcase table when asked; the
 * match is anchored at both ends.
 *
 * Two searches, both bounded by pattern length x subject length whatever the stars, without
 * recursion or allocation, safe at DISPATCH_LEVEL: greedy backtracking for patterns without a
 * '?' after a star (nearly all), and otherwise the language run as a set of pattern positions
 * advanced one subject unit at a time (a bitmap on the stack). */
#include "driver/common/ks_glob.h"

#include "driver/common/upcase_table.h"

#define KS_GLOB_WORDS ((KS_GLOB_MAX_PATTERN_UNITS + 1 + 63) / 64)

static ULONG KsGlobLowestBit(ULONG64 word)
{
#if defined(_MSC_VER)
    unsigned long index;
    _BitScanForward64(&index, word);
    return (ULONG)index;
#else
    return (ULONG)__builtin_ctzll(word);
#endif
}

static inline BOOLEAN KsGlobSameUnit(WCHAR a, WCHAR b, BOOLEAN caseInsensitive)
{
    if (a == b) return TRUE;
    if (!caseInsensitive) return FALSE;
    if ((a | b) < 0x80) {
        /* ASCII: only letters fold, and a letter's two cases differ in bit 5 alone. */
        if ((a ^ b) != 0x20) return FALSE;
        WCHAR la = (WCHAR)(a | 0x20);
        return la >= 'a' && la <= 'z';
    }
    return KsUpcaseChar((uint16_t)a) == KsUpcaseChar((uint16_t)b);
}

/* Adds position p to the set together with the positions it stands at without consuming a unit
 * (a star may take nothing). TRUE when that reaches a trailing '**', which takes whatever rest
 * the subject has. */
static BOOLEAN KsGlobAdd(ULONG64* set, PCWSTR pattern, ULONG patternLength, ULONG p)
{
    for (;;) {
        set[p / 64] |= 1ULL << (p % 64);
        if (p >= patternLength || pattern[p] != '*') return FALSE;
        if (p + 1 < patternLength && pattern[p + 1] == '*') {
            if (p + 2 == patternLength) return TRUE;
            p += 2;
        } else {
            p += 1;
        }
    }
}

#define KS_GLOB_UNSET 0xFFFFFFFFu

/* Greedy matching with two backtrack points, the latest '*' and the latest '**' (a run of two or
 * more stars is one '**': the language cannot tell them apart), as the core's segment glob
 * does. That is enough while stars and literals keep to one backslash-delimited segment; a '?'
 * after a star can take a backslash and join segments, so reaching one answers KS_GLOB_UNSURE
 * and the caller runs the position-set search instead. Bounded by pattern x subject steps: a
 * failed '**' attempt skips the positions that would only retry the same segment. */
#define KS_GLOB_UNSURE 2

static int KsGlobBacktrack(PCWSTR pattern, ULONG m, PCWSTR subject, ULONG n, ULONG t, ULONG i,
                           BOOLEAN caseInsensitive)
{
    ULONG star_t = KS_GLOB_UNSET, star_i = 0;
    ULONG dstar_t = KS_GLOB_UNSET, dstar_i = 0;
    ULONG first_star_i = KS_GLOB_UNSET;
    for (;;) {
        if (t == m) {
            if (i == n) return TRUE;
        } else if (pattern[t] == '*') {
            ULONG run = 1;
            while (t + run < m && pattern[t + run] == '*') ++run;
            if (run == 1) {
                star_t = t + 1;
                star_i = i;
                if (first_star_i == KS_GLOB_UNSET) first_star_i = i;
                ++t;
                continue;
            }
            if (t + run == m) return TRUE;
            dstar_t = t + run;
            dstar_i = i;
            star_t = KS_GLOB_UNSET;
            first_star_i = KS_GLOB_UNSET;
            t += run;
            continue;
        } else if (pattern[t] == '?' && (star_t != KS_GLOB_UNSET || dstar_t != KS_GLOB_UNSET)) {
            return KS_GLOB_UNSURE;
        } else if (i < n) {
            WCHAR pc = pattern[t];
            WCHAR sc = subject[i];
            if (pc == sc || pc == '?' || (caseInsensitive && KsGlobSameUnit(pc, sc, TRUE))) {
                ++t;
                ++i;
                continue;
            }
        }
        if (star_t != KS_GLOB_UNSET && star_i < n && subject[star_i] != '\\') {
            i = ++star_i;
            t = star_t;
            continue;
        }
        if (dstar_t != KS_GLOB_UNSET && dstar_i < n) {
            ULONG next = dstar_i + 1;
            if (first_star_i != KS_GLOB_UNSET) {
                /* Every continuation from the first '*' of this attempt, started anywhere up to
                 * the end of its segment, failed; the tokens between '**' and that '*' have a
                 * fixed width, so '**' positions that keep the '*' in that segment cannot succeed. */
                ULONG seg_end = first_star_i;
                while (seg_end < n && subject[seg_end] != '\\') ++seg_end;
                if (seg_end == n) return FALSE;
                ULONG lead = first_star_i - dstar_i;
                if (seg_end + 1 - lead > next) next = seg_end + 1 - lead;
                if (next > n) return FALSE;
            }
            /* An attempt can only start where the token after '**' matches, when that is a
             * literal: skip straight to the next such unit. */
            WCHAR lit = pattern[dstar_t];
            if (lit != '*' && lit != '?') {
                while (next < n && !(subject[next] == lit || (caseInsensitive && KsGlobSameUnit(lit, subject[next], TRUE)))) {
                    ++next;
                }
                if (next >= n) return FALSE;
            }
            dstar_i = next;
            i = next;
            t = dstar_t;
            star_t = KS_GLOB_UNSET;
            first_star_i = KS_GLOB_UNSET;
            continue;
        }
        return FALSE;
    }
}

BOOLEAN KsGlobMatchAt(PCWSTR pattern, ULONG patternLength, PCWSTR subject, ULONG subjectLength,
                      ULONG patternIndex, ULONG subjectIndex, BOOLEAN caseInsensitive)
{
    if (patternLength > KS_GLOB_MAX_PATTERN_UNITS || patternIndex > patternLength ||
        subjectIndex > subjectLength) {
        return FALSE;
    }
    if (patternIndex < patternLength && (!pattern || !subject)) return FALSE;
    int quick = KsGlobBacktrack(pattern, patternLength, subject, subjectLength, patternIndex, subjectIndex,
                                caseInsensitive);
    if (quick != KS_GLOB_UNSURE) return quick ? TRUE : FALSE;
    ULONG words = (patternLength + 1 + 63) / 64;
    ULONG64 current[KS_GLOB_WORDS];
    ULONG64 next[KS_GLOB_WORDS];
    for (ULONG w = 0; w < words; ++w) current[w] = 0;
    if (KsGlobAdd(current, pattern, patternLength, patternIndex)) return TRUE;
    for (ULONG s = subjectIndex; s < subjectLength; ++s) {
        WCHAR c = subject[s];
        BOOLEAN any = FALSE;
        for (ULONG w = 0; w < words; ++w) next[w] = 0;
        for (ULONG w = 0; w < words; ++w) {
            ULONG64 word = current[w];
            while (word) {
                ULONG bit = KsGlobLowestBit(word);
                word &= word - 1;
                ULONG p = w * 64 + bit;
                if (p >= patternLength) continue;
                WCHAR token = pattern[p];
                if (token == '*') {
                    /* A '**' (never trailing here) takes any unit; a single '*' any but '\'. */
                    if ((p + 1 < patternLength && pattern[p + 1] == '*') || c != '\\') {
                        if (KsGlobAdd(next, pattern, patternLength, p)) return TRUE;
                        any = TRUE;
                    }
                } else if (token == '?' || KsGlobSameUnit(token, c, caseInsensitive)) {
                    if (KsGlobAdd(next, pattern, patternLength, p + 1)) return TRUE;
                    any = TRUE;
                }
            }
        }
        if (!any) return FALSE;
        for (ULONG w = 0; w < words; ++w) current[w] = next[w];
    }
    return (current[patternLength / 64] >> (patternLength % 64)) & 1;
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
    /* Each subject unit is folded once and tried as the start of every row; any row found
     * anywhere gives 1, so the order of the search does not change the answer. Units that start
     * no row are passed over with one look at a bitmap of the rows' first units. */
    ULONG64 starts[2] = { 0, 0 };
    BOOLEAN all_ascii = TRUE;
    for (ULONG i = 0; i < count; ++i) {
        WCHAR first = table->rows[i][0];
        if (first < 128) starts[first / 64] |= 1ULL << (first % 64);
        else all_ascii = FALSE;
    }
    for (ULONG j = 0; j < subjectLength; ++j) {
        uint16_t first = KsUpcaseChar((uint16_t)subject[j]);
        if (all_ascii && (first >= 128 || !((starts[first / 64] >> (first % 64)) & 1))) continue;
        for (ULONG i = 0; i < count; ++i) {
            ULONG length = table->lengths[i];
            if (length == 0 || length > 64 || length > subjectLength - j) continue;
            if ((uint16_t)table->rows[i][0] != first) continue;
            ULONG k = 1;
            while (k < length && KsUpcaseChar((uint16_t)subject[j + k]) == (uint16_t)table->rows[i][k]) ++k;
            if (k == length) return 1;
        }
    }
    return 0;
}
