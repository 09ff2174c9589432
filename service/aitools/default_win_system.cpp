// DefaultWinSystem: the scan's machine facts read through the Windows API, read-only. Keys are
// opened in the 64-bit view and closed before each call returns; the local Administrators
// group's (localized) name is looked up afresh at the start of every member enumeration and
// reused for the pages that follow.
#include <windows.h>

#include <lm.h>
#include <sddl.h>
#include <shlobj.h>

#include <mutex>

#include "service/aitools/win_system.h"

namespace keelstone::aitools {

namespace {

// Used for every key opened here, so a 32-bit process reads the native 64-bit registry view
// instead of the redirected one.
constexpr REGSAM kReadAccess = 0x20119;  // KEY_READ with KEY_WOW64_64KEY
// The number of tries when a value or the environment grows between the size query and the read.
// After the last try QueryValue keeps ERROR_MORE_DATA as its status, and ExpandEnvironment gives
// none.
constexpr int kAttempts = 4;
// Room for a registry key name of up to 255 characters plus its terminator.
constexpr DWORD kNameChars = 256;
// If the SID does not fit, CreateWellKnownSid fails and its last error becomes the lookup status.
constexpr DWORD kWellKnownSidBytes = 68;

// A last error as a status: 0 and ERROR_MORE_DATA would read as success or paging.
uint32_t LastErrorStatus() {
  const DWORD error = GetLastError();
  // For example, LookupAccountSidW may fail without setting a last error; that failure then
  // reports kWinInvalidData instead of 0.
  return error == 0 || error == kWinMoreData ? kWinInvalidData : error;
}

// The mutex guards only the cached group name; registry, shell and environment calls keep no state
// between calls.
class ApiWinSystem : public WinSystem {
 public:
  RegistryValue QueryValue(const std::wstring& subkey, const std::wstring& value_name) override;
  uint32_t EnumProfileKey(uint32_t index, std::wstring* name) override;
  ProfileListSnapshot ProfileListInfo() override;
  std::optional<std::wstring> ProgramDataPath() override;
  std::optional<std::wstring> ExpandEnvironment(const std::wstring& text) override;
  uint32_t AdminGroupMembers(uintptr_t* resume_handle, std::vector<std::string>* sids) override;

 private:
  uint32_t LookupAdminGroupName();  // under mu_

  std::mutex mu_;
  // Empty means either never looked up or the last lookup failed. Either way the next
  // AdminGroupMembers call looks it up again.
  std::wstring admin_group_name_;
};

// open_status is set only when opening fails; query_status holds the last query result. data holds
// the raw bytes and is cleared on any failure, so a partial read never reaches the caller.
RegistryValue ApiWinSystem::QueryValue(const std::wstring& subkey, const std::wstring& value_name) {
  RegistryValue value;
  HKEY key = nullptr;
  const LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, kReadAccess, &key);
  if (opened != ERROR_SUCCESS) {
    value.open_status = static_cast<uint32_t>(opened);
    return value;
  }
  LSTATUS result = ERROR_SUCCESS;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    DWORD type = 0;
    DWORD size = 0;
    // Without a buffer this call reports only the type and byte size.
    result = RegQueryValueExW(key, value_name.c_str(), nullptr, &type, nullptr, &size);
    if (result != ERROR_SUCCESS) break;
    value.data.resize(size);
    // A zero-size value would leave data() possibly null, which turns the call back into a size
    // query. Pointing at a local byte keeps it a real read.
    BYTE empty = 0;
    DWORD read = size;
    result = RegQueryValueExW(key, value_name.c_str(), nullptr, &type,
                              value.data.empty() ? &empty : value.data.data(), &read);
    if (result == ERROR_SUCCESS) {
      value.type = type;
      // The value may have shrunk between the two calls, so data is trimmed to the returned count,
      // never beyond the buffer.
      value.data.resize(std::min<size_t>(read, value.data.size()));
      break;
    }
    if (result != ERROR_MORE_DATA) break;  // 234: the value grew since its size was asked
  }
  RegCloseKey(key);
  value.query_status = static_cast<uint32_t>(result);
  if (result != ERROR_SUCCESS) value.data.clear();
  return value;
}

uint32_t ApiWinSystem::EnumProfileKey(uint32_t index, std::wstring* name) {
  HKEY key = nullptr;
  // The key is reopened for every index rather than held open across an enumeration.
  const LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProfileListKey, 0, kReadAccess, &key);
  if (opened != ERROR_SUCCESS) return static_cast<uint32_t>(opened);
  WCHAR buffer[kNameChars];
  // On input this is the buffer size in characters. On success the call rewrites it to the name
  // length without the terminator.
  DWORD length = kNameChars;
  const LSTATUS result = RegEnumKeyExW(key, index, buffer, &length, nullptr, nullptr, nullptr, nullptr);
  RegCloseKey(key);
  if (result == ERROR_SUCCESS) name->assign(buffer, std::min<DWORD>(length, kNameChars));
  return static_cast<uint32_t>(result);
}

ProfileListSnapshot ApiWinSystem::ProfileListInfo() {
  ProfileListSnapshot snapshot;
  HKEY key = nullptr;
  const LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProfileListKey, 0, kReadAccess, &key);
  if (opened != ERROR_SUCCESS) {
    snapshot.status = static_cast<uint32_t>(opened);
    return snapshot;
  }
  DWORD subkeys = 0;
  FILETIME last_write = {};
  const LSTATUS result = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, &last_write);
  RegCloseKey(key);
  snapshot.status = static_cast<uint32_t>(result);
  snapshot.subkey_count = subkeys;
  // Joins the FILETIME halves into one 100-nanosecond count. subkeys and last_write start at zero,
  // so a failed query reports zeros beside its status.
  snapshot.last_write_time = (static_cast<uint64_t>(last_write.dwHighDateTime) << 32) | last_write.dwLowDateTime;
  return snapshot;
}

std::optional<std::wstring> ApiWinSystem::ProgramDataPath() {
  PWSTR path = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path);
  std::optional<std::wstring> out;
  if (SUCCEEDED(result) && path != nullptr) out = std::wstring(path);
  // The caller frees the returned pointer whether or not the call succeeded; null is accepted.
  CoTaskMemFree(path);
  return out;
}

std::optional<std::wstring> ApiWinSystem::ExpandEnvironment(const std::wstring& text) {
  // The size reported includes the terminating NUL; 0 means the expansion failed.
  DWORD size = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::wstring buffer(size, L'\0');
    const DWORD written = ExpandEnvironmentStringsW(text.c_str(), buffer.data(), size);
    if (written == 0) return std::nullopt;
    // A count at or below the buffer size means the text fit. For example, text expanding to 20
    // characters reports 21 and is resized to 20.
    if (written <= size) {
      buffer.resize(written - 1);  // the count includes the terminating NUL
      return buffer;
    }
    size = written;  // the environment grew meanwhile
  }
  return std::nullopt;
}

uint32_t ApiWinSystem::LookupAdminGroupName() {
  BYTE sid[kWellKnownSidBytes];
  DWORD sid_size = sizeof(sid);
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &sid_size)) return LastErrorStatus();
  DWORD name_length = 0;
  DWORD domain_length = 0;
  SID_NAME_USE use;
  // This first call only sizes the buffers and is expected to fail, so its result is ignored. A
  // zero name length means the lookup failed outright.
  LookupAccountSidW(nullptr, sid, nullptr, &name_length, nullptr, &domain_length, &use);
  if (name_length == 0) return LastErrorStatus();
  std::wstring name(name_length, L'\0');
  std::wstring domain(domain_length + 1, L'\0');
  DWORD domain_size = domain_length + 1;
  if (!LookupAccountSidW(nullptr, sid, name.data(), &name_length, domain.data(), &domain_size, &use)) {
    return LastErrorStatus();
  }
  // On success name_length no longer counts the terminator, so this resize drops the trailing NUL.
  name.resize(std::min<size_t>(name_length, name.size()));
  if (name.empty()) return kWinInvalidData;
  admin_group_name_ = std::move(name);
  return kWinSuccess;
}

// Returns one page per call. A zero resume handle starts a new enumeration and forces a fresh name
// lookup, since the localized name can change. The lock covers only the name, so the network call
// runs without holding it.
uint32_t ApiWinSystem::AdminGroupMembers(uintptr_t* resume_handle, std::vector<std::string>* sids) {
  sids->clear();
  std::wstring group;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (*resume_handle == 0 || admin_group_name_.empty()) {
      const uint32_t status = LookupAdminGroupName();
      if (status != kWinSuccess) {
        // Clearing the cache makes even a continuation call look the name up again.
        admin_group_name_.clear();
        return status;
      }
    }
    group = admin_group_name_;
  }
  LPBYTE buffer = nullptr;
  DWORD read = 0;
  DWORD total = 0;
  DWORD_PTR resume = *resume_handle;
  NET_API_STATUS result =
      NetLocalGroupGetMembers(nullptr, group.c_str(), 0, &buffer, MAX_PREFERRED_LENGTH, &read, &total, &resume);
  // ERROR_MORE_DATA means more pages follow; the members read into this page are still valid.
  if (result == NERR_Success || result == ERROR_MORE_DATA) {
    const auto* members = reinterpret_cast<const LOCALGROUP_MEMBERS_INFO_0*>(buffer);
    for (DWORD i = 0; i < read && members != nullptr; ++i) {
      LPSTR text = nullptr;
      if (!IsValidSid(members[i].lgrmi0_sid) || !ConvertSidToStringSidA(members[i].lgrmi0_sid, &text) ||
          text == nullptr) {
        // One member that cannot be converted fails the whole page; the list gathered so far is
        // cleared below.
        result = kWinInvalidData;
        break;
      }
      sids->emplace_back(text);
      LocalFree(text);
    }
  }
  if (buffer != nullptr) NetApiBufferFree(buffer);
  *resume_handle = resume;
  if (result != NERR_Success && result != ERROR_MORE_DATA) sids->clear();
  return result;
}

}  // namespace

WinSystem& DefaultWinSystem() {
  // Initialization of a function-local static is thread-safe, so concurrent first calls share one
  // instance.
  static WinSystem* const instance = new ApiWinSystem();  // never destroyed: callers may run late
  return *instance;
}

}  // namespace keelstone::aitools
