/* ostriknet filtering-platform objects: the sublayer and the two connect callouts registered at
 * load, and the two filters that START adds and STOP deletes. */
#include "driver/net/net_driver.h"

#include <fwpsk.h>
#include <fwpmk.h>

#include "driver/common/ks_log.h"

VOID KsNetClassifyV4(const FWPS_INCOMING_VALUES0* inFixedValues, const FWPS_INCOMING_METADATA_VALUES0* inMetaValues,
                     void* layerData, const void* classifyContext, const FWPS_FILTER2* filter, UINT64 flowContext,
                     FWPS_CLASSIFY_OUT0* classifyOut);
VOID KsNetClassifyV6(const FWPS_INCOMING_VALUES0* inFixedValues, const FWPS_INCOMING_METADATA_VALUES0* inMetaValues,
                     void* layerData, const void* classifyContext, const FWPS_FILTER2* filter, UINT64 flowContext,
                     FWPS_CLASSIFY_OUT0* classifyOut);

/* Fixed keys let a repeated registration find the same objects, which is why the add calls accept
   STATUS_FWP_ALREADY_EXISTS. */
static const GUID g_KsNetSublayerKey = { 0x4b534e57, 0x0002, 0x4001, { 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01 } };
static const GUID g_KsNetCalloutV4Key = { 0x4b534e57, 0x0002, 0x4001, { 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02 } };
static const GUID g_KsNetCalloutV6Key = { 0x4b534e57, 0x0002, 0x4001, { 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03 } };

/* Display texts; the engine copies them. */
static WCHAR g_SublayerName[] = u"Ostrik Netfilter Sublayer";
static WCHAR g_SublayerDesc[] = u"WFP sublayer for outbound per-process policy enforcement";
static WCHAR g_CalloutV4Name[] = u"Ostrik Netfilter Callout V4";
static WCHAR g_CalloutV4Desc[] = u"Outbound ALE_AUTH_CONNECT_V4 enforcement callout";
static WCHAR g_CalloutV6Name[] = u"Ostrik Netfilter Callout V6";
static WCHAR g_CalloutV6Desc[] = u"Outbound ALE_AUTH_CONNECT_V6 enforcement callout";
static WCHAR g_FilterV4Name[] = u"Ostrik Netfilter V4 Filter";
static WCHAR g_FilterV4Desc[] = u"Outbound ALE_AUTH_CONNECT_V4 enforcement filter";
static WCHAR g_FilterV6Name[] = u"Ostrik Netfilter V6 Filter";
static WCHAR g_FilterV6Desc[] = u"Outbound ALE_AUTH_CONNECT_V6 enforcement filter";

/* Accepts every filter add and delete without keeping any per-filter state. */
static NTSTATUS KsNetCalloutNotify(FWPS_CALLOUT_NOTIFY_TYPE notifyType, const GUID* filterKey, FWPS_FILTER2* filter)
{
    UNREFERENCED_PARAMETER(notifyType);
    UNREFERENCED_PARAMETER(filterKey);
    UNREFERENCED_PARAMETER(filter);
    return STATUS_SUCCESS;
}

static VOID KsNetSleep100ms(VOID)
{
    LARGE_INTEGER interval;
    /* Negative means a relative wait in 100 ns units: 1,000,000 × 100 ns = 100 ms. */
    interval.QuadPart = -1000000LL;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

BOOLEAN KsWfpFiltersInstalled(VOID)
{
    /* Compare-exchange with 0 and 0 serves as an atomic read; true when either filter id is
       nonzero. */
    return InterlockedCompareExchange64(&g_KsNet.wfp.filter_v4, 0, 0) != 0 ||
           InterlockedCompareExchange64(&g_KsNet.wfp.filter_v6, 0, 0) != 0;
}

static NTSTATUS KsNetRegisterCallout(PDEVICE_OBJECT device, const GUID* key, FWPS_CALLOUT_CLASSIFY_FN2 classify,
                                     ULONG* id)
{
    FWPS_CALLOUT2 callout;
    RtlZeroMemory(&callout, sizeof callout);
    callout.calloutKey = *key;
    callout.classifyFn = classify;
    callout.notifyFn = KsNetCalloutNotify;
    UINT32 assigned = 0;
    /* The runtime id is written back only when registration succeeds. */
    NTSTATUS status = FwpsCalloutRegister2(device, &callout, &assigned);
    if (NT_SUCCESS(status)) *id = assigned;
    return status;
}

static NTSTATUS KsNetAddCallout(const GUID* key, const GUID* layer, WCHAR* name, WCHAR* description)
{
    FWPM_CALLOUT0 callout;
    RtlZeroMemory(&callout, sizeof callout);
    callout.calloutKey = *key;
    callout.displayData.name = name;
    callout.displayData.description = description;
    callout.applicableLayer = *layer;
    NTSTATUS status = FwpmCalloutAdd0(g_KsNet.wfp.engine, &callout, NULL, NULL);
    /* A callout object that already exists counts as success. */
    return status == STATUS_FWP_ALREADY_EXISTS ? STATUS_SUCCESS : status;
}

NTSTATUS KsWfpRegister(PDEVICE_OBJECT device)
{
    KsNetWfpState* w = &g_KsNet.wfp;
    if (!device) {
        KsLog(KS_LOG_ERROR, "ksnet: KsWfpRegister: no device object\n");
        return STATUS_INVALID_DEVICE_STATE;
    }
    /* A NULL server name opens the local engine; on failure the engine pointer is cleared so
       unregister skips the engine steps. */
    NTSTATUS status = FwpmEngineOpen0(NULL, RPC_C_AUTHN_WINNT, NULL, NULL, &w->engine);
    if (!NT_SUCCESS(status)) {
        KsLog(KS_LOG_ERROR, "ksnet: FwpmEngineOpen failed: 0x%X\n", status);
        w->engine = NULL;
        goto fail;
    }
    FWPM_SUBLAYER0 sublayer;
    RtlZeroMemory(&sublayer, sizeof sublayer);
    sublayer.subLayerKey = g_KsNetSublayerKey;
    sublayer.displayData.name = g_SublayerName;
    sublayer.displayData.description = g_SublayerDesc;
    sublayer.weight = 0x8000;
    status = FwpmSubLayerAdd0(w->engine, &sublayer, NULL);
    if (status == STATUS_FWP_ALREADY_EXISTS) status = STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) {
        KsLog(KS_LOG_ERROR, "ksnet: FwpmSubLayerAdd failed: 0x%X\n", status);
        goto fail;
    }
    /* Each step sets its own flag, so KsWfpUnregister undoes only the steps that completed. */
    w->sublayer_added = TRUE;
    /* Runtime registration of both classify functions comes before the engine-side callout objects
       that reference them by key. */
    status = KsNetRegisterCallout(device, &g_KsNetCalloutV4Key, KsNetClassifyV4, &w->callout_v4);
    if (!NT_SUCCESS(status)) {
        KsLog(KS_LOG_ERROR, "ksnet: FwpsCalloutRegister V4 failed: 0x%X\n", status);
        goto fail;
    }
    w->registered_v4 = TRUE;
    status = KsNetRegisterCallout(device, &g_KsNetCalloutV6Key, KsNetClassifyV6, &w->callout_v6);
    if (!NT_SUCCESS(status)) {
        KsLog(KS_LOG_ERROR, "ksnet: FwpsCalloutRegister V6 failed: 0x%X\n", status);
        goto fail;
    }
    w->registered_v6 = TRUE;
    status = KsNetAddCallout(&g_KsNetCalloutV4Key, &FWPM_LAYER_ALE_AUTH_CONNECT_V4, g_CalloutV4Name, g_CalloutV4Desc);
    if (!NT_SUCCESS(status)) {
        KsLog(KS_LOG_ERROR, "ksnet: FwpmCalloutAdd V4 failed: 0x%X\n", status);
        goto fail;
    }
    w->added_v4 = TRUE;
    status = KsNetAddCallout(&g_KsNetCalloutV6Key, &FWPM_LAYER_ALE_AUTH_CONNECT_V6, g_CalloutV6Name, g_CalloutV6Desc);
    if (!NT_SUCCESS(status)) {
        KsLog(KS_LOG_ERROR, "ksnet: FwpmCalloutAdd V6 failed: 0x%X\n", status);
        goto fail;
    }
    w->added_v6 = TRUE;
    return STATUS_SUCCESS;
fail:
    /* Any failure unwinds the partial state through KsWfpUnregister and returns the failing
       status. */
    KsWfpUnregister();
    return status;
}

static NTSTATUS KsNetAddFilter(const GUID* layer, const GUID* callout, WCHAR* name, WCHAR* description, UINT64* id)
{
    FWPM_FILTER0 filter;
    RtlZeroMemory(&filter, sizeof filter);
    filter.displayData.name = name;
    filter.displayData.description = description;
    filter.layerKey = *layer;
    filter.subLayerKey = g_KsNetSublayerKey;
    /* An empty weight leaves the weight to the engine; with no conditions, the filter sends every
       connect at its layer to the callout. */
    filter.weight.type = FWP_EMPTY;
    /* A terminating callout action leaves the permit or block decision to the classify function. */
    filter.action.type = FWP_ACTION_CALLOUT_TERMINATING;
    filter.action.calloutKey = *callout;
    return FwpmFilterAdd0(g_KsNet.wfp.engine, &filter, NULL, id);
}

NTSTATUS KsWfpStart(VOID)
{
    KsNetWfpState* w = &g_KsNet.wfp;
    if (!w->engine) return STATUS_DEVICE_NOT_READY;
    /* Installed filters are removed first so a repeated start does not add duplicates. */
    if (KsWfpFiltersInstalled()) (VOID)KsWfpStop();
    UINT64 id = 0;
    NTSTATUS status = KsNetAddFilter(&FWPM_LAYER_ALE_AUTH_CONNECT_V4, &g_KsNetCalloutV4Key, g_FilterV4Name,
                                     g_FilterV4Desc, &id);
    if (!NT_SUCCESS(status)) {
        KsLog(KS_LOG_ERROR, "ksnet: KsWfpStart: FwpmFilterAdd V4 failed 0x%x\n", status);
        return status;
    }
    /* The id is published atomically so readers such as KsWfpFiltersInstalled see it at once. */
    InterlockedExchange64(&w->filter_v4, (LONG64)id);
    id = 0;
    status = KsNetAddFilter(&FWPM_LAYER_ALE_AUTH_CONNECT_V6, &g_KsNetCalloutV6Key, g_FilterV6Name, g_FilterV6Desc,
                            &id);
    if (!NT_SUCCESS(status)) {
        KsLog(KS_LOG_ERROR, "ksnet: KsWfpStart: FwpmFilterAdd V6 failed 0x%x\n", status);
        /* A V6 failure undoes the V4 filter; if that delete fails for any reason other than not
           found, the id is restored so a later stop can retry it. */
        UINT64 v4 = (UINT64)InterlockedExchange64(&w->filter_v4, 0);
        NTSTATUS undo = FwpmFilterDeleteById0(w->engine, v4);
        if (!NT_SUCCESS(undo) && undo != STATUS_FWP_FILTER_NOT_FOUND) InterlockedExchange64(&w->filter_v4, (LONG64)v4);
        return status;
    }
    InterlockedExchange64(&w->filter_v6, (LONG64)id);
    return STATUS_SUCCESS;
}

NTSTATUS KsWfpStop(VOID)
{
    KsNetWfpState* w = &g_KsNet.wfp;
    if (!w->engine) return STATUS_SUCCESS;
    NTSTATUS result = STATUS_SUCCESS;
    /* Both slots are handled the same way, and index 0 or 1 appears in the log message. */
    volatile LONG64* ids[2] = { &w->filter_v4, &w->filter_v6 };
    for (int i = 0; i < 2; ++i) {
        UINT64 id = (UINT64)InterlockedCompareExchange64(ids[i], 0, 0);
        if (id == 0) continue;
        NTSTATUS status = FwpmFilterDeleteById0(w->engine, id);
        if (NT_SUCCESS(status) || status == STATUS_FWP_FILTER_NOT_FOUND) {
            /* Clears the slot only if it still holds the deleted id, so an id published meanwhile
               is kept. */
            InterlockedCompareExchange64(ids[i], 0, (LONG64)id);
            continue;
        }
        KsLog(KS_LOG_ERROR, "ksnet: KsWfpStop: filter %d delete 0x%x\n", i, status);
        /* Keeps the first error and still tries the other filter. */
        if (NT_SUCCESS(result)) result = status;
    }
    return result;
}

static VOID KsNetUnregisterCallout(ULONG id, const char* which)
{
    /* Retries every 100 ms until the callout unregisters or is not found; the warning is logged at
       attempts 0, 100, 200 and so on. */
    for (ULONG attempt = 0;; ++attempt) {
        NTSTATUS status = FwpsCalloutUnregisterById0(id);
        if (NT_SUCCESS(status) || status == STATUS_FWP_CALLOUT_NOT_FOUND) return;
        if (attempt % 100 == 0) {
            KsLog(KS_LOG_WARNING, "ksnet: KsWfpUnregister: %s callout unregister 0x%X, waiting (attempt %lu)\n", which,
                  status, (unsigned long)attempt);
        }
        KsNetSleep100ms();
    }
}

VOID KsWfpUnregister(VOID)
{
    KsNetWfpState* w = &g_KsNet.wfp;
    if (w->engine) {
        /* Up to 50 tries, 100 ms apart, which is about five seconds. */
        for (int attempt = 0; attempt < 50 && KsWfpFiltersInstalled(); ++attempt) {
            if (NT_SUCCESS(KsWfpStop())) break;
            KsNetSleep100ms();
        }
        if (KsWfpFiltersInstalled()) KsLog(KS_LOG_ERROR, "ksnet: KsWfpUnregister: filters still installed after retry\n");
        NTSTATUS status;
        if (w->added_v4) {
            status = FwpmCalloutDeleteByKey0(w->engine, &g_KsNetCalloutV4Key);
            if (!NT_SUCCESS(status) && status != STATUS_FWP_CALLOUT_NOT_FOUND) {
                KsLog(KS_LOG_ERROR, "ksnet: KsWfpUnregister: V4 callout delete 0x%X\n", status);
            }
            w->added_v4 = FALSE;
        }
        if (w->added_v6) {
            status = FwpmCalloutDeleteByKey0(w->engine, &g_KsNetCalloutV6Key);
            if (!NT_SUCCESS(status) && status != STATUS_FWP_CALLOUT_NOT_FOUND) {
                KsLog(KS_LOG_ERROR, "ksnet: KsWfpUnregister: V6 callout delete 0x%X\n", status);
            }
            w->added_v6 = FALSE;
        }
        if (w->sublayer_added) {
            status = FwpmSubLayerDeleteByKey0(w->engine, &g_KsNetSublayerKey);
            if (!NT_SUCCESS(status) && status != STATUS_FWP_SUBLAYER_NOT_FOUND) {
                KsLog(KS_LOG_ERROR, "ksnet: KsWfpUnregister: sublayer delete 0x%X\n", status);
            }
            w->sublayer_added = FALSE;
        }
        /* The engine closes only after the filters, callouts and sublayer have been deleted
           through it. */
        FwpmEngineClose0(w->engine);
        w->engine = NULL;
    }
    /* A callout in use by a running classify cannot go; its code must stay until it does. */
    if (w->registered_v4) {
        /* May block for as long as a classify keeps the callout in use. */
        KsNetUnregisterCallout(w->callout_v4, "V4");
        w->registered_v4 = FALSE;
    }
    if (w->registered_v6) {
        KsNetUnregisterCallout(w->callout_v6, "V6");
        w->registered_v6 = FALSE;
    }
}
