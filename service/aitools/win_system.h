// The machine facts the scan needs that are not files: HKEY_LOCAL_MACHINE values (always the
// 64-bit view), the profile list, the ProgramData folder, environment expansion and the members of
// the local Administrators group. The scan reaches them only through this interface so that its
// logic runs against a substitute; every call is read-only and reports Win32 status codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace keelstone::aitools {

inline constexpr wchar_t kProfileListKey[] =
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";

inline constexpr uint32_t kWinSuccess = 0;
inline constexpr uint32_t kWinFileNotFound = 2;
inline constexpr uint32_t kWinInvalidData = 13;
inline constexpr uint32_t kWinMoreData = 234;
inline constexpr uint32_t kWinNoMoreItems = 259;

inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;

struct RegistryValue {
  uint32_t open_status = 0;
  uint32_t query_status = 0;  // meaningful when open_status is 0
  uint32_t type = 0;
  std::vector<uint8_t> data;  // empty unless the read succeeded
};

struct ProfileListSnapshot {
  uint32_t status = 0;
  uint32_t subkey_count = 0;
  uint64_t last_write_time = 0;  // FILETIME, high part in the upper 32 bits
};

class WinSystem {
 public:
  virtual ~WinSystem() = default;
  virtual RegistryValue QueryValue(const std::wstring& subkey, const std::wstring& value_name) = 0;
  virtual uint32_t EnumProfileKey(uint32_t index, std::wstring* name) = 0;
  virtual ProfileListSnapshot ProfileListInfo() = 0;
  virtual std::optional<std::wstring> ProgramDataPath() = 0;
  virtual std::optional<std::wstring> ExpandEnvironment(const std::wstring& text) = 0;
  // 234 asks the caller to call again with the updated resume handle.
  virtual uint32_t AdminGroupMembers(uintptr_t* resume_handle, std::vector<std::string>* sids) = 0;
};

// The process-wide implementation over the Windows API, created on first use and never destroyed.
WinSystem& DefaultWinSystem();

}  // namespace keelstone::aitools
