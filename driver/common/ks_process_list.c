/* The process listing shared by the drivers' backfills. */
#include "driver/common/ks_process_list.h"

/* Each round allocates a fresh buffer twice the size of the last: 1, 2, 4, then 8 MiB. *size is
   the buffer's size, not the byte count the query returned. */
static NTSTATUS KsProcessListSnapshot(ULONG tag, PUCHAR* buffer, ULONG* size)
{
    ULONG bytes = KS_PROCESS_LIST_FIRST_BYTES;
    for (;;) {
        PUCHAR data = (PUCHAR)ExAllocatePool2(POOL_FLAG_NON_PAGED, bytes, tag);
        if (!data) return STATUS_INSUFFICIENT_RESOURCES;
        ULONG returned = 0;
        NTSTATUS status = ZwQuerySystemInformation(SystemProcessInformation, data, bytes, &returned);
        if (NT_SUCCESS(status)) {
            *buffer = data;
            *size = bytes;
            return STATUS_SUCCESS;
        }
        ExFreePoolWithTag(data, tag);
        /* At 8 MiB a further length mismatch is returned as it is, and the buffer has already been
           freed. */
        if (status != STATUS_INFO_LENGTH_MISMATCH || bytes >= KS_PROCESS_LIST_MAX_BYTES) return status;
        bytes *= 2;
    }
}

/* Walks the records; a next-entry offset that leaves the buffer ends the walk. */
static ULONG KsProcessListWalk(PUCHAR data, ULONG size, KS_PROCESS_PAIR* pairs, ULONG capacity)
{
    ULONG n = 0;
    ULONG offset = 0;
    /* The buffer is at least 1 MiB, so the subtraction cannot wrap. A record is read only when a
       whole one fits at the offset. */
    while (offset <= size - sizeof(SYSTEM_PROCESS_INFORMATION)) {
        const SYSTEM_PROCESS_INFORMATION* record = (const SYSTEM_PROCESS_INFORMATION*)(data + offset);
        /* With pairs NULL the walk only counts, which sizes the list. The second walk, over the
           same buffer, fills it. */
        if (pairs && n < capacity) {
            pairs[n].pid = (ULONG64)(ULONG_PTR)record->UniqueProcessId;
            pairs[n].parent_pid = (ULONG64)(ULONG_PTR)record->InheritedFromUniqueProcessId;
        }
        n++;
        /* A zero next-entry offset marks the last record. */
        if (record->NextEntryOffset == 0 || record->NextEntryOffset > size - offset) break;
        offset += record->NextEntryOffset;
    }
    return n;
}

NTSTATUS KsProcessListQuery(ULONG tag, KS_PROCESS_PAIR** pairs, ULONG* count)
{
    *pairs = NULL;
    *count = 0;
    PUCHAR data = NULL;
    ULONG size = 0;
    NTSTATUS status = KsProcessListSnapshot(tag, &data, &size);
    if (!NT_SUCCESS(status)) return status;
    ULONG n = KsProcessListWalk(data, size, NULL, 0);
    KS_PROCESS_PAIR* list =
        (KS_PROCESS_PAIR*)ExAllocatePool2(POOL_FLAG_NON_PAGED, (SIZE_T)(n ? n : 1) * sizeof(KS_PROCESS_PAIR), tag);
    if (!list) {
        ExFreePoolWithTag(data, tag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KsProcessListWalk(data, size, list, n);
    ExFreePoolWithTag(data, tag);
    /* Stable insertion sort by pid. */
    for (ULONG i = 1; i < n; ++i) {
        KS_PROCESS_PAIR item = list[i];
        ULONG j = i;
        /* The strict greater-than keeps equal pids in record order, which makes the sort stable. */
        while (j > 0 && list[j - 1].pid > item.pid) {
            list[j] = list[j - 1];
            --j;
        }
        list[j] = item;
    }
    *pairs = list;
    *count = n;
    return STATUS_SUCCESS;
}

VOID KsProcessListFree(KS_PROCESS_PAIR* pairs, ULONG tag)
{
    if (pairs) ExFreePoolWithTag(pairs, tag);
}
