#pragma once

// The program-data folder ("<ProgramData>\Ostrik") and the boot steps that touch its files:
// the folder locked to SYSTEM and Administrators, the device identifier kept in the event store,
// the local policy seeded from the starter file, and the cached organisation policy. Also the
// small text and hash helpers the other service parts use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keelstone {
class SentrionConfig;
}

namespace keelstone::windows {

// The folder's protected DACL: full access for LocalSystem and Administrators, inherited.
inline constexpr wchar_t kProgramDataSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// "<ProgramData>\Ostrik", empty when the known folder cannot be resolved.
std::wstring ResolveDefaultProgramDataDir();
// The folder joined with a file name ("\" added unless the folder ends in "\" or "/").
std::wstring DataFilePath(const std::wstring& folder, const std::wstring& name);
// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ"; empty when it cannot be formatted.
std::string NowUtcText();
// SHA-256 of the bytes as 64 lower-case hex digits; empty on failure.
std::string Sha256Hex(const std::string& bytes);
// UTF-8 to UTF-16 and back through the Win32 conversions; empty for empty input or on failure.
std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);
// The same conversions refusing what does not convert exactly (an unpaired surrogate, invalid
// UTF-8, a text too long for the Win32 calls): nothing, never a replacement character.
std::optional<std::string> WideToUtf8Strict(std::wstring_view text);
std::optional<std::wstring> Utf8ToWideStrict(std::string_view text);

// Creates the folder locked, or re-locks an existing one; refuses a reparse point or a file. 0, or
// -1 after printing why (unless `report` is false: the control tool's update runner prints nothing).
int EnsureProgramDataDir(const std::wstring& folder, bool report = true);
// The device identifier stored as "device_uid", created on first use. 0, or -1.
int EnsureDeviceUid(SentrionConfig* store, std::string* device_uid);
// Copies the starter over a missing local policy (never over an existing one). True when the
// target now exists from the starter or another writer; *win32_error is 0 or what failed.
bool SeedLocalPolicy(const std::wstring& target, const std::wstring& starter, unsigned long* win32_error);

// The last synced organisation policy, read at boot so that it is enforced before a sync.
struct CachedPolicy {
  std::string process_acl;
  std::string file_acl;
  std::string agent_settings;
  std::string network_acl;
  int32_t version = 0;
  std::string override_json;
  int32_t override_version = 0;
  bool ai_tool_scan_enabled = true;
  bool report_console_user = true;
};
// 0, or -1 without a store; read failures are printed and leave empty texts.
int LoadCachedPolicy(SentrionConfig* store, CachedPolicy* cached);

}  // namespace keelstone::windows
