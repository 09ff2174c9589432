/* Kernel debug print of the drivers: the IHV-driver component and four levels. */
#ifndef OSTRIK_DRIVER_KS_LOG_H
#define OSTRIK_DRIVER_KS_LOG_H

#include <ntddk.h>

#define KS_LOG_ERROR 0
#define KS_LOG_WARNING 1
#define KS_LOG_TRACE 2
#define KS_LOG_INFO 3

#define KsLog(level, ...) DbgPrintEx(DPFLTR_IHVDRIVER_ID, (level), __VA_ARGS__)

#endif
