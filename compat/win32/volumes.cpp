// Drives and volumes of the machine prefix: the drive type, the file-system name and the device
// information come from the prefix's per-drive facts (machine_facts.h), so that removable, FAT,
// network and missing drives can be staged.
#include <sys/stat.h>
#include <winternl.h>

#include <cstring>

#include "compat/win32/fault_injection.h"
#include "compat/win32/file_object.h"
#include "compat/win32/machine_facts.h"

namespace keelstone::win32 {

namespace {

// The drive letter of an opened file; 0 when it lies outside the drives.
wchar_t DriveOfHandle(HANDLE handle) {
  // Only file handles count, and the handle's Windows path must start with a letter, a colon and a
  // backslash, so UNC and device paths yield 0.
  auto file = LookupHandleAs<FileObject>(handle, HandleKind::kFile);
  if (!file) return 0;
  const std::wstring path = WindowsPathOf(*file);
  if (path.size() < 3 || path[1] != L':' || path[2] != L'\\') return 0;
  return path[0];
}

}  // namespace

}  // namespace keelstone::win32

using namespace keelstone::win32;

extern "C" UINT WINAPI GetDriveTypeW(LPCWSTR lpRootPathName) {
  // A null root reports drive C's type.
  if (lpRootPathName == nullptr) return FactsOfDrive(L'C').drive_type;
  const std::wstring root = lpRootPathName;
  // "X:\" (or "X:"); anything else has no root here.
  if (root.size() < 2 || root.size() > 3 || root[1] != L':' || (root.size() == 3 && root[2] != L'\\')) {
    return DRIVE_NO_ROOT_DIR;
  }
  // The letter goes to FactsOfDrive as given, so "c:" and "C:" reach it with different letters.
  return FactsOfDrive(root[0]).drive_type;
}

extern "C" BOOL WINAPI GetVolumeInformationByHandleW(HANDLE hFile, LPWSTR lpVolumeNameBuffer,
                                                     DWORD nVolumeNameSize,
                                                     LPDWORD lpVolumeSerialNumber,
                                                     LPDWORD lpMaximumComponentLength,
                                                     LPDWORD lpFileSystemFlags,
                                                     LPWSTR lpFileSystemNameBuffer,
                                                     DWORD nFileSystemNameSize) {
  // A staged failure returns FALSE before any output is written.
  if (FailInjected("GetVolumeInformationByHandleW")) return FALSE;
  const wchar_t drive = DriveOfHandle(hFile);
  if (drive == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const DriveFacts facts = FactsOfDrive(drive);
  if (lpFileSystemNameBuffer != nullptr) {
    // The size counts WCHARs and must cover the name plus its NUL, so a 4-character name needs 5.
    // A short buffer fails before any other output is set.
    if (nFileSystemNameSize < facts.file_system.size() + 1) {
      SetLastError(ERROR_BAD_LENGTH);
      return FALSE;
    }
    std::memcpy(lpFileSystemNameBuffer, facts.file_system.c_str(),
                (facts.file_system.size() + 1) * sizeof(WCHAR));
  }
  if (lpVolumeNameBuffer != nullptr && nVolumeNameSize > 0) lpVolumeNameBuffer[0] = L'\0';
  // The serial is derived from the drive letter, so it stays the same for a drive and differs
  // between drives; e.g. 'C' (0x43) gives 0x055A.
  if (lpVolumeSerialNumber != nullptr) *lpVolumeSerialNumber = 0x0517 + static_cast<DWORD>(drive);
  if (lpMaximumComponentLength != nullptr) *lpMaximumComponentLength = 255;
  if (lpFileSystemFlags != nullptr) *lpFileSystemFlags = 0;
  return TRUE;
}

extern "C" NTSTATUS NTAPI NtQueryVolumeInformationFile(HANDLE FileHandle,
                                                       PIO_STATUS_BLOCK IoStatusBlock,
                                                       PVOID FsInformation, ULONG Length,
                                                       FS_INFORMATION_CLASS FsInformationClass) {
  DWORD injected;
  if (TakeInjectedFailure("NtQueryVolumeInformationFile", &injected)) {
    return static_cast<NTSTATUS>(injected);
  }
  if (IoStatusBlock == nullptr || FsInformation == nullptr) return static_cast<NTSTATUS>(0xC000000D);
  // The checks run in this order: null pointers, then the class (only FileFsDeviceInformation is
  // served), then the length, then the handle, each with its own status.
  if (FsInformationClass != FileFsDeviceInformation) return static_cast<NTSTATUS>(0xC0000003);
  if (Length < sizeof(FILE_FS_DEVICE_INFORMATION)) return static_cast<NTSTATUS>(0xC0000004);
  const wchar_t drive = DriveOfHandle(FileHandle);
  if (drive == 0) return static_cast<NTSTATUS>(0xC0000008);
  const DriveFacts facts = FactsOfDrive(drive);
  // The device type and characteristics come from the drive's staged facts. memcpy writes them
  // without assuming FsInformation is aligned.
  FILE_FS_DEVICE_INFORMATION info{facts.device_type, facts.characteristics};
  std::memcpy(FsInformation, &info, sizeof(info));
  IoStatusBlock->Status = 0;
  // Information reports the bytes written, which is the structure's size even when Length was
  // larger.
  IoStatusBlock->Information = sizeof(info);
  return 0;
}
