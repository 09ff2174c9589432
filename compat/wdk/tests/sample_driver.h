/* The stand-in's own sample driver (tests only): its device name and control codes. */
#pragma once

#include <ntddk.h>

#define SAMPLE_DEVICE_TYPE 0x22
/* Echo: the output is the input reversed; Information is the input length. */
#define IOCTL_SAMPLE_ECHO CTL_CODE(SAMPLE_DEVICE_TYPE, 0x900, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
/* Park: an out-direct request kept in the cancel-safe queue until FILL completes it. */
#define IOCTL_SAMPLE_PARK CTL_CODE(SAMPLE_DEVICE_TYPE, 0x901, METHOD_OUT_DIRECT, FILE_READ_ACCESS)
/* Fill: input u32 n; a work item completes the oldest parked request with n pattern bytes. */
#define IOCTL_SAMPLE_FILL CTL_CODE(SAMPLE_DEVICE_TYPE, 0x902, METHOD_BUFFERED, FILE_WRITE_ACCESS)
/* Allocates paged pool while holding a spin lock: a driver bug the stand-in must catch. */
#define IOCTL_SAMPLE_PAGED_UNDER_LOCK CTL_CODE(SAMPLE_DEVICE_TYPE, 0x903, METHOD_BUFFERED, FILE_WRITE_ACCESS)
/* Stats: u32 processes created, exited, vetoed; with room for 28 bytes also u32 work-item pairs
 * finished, pairs whose two items overlapped, and the u64 read by SAMPLE_TOUCH_AFTER_COMPLETE. */
#define IOCTL_SAMPLE_STATS CTL_CODE(SAMPLE_DEVICE_TYPE, 0x905, METHOD_BUFFERED, FILE_READ_ACCESS)
/* Misbehave: input u32 case (SAMPLE_*), u32 right; does the case's wrong thing once, or with
 * right = 1 the same work done properly. */
#define IOCTL_SAMPLE_MISBEHAVE CTL_CODE(SAMPLE_DEVICE_TYPE, 0x906, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
/* Pair: queues two work items that each wait (up to 10 s) for the other to start. */
#define IOCTL_SAMPLE_PAIR CTL_CODE(SAMPLE_DEVICE_TYPE, 0x907, METHOD_BUFFERED, FILE_WRITE_ACCESS)

/* Cases of IOCTL_SAMPLE_MISBEHAVE. */
#define SAMPLE_UPCASE_AT_DISPATCH 1          /* RtlUpcaseUnicodeChar under a spin lock */
#define SAMPLE_LOOKUP_AT_DISPATCH 2          /* PsLookupProcessByProcessId under a spin lock */
#define SAMPLE_WIDE_PRINT_AT_DISPATCH 3      /* DbgPrintEx with %ls under a spin lock */
#define SAMPLE_RELEASE_AND_WAIT_AT_APC 4     /* IoReleaseRemoveLockAndWait at APC_LEVEL */
#define SAMPLE_PENDING_THEN_SUCCESS 5        /* IoMarkIrpPending, complete, return STATUS_SUCCESS */
#define SAMPLE_COMPLETE_UNDER_LOCK 6         /* IoCompleteRequest holding a spin lock */
#define SAMPLE_UNINITIALISED_OUTPUT 7        /* returns its whole output without writing it */
#define SAMPLE_UNINITIALISED_POOL 8          /* returns ExAllocatePoolWithTag memory as it came */
#define SAMPLE_POOL2_TAG_ZERO 9              /* ExAllocatePool2 with tag 0; output u32 1 if NULL */
#define SAMPLE_TOUCH_AFTER_COMPLETE 10       /* reads IoStatus.Information after completing */

#define SAMPLE_DEVICE_SDDL "D:P(A;;GA;;;SY)(A;;GA;;;BA)"

KS_EXTERN_C_BEGIN
NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
/* Test controls of the in-process sample. A process image ending in \SLOW.EXE makes the
 * creation callback wait until SampleReleaseSlowCallback. */
LONG SampleSlowCallbackEntered(void);
VOID SampleReleaseSlowCallback(void);
/* With sloppy set, DriverEntry fails at its end without undoing anything (a driver bug). */
VOID SampleSetSloppyEntry(BOOLEAN sloppy);
KS_EXTERN_C_END
