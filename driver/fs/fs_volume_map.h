/* ostrikfs volume map: the Filter Manager's volume names and their DOS aliases, and the
 * translation of NT device paths into the "\??\" form in which policies name paths. */
#ifndef OSTRIK_DRIVER_FS_VOLUME_MAP_H
#define OSTRIK_DRIVER_FS_VOLUME_MAP_H

#include <fltKernel.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KS_FS_TAG_VOLUME 'KsfV'
#define KS_FS_VOLMAP_BUCKETS 256u
#define KS_FS_VOLMAP_ALIAS_UNITS 64u
#define KS_FS_VOLMAP_NAME_UNITS 128u

/* Volume states (0: no entry). */
#define KS_FS_VOL_NONE 0
#define KS_FS_VOL_UNRESOLVED 1
#define KS_FS_VOL_RESOLVED 2

typedef struct VolMapEntry {
    struct VolMapEntry* next;
    volatile LONG refs;
    LONG state;
    LONG alias_count;
    WCHAR alias0[KS_FS_VOLMAP_ALIAS_UNITS];
    WCHAR alias1[KS_FS_VOLMAP_ALIAS_UNITS];
    WCHAR volume_name[KS_FS_VOLMAP_NAME_UNITS];
    LONG volume_name_length;
} VolMapEntry;

/* What a lookup copies out. */
typedef struct VolMapAliases {
    ULONG alias_count;
    WCHAR alias0[KS_FS_VOLMAP_ALIAS_UNITS];
    WCHAR alias1[KS_FS_VOLMAP_ALIAS_UNITS];
} VolMapAliases;

typedef struct FsVolMapBucket {
    KSPIN_LOCK lock;
    VolMapEntry* head;
} FsVolMapBucket;

typedef struct FsVolMap {
    FsVolMapBucket buckets[KS_FS_VOLMAP_BUCKETS];
} FsVolMap;

VOID KsFsVolMapInit(VOID);
LONG KsFsVolMapRegister(PFLT_VOLUME volume);
VOID KsFsVolMapUnregister(PFLT_VOLUME volume);
LONG KsFsVolMapLookup(PCUNICODE_STRING volumeName, VolMapAliases* aliases);
VOID KsFsVolMapFree(VOID);
NTSTATUS KsFsVolMapSubscribePnp(PDRIVER_OBJECT driverObject);
VOID KsFsVolMapUnsubscribePnp(VOID);

/* The bucket of a volume name: the low byte of FNV-1a over its UTF-16LE bytes. */
ULONG KsFsVolMapBucketOf(PCWSTR name, ULONG units);

/* Writes the translation of an NT name (nameUnits long) with the alias into out (capacity units,
 * NUL-terminated, cut to fit); returns the units written before the NUL. */
ULONG KsFsTranslateVolumePath(PCWSTR name, ULONG nameUnits, PCWSTR alias, PWCHAR out, ULONG capacity);
/* The volume prefix of "\Device\<volume>\..." (up to the backslash after it), or
 * STATUS_OBJECT_NAME_INVALID. */
NTSTATUS KsFsSplitVolumeName(PCUNICODE_STRING name, PUNICODE_STRING volume);

#ifdef __cplusplus
}
#endif

#endif
