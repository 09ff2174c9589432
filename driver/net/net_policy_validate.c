/* ostriknet: validation of KSNP blobs. A file of its own, free of the driver's state, so that the
 * service's tests can hold the blobs it compiles against the very code that will receive them. */
#include "driver/net/net_policy.h"

#include "driver/common/ks_policy_check.h"

/* A table of count entries of rowBytes at offset lies inside size, without 32-bit overflow. */
static BOOLEAN KsNetTableInside(ULONG offset, ULONG count, ULONG rowBytes, ULONG size)
{
    /* An empty table passes whatever its offset. */
    if (count == 0) return TRUE;
    ULONG64 bytes = (ULONG64)count * rowBytes;
    /* For example, offset 0xFFFFFFF0 with one 32-byte row ends at 0x100000010, over MAXULONG, and
       is refused rather than wrapping to 0x10. */
    if (bytes > MAXULONG) return FALSE;
    ULONG64 end = (ULONG64)offset + bytes;
    return end <= MAXULONG && end <= size;
}

static int KsNetValidateAppPattern(const UCHAR* entry, const UCHAR* pool, ULONG poolBytes)
{
    /* The entry's first four bytes are a string-pool offset checked by the common pattern check; a
       STARS result gets KS_NETP_STARS and any other failure KS_NETP_APP_STRING. */
    switch (KsPolicyCheckPattern(pool, poolBytes, KsNetRead32(entry))) {
    case KS_PATTERN_CHECK_OK: break;
    case KS_PATTERN_CHECK_STARS: return KS_NETP_STARS;
    default: return KS_NETP_APP_STRING;
    }
    /* Every byte after the offset is reserved and must be 0. */
    for (ULONG i = 4; i < sizeof(NetAppPattern); ++i) {
        if (entry[i] != 0) return KS_NETP_RESERVED;
    }
    return KS_NETP_OK;
}

/* Byte layout: family, prefix length, protocol, one reserved byte, then the low and high ports. */
static int KsNetValidateCidr(const UCHAR* e)
{
    UCHAR family = e[0];
    UCHAR prefix = e[1];
    UCHAR protocol = e[2];
    if (family != KS_NET_FAMILY_V4 && family != KS_NET_FAMILY_V6) return KS_NETP_RANGE;
    if (protocol != KS_NET_PROTOCOL_ANY && protocol != KS_NET_PROTOCOL_TCP && protocol != KS_NET_PROTOCOL_UDP) {
        return KS_NETP_RANGE;
    }
    if (prefix > (family == KS_NET_FAMILY_V4 ? 32 : 128)) return KS_NETP_RANGE;
    USHORT lo = KsNetRead16(e + 4);
    USHORT hi = KsNetRead16(e + 6);
    /* A low port of 0 skips the order check; 80..79 is refused, 80..80 passes. */
    if (lo != 0 && hi < lo) return KS_NETP_RANGE;
    if (e[3] != 0) return KS_NETP_RESERVED;
    return KS_NETP_OK;
}

static int KsNetValidateRule(const UCHAR* r, ULONG appPatternCount, ULONG cidrCount)
{
    /* Byte 8 must be a verdict no higher than KS_VERDICT_LOG, byte 9 must hold only flags in
       KS_NET_RULE_FLAGS_VALID, bytes 10 and 11 are reserved, and the word at 4 must be 0 or 1. */
    if (r[8] > KS_VERDICT_LOG) return KS_NETP_RANGE;
    if (r[10] != 0 || r[11] != 0) return KS_NETP_RESERVED;
    if (KsNetRead32(r + 4) > 1) return KS_NETP_RANGE;
    if ((r[9] & ~KS_NET_RULE_FLAGS_VALID) != 0) return KS_NETP_RESERVED;
    /* 64-bit sums: a first index near 2^32 must not wrap back inside the table. */
    if ((ULONG64)KsNetRead32(r + 12) + KsNetRead32(r + 16) > appPatternCount) return KS_NETP_RULE_REFS;
    /* For example, a first index of 0xFFFFFFFF with count 2 sums to 0x100000001, above any cidr
       count, where a 32-bit sum would give 1. */
    if ((ULONG64)KsNetRead32(r + 20) + KsNetRead32(r + 24) > cidrCount) return KS_NETP_RULE_REFS;
    return KS_NETP_OK;
}

static int KsNetValidatePrefilter(const UCHAR* b, ULONG size, ULONG poolOffset, ULONG poolBytes)
{
    /* The prefilter's header fields start at byte 56 and are checked against the string pool's
       offset and size. */
    return KsPolicyPrefilterValid(b, size, 56, poolOffset, poolBytes) ? KS_NETP_OK : KS_NETP_PREFILTER;
}

/* The checks run in order: header, bounds, actions, then each pattern, CIDR and rule. The first
   failing check's code is returned. */
int KsNetValidatePolicyBlob(const void* blob, ULONG size)
{
    const UCHAR* b = (const UCHAR*)blob;
    if (!b || size < KS_NET_POLICY_HEADER_V1_BYTES || KsNetRead32(b) != KS_NET_POLICY_MAGIC) return KS_NETP_HEADER;
    ULONG version = KsNetRead32(b + 4);
    if (version != KS_POLICY_VERSION_1 && version != KS_POLICY_VERSION_2) return KS_NETP_HEADER;
    if (version == KS_POLICY_VERSION_2 && size < KS_NET_POLICY_HEADER_V2_BYTES) return KS_NETP_HEADER;
    ULONG ruleCount = KsNetRead32(b + 16);
    ULONG rulesOffset = KsNetRead32(b + 20);
    ULONG appCount = KsNetRead32(b + 24);
    ULONG appOffset = KsNetRead32(b + 28);
    ULONG cidrCount = KsNetRead32(b + 32);
    ULONG cidrOffset = KsNetRead32(b + 36);
    ULONG poolBytes = KsNetRead32(b + 40);
    ULONG poolOffset = KsNetRead32(b + 44);
    if (ruleCount > KS_NET_POLICY_MAX_RULES || appCount > KS_NET_POLICY_MAX_APP_PATTERNS ||
        cidrCount > KS_NET_POLICY_MAX_CIDRS) {
        return KS_NETP_HEADER;
    }
    ULONG header = version == KS_POLICY_VERSION_2 ? KS_NET_POLICY_HEADER_V2_BYTES : KS_NET_POLICY_HEADER_V1_BYTES;
    /* The rule table may not start inside the header, whose size depends on the version. */
    if (rulesOffset < header) return KS_NETP_BOUNDS;
    /* The string pool is checked as a table of poolBytes one-byte rows. */
    if (!KsNetTableInside(rulesOffset, ruleCount, sizeof(NetPolicyRule), size) ||
        !KsNetTableInside(appOffset, appCount, sizeof(NetAppPattern), size) ||
        !KsNetTableInside(cidrOffset, cidrCount, sizeof(NetCidrEntry), size) ||
        !KsNetTableInside(poolOffset, poolBytes, 1, size)) {
        return KS_NETP_BOUNDS;
    }
    /* The default, stale-generation and loopback-unmatched actions, as KsNetBuildPolicySnapshot
       reads them, must be verdicts no higher than KS_VERDICT_LOG. Bytes 51 to 55 are reserved. */
    if (b[48] > KS_VERDICT_LOG || b[49] > KS_VERDICT_LOG || b[50] > KS_VERDICT_LOG) return KS_NETP_RANGE;
    for (ULONG i = 51; i < 56; ++i) {
        if (b[i] != 0) return KS_NETP_RESERVED;
    }
    for (ULONG i = 0; i < appCount; ++i) {
        int code = KsNetValidateAppPattern(b + appOffset + (ULONG64)i * sizeof(NetAppPattern), b + poolOffset, poolBytes);
        if (code != KS_NETP_OK) return code;
    }
    for (ULONG i = 0; i < cidrCount; ++i) {
        int code = KsNetValidateCidr(b + cidrOffset + (ULONG64)i * sizeof(NetCidrEntry));
        if (code != KS_NETP_OK) return code;
    }
    for (ULONG i = 0; i < ruleCount; ++i) {
        int code = KsNetValidateRule(b + rulesOffset + (ULONG64)i * sizeof(NetPolicyRule), appCount, cidrCount);
        if (code != KS_NETP_OK) return code;
    }
    /* Version 1 has no prefilter table. */
    if (version == KS_POLICY_VERSION_1) return KS_NETP_OK;
    return KsNetValidatePrefilter(b, size, poolOffset, poolBytes);
}
