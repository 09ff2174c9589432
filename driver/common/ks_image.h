/* A process's image path and the identity of its image file, for the process-meta records and
 * the image-facts key. PASSIVE_LEVEL only: these open handles and files. */
#ifndef OSTRIK_DRIVER_KS_IMAGE_H
#define OSTRIK_DRIVER_KS_IMAGE_H

#include <ntddk.h>

#include "ks_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KS_TAG_IMAGE 'KsId'

NTSTATUS KsQueryProcessImagePath(PEPROCESS process, PWCHAR buffer, ULONG capacity, PULONG length);
VOID KsGetProcessImage(PEPROCESS process, PWCHAR buffer, ULONG capacity, PULONG length, FileIdentity* identity);
BOOLEAN KsExpandShortImagePath(PFILE_OBJECT fileObject, PWCHAR path, ULONG capacity, PULONG length);
NTSTATUS KsQueryFileIdentity(PFILE_OBJECT fileObject, FileIdentity* identity);

#ifdef __cplusplus
}
#endif

#endif
