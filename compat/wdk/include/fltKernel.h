/* The Filter Manager routines and structures that ostrikfs uses, with the kit's names, layouts
 * and values (registration version 0x0203). The stand-in behind them is
 * compat/wdk/filter_manager*.cpp; scripts/mingw-check compiles the driver against this header
 * over mingw-w64's kernel kit as well. */
#pragma once

#include <ntifs.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Pointers to structs that are never defined here, so a driver can only pass these handles back to
   the routines below and never look inside them. */
typedef struct _FLT_FILTER* PFLT_FILTER;
typedef struct _FLT_INSTANCE* PFLT_INSTANCE;
typedef struct _FLT_VOLUME* PFLT_VOLUME;
/* Both are plain PVOID, so the compiler does not tell a context apart from a generic work item or
   from any other pointer. */
typedef PVOID PFLT_CONTEXT;
typedef PVOID PFLT_GENERIC_WORKITEM;

/* Each flag set is a bare ULONG or USHORT, so the compiler does not stop flags of one kind being
   passed where another kind is expected. */
typedef ULONG FLT_REGISTRATION_FLAGS;
typedef ULONG FLT_OPERATION_REGISTRATION_FLAGS;
typedef ULONG FLT_INSTANCE_SETUP_FLAGS;
typedef ULONG FLT_INSTANCE_QUERY_TEARDOWN_FLAGS;
typedef ULONG FLT_INSTANCE_TEARDOWN_FLAGS;
typedef ULONG FLT_FILTER_UNLOAD_FLAGS;
typedef ULONG FLT_POST_OPERATION_FLAGS;
typedef ULONG FLT_FILE_NAME_OPTIONS;
typedef ULONG FLT_CALLBACK_DATA_FLAGS;
typedef USHORT FLT_FILE_NAME_PARSED_FLAGS;

#define FLT_REGISTRATION_VERSION_0203 0x0203
#define FLT_REGISTRATION_VERSION FLT_REGISTRATION_VERSION_0203
/* In the kit's contract, the array of FLT_OPERATION_REGISTRATION entries ends with an entry whose
   MajorFunction is this value. */
#define IRP_MJ_OPERATION_END ((UCHAR)0x80)

#define FLTFL_FILTER_UNLOAD_MANDATORY 0x00000001
#define FLTFL_POST_OPERATION_DRAINING 0x00000001
/* The setup flags and the teardown flags are each single bits (1, 2, 4, 8), so a callback tests
   them with bitwise AND. */
#define FLTFL_INSTANCE_SETUP_AUTOMATIC_ATTACHMENT 0x00000001
#define FLTFL_INSTANCE_SETUP_MANUAL_ATTACHMENT 0x00000002
#define FLTFL_INSTANCE_SETUP_NEWLY_MOUNTED_VOLUME 0x00000004
#define FLTFL_INSTANCE_TEARDOWN_MANUAL 0x00000001
#define FLTFL_INSTANCE_TEARDOWN_FILTER_UNLOAD 0x00000002
#define FLTFL_INSTANCE_TEARDOWN_MANDATORY_FILTER_UNLOAD 0x00000004
#define FLTFL_INSTANCE_TEARDOWN_VOLUME_DISMOUNT 0x00000008

/* The name format sits in the low byte and the query method in the next byte, and the two are ORed
   together: FLT_FILE_NAME_NORMALIZED | FLT_FILE_NAME_QUERY_DEFAULT is 0x0101. The query methods
   are values rather than separate bits, because 0x0300 equals 0x0100 | 0x0200, so they must be
   compared after masking, not tested one bit at a time. */
#define FLT_FILE_NAME_NORMALIZED 0x01
#define FLT_FILE_NAME_OPENED 0x02
#define FLT_FILE_NAME_SHORT 0x03
#define FLT_FILE_NAME_QUERY_DEFAULT 0x0100
#define FLT_FILE_NAME_QUERY_CACHE_ONLY 0x0200
#define FLT_FILE_NAME_QUERY_FILESYSTEM_ONLY 0x0300

/* In the kit's contract, WITH_CALLBACK asks for the post-operation callback and NO_CALLBACK skips
   it. COMPLETE ends the operation in the filter with the status left in the callback data's
   IoStatus. */
typedef enum _FLT_PREOP_CALLBACK_STATUS {
  FLT_PREOP_SUCCESS_WITH_CALLBACK = 0,
  FLT_PREOP_SUCCESS_NO_CALLBACK = 1,
  FLT_PREOP_PENDING = 2,
  FLT_PREOP_DISALLOW_FASTIO = 3,
  FLT_PREOP_COMPLETE = 4,
  FLT_PREOP_SYNCHRONIZE = 5
} FLT_PREOP_CALLBACK_STATUS, *PFLT_PREOP_CALLBACK_STATUS;

typedef enum _FLT_POSTOP_CALLBACK_STATUS {
  FLT_POSTOP_FINISHED_PROCESSING = 0,
  FLT_POSTOP_MORE_PROCESSING_REQUIRED = 1
} FLT_POSTOP_CALLBACK_STATUS, *PFLT_POSTOP_CALLBACK_STATUS;

/* The values have gaps (22, 28), so the type cannot be used as an array index. */
typedef enum _FLT_FILESYSTEM_TYPE {
  FLT_FSTYPE_UNKNOWN = 0,
  FLT_FSTYPE_RAW = 1,
  FLT_FSTYPE_NTFS = 2,
  FLT_FSTYPE_FAT = 3,
  FLT_FSTYPE_CDFS = 4,
  FLT_FSTYPE_UDFS = 5,
  FLT_FSTYPE_EXFAT = 22,
  FLT_FSTYPE_REFS = 28
} FLT_FILESYSTEM_TYPE, *PFLT_FILESYSTEM_TYPE;

/* Only the member that matches the operation's major function is meaningful, and all of them
   overlay the same storage. */
typedef union _FLT_PARAMETERS {
  struct {
    PIO_SECURITY_CONTEXT SecurityContext;
    ULONG Options;
    USHORT FileAttributes;
    USHORT ShareAccess;
    ULONG EaLength;
    PVOID EaBuffer;
    LARGE_INTEGER AllocationSize;
  } Create;
  struct {
    ULONG Length;
    FILE_INFORMATION_CLASS FileInformationClass;
    PFILE_OBJECT ParentOfTarget;
    /* Which member of this union applies depends on FileInformationClass. The two BOOLEANs share
       their bytes with ClusterCount and DeleteHandle. */
    union {
      struct {
        BOOLEAN ReplaceIfExists;
        BOOLEAN AdvanceOnly;
      };
      ULONG ClusterCount;
      HANDLE DeleteHandle;
    };
    PVOID InfoBuffer;
  } SetFileInformation;
  struct {
    PVOID Argument1;
    PVOID Argument2;
    PVOID Argument3;
    PVOID Argument4;
    PVOID Argument5;
    LARGE_INTEGER Argument6;
  } Others;
} FLT_PARAMETERS, *PFLT_PARAMETERS;

/* MajorFunction and MinorFunction select the meaningful member of Parameters. TargetFileObject and
   TargetInstance name what the operation is aimed at. */
typedef struct _FLT_IO_PARAMETER_BLOCK {
  ULONG IrpFlags;
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR OperationFlags;
  UCHAR Reserved;
  PFILE_OBJECT TargetFileObject;
  PFLT_INSTANCE TargetInstance;
  FLT_PARAMETERS Parameters;
} FLT_IO_PARAMETER_BLOCK, *PFLT_IO_PARAMETER_BLOCK;

/* IoStatus holds the operation's result: the status a filter sets before returning
   FLT_PREOP_COMPLETE, or the one a post-operation callback reads. */
typedef struct _FLT_CALLBACK_DATA {
  FLT_CALLBACK_DATA_FLAGS Flags;
  PETHREAD Thread;
  PFLT_IO_PARAMETER_BLOCK Iopb;
  IO_STATUS_BLOCK IoStatus;
  PVOID TagData;
  PVOID FilterContext[4];
  KPROCESSOR_MODE RequestorMode;
} FLT_CALLBACK_DATA, *PFLT_CALLBACK_DATA;

/* Size comes first so that the receiver can tell how much of the structure is present. */
typedef struct _FLT_RELATED_OBJECTS {
  USHORT Size;
  USHORT TransactionContext;
  PFLT_FILTER Filter;
  PFLT_VOLUME Volume;
  PFLT_INSTANCE Instance;
  PFILE_OBJECT FileObject;
  PVOID Transaction;
} FLT_RELATED_OBJECTS, *PFLT_RELATED_OBJECTS;
typedef const FLT_RELATED_OBJECTS* PCFLT_RELATED_OBJECTS;

/* After FltParseFileNameInformation, the later UNICODE_STRING fields (Volume through ParentDir)
   describe parts of Name. NamesParsed tells which of them were filled. */
typedef struct _FLT_FILE_NAME_INFORMATION {
  USHORT Size;
  FLT_FILE_NAME_PARSED_FLAGS NamesParsed;
  FLT_FILE_NAME_OPTIONS Format;
  UNICODE_STRING Name;
  UNICODE_STRING Volume;
  UNICODE_STRING Share;
  UNICODE_STRING Extension;
  UNICODE_STRING Stream;
  UNICODE_STRING FinalComponent;
  UNICODE_STRING ParentDir;
} FLT_FILE_NAME_INFORMATION, *PFLT_FILE_NAME_INFORMATION;

/* The pointer written through completionContext is handed unchanged to the matching post-operation
   callback as its completionContext. */
typedef FLT_PREOP_CALLBACK_STATUS (*PFLT_PRE_OPERATION_CALLBACK)(PFLT_CALLBACK_DATA data,
                                                                 PCFLT_RELATED_OBJECTS fltObjects,
                                                                 PVOID* completionContext);
/* The flags may carry FLTFL_POST_OPERATION_DRAINING. In the kit's contract, the filter is then
   being detached and the callback should only release what it holds. */
typedef FLT_POSTOP_CALLBACK_STATUS (*PFLT_POST_OPERATION_CALLBACK)(PFLT_CALLBACK_DATA data,
                                                                   PCFLT_RELATED_OBJECTS fltObjects,
                                                                   PVOID completionContext,
                                                                   FLT_POST_OPERATION_FLAGS flags);
/* In the kit's contract, the flags may include FLTFL_FILTER_UNLOAD_MANDATORY, in which case a
   failure status cannot keep the filter loaded. */
typedef NTSTATUS (*PFLT_FILTER_UNLOAD_CALLBACK)(FLT_FILTER_UNLOAD_FLAGS flags);
typedef NTSTATUS (*PFLT_INSTANCE_SETUP_CALLBACK)(PCFLT_RELATED_OBJECTS fltObjects, FLT_INSTANCE_SETUP_FLAGS flags,
                                                 DEVICE_TYPE volumeDeviceType,
                                                 FLT_FILESYSTEM_TYPE volumeFilesystemType);
typedef NTSTATUS (*PFLT_INSTANCE_QUERY_TEARDOWN_CALLBACK)(PCFLT_RELATED_OBJECTS fltObjects,
                                                          FLT_INSTANCE_QUERY_TEARDOWN_FLAGS flags);
typedef VOID (*PFLT_INSTANCE_TEARDOWN_CALLBACK)(PCFLT_RELATED_OBJECTS fltObjects, FLT_INSTANCE_TEARDOWN_FLAGS reason);
typedef VOID (*PFLT_GENERIC_WORKITEM_ROUTINE)(PFLT_GENERIC_WORKITEM fltWorkItem, PVOID fltObject, PVOID context);

/* MajorFunction names the operation, and either callback may be null to skip that phase. The whole
   array ends with an IRP_MJ_OPERATION_END entry. */
typedef struct _FLT_OPERATION_REGISTRATION {
  UCHAR MajorFunction;
  FLT_OPERATION_REGISTRATION_FLAGS Flags;
  PFLT_PRE_OPERATION_CALLBACK PreOperation;
  PFLT_POST_OPERATION_CALLBACK PostOperation;
  PVOID Reserved1;
} FLT_OPERATION_REGISTRATION, *PFLT_OPERATION_REGISTRATION;

/* Size is expected to be sizeof(FLT_REGISTRATION) and Version FLT_REGISTRATION_VERSION. The
   name-provider, transaction and section callbacks are typed as bare PVOID, so a driver built
   against this header can only leave them null or cast to them. */
typedef struct _FLT_REGISTRATION {
  USHORT Size;
  USHORT Version;
  FLT_REGISTRATION_FLAGS Flags;
  PVOID ContextRegistration;
  const FLT_OPERATION_REGISTRATION* OperationRegistration;
  PFLT_FILTER_UNLOAD_CALLBACK FilterUnloadCallback;
  PFLT_INSTANCE_SETUP_CALLBACK InstanceSetupCallback;
  PFLT_INSTANCE_QUERY_TEARDOWN_CALLBACK InstanceQueryTeardownCallback;
  PFLT_INSTANCE_TEARDOWN_CALLBACK InstanceTeardownStartCallback;
  PFLT_INSTANCE_TEARDOWN_CALLBACK InstanceTeardownCompleteCallback;
  PVOID GenerateFileNameCallback;
  PVOID NormalizeNameComponentCallback;
  PVOID NormalizeContextCleanupCallback;
  PVOID TransactionNotificationCallback;
  PVOID NormalizeNameComponentExCallback;
  PVOID SectionNotificationCallback;
} FLT_REGISTRATION, *PFLT_REGISTRATION;

/* Order of use: register, then start filtering, and unregister at unload. Callbacks are only
   delivered between FltStartFiltering and FltUnregisterFilter. */
NTSTATUS FltRegisterFilter(PDRIVER_OBJECT driver, const FLT_REGISTRATION* registration, PFLT_FILTER* retFilter);
NTSTATUS FltStartFiltering(PFLT_FILTER filter);
VOID FltUnregisterFilter(PFLT_FILTER filter);

NTSTATUS FltGetVolumeName(PFLT_VOLUME volume, PUNICODE_STRING volumeName, PULONG bufferSizeNeeded);
NTSTATUS FltGetDiskDeviceObject(PFLT_VOLUME volume, PDEVICE_OBJECT* diskDeviceObject);
NTSTATUS FltGetFileSystemType(PVOID fltObject, PFLT_FILESYSTEM_TYPE fileSystemType);

PEPROCESS FltGetRequestorProcess(PFLT_CALLBACK_DATA callbackData);
ULONG FltGetRequestorProcessId(PFLT_CALLBACK_DATA callbackData);

/* Each structure this returns, like those from the destination and tunneled-name routines, is
   reference counted. FltReferenceFileNameInformation adds a reference, and
   FltReleaseFileNameInformation drops one. */
NTSTATUS FltGetFileNameInformation(PFLT_CALLBACK_DATA callbackData, FLT_FILE_NAME_OPTIONS nameOptions,
                                   PFLT_FILE_NAME_INFORMATION* fileNameInformation);
NTSTATUS FltGetDestinationFileNameInformation(PFLT_INSTANCE instance, PFILE_OBJECT fileObject, HANDLE rootDirectory,
                                              PWSTR fileName, ULONG fileNameLength, FLT_FILE_NAME_OPTIONS nameOptions,
                                              PFLT_FILE_NAME_INFORMATION* retFileNameInformation);
NTSTATUS FltParseFileNameInformation(PFLT_FILE_NAME_INFORMATION fileNameInformation);
VOID FltReferenceFileNameInformation(PFLT_FILE_NAME_INFORMATION fileNameInformation);
VOID FltReleaseFileNameInformation(PFLT_FILE_NAME_INFORMATION fileNameInformation);
NTSTATUS FltGetTunneledName(PFLT_CALLBACK_DATA callbackData, PFLT_FILE_NAME_INFORMATION fileNameInformation,
                            PFLT_FILE_NAME_INFORMATION* retTunneledFileNameInformation);

/* Lets a post-operation callback that cannot do its work at the current point hand it to
   safePostCallback. The status to return from the original callback comes back through
   retPostOperationStatus. */
BOOLEAN FltDoCompletionProcessingWhenSafe(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS fltObjects,
                                          PVOID completionContext, FLT_POST_OPERATION_FLAGS flags,
                                          PFLT_POST_OPERATION_CALLBACK safePostCallback,
                                          PFLT_POSTOP_CALLBACK_STATUS retPostOperationStatus);

/* A work item comes from FltAllocateGenericWorkItem, is queued with a filter, instance or volume
   object as fltObject, and is given back with FltFreeGenericWorkItem when no longer needed. */
PFLT_GENERIC_WORKITEM FltAllocateGenericWorkItem(VOID);
VOID FltFreeGenericWorkItem(PFLT_GENERIC_WORKITEM fltWorkItem);
NTSTATUS FltQueueGenericWorkItem(PFLT_GENERIC_WORKITEM fltWorkItem, PVOID fltObject,
                                 PFLT_GENERIC_WORKITEM_ROUTINE workItemRoutine, WORK_QUEUE_TYPE queueType,
                                 PVOID context);

/* Also in <ntifs.h>; repeated so that a kit whose ntifs.h lacks it still sees it. */
NTSTATUS IoVolumeDeviceToGuidPath(PVOID volumeDeviceObject, PUNICODE_STRING guidPath);

#ifdef __cplusplus
}
#endif
