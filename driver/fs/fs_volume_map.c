/* ostrikfs volume map: entries made by InstanceSetup and removed at teardown, looked up by every
 * decision; path translation and the volume part of a name. */
#include "driver/fs/fs_driver.h"

#include <ntddstor.h>
#include <wdmguid.h>

#include "driver/common/ks_log.h"

/* Compared bytewise against a name's first 8 units; it has no NUL, so sizeof gives exactly those
   16 bytes. */
static const WCHAR g_KsFsDevicePrefix[] = { '\\', 'D', 'e', 'v', 'i', 'c', 'e', '\\' };
#define KS_FS_DEVICE_PREFIX_UNITS 8u

/* Both bytes of each unit are folded in, low then high, and masking keeps every step below 256,
   matching KS_FS_VOLMAP_BUCKETS; zero units return the seed. */
ULONG KsFsVolMapBucketOf(PCWSTR name, ULONG units)
{
    /* Only the low byte of the running FNV-1a hash decides the bucket. */
    ULONG value = 0xC5u;
    for (ULONG i = 0; i < units; ++i) {
        USHORT unit = (USHORT)name[i];
        value = ((value ^ (unit & 0xFFu)) * 0x93u) & 0xFFu;
        value = ((value ^ (unit >> 8)) * 0x93u) & 0xFFu;
    }
    return value;
}

static WCHAR KsFsAsciiLower(WCHAR c)
{
    return (c >= 'A' && c <= 'Z') ? (WCHAR)(c - 'A' + 'a') : c;
}

/* Equal only when the lengths match and every unit matches after folding ASCII A-Z; other
   characters must match exactly. */
static BOOLEAN KsFsSameVolumeName(const VolMapEntry* entry, PCWSTR name, ULONG units)
{
    if ((ULONG)entry->volume_name_length != units) return FALSE;
    for (ULONG i = 0; i < units; ++i) {
        if (KsFsAsciiLower(entry->volume_name[i]) != KsFsAsciiLower(name[i])) return FALSE;
    }
    return TRUE;
}

/* Frees the entry when the last reference drops; NULL is accepted, so callers may pass an empty
   search result. */
static VOID KsFsVolMapRelease(VolMapEntry* entry)
{
    if (entry && InterlockedDecrement(&entry->refs) == 0) ExFreePoolWithTag(entry, KS_FS_TAG_VOLUME);
}

/* Must run before any register, lookup or free touches a bucket lock. */
VOID KsFsVolMapInit(VOID)
{
    for (ULONG i = 0; i < KS_FS_VOLMAP_BUCKETS; ++i) {
        KeInitializeSpinLock(&g_KsFs.volumes.buckets[i].lock);
        g_KsFs.volumes.buckets[i].head = NULL;
    }
}

/* Copies a counted name into a NUL-terminated field of at most maxUnits units. */
static ULONG KsFsCopyAlias(PWCHAR field, ULONG offset, PCWSTR text, ULONG units, ULONG maxUnits)
{
    /* The NUL lands at offset+n, so callers pass maxUnits one below the room left: offset 4 with
       59 units puts the NUL at index 63 of a 64-unit alias. */
    ULONG n = units < maxUnits ? units : maxUnits;
    for (ULONG i = 0; i < n; ++i) field[offset + i] = text[i];
    field[offset + n] = 0;
    return n;
}

LONG KsFsVolMapRegister(PFLT_VOLUME volume)
{
    WCHAR nameBuffer[128];
    UNICODE_STRING name;
    name.Buffer = nameBuffer;
    name.Length = 0;
    name.MaximumLength = sizeof nameBuffer;
    ULONG needed = 0;
    /* A name that does not fit the 128-unit stack buffer fails here, and the volume stays out of
       the map. */
    NTSTATUS status = FltGetVolumeName(volume, &name, &needed);
    if (!NT_SUCCESS(status)) {
        KsLog(KS_LOG_WARNING, "keelstone-fs: vol_map: FltGetVolumeName failed 0x%08x; registering as UNRESOLVED\n",
              status);
        return KS_FS_VOL_NONE;
    }
    PDEVICE_OBJECT disk = NULL;
    /* Without a disk device no alias can be found, so the entry stays UNRESOLVED. */
    if (!NT_SUCCESS(FltGetDiskDeviceObject(volume, &disk))) disk = NULL;
    VolMapEntry* entry = (VolMapEntry*)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(VolMapEntry), KS_FS_TAG_VOLUME);
    if (!entry) {
        if (disk) ObDereferenceObject(disk);
        return KS_FS_VOL_NONE;
    }
    ULONG units = name.Length / sizeof(WCHAR);
    /* Names are cut to 127 units so the stored copy keeps a NUL; hashing and matching below use
       the cut length. */
    if (units > KS_FS_VOLMAP_NAME_UNITS - 1) units = KS_FS_VOLMAP_NAME_UNITS - 1;
    KsFsCopyAlias(entry->volume_name, 0, name.Buffer, units, KS_FS_VOLMAP_NAME_UNITS - 1);
    entry->volume_name_length = (LONG)units;
    entry->refs = 1;
    entry->state = KS_FS_VOL_UNRESOLVED;
    entry->alias_count = 0;
    if (disk) {
        PWCHAR slot = entry->alias0;
        UNICODE_STRING dos;
        RtlZeroMemory(&dos, sizeof dos);
        if (NT_SUCCESS(IoVolumeDeviceToDosName(disk, &dos)) && dos.Buffer) {
            if (dos.Length >= sizeof(WCHAR)) {
                slot[0] = '\\';
                slot[1] = '?';
                slot[2] = '?';
                slot[3] = '\\';
                /* Four head units plus at most 59 copied leave index 63 for the NUL; longer DOS
                   names are cut without notice. */
                KsFsCopyAlias(slot, 4, dos.Buffer, dos.Length / sizeof(WCHAR), 59);
                entry->alias_count++;
                slot = entry->alias1;
            }
            ExFreePool(dos.Buffer);
        }
        UNICODE_STRING guid;
        RtlZeroMemory(&guid, sizeof guid);
        if (NT_SUCCESS(IoVolumeDeviceToGuidPath(disk, &guid)) && guid.Buffer) {
            ULONG guidUnits = guid.Length / sizeof(WCHAR);
            /* A GUID path of 64 units or more is skipped rather than cut. */
            if (guidUnits >= 1 && guidUnits < KS_FS_VOLMAP_ALIAS_UNITS) {
                KsFsCopyAlias(slot, 0, guid.Buffer, guidUnits, KS_FS_VOLMAP_ALIAS_UNITS - 1);
                entry->alias_count++;
            }
            ExFreePool(guid.Buffer);
        }
        ObDereferenceObject(disk);
    }
    /* Any alias makes the volume RESOLVED. State and count are read before publishing because,
       once linked, a later registration may replace and free this entry. */
    if (entry->alias_count >= 1) entry->state = KS_FS_VOL_RESOLVED;
    LONG state = entry->state;
    LONG aliases = entry->alias_count;

    FsVolMapBucket* bucket = &g_KsFs.volumes.buckets[KsFsVolMapBucketOf(entry->volume_name, units)];
    KIRQL irql;
    KeAcquireSpinLock(&bucket->lock, &irql);
    VolMapEntry* replaced = NULL;
    /* A same-named entry is unlinked under the lock but released after it, so a lookup holding a
       reference keeps it alive until that lookup lets go. */
    for (VolMapEntry** link = &bucket->head; *link; link = &(*link)->next) {
        if (KsFsSameVolumeName(*link, entry->volume_name, units)) {
            replaced = *link;
            *link = replaced->next;
            replaced->next = NULL;
            break;
        }
    }
    entry->next = bucket->head;
    bucket->head = entry;
    KeReleaseSpinLock(&bucket->lock, irql);
    KsFsVolMapRelease(replaced);
    KsLog(KS_LOG_INFO, "keelstone-fs: vol_map: registered %.*S as %s (%u aliases)\n", (int)units, nameBuffer,
          state == KS_FS_VOL_RESOLVED ? "RESOLVED" : "UNRESOLVED", (unsigned)aliases);
    return state;
}

VOID KsFsVolMapUnregister(PFLT_VOLUME volume)
{
    WCHAR nameBuffer[128];
    UNICODE_STRING name;
    name.Buffer = nameBuffer;
    name.Length = 0;
    name.MaximumLength = sizeof nameBuffer;
    ULONG needed = 0;
    NTSTATUS status = FltGetVolumeName(volume, &name, &needed);
    if (!NT_SUCCESS(status)) {
        KsLog(KS_LOG_WARNING, "keelstone-fs: vol_map: unregister: FltGetVolumeName failed 0x%08x\n", status);
        return;
    }
    ULONG units = name.Length / sizeof(WCHAR);
    FsVolMapBucket* bucket = &g_KsFs.volumes.buckets[KsFsVolMapBucketOf(nameBuffer, units)];
    KIRQL irql;
    KeAcquireSpinLock(&bucket->lock, &irql);
    VolMapEntry* removed = NULL;
    for (VolMapEntry** link = &bucket->head; *link; link = &(*link)->next) {
        if (KsFsSameVolumeName(*link, nameBuffer, units)) {
            removed = *link;
            *link = removed->next;
            removed->next = NULL;
            break;
        }
    }
    KeReleaseSpinLock(&bucket->lock, irql);
    KsFsVolMapRelease(removed);
}

/* Finds the entry under the bucket lock and returns its state with its aliases copied out; a
   missing entry, a NULL name or a call at DISPATCH_LEVEL or above returns KS_FS_VOL_NONE with
   aliases zeroed. */
LONG KsFsVolMapLookup(PCUNICODE_STRING volumeName, VolMapAliases* aliases)
{
    if (aliases) RtlZeroMemory(aliases, sizeof *aliases);
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL || !volumeName || !volumeName->Buffer) return KS_FS_VOL_NONE;
    /* 256 bytes is 128 units, the size of copy, so every shorter name fits. */
    if (volumeName->Length >= 256) return KS_FS_VOL_NONE;
    WCHAR copy[128];
    /* An odd byte length loses its last byte. */
    ULONG units = (volumeName->Length & ~1u) / sizeof(WCHAR);
    RtlCopyMemory(copy, volumeName->Buffer, units * sizeof(WCHAR));
    FsVolMapBucket* bucket = &g_KsFs.volumes.buckets[KsFsVolMapBucketOf(copy, units)];
    KIRQL irql;
    KeAcquireSpinLock(&bucket->lock, &irql);
    VolMapEntry* entry = bucket->head;
    while (entry && !KsFsSameVolumeName(entry, copy, units)) entry = entry->next;
    /* The reference taken under the lock lets the aliases be copied after the lock is dropped,
       even if the entry is unregistered meanwhile. */
    if (entry) InterlockedIncrement(&entry->refs);
    KeReleaseSpinLock(&bucket->lock, irql);
    if (!entry) return KS_FS_VOL_NONE;
    if (aliases) {
        aliases->alias_count = (ULONG)entry->alias_count;
        RtlCopyMemory(aliases->alias0, entry->alias0, sizeof aliases->alias0);
        RtlCopyMemory(aliases->alias1, entry->alias1, sizeof aliases->alias1);
        /* Forces a NUL at each alias end, whatever the entry holds. */
        aliases->alias0[KS_FS_VOLMAP_ALIAS_UNITS - 1] = 0;
        aliases->alias1[KS_FS_VOLMAP_ALIAS_UNITS - 1] = 0;
    }
    LONG state = entry->state;
    KsFsVolMapRelease(entry);
    return state;
}

/* Detaches each chain under its lock and drops the map's reference to each entry outside it; an
   entry still held by a lookup is freed by that lookup's release. */
VOID KsFsVolMapFree(VOID)
{
    for (ULONG i = 0; i < KS_FS_VOLMAP_BUCKETS; ++i) {
        FsVolMapBucket* bucket = &g_KsFs.volumes.buckets[i];
        KIRQL irql;
        KeAcquireSpinLock(&bucket->lock, &irql);
        VolMapEntry* list = bucket->head;
        bucket->head = NULL;
        KeReleaseSpinLock(&bucket->lock, irql);
        while (list) {
            VolMapEntry* next = list->next;
            KsFsVolMapRelease(list);
            list = next;
        }
    }
}

static NTSTATUS KsFsVolMapPnpCallback(PVOID notificationStructure, PVOID context)
{
    UNREFERENCED_PARAMETER(context);
    const DEVICE_INTERFACE_CHANGE_NOTIFICATION* notification =
        (const DEVICE_INTERFACE_CHANGE_NOTIFICATION*)notificationStructure;
    if (!notification) return STATUS_SUCCESS;
    /* Both branches only log; the map changes through register and unregister, not here. */
    if (RtlCompareMemory(&notification->Event, &GUID_DEVICE_INTERFACE_ARRIVAL, sizeof(GUID)) == sizeof(GUID)) {
        KsLog(KS_LOG_INFO,
              "keelstone-fs: vol_map: PnP volume interface arrival (InstanceSetup will handle vol_map registration)\n");
    } else if (RtlCompareMemory(&notification->Event, &GUID_DEVICE_INTERFACE_REMOVAL, sizeof(GUID)) == sizeof(GUID)) {
        KsLog(KS_LOG_INFO, "keelstone-fs: vol_map: PnP volume interface removal (InstanceTeardown handles vol_map eviction)\n");
    }
    return STATUS_SUCCESS;
}

NTSTATUS KsFsVolMapSubscribePnp(PDRIVER_OBJECT driverObject)
{
    /* INCLUDE_EXISTING_INTERFACES makes the callback run as well for volumes already present when
       subscribing. */
    NTSTATUS status = IoRegisterPlugPlayNotification(
        EventCategoryDeviceInterfaceChange, PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES,
        (PVOID)&GUID_DEVINTERFACE_VOLUME, driverObject, KsFsVolMapPnpCallback, NULL, &g_KsFs.pnp_entry);
    if (!NT_SUCCESS(status)) {
        /* NULL marks no subscription, so unsubscribing then does nothing. */
        g_KsFs.pnp_entry = NULL;
        KsLog(KS_LOG_ERROR, "keelstone-fs: vol_map: IoRegisterPlugPlayNotification failed 0x%08x\n", status);
    }
    return status;
}

VOID KsFsVolMapUnsubscribePnp(VOID)
{
    if (g_KsFs.pnp_entry) {
        (VOID)IoUnregisterPlugPlayNotificationEx(g_KsFs.pnp_entry);
        g_KsFs.pnp_entry = NULL;
    }
}

ULONG KsFsTranslateVolumePath(PCWSTR name, ULONG nameUnits, PCWSTR alias, PWCHAR out, ULONG capacity)
{
    if (!out || capacity == 0) return 0;
    ULONG written = 0;
    /* At least 10 units: the 8-unit prefix, one volume unit and a backslash. */
    BOOLEAN device = nameUnits >= 10 && RtlCompareMemory(name, g_KsFsDevicePrefix, sizeof g_KsFsDevicePrefix) ==
                                            sizeof g_KsFsDevicePrefix;
    ULONG slash = nameUnits;
    if (device) {
        for (ULONG i = KS_FS_DEVICE_PREFIX_UNITS; i < nameUnits; ++i) {
            if (name[i] == '\\') {
                slash = i;
                break;
            }
        }
    }
    if (device && slash < nameUnits) {
        ULONG aliasUnits = 0;
        while (alias && aliasUnits < KS_FS_VOLMAP_ALIAS_UNITS - 1 && alias[aliasUnits] != 0) ++aliasUnits;
        /* An alias at least as long as capacity is cut to capacity-1 units, leaving no room for
           the rest of the path. */
        if (aliasUnits > capacity - 1) aliasUnits = capacity - 1;
        for (ULONG i = 0; i < aliasUnits; ++i) out[written++] = alias[i];
        for (ULONG i = slash; i < nameUnits && written < capacity - 1; ++i) out[written++] = name[i];
    } else {
        for (ULONG i = 0; i < nameUnits && written < capacity - 1; ++i) out[written++] = name[i];
    }
    out[written] = 0;
    return written;
}

/* volume points into name's own buffer rather than a copy, ending just before the backslash after
   the volume: "\Device\HarddiskVolume3\x" yields "\Device\HarddiskVolume3". */
NTSTATUS KsFsSplitVolumeName(PCUNICODE_STRING name, PUNICODE_STRING volume)
{
    if (!name || !name->Buffer || !volume) return STATUS_OBJECT_NAME_INVALID;
    ULONG units = name->Length / sizeof(WCHAR);
    /* The name must run past the 8-unit prefix, and a name with no backslash after the volume is
       rejected too. */
    if (units <= KS_FS_DEVICE_PREFIX_UNITS ||
        RtlCompareMemory(name->Buffer, g_KsFsDevicePrefix, sizeof g_KsFsDevicePrefix) != sizeof g_KsFsDevicePrefix) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    for (ULONG i = KS_FS_DEVICE_PREFIX_UNITS; i < units; ++i) {
        if (name->Buffer[i] == '\\') {
            volume->Buffer = name->Buffer;
            volume->Length = (USHORT)(i * sizeof(WCHAR));
            volume->MaximumLength = volume->Length;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_INVALID;
}
