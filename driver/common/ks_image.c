/* Image paths come from the process's Win32 image name, with "\??\" put in front of drive paths
 * so that they read as the creation callback reports them. A path with a short (8.3) component
 * is replaced by the file's long normalized name, and the identity is taken only when the path
 * still names the file the process runs. */
#include "driver/common/ks_image.h"

/* Signature of the routine resolved by name in KsGetProcessImage; it hands back a referenced file
   object for the process's image, which the caller must dereference. */
typedef NTSTATUS (*KS_REFERENCE_PROCESS_FILE)(PEPROCESS process, PFILE_OBJECT* fileObject);

/* Cached result of the by-name lookup; NULL after resolution means the running kernel does not
   export the routine, and KsGetProcessImage then gives the path alone. */
static KS_REFERENCE_PROCESS_FILE g_KsReferenceProcessFile;
/* Set to 1 only after the pointer above has been stored, so a reader that sees 1 reads an already
   written pointer. */
static volatile LONG g_KsReferenceProcessFileResolved;

static BOOLEAN KsIsDriveLetter(WCHAR c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

NTSTATUS KsQueryProcessImagePath(PEPROCESS process, PWCHAR buffer, ULONG capacity, PULONG length)
{
    /* Cleared first so that every failure path leaves 0 units for the caller. */
    if (length) *length = 0;
    if (!process || !buffer || !length) return STATUS_INVALID_PARAMETER;
    HANDLE handle = NULL;
    NTSTATUS status = ObOpenObjectByPointer(process, OBJ_KERNEL_HANDLE, NULL, 0, *PsProcessType, KernelMode, &handle);
    if (!NT_SUCCESS(status)) return status;
    ULONG size = 0;
    /* Sizing call without a buffer: its status is not checked, only the byte count it writes to
       size decides what follows. */
    status = ZwQueryInformationProcess(handle, ProcessImageFileNameWin32, NULL, 0, &size);
    if (size == 0) {
        ZwClose(handle);
        return STATUS_NOT_FOUND;
    }
    if (size >= 65553) {
        ZwClose(handle);
        return STATUS_NAME_TOO_LONG;
    }
    /* The reply is a UNICODE_STRING header together with its text, so this one block of size bytes
       receives both. */
    PUNICODE_STRING name = (PUNICODE_STRING)ExAllocatePool2(POOL_FLAG_PAGED, size, KS_TAG_IMAGE);
    if (!name) {
        ZwClose(handle);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = ZwQueryInformationProcess(handle, ProcessImageFileNameWin32, name, size, &size);
    ZwClose(handle);
    if (NT_SUCCESS(status) && (!name->Buffer || name->Length == 0)) status = STATUS_NOT_FOUND;
    if (NT_SUCCESS(status)) {
        ULONG units = name->Length / sizeof(WCHAR);
        PCWSTR text = name->Buffer;
        ULONG written = 0;
        if (units >= 3 && KsIsDriveLetter(text[0]) && text[1] == ':' && text[2] == '\\' && capacity >= 4) {
            buffer[0] = '\\';
            buffer[1] = '?';
            buffer[2] = '?';
            buffer[3] = '\\';
            /* Output is cut to capacity rather than failing: with capacity 10 and 8 units, 6 are
               copied after the prefix and length is 10. No NUL is written; length is the only end
               marker. */
            ULONG copy = units < capacity - 4 ? units : capacity - 4;
            RtlCopyMemory(buffer + 4, text, copy * sizeof(WCHAR));
            written = 4 + copy;
        } else {
            written = units < capacity ? units : capacity;
            RtlCopyMemory(buffer, text, written * sizeof(WCHAR));
        }
        *length = written;
    }
    ExFreePoolWithTag(name, KS_TAG_IMAGE);
    return status;
}

NTSTATUS KsQueryFileIdentity(PFILE_OBJECT fileObject, FileIdentity* identity)
{
    /* Zeroed before any check so a failure leaves an all-zero identity rather than stale fields. */
    if (identity) RtlZeroMemory(identity, sizeof *identity);
    if (!fileObject || !identity) return STATUS_INVALID_PARAMETER;
    HANDLE handle = NULL;
    NTSTATUS status = ObOpenObjectByPointer(fileObject, OBJ_KERNEL_HANDLE, NULL, 0, *IoFileObjectType, KernelMode, &handle);
    if (!NT_SUCCESS(status)) return status;
    IO_STATUS_BLOCK io;
    FILE_STANDARD_INFORMATION standard;
    FILE_BASIC_INFORMATION basic;
    FILE_ID_INFORMATION id;
    /* The three queries stop at the first failure, and the handle is closed before the status is
       looked at, so no path leaves it open. */
    status = ZwQueryInformationFile(handle, &io, &standard, sizeof standard, FileStandardInformation);
    if (NT_SUCCESS(status)) status = ZwQueryInformationFile(handle, &io, &basic, sizeof basic, FileBasicInformation);
    if (NT_SUCCESS(status)) status = ZwQueryInformationFile(handle, &io, &id, sizeof id, FileIdInformation);
    ZwClose(handle);
    if (!NT_SUCCESS(status)) return status;
    identity->file_size = (uint64_t)standard.EndOfFile.QuadPart;
    identity->last_write_time = (uint64_t)basic.LastWriteTime.QuadPart;
    identity->volume_serial_number = (uint64_t)id.VolumeSerialNumber;
    RtlCopyMemory(identity->file_id, &id.FileId, sizeof identity->file_id);
    return STATUS_SUCCESS;
}

static BOOLEAN KsHasShortComponent(PCWSTR path, ULONG length)
{
    if (length <= 6 || path[0] != '\\' || path[1] != '?' || path[2] != '?' || path[3] != '\\' ||
        !KsIsDriveLetter(path[4]) || path[5] != ':') {
        return FALSE;
    }
    for (ULONG i = 0; i < length; ++i) {
        if (path[i] == '~') return TRUE;
    }
    return FALSE;
}

/* Puts the file's normalized name (from the volume root) after "\??\X:". */
static BOOLEAN KsReplaceWithNormalizedName(PFILE_OBJECT fileObject, PWCHAR path, ULONG capacity, PULONG length)
{
    HANDLE handle = NULL;
    if (!NT_SUCCESS(ObOpenObjectByPointer(fileObject, OBJ_KERNEL_HANDLE, NULL, 0, *IoFileObjectType, KernelMode,
                                          &handle))) {
        return FALSE;
    }
    /* Room for capacity units of name plus the structure's leading length field. */
    ULONG bytes = capacity * sizeof(WCHAR) + 8;
    PFILE_NAME_INFORMATION info = (PFILE_NAME_INFORMATION)ExAllocatePool2(POOL_FLAG_PAGED, bytes, KS_TAG_IMAGE);
    BOOLEAN replaced = FALSE;
    if (info) {
        IO_STATUS_BLOCK io;
        NTSTATUS status = ZwQueryInformationFile(handle, &io, info, bytes, FileNormalizedNameInformation);
        ULONG units = info->FileNameLength / sizeof(WCHAR);
        /* The name goes after the six kept units, so it must fit in capacity - 6: with capacity
           260 a 40-unit name gives length 46; a longer one leaves path and length untouched. */
        if (NT_SUCCESS(status) && units > 0 && 6 + units <= capacity) {
            RtlCopyMemory(path + 6, info->FileName, units * sizeof(WCHAR));
            *length = 6 + units;
            replaced = TRUE;
        }
        ExFreePoolWithTag(info, KS_TAG_IMAGE);
    }
    ZwClose(handle);
    return replaced;
}

BOOLEAN KsExpandShortImagePath(PFILE_OBJECT fileObject, PWCHAR path, ULONG capacity, PULONG length)
{
    if (!fileObject || !path || !length || *length == 0 || *length > capacity) return FALSE;
    if (!KsHasShortComponent(path, *length)) return FALSE;
    return KsReplaceWithNormalizedName(fileObject, path, capacity, length);
}

VOID KsGetProcessImage(PEPROCESS process, PWCHAR buffer, ULONG capacity, PULONG length, FileIdentity* identity)
{
    if (identity) RtlZeroMemory(identity, sizeof *identity);
    if (length) *length = 0;
    if (!process || !buffer || !length || !identity) return;
    (VOID)KsQueryProcessImagePath(process, buffer, capacity, length);
    if (InterlockedCompareExchange(&g_KsReferenceProcessFileResolved, 0, 0) == 0) {
        UNICODE_STRING routine;
        /* Looked up at run time rather than imported, so a kernel without the routine yields NULL
           here instead of an unresolved import. */
        static const WCHAR name[] = { 'P', 's', 'R', 'e', 'f', 'e', 'r', 'e', 'n', 'c', 'e', 'P', 'r', 'o', 'c', 'e',
                                      's', 's', 'F', 'i', 'l', 'e', 'P', 'o', 'i', 'n', 't', 'e', 'r', 0 };
        RtlInitUnicodeString(&routine, name);
        g_KsReferenceProcessFile = (KS_REFERENCE_PROCESS_FILE)MmGetSystemRoutineAddress(&routine);
        InterlockedExchange(&g_KsReferenceProcessFileResolved, 1);
    }
    if (!g_KsReferenceProcessFile) return; /* path only on systems without it */
    PFILE_OBJECT image = NULL;
    if (!NT_SUCCESS(g_KsReferenceProcessFile(process, &image)) || !image) return;
    /* At most 32767 units keeps the byte length at 65534, inside a USHORT, so the clamp below
       never shortens the path once this holds. */
    if (*length >= 1 && *length <= 32767 && image->SectionObjectPointer) {
        UNICODE_STRING nt_path;
        nt_path.Buffer = buffer;
        nt_path.Length = (USHORT)(*length * sizeof(WCHAR) > 0xFFFE ? 0xFFFE : *length * sizeof(WCHAR));
        nt_path.MaximumLength = nt_path.Length;
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &nt_path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
        IO_STATUS_BLOCK io;
        HANDLE handle = NULL;
        /* Asks only to read attributes and shares every mode, so the open does not contend with
           the share access of the running image's other openers. */
        NTSTATUS status = ZwOpenFile(&handle, SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &io,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE);
        if (NT_SUCCESS(status)) {
            PFILE_OBJECT opened = NULL;
            if (NT_SUCCESS(ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode, (PVOID*)&opened, NULL))) {
                /* Only when the path still names the file the process runs. */
                if (opened->SectionObjectPointer == image->SectionObjectPointer && opened->FsContext == image->FsContext) {
                    if (KsHasShortComponent(buffer, *length)) {
                        (VOID)KsReplaceWithNormalizedName(opened, buffer, capacity, length);
                    }
                    (VOID)KsQueryFileIdentity(opened, identity);
                }
                ObDereferenceObject(opened);
            }
            ZwClose(handle);
        }
    }
    /* Drops the reference the resolved routine handed out, on every path past its success. */
    ObDereferenceObject(image);
}
