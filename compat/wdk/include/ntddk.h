/* Process and system-information routines the drivers use, over the kernel basics of wdm.h. */
#pragma once

#include "wdm.h"

/* Gives the declarations below C linkage when they are included from C++. */
KS_EXTERN_C_BEGIN

/* ---- Processes ------------------------------------------------------------------------------ */

NTSTATUS PsLookupProcessByProcessId(HANDLE processId, PEPROCESS* process);
/* Process ids can be reused after a process exits, so an id together with this creation time names
   one process. */
LONGLONG PsGetProcessCreateTimeQuadPart(PEPROCESS process);
/* STATUS_PENDING while the process runs, its exit code afterwards. */
NTSTATUS PsGetProcessExitStatus(PEPROCESS process);
HANDLE PsGetProcessId(PEPROCESS process);

/* Given to the Ex notify routines when a process is created; on exit those routines receive NULL
   in its place. */
typedef struct _PS_CREATE_NOTIFY_INFO {
  SIZE_T Size;
  union {
    ULONG Flags;
    struct {
      /* When set, ImageFileName is the exact name the file was opened with. */
      ULONG FileOpenNameAvailable : 1;
      ULONG IsSubsystemProcess : 1;
      ULONG Reserved : 30;
    };
  };
  HANDLE ParentProcessId;
  CLIENT_ID CreatingThreadId;
  struct _FILE_OBJECT* FileObject;
  PCUNICODE_STRING ImageFileName;
  /* May be NULL, so it has to be checked before it is read. */
  PCUNICODE_STRING CommandLine;
  /* A notify routine can store a failure status here to stop the process from being created. */
  NTSTATUS CreationStatus;
} PS_CREATE_NOTIFY_INFO, *PPS_CREATE_NOTIFY_INFO;

/* create is TRUE when a process starts and FALSE when it exits. */
typedef VOID (*PCREATE_PROCESS_NOTIFY_ROUTINE)(HANDLE parentId, HANDLE processId, BOOLEAN create);
/* createInfo is non-NULL on creation and NULL on exit, which is how a routine tells the two apart. */
typedef VOID (*PCREATE_PROCESS_NOTIFY_ROUTINE_EX)(PEPROCESS process, HANDLE processId,
                                                  PPS_CREATE_NOTIFY_INFO createInfo);

typedef enum _PSCREATEPROCESSNOTIFYTYPE {
  PsCreateProcessNotifySubsystems = 0
} PSCREATEPROCESSNOTIFYTYPE;

/* With remove TRUE, the same routine pointer is unregistered; it must be unregistered before its
   code goes away. */
NTSTATUS PsSetCreateProcessNotifyRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE notifyRoutine,
                                         BOOLEAN remove);
NTSTATUS PsSetCreateProcessNotifyRoutineEx(PCREATE_PROCESS_NOTIFY_ROUTINE_EX notifyRoutine,
                                           BOOLEAN remove);
/* Routines registered this way also see subsystem (pico) processes. */
NTSTATUS PsSetCreateProcessNotifyRoutineEx2(PSCREATEPROCESSNOTIFYTYPE notifyType,
                                            PVOID notifyInformation, BOOLEAN remove);

/* ProcessImageFileName yields a device path, and ProcessImageFileNameWin32 a drive-letter path. */
typedef enum _PROCESSINFOCLASS {
  ProcessBasicInformation = 0,
  ProcessImageFileName = 27,
  ProcessImageFileNameWin32 = 43,
  ProcessCommandLineInformation = 60,
} PROCESSINFOCLASS;

/* Turns a process pointer into the handle that ZwQueryInformationProcess requires.
   OBJ_KERNEL_HANDLE with a kernel access mode keeps that handle out of the current process's
   handle table. */
NTSTATUS ObOpenObjectByPointer(PVOID object, ULONG handleAttributes, PVOID passedAccessState,
                               ACCESS_MASK desiredAccess, POBJECT_TYPE objectType,
                               KPROCESSOR_MODE accessMode, PHANDLE handle);
/* Image names come back as a UNICODE_STRING followed by its text in the same buffer. */
NTSTATUS ZwQueryInformationProcess(HANDLE processHandle, PROCESSINFOCLASS processInformationClass,
                                   PVOID processInformation, ULONG processInformationLength,
                                   PULONG returnLength);

typedef enum _SYSTEM_INFORMATION_CLASS {
  SystemBasicInformation = 0,
  SystemProcessInformation = 5,
} SYSTEM_INFORMATION_CLASS;

/* One record per process, chained by NextEntryOffset (0 on the last). */
typedef struct _SYSTEM_PROCESS_INFORMATION {
  /* To walk the records, advance a byte pointer by this value until it reads 0. For example,
     offsets 312 and then 0 mean two records, the second at byte 312. */
  ULONG NextEntryOffset;
  ULONG NumberOfThreads;
  LARGE_INTEGER WorkingSetPrivateSize;
  ULONG HardFaultCount;
  ULONG NumberOfThreadsHighWatermark;
  ULONGLONG CycleTime;
  LARGE_INTEGER CreateTime;
  LARGE_INTEGER UserTime;
  LARGE_INTEGER KernelTime;
  /* Buffer points into the same returned buffer, so it is only valid while that buffer is kept.
     Length is in bytes. */
  UNICODE_STRING ImageName;
  KPRIORITY BasePriority;
  HANDLE UniqueProcessId;
  HANDLE InheritedFromUniqueProcessId;
  ULONG HandleCount;
  ULONG SessionId;
  ULONG_PTR UniqueProcessKey;
} SYSTEM_PROCESS_INFORMATION, *PSYSTEM_PROCESS_INFORMATION;

/* The size needed is unknown beforehand. A buffer that is too small fails and reports the needed
   size in returnLength, and the process list may grow before the retry, so some slack helps. */
NTSTATUS ZwQuerySystemInformation(SYSTEM_INFORMATION_CLASS systemInformationClass,
                                  PVOID systemInformation, ULONG systemInformationLength,
                                  PULONG returnLength);

/* ---- Files ----------------------------------------------------------------------------------- */

#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
/* An open fails when the target is not of the kind required; FILE_NON_DIRECTORY_FILE is the
   reverse requirement. */
#define FILE_DIRECTORY_FILE 0x00000001
/* Synchronous I/O of this kind also needs SYNCHRONIZE in the desired access. */
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020
#define FILE_NON_DIRECTORY_FILE 0x00000040
/* Value placed in the Information field of the I/O status block when an existing file was opened. */
#define FILE_OPENED 0x00000001
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080

typedef enum _FILE_INFORMATION_CLASS {
  FileBasicInformation = 4,
  FileStandardInformation = 5,
  FileRenameInformation = 10,
  FileLinkInformation = 11,
  FileDispositionInformation = 13,
  FileAllocationInformation = 19,
  FileEndOfFileInformation = 20,
  FileShortNameInformation = 40,
  /* Asks for the name with long components in place of short ones. */
  FileNormalizedNameInformation = 48,
  FileIdInformation = 59,
  FileDispositionInformationEx = 64,
  FileRenameInformationEx = 65,
  FileLinkInformationEx = 72,
} FILE_INFORMATION_CLASS;

/* Times count 100-nanosecond units. The size is 4 × 8 + 4 = 36 bytes, padded to the 40 asserted
   below. */
typedef struct _FILE_BASIC_INFORMATION {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  ULONG FileAttributes;
} FILE_BASIC_INFORMATION, *PFILE_BASIC_INFORMATION;

/* 8 + 8 + 4 + 1 + 1 = 22 bytes, padded to 24. */
typedef struct _FILE_STANDARD_INFORMATION {
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  ULONG NumberOfLinks;
  BOOLEAN DeletePending;
  BOOLEAN Directory;
} FILE_STANDARD_INFORMATION, *PFILE_STANDARD_INFORMATION;

typedef struct _FILE_ID_128 {
  UCHAR Identifier[16];
} FILE_ID_128, *PFILE_ID_128;

/* 8-byte volume serial plus a 16-byte id, 24 bytes in all; together the two name one file on the
   machine. */
typedef struct _FILE_ID_INFORMATION {
  ULONGLONG VolumeSerialNumber;
  FILE_ID_128 FileId;
} FILE_ID_INFORMATION, *PFILE_ID_INFORMATION;

/* Variable length: FileNameLength counts bytes, and the name is not terminated. A buffer needs
   FIELD_OFFSET(FILE_NAME_INFORMATION, FileName), which is 4, plus that length. */
typedef struct _FILE_NAME_INFORMATION {
  ULONG FileNameLength;
  WCHAR FileName[1];
} FILE_NAME_INFORMATION, *PFILE_NAME_INFORMATION;

/* Opens a file of the machine by NT path ("\??\C:\dir\file", "\Device\HarddiskVolume2\...").
 * Names compare case-insensitively. */
NTSTATUS ZwOpenFile(PHANDLE fileHandle, ACCESS_MASK desiredAccess,
                    POBJECT_ATTRIBUTES objectAttributes, PIO_STATUS_BLOCK ioStatusBlock,
                    ULONG shareAccess, ULONG openOptions);
/* length must cover the structure of the class asked for; a variable-length class also needs room
   for its tail. */
NTSTATUS ZwQueryInformationFile(HANDLE fileHandle, PIO_STATUS_BLOCK ioStatusBlock,
                                PVOID fileInformation, ULONG length,
                                FILE_INFORMATION_CLASS fileInformationClass);
/* The image file of a process (found through MmGetSystemRoutineAddress, as on the platform). */
NTSTATUS PsReferenceProcessFilePointer(PEPROCESS process, PFILE_OBJECT* fileObject);

/* ---- Plug and Play notifications -------------------------------------------------------------- */

typedef enum _IO_NOTIFICATION_EVENT_CATEGORY {
  EventCategoryReserved = 0,
  EventCategoryHardwareProfileChange = 1,
  EventCategoryDeviceInterfaceChange = 2,
  EventCategoryTargetDeviceChange = 3,
} IO_NOTIFICATION_EVENT_CATEGORY;

/* Also reports, as arrivals, the interfaces already present when the routine registers. */
#define PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES 0x00000001

/* Event is compared with GUID_DEVICE_INTERFACE_ARRIVAL or GUID_DEVICE_INTERFACE_REMOVAL;
   SymbolicLinkName names the interface instance. */
typedef struct _DEVICE_INTERFACE_CHANGE_NOTIFICATION {
  USHORT Version;
  USHORT Size;
  GUID Event;
  GUID InterfaceClassGuid;
  PUNICODE_STRING SymbolicLinkName;
} DEVICE_INTERFACE_CHANGE_NOTIFICATION, *PDEVICE_INTERFACE_CHANGE_NOTIFICATION;

typedef NTSTATUS DRIVER_NOTIFICATION_CALLBACK_ROUTINE(PVOID notificationStructure, PVOID context);
typedef DRIVER_NOTIFICATION_CALLBACK_ROUTINE* PDRIVER_NOTIFICATION_CALLBACK_ROUTINE;

/* {53F5630D-B6BF-11D0-94F2-00A0C91EFB8B} */
extern const GUID GUID_DEVINTERFACE_VOLUME;
/* {CB3A4004-46F0-11D0-B08F-00609713053F} and {CB3A4005-...} */
extern const GUID GUID_DEVICE_INTERFACE_ARRIVAL;
extern const GUID GUID_DEVICE_INTERFACE_REMOVAL;

/* For EventCategoryDeviceInterfaceChange, eventCategoryData points at the interface class GUID,
   such as GUID_DEVINTERFACE_VOLUME. The entry written to notificationEntry is what
   IoUnregisterPlugPlayNotificationEx takes. */
NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY eventCategory,
                                        ULONG eventCategoryFlags, PVOID eventCategoryData,
                                        PDRIVER_OBJECT driverObject,
                                        PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callbackRoutine,
                                        PVOID context, PVOID* notificationEntry);
NTSTATUS IoUnregisterPlugPlayNotificationEx(PVOID notificationEntry);

/* Looks up an exported kernel routine by name; NULL when the stand-in does not offer it. */
PVOID MmGetSystemRoutineAddress(PUNICODE_STRING systemRoutineName);

KS_EXTERN_C_END

#ifdef __cplusplus
static_assert(sizeof(UNICODE_STRING) == 16, "UNICODE_STRING is 16 bytes on x64");
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, ImageName) == 56, "layout");
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, UniqueProcessId) == 80, "layout");
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, InheritedFromUniqueProcessId) == 88, "layout");
/* Size is 8 bytes, Flags 4 plus 4 of padding, ParentProcessId 8, CreatingThreadId 16, and three
   pointers of 8 each: 64 in all. */
static_assert(offsetof(PS_CREATE_NOTIFY_INFO, CreationStatus) == 64, "layout");
static_assert(sizeof(FILE_BASIC_INFORMATION) == 40, "layout");
static_assert(sizeof(FILE_STANDARD_INFORMATION) == 24, "layout");
static_assert(sizeof(FILE_ID_INFORMATION) == 24, "layout");
#else
/* C spells the check _Static_assert and repeats most of the offset checks above. */
_Static_assert(sizeof(UNICODE_STRING) == 16, "UNICODE_STRING is 16 bytes on x64");
_Static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, UniqueProcessId) == 80, "layout");
_Static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, InheritedFromUniqueProcessId) == 88, "layout");
_Static_assert(offsetof(PS_CREATE_NOTIFY_INFO, CreationStatus) == 64, "layout");
#endif
