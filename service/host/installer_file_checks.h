#pragma once

// The Windows queries behind the installer updater and the control tool's installer checks: a
// file's SHA-256, its Authenticode signature and signer, the product version of an executable or
// an installer package, the installed driver package's version, version texts in installer file
// names, and the two signs of a driver swap staged for the next restart. Each answers empty or
// false on any failure and never raises.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace keelstone::windows {

// SHA-256 of the file behind `file`, read in 64 KiB pieces from its current position.
bool HashFileSha256(HANDLE file, uint8_t* out32);
// 64 lower-case hex characters, or empty.
std::string FileSha256Hex(const std::wstring& path);

// WinVerifyTrust's generic verification without UI and without revocation checks.
bool AuthenticodeVerifies(const std::wstring& path);
// The first signer's subject common name, or empty.
std::wstring SignerCommonName(const std::wstring& path);
// The signer name and `expected` (UTF-8), each with ASCII blanks cut from both ends, compared
// without regard to ASCII letter case; an empty name on either side never matches.
bool SignerCommonNameMatches(const std::wstring& path, const std::string& expected);

// A string of the version resource under its first translation, in UTF-8, or empty.
std::string VersionResourceString(const std::wstring& path, const wchar_t* name);
std::string FileProductVersion(const std::wstring& path);
// An installer package's ProductVersion property, or empty.
std::string MsiPackageProductVersion(const std::wstring& path);
// The per-machine version of the first product related to `upgrade_code`, or empty.
std::string InstalledPackageVersion(const std::wstring& upgrade_code);

// The dotted version between `prefix` and ".msi" or ".exe" (letter case ignored), or empty when
// there is none or it does not parse.
std::string ExtractFileVersion(const std::wstring& name, const std::wstring& prefix);

// The entries of the Session Manager's PendingFileRenameOperations, empty ones kept (they mark
// deletions); empty when the value is missing, of another type or too short.
std::vector<std::wstring> ReadPendingFileRenames();
// Some entry, in lower case, contains "\drivers\ostrik" and ends with ".sys".
bool HasPendingDriverRename(const std::vector<std::wstring>& entries);
// The installer's driver-swap marker key exists (64-bit view).
bool IsDriverSwapPending();

// The registry places both are read from.
inline constexpr wchar_t kSessionManagerKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
inline constexpr wchar_t kPendingRenamesValue[] = L"PendingFileRenameOperations";
inline constexpr wchar_t kDriverSwapMarkerKey[] = L"SOFTWARE\\Brantlow\\Ostrik\\DriverSwapPending";

}  // namespace keelstone::windows
