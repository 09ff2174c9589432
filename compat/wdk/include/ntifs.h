/* File-system declarations of the kit that the minifilter needs beyond <ntddk.h>: create
 * options and dispositions, the x64 rename and link buffers,
 * the volume name queries and the Filter Manager's status values. */
#pragma once

#include "ntddk.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef DEVICE_TYPE
#define DEVICE_TYPE ULONG
#endif

/* Create dispositions (top byte of the create options) and option bits. */
#define FILE_SUPERSEDE 0x00000000
#define FILE_OPEN 0x00000001
#define FILE_CREATE 0x00000002
#define FILE_OPEN_IF 0x00000003
#define FILE_OVERWRITE 0x00000004
#define FILE_OVERWRITE_IF 0x00000005
#define FILE_DELETE_ON_CLOSE 0x00001000

/* IRP flags. */
#define IRP_PAGING_IO 0x00000002

#ifndef FILE_DEVICE_DISK_FILE_SYSTEM
#define FILE_DEVICE_DISK_FILE_SYSTEM 0x00000008
#endif

/* x64 layout: flags 0, RootDirectory 8, FileNameLength 16, FileName 20. */
typedef struct _FILE_RENAME_INFORMATION {
  union {
    BOOLEAN ReplaceIfExists;
    ULONG Flags;
  };
  HANDLE RootDirectory;
  ULONG FileNameLength;
  WCHAR FileName[1];
} FILE_RENAME_INFORMATION, *PFILE_RENAME_INFORMATION;

typedef struct _FILE_LINK_INFORMATION {
  union {
    BOOLEAN ReplaceIfExists;
    ULONG Flags;
  };
  HANDLE RootDirectory;
  ULONG FileNameLength;
  WCHAR FileName[1];
} FILE_LINK_INFORMATION, *PFILE_LINK_INFORMATION;

typedef struct _FILE_DISPOSITION_INFORMATION {
  BOOLEAN DeleteFile;
} FILE_DISPOSITION_INFORMATION, *PFILE_DISPOSITION_INFORMATION;

typedef struct _FILE_END_OF_FILE_INFORMATION {
  LARGE_INTEGER EndOfFile;
} FILE_END_OF_FILE_INFORMATION, *PFILE_END_OF_FILE_INFORMATION;

/* The DOS device name ("C:") and the GUID path ("\??\Volume{...}") of a volume device; the
 * buffer of the answer is the caller's to free with ExFreePool. */
NTSTATUS IoVolumeDeviceToDosName(PVOID volumeDeviceObject, PUNICODE_STRING dosName);
NTSTATUS IoVolumeDeviceToGuidPath(PVOID volumeDeviceObject, PUNICODE_STRING guidPath);

#ifndef STATUS_UNRECOGNIZED_VOLUME
#define STATUS_UNRECOGNIZED_VOLUME ((NTSTATUS)0xC000014FL)
#endif
#ifndef STATUS_FLT_INVALID_NAME_REQUEST
#define STATUS_FLT_INVALID_NAME_REQUEST ((NTSTATUS)0xC01C0005L)
#endif
#ifndef STATUS_FLT_NOT_INITIALIZED
#define STATUS_FLT_NOT_INITIALIZED ((NTSTATUS)0xC01C0007L)
#endif
#ifndef STATUS_FLT_DO_NOT_ATTACH
#define STATUS_FLT_DO_NOT_ATTACH ((NTSTATUS)0xC01C000FL)
#endif
#ifndef STATUS_FLT_DO_NOT_DETACH
#define STATUS_FLT_DO_NOT_DETACH ((NTSTATUS)0xC01C0010L)
#endif
#ifndef STATUS_FLT_FILTER_NOT_FOUND
#define STATUS_FLT_FILTER_NOT_FOUND ((NTSTATUS)0xC01C0013L)
#endif
#ifndef STATUS_FLT_NAME_CACHE_MISS
#define STATUS_FLT_NAME_CACHE_MISS ((NTSTATUS)0xC01C0018L)
#endif

#ifdef __cplusplus
}
#endif
