/* Declarations of the kernel routines and constants that the drivers use and mingw-w64's partial
 * kernel kit (ddk/) lacks, so that scripts/mingw-check can compile the driver sources against that
 * kit. Values are the documented ones. This is a syntax check, not the real WDK. */
#ifndef OSTRIK_MINGW_KERNEL_GAPS_H
#define OSTRIK_MINGW_KERNEL_GAPS_H

#include <ntddk.h>

#ifndef POOL_FLAG_NON_PAGED
/* Keyed on POOL_FLAG_NON_PAGED alone: if the kit defines that flag, none of this block is used,
   including the ExAllocatePool2 prototype. */
typedef ULONG64 POOL_FLAGS;
#define POOL_FLAG_USE_QUOTA 0x0000000000000001ULL
#define POOL_FLAG_UNINITIALIZED 0x0000000000000002ULL
#define POOL_FLAG_CACHE_ALIGNED 0x0000000000000008ULL
#define POOL_FLAG_RAISE_ON_FAILURE 0x0000000000000020ULL
#define POOL_FLAG_NON_PAGED 0x0000000000000040ULL
#define POOL_FLAG_NON_PAGED_EXECUTE 0x0000000000000080ULL
#define POOL_FLAG_PAGED 0x0000000000000100ULL
PVOID NTAPI ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag);
#endif

#ifndef KeMemoryBarrier
/* Maps the kernel's full memory barrier to the GCC builtin, which orders all loads and stores on
   both sides. */
#define KeMemoryBarrier() __sync_synchronize()
#endif

/* Prototypes only, declared with NTAPI so calls in the driver sources type-check against the right
   calling convention. */
NTSTATUS NTAPI ObOpenObjectByPointer(PVOID Object, ULONG HandleAttributes, PACCESS_STATE PassedAccessState,
                                     ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                     PHANDLE Handle);
NTSTATUS NTAPI ZwQueryInformationProcess(HANDLE ProcessHandle, PROCESSINFOCLASS ProcessInformationClass,
                                         PVOID ProcessInformation, ULONG ProcessInformationLength,
                                         PULONG ReturnLength);

/* The 16-byte identifier sits in a struct of its own, so FILE_ID_INFORMATION holds the volume
   serial first and then the identifier. */
typedef struct _KS_GAP_FILE_ID_128 {
  UCHAR Identifier[16];
} KS_GAP_FILE_ID_128;
typedef struct _FILE_ID_INFORMATION {
  ULONGLONG VolumeSerialNumber;
  KS_GAP_FILE_ID_128 FileId;
} FILE_ID_INFORMATION, *PFILE_ID_INFORMATION;
/* The information class values are cast to the kit's enum types so they can be passed where those
   types are expected. */
#define FileIdInformation ((FILE_INFORMATION_CLASS)59)
#define FileNormalizedNameInformation ((FILE_INFORMATION_CLASS)48)
#define ProcessImageFileNameWin32 ((PROCESSINFOCLASS)43)

/* Process routines and the system process listing of the drivers' process tracking. */
NTSTATUS NTAPI PsLookupProcessByProcessId(HANDLE ProcessId, PEPROCESS* Process);
NTSTATUS NTAPI PsGetProcessExitStatus(PEPROCESS Process);
VOID NTAPI KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime);
/* A single enumerator is declared, the one the process notify call is given. */
typedef enum _PSCREATEPROCESSNOTIFYTYPE { PsCreateProcessNotifySubsystems = 0 } PSCREATEPROCESSNOTIFYTYPE;
NTSTATUS NTAPI PsSetCreateProcessNotifyRoutineEx2(PSCREATEPROCESSNOTIFYTYPE NotifyType, PVOID NotifyInformation,
                                                  BOOLEAN Remove);
#ifndef PROCESS_QUERY_LIMITED_INFORMATION
/* Guarded so that a definition from the kit takes precedence. */
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
#endif
typedef enum _SYSTEM_INFORMATION_CLASS { SystemProcessInformation = 5 } SYSTEM_INFORMATION_CLASS;
/* Entries are laid out back to back in one buffer; NextEntryOffset is the byte distance to the
   next entry and zero on the last, so the field order here must match the system's layout. */
typedef struct _SYSTEM_PROCESS_INFORMATION {
  ULONG NextEntryOffset;
  ULONG NumberOfThreads;
  LARGE_INTEGER WorkingSetPrivateSize;
  ULONG HardFaultCount;
  ULONG NumberOfThreadsHighWatermark;
  ULONGLONG CycleTime;
  LARGE_INTEGER CreateTime;
  LARGE_INTEGER UserTime;
  LARGE_INTEGER KernelTime;
  UNICODE_STRING ImageName;
  KPRIORITY BasePriority;
  HANDLE UniqueProcessId;
  HANDLE InheritedFromUniqueProcessId;
} SYSTEM_PROCESS_INFORMATION, *PSYSTEM_PROCESS_INFORMATION;
NTSTATUS NTAPI ZwQuerySystemInformation(SYSTEM_INFORMATION_CLASS SystemInformationClass, PVOID SystemInformation,
                                        ULONG SystemInformationLength, PULONG ReturnLength);

/* The network driver's worker threads. */
NTSTATUS NTAPI ZwWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout);

#ifndef MdlMappingNoExecute
/* Guarded like the other constants, so a kit value takes precedence. */
#define MdlMappingNoExecute 0x40000000
#endif

#endif
