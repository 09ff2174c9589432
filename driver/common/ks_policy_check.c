/* The policy checks the drivers share. Blobs are read byte by byte: their fields need not be
 * aligned. */
#include "driver/common/ks_policy_check.h"

#include "ks_abi.h"

/* Assembles the value lowest byte first, so any offset can be read without alignment: bytes 01 02
   00 00 give 0x201, which is 513. */
static ULONG KsPcRead32(const UCHAR* p)
{
    return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24);
}

static USHORT KsPcRead16(const UCHAR* p)
{
    return (USHORT)(p[0] | (p[1] << 8));
}

int KsPolicyCheckPattern(const UCHAR* pool, ULONG poolBytes, ULONG offset)
{
    /* The pattern must start at a nonzero even offset and leave at least one whole two-byte unit
       in the pool. The ULONG64 sum cannot wrap. */
    if (offset == 0 || (offset & 1u) != 0 || offset >= poolBytes || (ULONG64)offset + 2 > poolBytes) {
        return KS_PATTERN_CHECK_OFFSET;
    }
    /* The scan stops at the longest allowed pattern or at the pool's end, whichever comes first. A
       trailing odd byte is never read, because the loop needs two bytes. */
    ULONG64 limit = (ULONG64)offset + 2u * KS_PATTERN_MAX_UNITS_WITH_NUL;
    if (limit > poolBytes) limit = poolBytes;
    ULONG stars = 0;
    for (ULONG64 at = offset; at + 2 <= limit; at += 2) {
        USHORT unit = KsPcRead16(pool + at);
        if (unit == 0) return KS_PATTERN_CHECK_OK;
        /* Stars are counted only up to the NUL. A pattern fails on its star count as soon as it
           exceeds the limit, before its end is seen. */
        if (unit == '*' && ++stars > KS_PATTERN_MAX_STARS) return KS_PATTERN_CHECK_STARS;
    }
    return KS_PATTERN_CHECK_NO_NUL;
}

BOOLEAN KsPolicyPrefilterValid(const UCHAR* blob, ULONG size, ULONG headAt, ULONG poolOffset, ULONG poolBytes)
{
    ULONG count = KsPcRead32(blob + headAt);
    ULONG offset = KsPcRead32(blob + headAt + 4);
    /* Each row is 8 bytes: a string offset and a unit count. The table must lie inside the blob
       and start at or after the pool's end. Example: 3 rows at offset 100 need a size of at least
       124. */
    if (count > KS_PREFILTER_MAX_ROWS || (ULONG64)offset + 8ull * count > size ||
        (ULONG64)offset < (ULONG64)poolOffset + poolBytes) {
        return FALSE;
    }
    for (ULONG i = 0; i < count; ++i) {
        ULONG stringOffset = KsPcRead32(blob + offset + 8u * i);
        ULONG units = KsPcRead32(blob + offset + 8u * i + 4);
        if (stringOffset == 0 || (stringOffset & 1u) != 0 || stringOffset >= poolBytes) return FALSE;
        /* Prefilter strings need no NUL, because the unit count alone keeps them inside the pool. */
        if (units < 1 || units > KS_PREFILTER_MAX_UNITS || (ULONG64)stringOffset + 2ull * units > poolBytes) {
            return FALSE;
        }
        for (ULONG u = 0; u < units; ++u) {
            USHORT unit = KsPcRead16(blob + poolOffset + stringOffset + 2u * u);
            /* Every unit must already be upper-case ASCII. Any unit of 0x80 or above, or any
               lower-case letter, fails the whole table. */
            if (unit >= 0x80 || (unit >= 'a' && unit <= 'z')) return FALSE;
        }
    }
    return TRUE;
}
