// The registry as a folder tree inside the machine prefix: <root>/registry/<hive>/<key>/...,
// each value one file in the key's ".values" folder holding its type (32-bit little-endian) and
// its bytes. Names compare case-insensitively (ASCII): a key's folder is its lower-cased name,
// escaped where it cannot stand in a file name, and the spelling it was created with is kept in
// the file ".name" beside ".values" (enumeration answers that spelling; a folder without one
// answers its decoded folder name). There is one view: the 64-bit one; KEY_WOW64_32KEY reads
// SOFTWARE\WOW6432Node.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "compat/win32/fault_injection.h"
#include "compat/win32/handle_table.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/system_time.h"
#include "compat/win32/text.h"

namespace keelstone::win32 {

namespace {

// An open key. dir is its folder, and hklm says whether it lies under HKEY_LOCAL_MACHINE, the only
// hive KeyFolder redirects. sam is the access it was opened with, which OpenedKey checks against
// each call's needs.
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
  // Lower-casing before encoding makes "Software" and "SOFTWARE" the same folder.
  std::string utf8 = ToUtf8(AsciiLower(name));
  std::string out;
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char c : utf8) {
    // '%' is escaped so decoding is unambiguous. '.' is escaped so no encoded name starts with a
    // dot or contains ".tmp", which keeps ".values", ".name" and temp files apart. '@' is escaped
    // so no name collides with the default value's file. So "a.b" becomes "a%2eb", while bytes
    // from 0x80 up pass through.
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
  // The predefined roots are fixed handle values. Any other value is an opened key to be looked up
  // in the handle table.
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
  // The predefined values are sign-extended, so the upper 32 bits of the handle must all be ones.
  if ((reinterpret_cast<uintptr_t>(key) >> 32) != 0xFFFFFFFFu) return false;
  *dir = MachineRoot() + "/registry/" + hive;
  *hklm = value == 0x80000002u;
  return true;
}

// One key on the way to a folder: its folder and its name as the caller spelt it.
struct KeyStep {
  std::string folder;
  std::wstring name;
};

// The folder of hKey\sub; false with an error for a bad handle. *steps receives the keys below
// hKey on the way, in order.
LSTATUS KeyFolder(HKEY key, LPCWSTR sub, REGSAM sam, std::string* dir, bool* hklm,
                  std::vector<KeyStep>* steps = nullptr) {
  std::string base;
  if (Predefined(key, &base, hklm)) {
    // The root folder is made on demand so keys below it can be found or created on first use.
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
  // Empty parts are dropped, so doubled or trailing backslashes change nothing, and a null or
  // empty sub names hKey itself.
  for (const wchar_t* p = sub ? sub : L""; ; ++p) {
    if (*p == L'\\' || *p == L'\0') {
      if (!current.empty()) parts.push_back(current);
      current.clear();
      if (*p == L'\0') break;
    } else {
      current.push_back(*p);
    }
  }
  // Redirection needs all of these: KEY_WOW64_32KEY, a path under HKLM that starts with SOFTWARE
  // not already followed by WOW6432Node, and hKey itself being the predefined root (the last
  // Predefined call fails for an opened key). SOFTWARE\Foo then becomes SOFTWARE\WOW6432Node\Foo.
  if ((sam & KEY_WOW64_32KEY) && *hklm && base.size() > 0 && !parts.empty() &&
      AsciiLower(parts[0]) == L"software" && (parts.size() < 2 || AsciiLower(parts[1]) != L"wow6432node") &&
      Predefined(key, &base, hklm)) {
    parts.insert(parts.begin() + 1, L"WOW6432Node");
  }
  for (const auto& p : parts) {
    base += "/" + EncodeName(p);
    // Steps accumulate: sub "A\B" yields root/a, then root/a/b, which CreateKeyFolders makes in
    // that order.
    if (steps != nullptr) steps->push_back({base, p});
  }
  *dir = base;
  return ERROR_SUCCESS;
}

// A predefined root gets a fresh object with full access that is never put in the handle table. An
// opened key must hold every bit of `needed`, so a key opened with KEY_READ fails KEY_SET_VALUE
// calls with ERROR_ACCESS_DENIED.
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
  // A null or empty name is the default value, kept in the file "@", which EncodeName never
  // produces.
  std::string file = (name == nullptr || *name == L'\0') ? "@" : EncodeName(name);
  return dir + "/.values/" + file;
}

bool IsFolder(const std::string& dir) {
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

constexpr char kKeyNameFile[] = "/.name";

// Creates the keys of `steps` that are missing, each with the spelling it was given.
bool CreateKeyFolders(const std::vector<KeyStep>& steps) {
  // Folders are created parent first. EEXIST is tolerated so a concurrent creator does not fail
  // the call; on any other failure errno is left for the caller to translate.
  for (const KeyStep& step : steps) {
    if (IsFolder(step.folder)) continue;
    if (mkdir(step.folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
    std::ofstream(step.folder + kKeyNameFile, std::ios::binary) << ToUtf8(step.name);
  }
  return true;
}

// Only lower-case hex digits are recognized, the only ones EncodeName writes.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The spelling of the key in `folder` (named `encoded` in its parent).
std::wstring KeyName(const std::string& folder, const std::string& encoded) {
  // A non-empty ".name" file wins. Otherwise "%xx" escapes are decoded, so "a%2eb" answers "a.b",
  // and a '%' not followed by two hex digits stays literal.
  std::ifstream in(folder + kKeyNameFile, std::ios::binary);
  if (in) {
    std::string name((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!name.empty()) return ToWide(name);
  }
  std::string decoded;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size() && HexDigit(encoded[i + 1]) >= 0 &&
        HexDigit(encoded[i + 2]) >= 0) {
      decoded += static_cast<char>(HexDigit(encoded[i + 1]) * 16 + HexDigit(encoded[i + 2]));
      i += 2;
    } else {
      decoded += encoded[i];
    }
  }
  return ToWide(decoded);
}

// last_write is the folder's modification time, converted by FileTimeFromTimespec.
struct SubKey {
  std::wstring name;
  uint64_t last_write = 0;
};

// The subkeys of a key folder, in the order of their names without letter case.
std::vector<SubKey> SubKeys(const std::string& dir) {
  // Each call reads the folder afresh and skips entries that are not folders. Sorting by
  // lower-cased name keeps enumeration indices in a fixed order as long as the folder does not
  // change.
  std::vector<SubKey> keys;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return keys;
  while (dirent* entry = readdir(d)) {
    if (entry->d_name[0] == '.') continue;  // ".", "..", ".values", ".name": encoded names never start so
    const std::string folder = dir + "/" + entry->d_name;
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    keys.push_back({KeyName(folder, entry->d_name), FileTimeFromTimespec(st.st_mtim)});
  }
  closedir(d);
  std::sort(keys.begin(), keys.end(),
            [](const SubKey& a, const SubKey& b) { return AsciiLower(a.name) < AsciiLower(b.name); });
  return keys;
}

// A key's last write time: its folder changes when a subkey comes or goes, ".values" when a
// value does.
uint64_t LastWriteTime(const std::string& dir) {
  // A missing ".values" folder is skipped; with neither path present the time is 0.
  uint64_t newest = 0;
  for (const std::string& path : {dir, dir + "/.values"}) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) newest = std::max<uint64_t>(newest, FileTimeFromTimespec(st.st_mtim));
  }
  return newest;
}

}  // namespace

}  // namespace keelstone::win32

using namespace keelstone::win32;

// An injected failure is returned before any argument check. The key must already exist, and the
// new handle records samDesired without checking it against hKey's access.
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
  std::vector<KeyStep> steps;
  LSTATUS status = KeyFolder(hKey, lpSubKey, samDesired, &dir, &hklm, &steps);
  if (status != ERROR_SUCCESS) return status;
  // The disposition comes from whether the final folder existed. Creating "A\B" when A exists
  // makes only root/a/b and answers REG_CREATED_NEW_KEY.
  const bool existed = IsFolder(dir);
  // errno still holds the failing mkdir's error here.
  if (!existed && !CreateKeyFolders(steps)) return static_cast<LSTATUS>(Win32ErrorFromErrno(errno, dir));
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
  // A missing file means a missing value, unless the key's folder itself has gone.
  if (!in) return IsFolder(key->dir) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file shorter than the 4-byte type header does not count as a value.
  if (content.size() < 4) return ERROR_FILE_NOT_FOUND;
  DWORD type;
  std::memcpy(&type, content.data(), 4);
  // The size excludes the header: a 10-byte file holds a 6-byte value.
  const DWORD size = static_cast<DWORD>(content.size() - 4);
  if (lpType != nullptr) *lpType = type;
  // With no buffer the call only reports type and size.
  if (lpData == nullptr) {
    if (lpcbData != nullptr) *lpcbData = size;
    // When the growth hook fires, the stored value gains a zero WCHAR after its size was reported.
    // A caller's next read with that size then gets ERROR_MORE_DATA.
    if (TakeRegistryValueGrowth(lpValueName == nullptr ? L"" : lpValueName)) {
      content.append(sizeof(WCHAR), '\0');  // another writer grows the value meanwhile
      std::ofstream(ValuePath(key->dir, lpValueName), std::ios::binary | std::ios::trunc) << content;
    }
    return ERROR_SUCCESS;
  }
  // A short buffer receives nothing; only the needed size is reported. A 10-byte value with
  // *lpcbData 8 answers 10 and ERROR_MORE_DATA.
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
  // Null data is allowed only with zero size, which stores an empty value of the given type.
  if (lpData == nullptr && cbData != 0) return ERROR_NOACCESS;
  LSTATUS status;
  auto key = OpenedKey(hKey, KEY_SET_VALUE, &status);
  if (!key) return status;
  if (!IsFolder(key->dir)) return ERROR_KEY_DELETED;
  const std::string values = key->dir + "/.values";
  if (!MakeDirectories(values)) return static_cast<LSTATUS>(Win32ErrorFromErrno(errno, values));
  const std::string path = ValuePath(key->dir, lpValueName);
  // The value is written whole to a temp file named by pid, then renamed over the old one, so a
  // reader sees the old or the new content, never a partial one. The ".tmp" in the temp name is
  // what RegQueryInfoKeyW skips.
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return static_cast<LSTATUS>(Win32ErrorFromErrno(errno, tmp));
  std::string content(4 + cbData, '\0');
  std::memcpy(content.data(), &dwType, 4);
  if (cbData) std::memcpy(content.data() + 4, lpData, cbData);
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  // close is checked as well as write, since a delayed write error can surface there.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    // errno is saved before unlink, which could overwrite it.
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
    // ENOENT covers a missing ".values" folder as well as a missing value file.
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
  // Any entry besides ".values" and ".name" is a subkey or another file, and it blocks deletion.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().filename() != ".values" && entry.path().filename() != ".name") return ERROR_ACCESS_DENIED;
  }
  std::filesystem::remove_all(dir + "/.values", ec);
  std::filesystem::remove(dir + kKeyNameFile, ec);
  // ENOTEMPTY means something appeared in the folder after the check above.
  if (rmdir(dir.c_str()) != 0) {
    return errno == ENOTEMPTY ? ERROR_ACCESS_DENIED : static_cast<LSTATUS>(Win32ErrorFromErrno(errno));
  }
  return ERROR_SUCCESS;
}

extern "C" LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  // KEY_WOW64_64KEY does not include KEY_WOW64_32KEY, so the path is never redirected.
  return RegDeleteKeyExW(hKey, lpSubKey, KEY_WOW64_64KEY, 0);
}

extern "C" LSTATUS WINAPI RegCloseKey(HKEY hKey) {
  std::string dir;
  bool hklm;
  // Predefined roots are never in the handle table, so closing one succeeds and does nothing. A
  // handle of another kind is refused.
  if (Predefined(hKey, &dir, &hklm)) return ERROR_SUCCESS;
  if (!LookupHandleOfKind(reinterpret_cast<HANDLE>(hKey), HandleKind::kRegistryKey)) {
    return ERROR_INVALID_HANDLE;
  }
  return RemoveHandle(reinterpret_cast<HANDLE>(hKey)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

extern "C" LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                                        LPDWORD, LPWSTR lpClass, LPDWORD lpcchClass,
                                        PFILETIME lpftLastWriteTime) {
  DWORD injected;
  if (TakeInjectedFailure("RegEnumKeyExW", &injected)) return static_cast<LSTATUS>(injected);
  if (lpName == nullptr || lpcchName == nullptr) return ERROR_INVALID_PARAMETER;
  LSTATUS status;
  auto key = OpenedKey(hKey, KEY_ENUMERATE_SUB_KEYS, &status);
  if (!key) return status;
  if (!IsFolder(key->dir)) return ERROR_KEY_DELETED;
  const std::vector<SubKey> keys = SubKeys(key->dir);
  // Indices follow SubKeys' sorted order, recomputed on each call, so keys added or removed
  // between calls shift them.
  if (dwIndex >= keys.size()) return ERROR_NO_MORE_ITEMS;
  const std::wstring& name = keys[dwIndex].name;
  // The name and its terminator must fit; on ERROR_MORE_DATA *lpcchName is left as it was. On
  // success it holds the length without the terminator.
  if (*lpcchName < name.size() + 1) return ERROR_MORE_DATA;
  std::memcpy(lpName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
  *lpcchName = static_cast<DWORD>(name.size());
  // Keys have no class, so any class buffer gets an empty string.
  if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) {
    lpClass[0] = L'\0';
    *lpcchClass = 0;
  }
  if (lpftLastWriteTime != nullptr) *lpftLastWriteTime = ToFileTime(keys[dwIndex].last_write);
  return ERROR_SUCCESS;
}

extern "C" LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD,
                                           LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen,
                                           LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                                           LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                           LPDWORD lpcbSecurityDescriptor,
                                           PFILETIME lpftLastWriteTime) {
  DWORD injected;
  if (TakeInjectedFailure("RegQueryInfoKeyW", &injected)) return static_cast<LSTATUS>(injected);
  LSTATUS status;
  // Only KEY_QUERY_VALUE is required, though subkeys are also counted.
  auto key = OpenedKey(hKey, KEY_QUERY_VALUE, &status);
  if (!key) return status;
  if (!IsFolder(key->dir)) return ERROR_KEY_DELETED;
  const std::vector<SubKey> keys = SubKeys(key->dir);
  DWORD max_key = 0;
  // The maximum lengths are in characters, without the terminator.
  for (const SubKey& k : keys) max_key = std::max<DWORD>(max_key, static_cast<DWORD>(k.name.size()));
  DWORD values = 0, max_value_name = 0, max_value = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(key->dir + "/.values", ec)) {
    const std::string file = entry.path().filename().string();
    if (file.find(".tmp") != std::string::npos) continue;  // a write in progress
    ++values;
    // The default value "@" has an empty name. Other file names are decoded the way KeyName
    // decodes key folders.
    const std::wstring name = file == "@" ? std::wstring() : KeyName(std::string(), file);
    max_value_name = std::max<DWORD>(max_value_name, static_cast<DWORD>(name.size()));
    const auto size = entry.file_size(ec);
    // The 4-byte type header is not part of a value's size. Files shorter than it are still
    // counted but left out of the maximum.
    if (!ec && size >= 4) max_value = std::max<DWORD>(max_value, static_cast<DWORD>(size - 4));
  }
  if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) lpClass[0] = L'\0';
  if (lpcchClass != nullptr) *lpcchClass = 0;
  if (lpcSubKeys != nullptr) *lpcSubKeys = static_cast<DWORD>(keys.size());
  if (lpcbMaxSubKeyLen != nullptr) *lpcbMaxSubKeyLen = max_key;
  if (lpcbMaxClassLen != nullptr) *lpcbMaxClassLen = 0;
  if (lpcValues != nullptr) *lpcValues = values;
  if (lpcbMaxValueNameLen != nullptr) *lpcbMaxValueNameLen = max_value_name;
  if (lpcbMaxValueLen != nullptr) *lpcbMaxValueLen = max_value;
  // Keys carry no class or security descriptor, so both sizes are 0.
  if (lpcbSecurityDescriptor != nullptr) *lpcbSecurityDescriptor = 0;
  if (lpftLastWriteTime != nullptr) *lpftLastWriteTime = ToFileTime(LastWriteTime(key->dir));
  return ERROR_SUCCESS;
}
