#pragma once

// What every sync request tells about the machine: the console user and that logon's principal
// name, the hardware model and serial number from SMBIOS, the boot time. The Windows calls sit
// behind one table of functions (HostInfoCallbacks) that tests replace as a whole.

#include <windows.h>
#include <wtsapi32.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace keelstone::windows {

struct HostFacts {
  std::string console_user;  // "DOMAIN\user", or "user" when the domain is empty
  std::string console_user_upn;
  std::string serial_number;
  std::string model;
  uint64_t boot_time = 0;  // Unix seconds, 0 when unknown
};

struct HardwareInfo {
  std::string serial_number;
  std::string model;
  uint64_t boot_time = 0;
};

struct HostInfoCallbacks {
  std::function<HardwareInfo()> hardware;
  std::function<bool(DWORD* session)> console_session;
  std::function<std::string(DWORD session)> user_name;
  std::function<bool(DWORD session, uint64_t* logon_id)> logon_id;
  std::function<std::string(uint64_t logon_id)> logon_upn;
};

// The table over the functions below.
HostInfoCallbacks Win32HostInfoCallbacks();

HardwareInfo GetHardwareInfo();
// False when no one is at the console (WTSGetActiveConsoleSessionId gives 0xFFFFFFFF).
bool GetActiveConsoleSession(DWORD* session);
std::string GetSessionUserName(DWORD session);
bool GetSessionLogonId(DWORD session, uint64_t* logon_id);
std::string GetLogonUpn(uint64_t logon_id);

// A session's text without its final NUL; true when the query succeeded (the text may be empty).
bool QuerySessionText(DWORD session, WTS_INFO_CLASS info, std::wstring* text);
// Empty for a null pointer, no units, more than INT_MAX units or a failed conversion.
std::string Utf16SpanToUtf8(const WCHAR* units, size_t count);

// The raw SMBIOS data (header and table) as GetSystemFirmwareTable('RSMB') gives it.
bool ReadRawSmbios(std::vector<uint8_t>* raw);
// The system product name and serial number of the first system-information structure (type 1)
// of raw SMBIOS data; false for data cut or malformed anywhere before them.
bool ParseSmbiosSystemInfo(const uint8_t* raw, size_t size, std::string* serial_number, std::string* model);
bool ReadSmbiosSystemInfo(std::string* serial_number, std::string* model);
// String `number` (from 1) of the NUL-separated set [set, end); empty for 0 or beyond the last.
std::string SmbiosString(const uint8_t* set, const uint8_t* end, uint8_t number);

// The principal name of a logon, looked up once per logon id: a failed (empty) lookup is kept
// too, so it is not repeated. Without a fetch function a miss is empty and not kept.
std::string MemoisedLogonUpn(std::map<uint64_t, std::string>* memo, uint64_t logon_id,
                             const std::function<std::string(uint64_t)>& fetch);

// The organisation's switch for reporting the console user: false only when agent_settings is
// a JSON object whose "report_console_user" is the boolean false.
bool ReadReportConsoleUser(const std::string& agent_settings);

}  // namespace keelstone::windows
