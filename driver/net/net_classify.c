/* ostriknet classify: every outbound connect attempt at the two connect layers is answered here,
 * at up to DISPATCH_LEVEL, from the installed snapshot and the process's tracker entry. No path
 * work, no allocation, no wait. */
#include "driver/net/net_driver.h"

#include <fwpsk.h>

static BOOLEAN KsNetCidrMatches(const NetCidrEntry* e, ULONG v4, const UCHAR* v6, UCHAR family, USHORT port,
                                UCHAR protocol)
{
    if (e->family != family) return FALSE;
    if (family == KS_NET_FAMILY_V4) {
        if (e->prefix_len != 0) {
            ULONG entry = ((ULONG)e->address[0] << 24) | ((ULONG)e->address[1] << 16) | ((ULONG)e->address[2] << 8) |
                          (ULONG)e->address[3];
            /* Prefixes of 32 or more are special-cased because shifting a 32-bit value by 32 is
               undefined in C. */
            ULONG mask = e->prefix_len >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> e->prefix_len);
            if ((entry & mask) != (v4 & mask)) return FALSE;
        }
    } else {
        /* IPv6 compares whole bytes, then the leading bits of the next byte: prefix 52 checks 6
           bytes and then byte 6 under mask 0xF0. */
        ULONG whole = e->prefix_len / 8u;
        ULONG rest = e->prefix_len % 8u;
        for (ULONG i = 0; i < whole; ++i) {
            if (e->address[i] != v6[i]) return FALSE;
        }
        if (rest != 0) {
            UCHAR mask = (UCHAR)(0xFFu << (8u - rest));
            if ((e->address[whole] & mask) != (v6[whole] & mask)) return FALSE;
        }
    }
    /* A nonzero port_lo means the inclusive range port_lo..port_hi; port_lo 0 with port_hi 1023
       means at most 1023; both zero allow any port. */
    if (e->port_lo != 0) {
        if (port < e->port_lo || port > e->port_hi) return FALSE;
    } else if (e->port_hi != 0 && port > e->port_hi) {
        return FALSE;
    }
    return e->protocol == KS_NET_PROTOCOL_ANY || e->protocol == protocol;
}

/* One candidate rule; TRUE when one of its destinations decided. */
static BOOLEAN KsNetTryRule(const KsNetPolicySnapshot* s, ULONG index, ULONG v4, const UCHAR* v6, UCHAR family,
                            USHORT port, UCHAR protocol, BOOLEAN loopback, BOOLEAN* hasLoopbackRule, UCHAR* verdict,
                            ULONG* ruleId)
{
    /* Out-of-range indices are ignored rather than read. */
    if (index >= s->rule_count) return FALSE;
    NetPolicyRule rule;
    KsNetSnapshotRule(s, index, &rule);
    if (!rule.enabled) return FALSE;
    /* This is recorded for every enabled loopback rule before the loopback filter, even when none
       of its destinations match. */
    if (rule.flags & KS_NET_RULE_MATCH_LOOPBACK) *hasLoopbackRule = TRUE;
    if (loopback && !(rule.flags & KS_NET_RULE_MATCH_LOOPBACK)) return FALSE;
    /* A rule with no destinations never matches. The sum is taken in 64 bits so that a large
       cidr_first cannot wrap past the bounds check. */
    if (rule.cidr_count == 0 || (ULONG64)rule.cidr_first + rule.cidr_count > s->cidr_count) return FALSE;
    for (ULONG i = 0; i < rule.cidr_count; ++i) {
        NetCidrEntry entry;
        KsNetSnapshotCidr(s, rule.cidr_first + i, &entry);
        if (KsNetCidrMatches(&entry, v4, v6, family, port, protocol)) {
            *verdict = rule.action;
            *ruleId = rule.rule_id;
            return TRUE;
        }
    }
    return FALSE;
}

static BOOLEAN KsNetListed(const KsNetPidEntry* entry, ULONG index)
{
    for (ULONG i = 0; i < entry->rule_count; ++i) {
        if (entry->rules[i] == index) return TRUE;
    }
    return FALSE;
}

/* A full list hides tree-scoped rules beyond its 16 (the tracker stores one at most once the list
 * is full), so such a process is matched against the whole table. */
static BOOLEAN KsNetNeedsFullScan(const KsNetPolicySnapshot* s, const KsNetPidEntry* entry)
{
    /* A list below the cap is complete, so its own entries are enough. */
    if (entry->rule_count < KS_NET_MAX_RULES_PER_PROCESS) return FALSE;
    for (ULONG i = 0; i < entry->rule_count; ++i) {
        if (entry->rules[i] >= s->rule_count) continue;
        NetPolicyRule rule;
        KsNetSnapshotRule(s, entry->rules[i], &rule);
        if (rule.flags & KS_NET_RULE_TREE_SCOPED) return TRUE;
    }
    return FALSE;
}

/* The first rule with a matching destination decides, in table order on a full scan and in list
   order otherwise. An entry from an older generation gets the snapshot's stale action without
   looking at any rules. */
VOID KsNetMatchConnection(const KsNetPolicySnapshot* s, const KsNetPidEntry* entry, ULONG v4, const UCHAR* v6,
                          UCHAR family, USHORT port, UCHAR protocol, BOOLEAN loopback, UCHAR* verdict, ULONG* ruleId,
                          UCHAR* kind)
{
    *ruleId = 0;
    *kind = entry->resolved ? 0 : KS_NET_EVENT_PENDING_RESOLVE;
    if (entry->generation != s->generation) {
        *verdict = s->stale_generation_action;
        return;
    }
    BOOLEAN hasLoopbackRule = FALSE;
    if (KsNetNeedsFullScan(s, entry)) {
        for (ULONG index = 0; index < s->rule_count; ++index) {
            NetPolicyRule rule;
            KsNetSnapshotRule(s, index, &rule);
            if (!(rule.flags & KS_NET_RULE_TREE_SCOPED) && !KsNetListed(entry, index)) continue;
            if (KsNetTryRule(s, index, v4, v6, family, port, protocol, loopback, &hasLoopbackRule, verdict, ruleId)) {
                return;
            }
        }
    } else {
        for (ULONG i = 0; i < entry->rule_count; ++i) {
            if (KsNetTryRule(s, entry->rules[i], v4, v6, family, port, protocol, loopback, &hasLoopbackRule, verdict,
                             ruleId)) {
                return;
            }
        }
    }
    /* Loopback traffic is allowed outright unless some candidate rule covers loopback; if one
       does, the unmatched-loopback action applies. */
    if (loopback) {
        *verdict = hasLoopbackRule ? s->loopback_unmatched_action : KS_VERDICT_ALLOW;
    } else {
        *verdict = s->default_action;
    }
}

static const UCHAR g_KsNetV6Loopback[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };

static VOID KsNetClassify(const FWPS_INCOMING_VALUES0* in, const FWPS_INCOMING_METADATA_VALUES0* meta,
                          FWPS_CLASSIFY_OUT0* out, UCHAR family)
{
    /* Without write rights the decision belongs to another filter and is left untouched. */
    if (!(out->rights & FWPS_RIGHT_ACTION_WRITE)) return;
    /* Connections without a process id are permitted and reported at a limited rate. */
    if (!FWPS_IS_METADATA_FIELD_PRESENT(meta, FWPS_METADATA_FIELD_PROCESS_ID)) {
        out->actionType = FWP_ACTION_PERMIT;
        KsNetEmitRateLimited(KS_NET_EVENT_NO_PID_METADATA, 0);
        return;
    }
    ULONG v4 = 0;
    UCHAR v6[16];
    RtlZeroMemory(v6, sizeof v6);
    USHORT port;
    UCHAR protocol;
    BOOLEAN loopback;
    if (family == KS_NET_FAMILY_V4) {
        v4 = in->incomingValue[FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_REMOTE_ADDRESS].value.uint32;
        port = in->incomingValue[FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_REMOTE_PORT].value.uint16;
        protocol = in->incomingValue[FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_PROTOCOL].value.uint8;
        loopback = (v4 >> 24) == 127;
    } else {
        const FWP_BYTE_ARRAY16* address = in->incomingValue[FWPS_FIELD_ALE_AUTH_CONNECT_V6_IP_REMOTE_ADDRESS].value.byteArray16;
        /* A missing address leaves v6 all zero. */
        if (address) RtlCopyMemory(v6, address->byteArray16, sizeof v6);
        port = in->incomingValue[FWPS_FIELD_ALE_AUTH_CONNECT_V6_IP_REMOTE_PORT].value.uint16;
        protocol = in->incomingValue[FWPS_FIELD_ALE_AUTH_CONNECT_V6_IP_PROTOCOL].value.uint8;
        loopback = RtlCompareMemory(v6, g_KsNetV6Loopback, sizeof v6) == sizeof v6;
    }
    ULONG64 pid = meta->processId;
    KsNetPolicySnapshot* snapshot = KsPolicySnapshotAcquire();
    /* With no policy installed, or no tracker entry for the process, the connection is permitted. */
    if (!snapshot) {
        out->actionType = FWP_ACTION_PERMIT;
        return;
    }
    KsNetPidEntry* entry = KsNetPidLookup(pid);
    if (!entry) {
        KsPolicySnapshotRelease(snapshot);
        out->actionType = FWP_ACTION_PERMIT;
        return;
    }
    UCHAR verdict = KS_VERDICT_ALLOW;
    ULONG ruleId = 0;
    UCHAR kind = 0;
    KsNetMatchConnection(snapshot, entry, v4, v6, family, port, protocol, loopback, &verdict, &ruleId, &kind);
    /* The entry and snapshot are released before events are emitted; the events take copied values
       only. */
    KsNetPidRelease(entry);
    KsPolicySnapshotRelease(snapshot);
    const UCHAR* v6Out = family == KS_NET_FAMILY_V6 ? v6 : NULL;
    switch (verdict) {
    case KS_VERDICT_DENY:
        /* Clearing the write right makes the block final for lower-weight filters. */
        out->rights &= ~FWPS_RIGHT_ACTION_WRITE;
        out->actionType = FWP_ACTION_BLOCK;
        /* A nonzero kind (an unresolved entry) replaces the usual event type. */
        KsNetEmitEvent(kind ? kind : KS_NET_EVENT_DENIED, pid, v4, v6Out, port, protocol, family, KS_VERDICT_DENY, ruleId);
        break;
    case KS_VERDICT_LOG:
        out->actionType = FWP_ACTION_PERMIT;
        KsNetEmitEvent(kind ? kind : KS_NET_EVENT_LOGGED, pid, v4, v6Out, port, protocol, family, KS_VERDICT_LOG, ruleId);
        break;
    /* Allow and any unrecognised verdict permit without an event. */
    default:
        out->actionType = FWP_ACTION_PERMIT;
        break;
    }
}

/* Both callouts forward only the fixed values, metadata and output, with the family of their
   layer. */
VOID KsNetClassifyV4(const FWPS_INCOMING_VALUES0* inFixedValues, const FWPS_INCOMING_METADATA_VALUES0* inMetaValues,
                     void* layerData, const void* classifyContext, const FWPS_FILTER2* filter, UINT64 flowContext,
                     FWPS_CLASSIFY_OUT0* classifyOut)
{
    UNREFERENCED_PARAMETER(layerData);
    UNREFERENCED_PARAMETER(classifyContext);
    UNREFERENCED_PARAMETER(filter);
    UNREFERENCED_PARAMETER(flowContext);
    KsNetClassify(inFixedValues, inMetaValues, classifyOut, KS_NET_FAMILY_V4);
}

VOID KsNetClassifyV6(const FWPS_INCOMING_VALUES0* inFixedValues, const FWPS_INCOMING_METADATA_VALUES0* inMetaValues,
                     void* layerData, const void* classifyContext, const FWPS_FILTER2* filter, UINT64 flowContext,
                     FWPS_CLASSIFY_OUT0* classifyOut)
{
    UNREFERENCED_PARAMETER(layerData);
    UNREFERENCED_PARAMETER(classifyContext);
    UNREFERENCED_PARAMETER(filter);
    UNREFERENCED_PARAMETER(flowContext);
    KsNetClassify(inFixedValues, inMetaValues, classifyOut, KS_NET_FAMILY_V6);
}
