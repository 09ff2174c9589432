// The Windows Installer of the stand-in machine, reached as msi.dll through LoadLibraryW and
// GetProcAddress. Two tables in the machine prefix hold what it knows, one row a line, fields
// separated by tabs:
//   <prefix>/msi/installed.tsv   UPGRADE-CODE  PRODUCT-CODE  VERSION   (per-machine products)
//   <prefix>/msi/packages.tsv    WINDOWS-PATH  PROPERTY      VALUE     (properties of package files)
// Codes and paths compare without regard to letter case.
#include <windows.h>
#include <msi.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "compat/win32/installer_database.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/text.h"

namespace {

constexpr UINT kBadConfiguration = 1610;        // ERROR_BAD_CONFIGURATION
constexpr UINT kPackageOpenFailed = 1619;       // ERROR_INSTALL_PACKAGE_OPEN_FAILED
constexpr UINT kUnknownProperty = 1608;         // ERROR_UNKNOWN_PROPERTY

// Reads the whole table on every call, so edits to the file show at once; a missing file gives no
// rows. Each line splits at every tab, and each field is decoded from UTF-8.
std::vector<std::vector<std::wstring>> Table(const char* name) {
  std::vector<std::vector<std::wstring>> rows;
  std::ifstream in(keelstone::win32::MachineRoot() + "/msi/" + name);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::wstring> fields;
    size_t at = 0;
    for (;;) {
      const size_t tab = line.find('\t', at);
      const std::string field = line.substr(at, tab == std::string::npos ? std::string::npos : tab - at);
      // A first call measures the wide length and a second fills the string; an empty field gives
      // n of 0 and stays empty.
      const int n = MultiByteToWideChar(CP_UTF8, 0, field.data(), static_cast<int>(field.size()), nullptr, 0);
      std::wstring wide(n > 0 ? static_cast<size_t>(n) : 0, L'\0');
      if (n > 0) MultiByteToWideChar(CP_UTF8, 0, field.data(), static_cast<int>(field.size()), wide.data(), n);
      fields.push_back(std::move(wide));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    // Lines with more or fewer than three fields are dropped, which lets callers index row[0] to
    // row[2] without checking.
    if (fields.size() == 3) rows.push_back(std::move(fields));
  }
  return rows;
}

// Letter case is ignored for ASCII letters only; a null b never matches.
bool Same(const std::wstring& a, const wchar_t* b) {
  return b != nullptr && keelstone::win32::AsciiLower(a) == keelstone::win32::AsciiLower(b);
}

// Copies `value` into a caller's buffer of *size characters; *size becomes the length.
UINT Answer(const std::wstring& value, LPWSTR buffer, LPDWORD size) {
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  const DWORD capacity = *size;
  *size = static_cast<DWORD>(value.size());
  // The capacity counts the NUL: the value "1.2.3" needs *size of at least 6, while a *size of 5
  // returns ERROR_MORE_DATA with *size set to 5.
  if (buffer == nullptr || capacity <= value.size()) return ERROR_MORE_DATA;
  std::memcpy(buffer, value.c_str(), (value.size() + 1) * sizeof(WCHAR));
  return ERROR_SUCCESS;
}

// Guards both OpenPackages and g_next_handle.
std::mutex g_packages_mutex;
std::map<MSIHANDLE, std::wstring>& OpenPackages() {
  // Allocated and never freed, so the map stays usable however late in shutdown a handle is
  // closed.
  static auto* packages = new std::map<MSIHANDLE, std::wstring>();
  return *packages;
}
// Handles start at 1, so 0, which StandInMsiCloseHandle accepts as a no-op, is never issued.
MSIHANDLE g_next_handle = 1;

UINT WINAPI StandInMsiEnumRelatedProductsW(LPCWSTR upgrade_code, DWORD reserved, DWORD index, LPWSTR product) {
  if (upgrade_code == nullptr || reserved != 0 || product == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD seen = 0;
  for (const auto& row : Table("installed.tsv")) {
    if (!Same(row[0], upgrade_code)) continue;
    // index counts matching rows only: with two rows for the code, index 1 gives the second row
    // and index 2 falls through to ERROR_NO_MORE_ITEMS.
    if (seen++ != index) continue;
    // A braced product code is 38 characters; the 39-character copy includes its NUL, so product
    // must hold 39 characters.
    if (row[1].size() != 38) return kBadConfiguration;
    std::memcpy(product, row[1].c_str(), 39 * sizeof(WCHAR));
    return ERROR_SUCCESS;
  }
  return ERROR_NO_MORE_ITEMS;
}

UINT WINAPI StandInMsiGetProductInfoExW(LPCWSTR product, LPCWSTR user_sid, MSIINSTALLCONTEXT context, LPCWSTR property,
                                        LPWSTR value, LPDWORD size) {
  if (product == nullptr || property == nullptr || (context == MSIINSTALLCONTEXT_MACHINE && user_sid != nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  // Only per-machine products are recorded, so every other context is unknown.
  if (context != MSIINSTALLCONTEXT_MACHINE) return ERROR_UNKNOWN_PRODUCT;
  for (const auto& row : Table("installed.tsv")) {
    if (!Same(row[1], product)) continue;
    // VersionString is the only property served, and the first row for the product decides the
    // answer.
    if (std::wstring(property) != L"VersionString") return kUnknownProperty;
    return Answer(row[2], value, size);
  }
  return ERROR_UNKNOWN_PRODUCT;
}

UINT WINAPI StandInMsiOpenPackageExW(LPCWSTR path, DWORD options, MSIHANDLE* handle) {
  // Only bit 0 of options may be set.
  if (path == nullptr || handle == nullptr || (options & ~1u) != 0) return ERROR_INVALID_PARAMETER;
  bool known = false;
  for (const auto& row : Table("packages.tsv")) known = known || Same(row[0], path);
  // The path must both be listed in the table and exist on disk.
  if (!known || GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) return kPackageOpenFailed;
  std::lock_guard<std::mutex> lock(g_packages_mutex);
  *handle = g_next_handle++;
  OpenPackages()[*handle] = path;
  return ERROR_SUCCESS;
}

UINT WINAPI StandInMsiGetProductPropertyW(MSIHANDLE handle, LPCWSTR property, LPWSTR value, LPDWORD size) {
  std::wstring path;
  {
    std::lock_guard<std::mutex> lock(g_packages_mutex);
    const auto it = OpenPackages().find(handle);
    if (it == OpenPackages().end()) return ERROR_INVALID_HANDLE;
    path = it->second;
  }
  if (property == nullptr) return ERROR_INVALID_PARAMETER;
  for (const auto& row : Table("packages.tsv")) {
    // Paths compare without regard to case, but property names must match exactly.
    if (Same(row[0], path.c_str()) && row[1] == property) return Answer(row[2], value, size);
  }
  return kUnknownProperty;
}

UINT WINAPI StandInMsiCloseHandle(MSIHANDLE handle) {
  // Closing handle 0 succeeds without a lookup.
  if (handle == 0) return ERROR_SUCCESS;
  std::lock_guard<std::mutex> lock(g_packages_mutex);
  return OpenPackages().erase(handle) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

template <class F>
FARPROC AsProc(F* function) {
  // Converts through void(*)() so that a function of any signature casts to FARPROC; callers must
  // cast back to the exact type before calling.
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

}  // namespace

namespace keelstone::win32 {

// Names match exactly, with case significant.
FARPROC InstallerExport(const char* name) {
  if (std::strcmp(name, "MsiEnumRelatedProductsW") == 0) return AsProc(&StandInMsiEnumRelatedProductsW);
  if (std::strcmp(name, "MsiGetProductInfoExW") == 0) return AsProc(&StandInMsiGetProductInfoExW);
  if (std::strcmp(name, "MsiOpenPackageExW") == 0) return AsProc(&StandInMsiOpenPackageExW);
  if (std::strcmp(name, "MsiGetProductPropertyW") == 0) return AsProc(&StandInMsiGetProductPropertyW);
  if (std::strcmp(name, "MsiCloseHandle") == 0) return AsProc(&StandInMsiCloseHandle);
  return nullptr;
}

}  // namespace keelstone::win32
