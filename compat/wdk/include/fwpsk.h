/* Filtering-platform callout side (kernel): the value types shared with the management side,
 * callout registration, classify inputs, metadata and classify output. Only what the drivers use
 * is declared; numeric values are the platform's. */
#pragma once

#include <ntddk.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every status here has its top bit set, so NT_SUCCESS reports each one as a failure. */
#define STATUS_FWP_CALLOUT_NOT_FOUND ((NTSTATUS)0xC0220001L)
#define STATUS_FWP_FILTER_NOT_FOUND ((NTSTATUS)0xC0220003L)
#define STATUS_FWP_LAYER_NOT_FOUND ((NTSTATUS)0xC0220004L)
#define STATUS_FWP_SUBLAYER_NOT_FOUND ((NTSTATUS)0xC0220007L)
#define STATUS_FWP_NOT_FOUND ((NTSTATUS)0xC0220008L)
#define STATUS_FWP_ALREADY_EXISTS ((NTSTATUS)0xC0220009L)
#define STATUS_FWP_IN_USE ((NTSTATUS)0xC022000AL)
#define STATUS_FWP_INVALID_PARAMETER ((NTSTATUS)0xC0220035L)

/* Fixed-width names, so that the structure layouts stay the same whatever the width of the host's
   long. */
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;

/* Tag for the union of FWP_VALUE0, telling which member is valid. The numbering has gaps because
   only the kinds the drivers use are declared. */
typedef enum FWP_DATA_TYPE_ {
    FWP_EMPTY = 0,
    FWP_UINT8 = 1,
    FWP_UINT16 = 2,
    FWP_UINT32 = 3,
    FWP_UINT64 = 4,
    FWP_BYTE_ARRAY16_TYPE = 11,
    FWP_BYTE_BLOB_TYPE = 12,
} FWP_DATA_TYPE;

typedef struct FWP_BYTE_ARRAY16_ {
    UINT8 byteArray16[16];
} FWP_BYTE_ARRAY16;

typedef struct FWP_BYTE_BLOB_ {
    UINT32 size;
    UINT8* data;
} FWP_BYTE_BLOB;

/* Values up to 32 bits sit inline in the union; UINT64, 16-byte arrays and blobs are held by
   pointer. For example, a filter weight of type FWP_UINT64 needs a separate UINT64 variable that
   lives as long as the FWP_VALUE0 that points at it. */
typedef struct FWP_VALUE0_ {
    FWP_DATA_TYPE type;
    union {
        UINT8 uint8;
        UINT16 uint16;
        UINT32 uint32;
        UINT64* uint64;
        FWP_BYTE_ARRAY16* byteArray16;
        FWP_BYTE_BLOB* byteBlob;
    };
} FWP_VALUE0;

/* Actions. */
#define FWP_ACTION_FLAG_TERMINATING 0x00001000u
/* Bits that say whether an action ends evaluation in its sublayer (terminating) or lets it go on,
   and whether it runs a callout. */
#define FWP_ACTION_FLAG_NON_TERMINATING 0x00002000u
#define FWP_ACTION_FLAG_CALLOUT 0x00004000u
typedef UINT32 FWP_ACTION_TYPE;
/* Each action is a small code ORed with its flags: FWP_ACTION_BLOCK is 0x1 | 0x1000 = 0x1001, and
   FWP_ACTION_CALLOUT_TERMINATING is 0x3 | 0x4000 | 0x1000 = 0x5003. */
#define FWP_ACTION_BLOCK (0x00000001u | FWP_ACTION_FLAG_TERMINATING)
#define FWP_ACTION_PERMIT (0x00000002u | FWP_ACTION_FLAG_TERMINATING)
#define FWP_ACTION_CALLOUT_TERMINATING (0x00000003u | FWP_ACTION_FLAG_CALLOUT | FWP_ACTION_FLAG_TERMINATING)
#define FWP_ACTION_CALLOUT_INSPECTION (0x00000004u | FWP_ACTION_FLAG_CALLOUT | FWP_ACTION_FLAG_NON_TERMINATING)
#define FWP_ACTION_CALLOUT_UNKNOWN (0x00000005u | FWP_ACTION_FLAG_CALLOUT)
#define FWP_ACTION_CONTINUE (0x00000006u | FWP_ACTION_FLAG_NON_TERMINATING)
/* These two carry no flag bits, so neither counts as terminating or as a callout. */
#define FWP_ACTION_NONE 0x00000007u
#define FWP_ACTION_NONE_NO_MATCH 0x00000008u

/* Run-time layer identifiers and the incoming-value indexes of the two connect layers. */
#define FWPS_LAYER_ALE_AUTH_CONNECT_V4 48u
/* Numeric layer ids as seen in FWPS_INCOMING_VALUES0.layerId at classify time. The management side
   names the same layers by GUID instead. */
#define FWPS_LAYER_ALE_AUTH_CONNECT_V6 50u

/* Indexes into incomingValue for this layer. For example, the remote port is entry 7, and MAX
   equals the count of the eight fields. */
typedef enum FWPS_FIELDS_ALE_AUTH_CONNECT_V4_ {
    FWPS_FIELD_ALE_AUTH_CONNECT_V4_ALE_APP_ID,
    FWPS_FIELD_ALE_AUTH_CONNECT_V4_ALE_USER_ID,
    FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_LOCAL_ADDRESS,
    FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_LOCAL_ADDRESS_TYPE,
    FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_LOCAL_PORT,
    FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_PROTOCOL,
    FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_REMOTE_ADDRESS,
    FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_REMOTE_PORT,
    FWPS_FIELD_ALE_AUTH_CONNECT_V4_MAX = 8
} FWPS_FIELDS_ALE_AUTH_CONNECT_V4;

typedef enum FWPS_FIELDS_ALE_AUTH_CONNECT_V6_ {
    FWPS_FIELD_ALE_AUTH_CONNECT_V6_ALE_APP_ID,
    FWPS_FIELD_ALE_AUTH_CONNECT_V6_ALE_USER_ID,
    FWPS_FIELD_ALE_AUTH_CONNECT_V6_IP_LOCAL_ADDRESS,
    FWPS_FIELD_ALE_AUTH_CONNECT_V6_IP_LOCAL_ADDRESS_TYPE,
    FWPS_FIELD_ALE_AUTH_CONNECT_V6_IP_LOCAL_PORT,
    FWPS_FIELD_ALE_AUTH_CONNECT_V6_IP_PROTOCOL,
    FWPS_FIELD_ALE_AUTH_CONNECT_V6_IP_REMOTE_ADDRESS,
    FWPS_FIELD_ALE_AUTH_CONNECT_V6_IP_REMOTE_PORT,
    FWPS_FIELD_ALE_AUTH_CONNECT_V6_MAX = 8
} FWPS_FIELDS_ALE_AUTH_CONNECT_V6;

/* Wraps one FWP_VALUE0, whose type tag must be checked before its union is read. */
typedef struct FWPS_INCOMING_VALUE0_ {
    FWP_VALUE0 value;
} FWPS_INCOMING_VALUE0;

/* incomingValue points at valueCount entries, indexed by the field enums above for the layer named
   in layerId. */
typedef struct FWPS_INCOMING_VALUES0_ {
    UINT16 layerId;
    UINT32 valueCount;
    FWPS_INCOMING_VALUE0* incomingValue;
} FWPS_INCOMING_VALUES0;

/* Metadata: which fields are present, and the ones the drivers read. */
#define FWPS_METADATA_FIELD_PROCESS_PATH 0x00000010u
#define FWPS_METADATA_FIELD_TOKEN 0x00000020u
#define FWPS_METADATA_FIELD_PROCESS_ID 0x00000040u
/* True only when every bit of the field is set. With currentMetadataValues 0x50, PROCESS_ID (0x40)
   gives 0x40 == 0x40, so true; TOKEN (0x20) gives 0 != 0x20, so false. */
#define FWPS_IS_METADATA_FIELD_PRESENT(metadataValues, metadataField) \
    (((metadataValues)->currentMetadataValues & (metadataField)) == (metadataField))

typedef struct FWPS_INCOMING_METADATA_VALUES0_ {
    UINT32 currentMetadataValues;
    UINT32 flags;
    UINT64 reserved;
    /* Meaningful only when FWPS_METADATA_FIELD_PROCESS_ID is present. */
    UINT64 processId;
} FWPS_INCOMING_METADATA_VALUES0;

/* Classify output and its rights. */
#define FWPS_RIGHT_ACTION_WRITE 0x00000001u
/* A callout may write actionType only while rights holds FWPS_RIGHT_ACTION_WRITE. After a
   terminating verdict it clears that bit, so that later sublayers do not override it. ABSORB drops
   the traffic without reporting a block. */
#define FWPS_CLASSIFY_OUT_FLAG_ABSORB 0x00000001u

typedef struct FWPS_CLASSIFY_OUT0_ {
    FWP_ACTION_TYPE actionType;
    UINT64 outContext;
    UINT64 filterId;
    UINT32 rights;
    UINT32 flags;
    UINT32 reserved;
} FWPS_CLASSIFY_OUT0;

typedef struct FWPS_ACTION0_ {
    FWP_ACTION_TYPE type;
    UINT32 calloutId;
} FWPS_ACTION0;

/* Run-time view of a filter passed to classify and notify. filterId is the id FwpmFilterAdd0
   returned, and action.calloutId is the id from FwpsCalloutRegister2. */
typedef struct FWPS_FILTER2_ {
    UINT64 filterId;
    FWP_VALUE0 weight;
    UINT16 subLayerWeight;
    UINT16 flags;
    UINT32 numFilterConditions;
    void* filterCondition;
    FWPS_ACTION0 action;
    UINT64 context;
    void* providerContext;
} FWPS_FILTER2;

/* Passed to the notify function as filters that name the callout are added and deleted. */
typedef enum FWPS_CALLOUT_NOTIFY_TYPE_ {
    FWPS_CALLOUT_NOTIFY_ADD_FILTER,
    FWPS_CALLOUT_NOTIFY_DELETE_FILTER,
    FWPS_CALLOUT_NOTIFY_ADD_FILTER_POST_COMMIT,
    FWPS_CALLOUT_NOTIFY_TYPE_MAX
} FWPS_CALLOUT_NOTIFY_TYPE;

/* Called for each classification that reaches a filter naming the callout. Its verdict goes into
   classifyOut. */
typedef void (*FWPS_CALLOUT_CLASSIFY_FN2)(const FWPS_INCOMING_VALUES0* inFixedValues,
                                          const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, void* layerData,
                                          const void* classifyContext, const FWPS_FILTER2* filter,
                                          UINT64 flowContext, FWPS_CLASSIFY_OUT0* classifyOut);
/* A failing status returned for FWPS_CALLOUT_NOTIFY_ADD_FILTER makes the platform refuse the
   filter being added. */
typedef NTSTATUS (*FWPS_CALLOUT_NOTIFY_FN2)(FWPS_CALLOUT_NOTIFY_TYPE notifyType, const GUID* filterKey,
                                           FWPS_FILTER2* filter);
typedef void (*FWPS_CALLOUT_FLOW_DELETE_NOTIFY_FN0)(UINT16 layerId, UINT32 calloutId, UINT64 flowContext);

/* calloutKey is the same GUID as in FWPM_CALLOUT0; flowDeleteFn may be NULL when no flow contexts
   are used. */
typedef struct FWPS_CALLOUT2_ {
    GUID calloutKey;
    UINT32 flags;
    FWPS_CALLOUT_CLASSIFY_FN2 classifyFn;
    FWPS_CALLOUT_NOTIFY_FN2 notifyFn;
    FWPS_CALLOUT_FLOW_DELETE_NOTIFY_FN0 flowDeleteFn;
} FWPS_CALLOUT2;

/* The calloutId written here is the one FwpsCalloutUnregisterById0 takes. */
NTSTATUS FwpsCalloutRegister2(void* deviceObject, const FWPS_CALLOUT2* callout, UINT32* calloutId);
NTSTATUS FwpsCalloutUnregisterById0(const UINT32 calloutId);

#ifdef __cplusplus
}
#endif
