/*
 * Keeps the test distributions in the per-user Lxss registry key, one subkey per GUID holding
 * name, version, default uid and base path, with the default's GUID on the key itself. ListDistros
 * turns the subkeys into Distro records, FindByName and FindByGuid search that list, and
 * WriteDistro, SetDefault and RemoveDistro edit it. Windows paths map to host paths through the
 * machine prefix, whose wsl folder holds the <guid>.pid files RunningInit reads to tell whether a
 * distribution's init is alive.
 */
#include "tests/support/fake_wsl/lxss.h"

#include <signal.h>
#include <windows.h>

#include <fstream>

#include "compat/win32/machine_prefix.h"
#include "compat/win32/text.h"

namespace keelstone::fake_wsl {
namespace {

constexpr const wchar_t* kLxss = L"Software\\Microsoft\\Windows\\CurrentVersion\\Lxss";

std::string ReadText(HKEY key, const wchar_t* name) {
  DWORD type = 0, size = 0;
  // A missing or non-REG_SZ value gives an empty string, and an empty DistributionName later drops
  // the distribution from ListDistros.
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) return "";
  // One WCHAR more than the reported byte size, so a value stored without a terminator still ends
  // in one; 10 bytes give 6 units.
  std::wstring value(size / sizeof(WCHAR) + 1, L'\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(value.data()), &size) != ERROR_SUCCESS) {
    return "";
  }
  // The stored text may carry its terminator or stop early, so it is cut at the first null.
  value.resize(wcsnlen(value.c_str(), value.size()));
  return win32::ToUtf8(value);
}

// A missing or non-DWORD value yields the fallback: ListDistros passes 2 for Version and 0 for
// DefaultUid.
uint32_t ReadNumber(HKEY key, const wchar_t* name, uint32_t fallback) {
  DWORD type = 0, value = 0, size = sizeof(value);
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD) {
    return fallback;
  }
  return value;
}

bool SetText(HKEY key, const wchar_t* name, const std::string& text) {
  const std::wstring wide = win32::ToWide(text);
  // The byte count includes the terminating null: "ab" is stored as 6 bytes.
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                        static_cast<DWORD>((wide.size() + 1) * sizeof(WCHAR))) == ERROR_SUCCESS;
}

bool SetNumber(HKEY key, const wchar_t* name, uint32_t number) {
  DWORD value = number;
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)) ==
         ERROR_SUCCESS;
}

// Compares byte by byte with std::tolower, so only letters that function maps count as equal.
bool SameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::vector<Distro> ListDistros() {
  std::vector<Distro> out;
  HKEY lxss = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kLxss, 0, KEY_READ, &lxss) != ERROR_SUCCESS) return out;
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    // Length is in characters and is reset each round, because RegEnumKeyExW overwrites it with
    // the name's length.
    DWORD length = 256;
    const LSTATUS status = RegEnumKeyExW(lxss, i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    // Other enumeration errors skip that index and go on rather than end the listing.
    if (status != ERROR_SUCCESS) continue;
    HKEY key = nullptr;
    if (RegOpenKeyExW(lxss, name, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    Distro d;
    d.guid = win32::ToUtf8(std::wstring_view(name, length));
    d.name = ReadText(key, L"DistributionName");
    d.version = ReadNumber(key, L"Version", 2);
    d.default_uid = ReadNumber(key, L"DefaultUid", 0);
    d.base_path = ReadText(key, L"BasePath");
    RegCloseKey(key);
    if (!d.name.empty()) out.push_back(std::move(d));
  }
  RegCloseKey(lxss);
  return out;
}

std::string DefaultDistroGuid() {
  HKEY lxss = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kLxss, 0, KEY_READ, &lxss) != ERROR_SUCCESS) return "";
  std::string guid = ReadText(lxss, L"DefaultDistribution");
  RegCloseKey(lxss);
  return guid;
}

// In enumeration order the first match wins, so names differing only by case resolve to the
// earlier subkey.
std::optional<Distro> FindByName(const std::string& name) {
  for (auto& d : ListDistros()) {
    if (SameIgnoringCase(d.name, name)) return d;
  }
  return std::nullopt;
}

std::optional<Distro> FindByGuid(const std::string& guid) {
  for (auto& d : ListDistros()) {
    if (SameIgnoringCase(d.guid, guid)) return d;
  }
  return std::nullopt;
}

bool WriteDistro(const Distro& distro) {
  HKEY key = nullptr;
  const std::wstring path = std::wstring(kLxss) + L"\\" + win32::ToWide(distro.guid);
  if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  const bool ok = SetText(key, L"DistributionName", distro.name) && SetNumber(key, L"Version", distro.version) &&
                  SetNumber(key, L"DefaultUid", distro.default_uid) && SetText(key, L"BasePath", distro.base_path);
  RegCloseKey(key);
  return ok;
}

bool SetDefault(const std::string& guid) {
  HKEY lxss = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kLxss, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &lxss, nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  const bool ok = SetText(lxss, L"DefaultDistribution", guid);
  RegCloseKey(lxss);
  return ok;
}

// RegDeleteKeyW removes only a key without subkeys; the result reports whether it did.
bool RemoveDistro(const std::string& guid) {
  const std::wstring path = std::wstring(kLxss) + L"\\" + win32::ToWide(guid);
  return RegDeleteKeyW(HKEY_CURRENT_USER, path.c_str()) == ERROR_SUCCESS;
}

std::string WslFolder() { return win32::MachineRoot() + "/wsl"; }

// Gives an empty string unless the resolved kind is kFile; DistroFolder passes that empty string
// on, which the launcher reports as a BasePath outside the prefix.
std::string NativePath(const std::string& windows_path) {
  win32::ResolvedPath resolved = win32::ResolvePath(win32::ToWide(windows_path));
  return resolved.kind == win32::PathKind::kFile ? resolved.native_as_given : std::string();
}

std::string DistroFolder(const Distro& distro) { return NativePath(distro.base_path); }

// Gives 0 for a missing or unreadable pid file, a pid of zero or less, a process kill(pid, 0)
// cannot reach, a zombie, or a process of another name; otherwise the pid.
int RunningInit(const Distro& distro) {
  std::ifstream file(WslFolder() + "/run/" + distro.guid + ".pid");
  int pid = 0;
  if (!(file >> pid) || pid <= 0) return 0;
  if (kill(pid, 0) != 0) return 0;
  // A zombie or a reused pid is no running distribution.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state letter sits two bytes after the last ')', which is searched from the end because the
  // command name may hold parentheses: in "42 (a) b) S" it is 'S'.
  const size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') return 0;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  // A reused pid belonging to some other program fails here, since only the init sets this name.
  if (name != kInitName) return 0;
  return pid;
}

}  // namespace keelstone::fake_wsl
