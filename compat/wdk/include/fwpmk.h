/* Filtering-platform management side (kernel): the engine session and the sublayer, callout and
 * filter objects. Only what the drivers use is declared; numeric values are the platform's. */
#pragma once

#include <fwpsk.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Value for the authnService argument of FwpmEngineOpen0, selecting the platform's Windows
   authentication service. */
#define RPC_C_AUTHN_WINNT 10u

typedef struct FWPM_DISPLAY_DATA0_ {
    WCHAR* name;
    WCHAR* description;
} FWPM_DISPLAY_DATA0;

/* Session settings passed to FwpmEngineOpen0. The handle it returns is the one every add and
   delete call below takes, until FwpmEngineClose0. */
typedef struct FWPM_SESSION0_ {
    GUID sessionKey;
    FWPM_DISPLAY_DATA0 displayData;
    UINT32 flags;
    UINT32 txnWaitTimeoutInMSec;
} FWPM_SESSION0;

/* Within one layer, sublayers are evaluated in order of weight, the highest first. */
typedef struct FWPM_SUBLAYER0_ {
    GUID subLayerKey;
    FWPM_DISPLAY_DATA0 displayData;
    UINT16 flags;
    GUID* providerKey;
    FWP_BYTE_BLOB providerData;
    UINT16 weight;
} FWPM_SUBLAYER0;

/* calloutKey must equal the key the callout side registered with FwpsCalloutRegister2, since that
   key is how a filter's callout action finds the classify function. applicableLayer names the
   layer the callout may serve. */
typedef struct FWPM_CALLOUT0_ {
    GUID calloutKey;
    FWPM_DISPLAY_DATA0 displayData;
    UINT32 flags;
    GUID* providerKey;
    FWP_BYTE_BLOB providerData;
    GUID applicableLayer;
    UINT32 calloutId;
} FWPM_CALLOUT0;

/* The union member that is read depends on type: calloutKey when type carries
   FWP_ACTION_FLAG_CALLOUT, and filterType otherwise. */
typedef struct FWPM_ACTION0_ {
    FWP_ACTION_TYPE type;
    union {
        GUID filterType;
        GUID calloutKey;
    };
} FWPM_ACTION0;

typedef struct FWPM_FILTER_CONDITION0_ {
    GUID fieldKey;
    UINT32 matchType;
    FWP_VALUE0 conditionValue;
} FWPM_FILTER_CONDITION0;

/* filterCondition points at numFilterConditions entries. layerKey names a layer GUID such as those
   below, and subLayerKey names a sublayer added before the filter. A weight of type FWP_EMPTY
   leaves the choice of weight to the engine. */
typedef struct FWPM_FILTER0_ {
    GUID filterKey;
    FWPM_DISPLAY_DATA0 displayData;
    UINT32 flags;
    GUID* providerKey;
    FWP_BYTE_BLOB providerData;
    GUID layerKey;
    GUID subLayerKey;
    FWP_VALUE0 weight;
    UINT32 numFilterConditions;
    FWPM_FILTER_CONDITION0* filterCondition;
    FWPM_ACTION0 action;
    union {
        UINT64 rawContext;
        GUID providerContextKey;
    };
    GUID* reserved;
    UINT64 filterId;
    FWP_VALUE0 effectiveWeight;
} FWPM_FILTER0;

/* The two connect-authorisation layers. */
extern const GUID FWPM_LAYER_ALE_AUTH_CONNECT_V4;
extern const GUID FWPM_LAYER_ALE_AUTH_CONNECT_V6;

NTSTATUS FwpmEngineOpen0(const WCHAR* serverName, UINT32 authnService, void* authIdentity,
                         const FWPM_SESSION0* session, HANDLE* engineHandle);
NTSTATUS FwpmEngineClose0(HANDLE engineHandle);
NTSTATUS FwpmSubLayerAdd0(HANDLE engineHandle, const FWPM_SUBLAYER0* subLayer, void* sd);
NTSTATUS FwpmSubLayerDeleteByKey0(HANDLE engineHandle, const GUID* key);
NTSTATUS FwpmCalloutAdd0(HANDLE engineHandle, const FWPM_CALLOUT0* callout, void* sd, UINT32* id);
NTSTATUS FwpmCalloutDeleteByKey0(HANDLE engineHandle, const GUID* key);
/* The id written here is what FwpmFilterDeleteById0 later takes; sublayers and callouts are
   deleted by key instead. A sublayer or callout that a filter still refers to is refused with
   STATUS_FWP_IN_USE, so filters go first. */
NTSTATUS FwpmFilterAdd0(HANDLE engineHandle, const FWPM_FILTER0* filter, void* sd, UINT64* id);
NTSTATUS FwpmFilterDeleteById0(HANDLE engineHandle, UINT64 id);

#ifdef __cplusplus
}
#endif
