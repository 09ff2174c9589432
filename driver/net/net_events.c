/* ostriknet events: the ring and its rate limiter, the record emitters and GET_EVENTS. Producers
 * run at up to DISPATCH_LEVEL and never wait. */
#include "driver/net/net_driver.h"

#include "driver/common/ks_event_delivery.h"

#define KS_NET_RATE_INTERVAL 10000000ull /* one second in 100-ns units */

/* One request takes as many records as its buffer holds. */
static const KS_EVENT_DELIVERY g_KsNetDelivery = { &g_KsNet.ring, &g_KsNet.queue, KS_NET_EVENT_V2_BYTES, 0 };

/* Called in DriverEntry before the device is created, so the ring and the rate table are ready
   before any request. */
VOID KsNetEventInit(VOID)
{
    KeInitializeSpinLock(&g_KsNet.rate_lock);
    /* A zero time marks each slot free. */
    RtlZeroMemory(g_KsNet.rate, sizeof g_KsNet.rate);
    /* A ring that fails to allocate counts every push as dropped. */
    (VOID)KsEventRingInit(&g_KsNet.ring, KS_NET_EVENT_V2_BYTES, KS_NET_EVENT_SLOTS, KS_NET_TAG_RING);
}

/* On unload this runs after WFP is unregistered and process notify is stopped. */
VOID KsNetEventFree(VOID)
{
    KsEventRingFree(&g_KsNet.ring);
}

NTSTATUS KsNetCsqInit(VOID)
{
    return KsCsqInit(&g_KsNet.queue, &g_KsNet.unloading, &g_KsNet.remove_lock);
}

VOID KsNetCsqCancelAll(VOID)
{
    KsCsqCancelAll(&g_KsNet.queue);
}

/* Stamps system time. When the ring accepts the record, it serves the oldest waiting GET_EVENTS so
   a blocked reader completes at once; a rejected record wakes no one. */
static VOID KsNetPush(NetEventRecord* record)
{
    LARGE_INTEGER now;
    KeQuerySystemTimePrecise(&now);
    record->timestamp = (uint64_t)now.QuadPart;
    if (KsEventRingPush(&g_KsNet.ring, record)) {
        KsEventServeQueueHead(&g_KsNetDelivery);
    }
}

VOID KsNetEmitEvent(UCHAR kind, ULONG64 pid, ULONG v4, const UCHAR* v6, USHORT port, UCHAR protocol, UCHAR family,
                    UCHAR verdict, ULONG ruleId)
{
    NetEventRecord record;
    /* Zeroed so fields the caller does not set go out as zeros, including remote_v6 when v6 is
       NULL. */
    RtlZeroMemory(&record, sizeof record);
    record.pid = pid;
    record.rule_id = ruleId;
    record.remote_v4 = v4;
    if (v6) RtlCopyMemory(record.remote_v6, v6, sizeof record.remote_v6);
    record.remote_port = port;
    record.protocol = protocol;
    record.family = family;
    record.kind = kind;
    record.verdict = verdict;
    KsNetPush(&record);
}

/* Rate limiting reads interrupt time, which never goes back: with system time a clock set back
 * would silence the pair until it caught up again. */
static BOOLEAN KsNetRateAllows(UCHAR kind, ULONG64 pid)
{
    /* A pair allowed at interrupt time T is denied at T+4,000,000, since the gap is under
       10,000,000, and its time stays T. At T+12,000,000 it is allowed and its time becomes the new
       T, so denials never move the window. */
    ULONG64 now = KeQueryInterruptTime();
    if (now == 0) now = 1; /* 0 marks a free slot */
    BOOLEAN allow = TRUE;
    KIRQL irql;
    KeAcquireSpinLock(&g_KsNet.rate_lock, &irql);
    KsNetRateSlot* found = NULL;
    for (ULONG i = 0; i < KS_NET_RATE_SLOTS; ++i) {
        KsNetRateSlot* slot = &g_KsNet.rate[i];
        if (slot->time != 0 && slot->pid == pid && slot->kind == kind) {
            found = slot;
            break;
        }
    }
    if (found) {
        if (now - found->time < KS_NET_RATE_INTERVAL) {
            allow = FALSE;
        } else {
            found->time = now;
        }
    } else {
        /* A pair not in the table is allowed on first sight. It takes the first free slot or, with
           all 64 in use, the slot with the smallest time; the evicted pair is then allowed again
           on its next record, even within its second. */
        KsNetRateSlot* chosen = NULL;
        for (ULONG i = 0; i < KS_NET_RATE_SLOTS && !chosen; ++i) {
            if (g_KsNet.rate[i].time == 0) chosen = &g_KsNet.rate[i];
        }
        if (!chosen) {
            chosen = &g_KsNet.rate[0];
            for (ULONG i = 1; i < KS_NET_RATE_SLOTS; ++i) {
                if (g_KsNet.rate[i].time < chosen->time) chosen = &g_KsNet.rate[i];
            }
        }
        chosen->pid = pid;
        chosen->time = now;
        chosen->kind = kind;
    }
    KeReleaseSpinLock(&g_KsNet.rate_lock, irql);
    return allow;
}

/* Records carry only pid, kind and a LOG verdict; every other field is zero. */
VOID KsNetEmitRateLimited(UCHAR kind, ULONG64 pid)
{
    if (!KsNetRateAllows(kind, pid)) return;
    NetEventRecord record;
    RtlZeroMemory(&record, sizeof record);
    record.pid = pid;
    record.kind = kind;
    record.verdict = KS_VERDICT_LOG;
    KsNetPush(&record);
}

VOID KsNetEmitMeta(ULONG64 pid, ULONG64 createTime, ULONG64 parentPid, ULONG64 rootPid, ULONG64 rootCreateTime,
                   UCHAR scopeType, int lookup, const ImageFacts* facts, const FileIdentity* identity)
{
    NetEventRecord record;
    RtlZeroMemory(&record, sizeof record);
    record.pid = pid;
    record.kind = KS_NET_EVENT_META;
    record.parent_pid = parentPid;
    record.create_time = createTime;
    record.root_pid = rootPid;
    record.root_create_time = rootCreateTime;
    if (identity) RtlCopyMemory(&record.image_identity, identity, sizeof record.image_identity);
    record.scope_type = scopeType;
    /* Only a cache hit with facts supplied gives final facts, taken from the first byte of
       ImageFacts. A stale entry goes out as pending and any other lookup result as none, both
       marked provisional. */
    if (lookup == KS_VC_HIT && facts) {
        record.facts = *(const UCHAR*)facts;
        record.provisional = 0;
    } else {
        record.facts = lookup == KS_VC_STALE ? KS_FACTS_PENDING : KS_FACTS_NONE;
        record.provisional = 1;
    }
    /* The three refusal scope types map to their refusal reasons; every other scope type gets
       none. */
    switch (scopeType) {
    case KS_SCOPE_REFUSED_ROOT_LIMIT: record.refusal_reason = KS_REFUSAL_ROOT_LIMIT; break;
    case KS_SCOPE_REFUSED_ENTRY_LIMIT: record.refusal_reason = KS_REFUSAL_ENTRY_LIMIT; break;
    case KS_SCOPE_REFUSED_ALLOCATION: record.refusal_reason = KS_REFUSAL_ALLOCATION; break;
    default: record.refusal_reason = KS_REFUSAL_NONE; break;
    }
    KsNetPush(&record);
}

NTSTATUS KsNetIoctlGetEvents(PIRP irp)
{
    ULONG output = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    irp->IoStatus.Information = 0;
    /* A zero length is reported as too small; other lengths must hold whole records, so three
       records' worth is taken and two and a half is rejected. */
    if (output == 0) return STATUS_BUFFER_TOO_SMALL;
    /* A request without an MDL is refused before it is queued. */
    if (output % KS_NET_EVENT_V2_BYTES != 0 || !irp->MdlAddress) return STATUS_INVALID_PARAMETER;
    return KsEventQueueAndServe(&g_KsNetDelivery, irp);
}
