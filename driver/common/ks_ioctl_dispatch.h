/* The one table-driven device-control dispatcher of the three drivers. */
#ifndef OSTRIK_DRIVER_KS_IOCTL_DISPATCH_H
#define OSTRIK_DRIVER_KS_IOCTL_DISPATCH_H

#include <ntddk.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A handler takes the request and returns its status; it may set IoStatus.Information. One that
 * returns STATUS_PENDING has marked the request pending and owns it with its remove-lock hold. */
typedef NTSTATUS (*KS_IOCTL_HANDLER)(PIRP irp);

typedef struct _KS_IOCTL_ROW {
    ULONG code;
    KS_IOCTL_HANDLER handler;
} KS_IOCTL_ROW;

typedef struct _IoctlDispatchContext {
    const KS_IOCTL_ROW* table;
    ULONG64 rows;
    volatile LONG* stopping; /* 1 once unload has begun */
    PIO_REMOVE_LOCK remove_lock;
    const char* log_tag;     /* NULL: "keelstone-common" */
} IoctlDispatchContext;

NTSTATUS KsIoctlDispatch(PDEVICE_OBJECT device, PIRP irp, const IoctlDispatchContext* context);

/* Tests only: called between taking the remove lock and the second look at the stopping flag. */
typedef VOID (*KS_DISPATCH_PAUSE)(PIRP irp);
VOID KsIoctlDispatchSetTestPause(KS_DISPATCH_PAUSE pause);

#ifdef __cplusplus
}
#endif

#endif
