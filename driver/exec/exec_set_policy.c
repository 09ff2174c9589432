/* ostrikex SET_POLICY: validate, build, swap. Pushes are not serialised (two concurrent pushes are
 * both applied, in the order of their swaps) and nothing is re-evaluated: tracker entries keep
 * the lists and snapshots they were made with, and only later creations see the new policy. */
#include "driver/exec/exec_driver.h"

NTSTATUS KsExecIoctlSetPolicy(PIRP irp)
{
    ULONG in = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.InputBufferLength;
    irp->IoStatus.Information = 0;
    if (in < KS_EXEC_POLICY_HEADER_V1_BYTES || in > KS_POLICY_BLOB_MAX_BYTES) return STATUS_INVALID_PARAMETER;
    const void* blob = irp->AssociatedIrp.SystemBuffer;
    if (KsExecValidatePolicyBlob(blob, in) != KS_EXP_OK) return STATUS_INVALID_PARAMETER;
    KsExecPolicySnapshot* snapshot = KsExecBuildPolicySnapshot(blob, in);
    if (!snapshot) return STATUS_INSUFFICIENT_RESOURCES;
    KsExecPolicySnapshotSwap(&g_KsEx.policy, snapshot);
    return STATUS_SUCCESS;
}
