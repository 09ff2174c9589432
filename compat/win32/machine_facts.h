#pragma once

// Facts of the simulated machine that a Linux folder cannot hold, kept as small text files in
// <root>/machine/ (written by ostrik-win-machine, read by the layer on every query):
//   drives        one line a drive: letter, drive type, file-system name, device type and device
//                 characteristics, separated by tabs. A drive without a line is a fixed NTFS
//                 disk when its folder exists, else it has no root (DRIVE_NO_ROOT_DIR).
//   path-facts    one line an object: attributes and reparse tag (hexadecimal), then its Windows
//                 path; for offline, recall-on-access and cloud objects, and for junctions (a
//                 symbolic link on disk whose tag is the mount-point tag).
//   accounts      one line an account: uid, SID, name. The identity mapping gives these uids
//                 these SIDs (also Administrators and TrustedInstaller as file owners).
//   environment   Name=Value lines over the usual defaults (SystemDrive C:, SystemRoot ...).
//   admin-group   the local Administrators group: its (localized) name on the first line, then
//                 one member SID a line.
//   programs      one line a Windows program: its Windows path, then the Linux program that runs
//                 in its place (CreateProcessW of a Windows image, "MZ", at that path).
//   smbios        the SMBIOS structure table as bytes (as /sys/firmware/dmi/tables/DMI holds
//                 it), answered by GetSystemFirmwareTable('RSMB') instead of the host's.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace keelstone::win32 {

struct DriveFacts {
  UINT drive_type = DRIVE_NO_ROOT_DIR;
  std::wstring file_system;
  DWORD device_type = 0;
  DWORD characteristics = 0;
};

struct PathFacts {
  DWORD attributes = 0;   // added to the object's own attributes
  DWORD reparse_tag = 0;  // non-zero: the object is a reparse point with this tag
};

struct AccountEntry {
  uint32_t uid = 0;
  std::string sid;
  std::wstring name;
};

struct AdminGroup {
  std::wstring name = L"Administrators";
  std::vector<std::string> members;  // string SIDs
};

// The folder of the facts files, and one file in it.
std::string MachineFactsFolder();
std::string MachineFactsFile(const char* name);

// `letter` in either case.
DriveFacts FactsOfDrive(wchar_t letter);
// The facts recorded for a Windows path (letter case ignored), if any.
std::optional<PathFacts> FactsOfPath(std::wstring_view windows_path);
// The Linux program registered to run for the Windows image at `windows_path` (case ignored).
std::optional<std::string> ProgramForWindowsImage(std::wstring_view windows_path);
std::vector<AccountEntry> MachineAccounts();
std::optional<AccountEntry> AccountOfUid(uint32_t uid);
std::optional<AccountEntry> AccountOfSid(std::string_view sid);
// The value of an environment variable (name case ignored), defaults included.
std::optional<std::wstring> MachineEnvironmentValue(std::wstring_view name);
AdminGroup MachineAdminGroup();

// Test knob: NetLocalGroupGetMembers returns at most this many members a call (0: all at once).
void SetLocalGroupPageSize(DWORD members);
DWORD LocalGroupPageSize();

}  // namespace keelstone::win32
