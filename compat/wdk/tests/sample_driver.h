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
/* Stats: u32 processes created, exited, vetoed. */
#define IOCTL_SAMPLE_STATS CTL_CODE(SAMPLE_DEVICE_TYPE, 0x905, METHOD_BUFFERED, FILE_READ_ACCESS)

#define SAMPLE_DEVICE_SDDL "D:P(A;;GA;;;SY)(A;;GA;;;BA)"

KS_EXTERN_C_BEGIN
NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
KS_EXTERN_C_END
