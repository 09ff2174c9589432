// The registry as a folder tree inside the machine prefix: <root>/registry/<hive>/<key>/...,
// each value one file in the key's ".values" folder holding its type (32-bit little-endian) and
// its bytes. Names compare case-insensitively (ASCII); anything that cannot stand in a file name
// is escaped. There is one view: the 64-bit one; KEY_WOW64_32KEY reads SOFTWARE\WOW6432Node.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "compat/win32/fault_injection.h"
#include "compat/win32/handle_table.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/text.h"

namespace keelstone::win32 {

namespace {

class RegistryKeyObject : public HandleObject {
 public:
  RegistryKeyObject(std::string dir, bool hklm, REGSAM sam) : dir(std::move(dir)), hklm(hklm), sam(sam) {}
  HandleKind Kind() const override { return HandleKind::kRegistryKey; }
  std::string dir;
  bool hklm;
  REGSAM sam;
};

// Escapes one key or value name into a file name.
std::string EncodeName(std::wstring_view name) {
  std::string utf8 = ToUtf8(AsciiLower(name));
  std::string out;
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char c : utf8) {
    if (c < 0x20 || c == '/' || c == '%' || c == '.' || c == '@' || c == 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool Predefined(HKEY key, std::string* dir, bool* hklm) {
  const auto value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
  const char* hive = nullptr;
  switch (value) {
    case 0x80000000u:
      hive = "HKEY_CLASSES_ROOT";
      break;
    case 0x80000001u:
      hive = "HKEY_CURRENT_USER";
      break;
    case 0x80000002u:
      hive = "HKEY_LOCAL_MACHINE";
      break;
    case 0x80000003u:
      hive = "HKEY_USERS";
      break;
    default:
      return false;
  }
  if ((reinterpret_cast<uintptr_t>(key) >> 32) != 0xFFFFFFFFu) return false;
  *dir = MachineRoot() + "/registry/" + hive;
  *hklm = value == 0x80000002u;
  return true;
}

// The folder of hKey\sub; false with an error for a bad handle.
LSTATUS KeyFolder(HKEY key, LPCWSTR sub, REGSAM sam, std::string* dir, bool* hklm) {
  std::string base;
  if (Predefined(key, &base, hklm)) {
    MakeDirectories(base);
  } else {
    auto object = std::static_pointer_cast<RegistryKeyObject>(
        LookupHandleOfKind(reinterpret_cast<HANDLE>(key), HandleKind::kRegistryKey));
    if (!object) return ERROR_INVALID_HANDLE;
    base = object->dir;
    *hklm = object->hklm;
  }
  std::vector<std::wstring> parts;
  std::wstring current;
  for (const wchar_t* p = sub ? sub : L""; ; ++p) {
    if (*p == L'\\' || *p == L'\0') {
      if (!current.empty()) parts.push_back(current);
      current.clear();
      if (*p == L'\0') break;
    } else {
      current.push_back(*p);
    }
  }
  if ((sam & KEY_WOW64_32KEY) && *hklm && base.size() > 0 && !parts.empty() &&
      AsciiLower(parts[0]) == L"software" && (parts.size() < 2 || AsciiLower(parts[1]) != L"wow6432node") &&
      Predefined(key, &base, hklm)) {
    parts.insert(parts.begin() + 1, L"WOW6432Node");
  }
  for (const auto& p : parts) base += "/" + EncodeName(p);
  *dir = base;
  return ERROR_SUCCESS;
}

std::shared_ptr<RegistryKeyObject> OpenedKey(HKEY key, REGSAM needed, LSTATUS* status) {
  std::string dir;
  bool hklm;
  if (Predefined(key, &dir, &hklm)) {
    MakeDirectories(dir);
    *status = ERROR_SUCCESS;
    return std::make_shared<RegistryKeyObject>(dir, hklm, KEY_ALL_ACCESS);
  }
  auto object = std::static_pointer_cast<RegistryKeyObject>(
      LookupHandleOfKind(reinterpret_cast<HANDLE>(key), HandleKind::kRegistryKey));
  if (!object) {
    *status = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if ((object->sam & needed) != needed) {
    *status = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  *status = ERROR_SUCCESS;
  return object;
}

std::string ValuePath(const std::string& dir, LPCWSTR name) {
  std::string file = (name == nullptr || *name == L'\0') ? "@" : EncodeName(name);
  return dir + "/.values/" + file;
}

bool IsFolder(const std::string& dir) {
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

}  // namespace keelstone::win32

using namespace keelstone::win32;

extern "C" LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired,
                                        PHKEY phkResult) {
  DWORD injected;
  if (TakeInjectedFailure("RegOpenKeyExW", &injected)) return static_cast<LSTATUS>(injected);
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  std::string dir;
  bool hklm = false;
  LSTATUS status = KeyFolder(hKey, lpSubKey, samDesired, &dir, &hklm);
  if (status != ERROR_SUCCESS) return status;
  if (!IsFolder(dir)) return ERROR_FILE_NOT_FOUND;
  *phkResult = reinterpret_cast<HKEY>(InsertHandle(std::make_shared<RegistryKeyObject>(dir, hklm, samDesired)));
  return ERROR_SUCCESS;
}

extern "C" LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD,
                                          REGSAM samDesired, const LPSECURITY_ATTRIBUTES,
                                          PHKEY phkResult, LPDWORD lpdwDisposition) {
  DWORD injected;
  if (TakeInjectedFailure("RegCreateKeyExW", &injected)) return static_cast<LSTATUS>(injected);
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  std::string dir;
  bool hklm = false;
  LSTATUS status = KeyFolder(hKey, lpSubKey, samDesired, &dir, &hklm);
  if (status != ERROR_SUCCESS) return status;
  const bool existed = IsFolder(dir);
  if (!existed && !MakeDirectories(dir)) return static_cast<LSTATUS>(Win32ErrorFromErrno(errno, dir));
  if (lpdwDisposition != nullptr) *lpdwDisposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
  *phkResult = reinterpret_cast<HKEY>(InsertHandle(std::make_shared<RegistryKeyObject>(dir, hklm, samDesired)));
  return ERROR_SUCCESS;
}

extern "C" LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD, LPDWORD lpType,
                                           LPBYTE lpData, LPDWORD lpcbData) {
  DWORD injected;
  if (TakeInjectedFailure("RegQueryValueExW", &injected)) return static_cast<LSTATUS>(injected);
  if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
  LSTATUS status;
  auto key = OpenedKey(hKey, KEY_QUERY_VALUE, &status);
  if (!key) return status;
  std::ifstream in(ValuePath(key->dir, lpValueName), std::ios::binary);
  if (!in) return IsFolder(key->dir) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (content.size() < 4) return ERROR_FILE_NOT_FOUND;
  DWORD type;
  std::memcpy(&type, content.data(), 4);
  const DWORD size = static_cast<DWORD>(content.size() - 4);
  if (lpType != nullptr) *lpType = type;
  if (lpData == nullptr) {
    if (lpcbData != nullptr) *lpcbData = size;
    return ERROR_SUCCESS;
  }
  if (*lpcbData < size) {
    *lpcbData = size;
    return ERROR_MORE_DATA;
  }
  std::memcpy(lpData, content.data() + 4, size);
  *lpcbData = size;
  return ERROR_SUCCESS;
}

extern "C" LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType,
                                         const BYTE* lpData, DWORD cbData) {
  DWORD injected;
  if (TakeInjectedFailure("RegSetValueExW", &injected)) return static_cast<LSTATUS>(injected);
  if (lpData == nullptr && cbData != 0) return ERROR_NOACCESS;
  LSTATUS status;
  auto key = OpenedKey(hKey, KEY_SET_VALUE, &status);
  if (!key) return status;
  if (!IsFolder(key->dir)) return ERROR_KEY_DELETED;
  const std::string values = key->dir + "/.values";
  if (!MakeDirectories(values)) return static_cast<LSTATUS>(Win32ErrorFromErrno(errno, values));
  const std::string path = ValuePath(key->dir, lpValueName);
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return static_cast<LSTATUS>(Win32ErrorFromErrno(errno, tmp));
  std::string content(4 + cbData, '\0');
  std::memcpy(content.data(), &dwType, 4);
  if (cbData) std::memcpy(content.data() + 4, lpData, cbData);
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return static_cast<LSTATUS>(Win32ErrorFromErrno(err, path));
  }
  return ERROR_SUCCESS;
}

extern "C" LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  DWORD injected;
  if (TakeInjectedFailure("RegDeleteValueW", &injected)) return static_cast<LSTATUS>(injected);
  LSTATUS status;
  auto key = OpenedKey(hKey, KEY_SET_VALUE, &status);
  if (!key) return status;
  if (unlink(ValuePath(key->dir, lpValueName).c_str()) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND
                                               : static_cast<LSTATUS>(Win32ErrorFromErrno(errno));
  }
  return ERROR_SUCCESS;
}

extern "C" LSTATUS WINAPI RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD) {
  DWORD injected;
  if (TakeInjectedFailure("RegDeleteKeyExW", &injected)) return static_cast<LSTATUS>(injected);
  if (lpSubKey == nullptr || *lpSubKey == L'\0') return ERROR_INVALID_PARAMETER;
  std::string dir;
  bool hklm = false;
  LSTATUS status = KeyFolder(hKey, lpSubKey, samDesired, &dir, &hklm);
  if (status != ERROR_SUCCESS) return status;
  if (!IsFolder(dir)) return ERROR_FILE_NOT_FOUND;
  // A key with subkeys cannot be deleted; its values go with it.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().filename() != ".values") return ERROR_ACCESS_DENIED;
  }
  std::filesystem::remove_all(dir + "/.values", ec);
  if (rmdir(dir.c_str()) != 0) {
    return errno == ENOTEMPTY ? ERROR_ACCESS_DENIED : static_cast<LSTATUS>(Win32ErrorFromErrno(errno));
  }
  return ERROR_SUCCESS;
}

extern "C" LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  return RegDeleteKeyExW(hKey, lpSubKey, KEY_WOW64_64KEY, 0);
}

extern "C" LSTATUS WINAPI RegCloseKey(HKEY hKey) {
  std::string dir;
  bool hklm;
  if (Predefined(hKey, &dir, &hklm)) return ERROR_SUCCESS;
  if (!LookupHandleOfKind(reinterpret_cast<HANDLE>(hKey), HandleKind::kRegistryKey)) {
    return ERROR_INVALID_HANDLE;
  }
  return RemoveHandle(reinterpret_cast<HANDLE>(hKey)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}
