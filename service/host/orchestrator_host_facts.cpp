// Host facts and protection state for the sync request.
#include "service/host/orchestrator_host_facts.h"

#include <ntsecapi.h>

#include <climits>
#include <cstring>
#include <memory>
#include <variant>

#include <rapidjson/document.h>

#include "service/aitools/ai_tools_upload.h"
#include "service/drivers/driver_client.h"
#include "service/drivers/driver_services.h"
#include "service/host/orchestrator.h"

namespace keelstone::windows {

namespace {

constexpr DWORD kRawSmbiosProvider = 0x52534D42;  // 'RSMB'
// The FILETIME count of 100 ns intervals since 1601 at the Unix epoch.
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

uint32_t ReadU32(const uint8_t* p) {
  uint32_t v;
  // memcpy reads a possibly unaligned value in host byte order.
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// The end of a structure's string set starting at `p`: just past its first pair of NUL bytes.
// Null when the pair is not within [p, end).
const uint8_t* StringSetEnd(const uint8_t* p, const uint8_t* end) {
  // Example: for "ab\0\0" the loop stops at the first NUL pair and returns the pointer just past
  // it.
  while (end - p >= 2) {
    if (p[0] == 0 && p[1] == 0) return p + 2;
    ++p;
  }
  return nullptr;
}

}  // namespace

HostInfoCallbacks Win32HostInfoCallbacks() {
  HostInfoCallbacks callbacks;
  callbacks.hardware = GetHardwareInfo;
  callbacks.console_session = GetActiveConsoleSession;
  callbacks.user_name = GetSessionUserName;
  callbacks.logon_id = GetSessionLogonId;
  callbacks.logon_upn = GetLogonUpn;
  return callbacks;
}

bool GetActiveConsoleSession(DWORD* session) {
  const DWORD id = WTSGetActiveConsoleSessionId();
  // This value means no session is attached to the console.
  if (id == 0xFFFFFFFF) return false;
  *session = id;
  return true;
}

bool QuerySessionText(DWORD session, WTS_INFO_CLASS info, std::wstring* text) {
  text->clear();
  LPWSTR buffer = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, info, &buffer, &bytes)) return false;
  if (buffer != nullptr) {
    size_t units = bytes / sizeof(WCHAR);
    // The byte count includes the terminating NUL, which is dropped. A null buffer counts as
    // success with empty text.
    if (units > 0 && buffer[units - 1] == L'\0') --units;
    text->assign(buffer, units);
    WTSFreeMemory(buffer);
  }
  return true;
}

std::string Utf16SpanToUtf8(const WCHAR* units, size_t count) {
  // The limit exists because the conversion API takes an int count.
  if (units == nullptr || count == 0 || count > static_cast<size_t>(INT_MAX)) return std::string();
  const int n = static_cast<int>(count);
  // The first call only measures the output size; the second fills the buffer, and any size
  // mismatch yields an empty string.
  const int size = WideCharToMultiByte(CP_UTF8, 0, units, n, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string out(static_cast<size_t>(size), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, units, n, out.data(), size, nullptr, nullptr) != size) return std::string();
  return out;
}

std::string GetSessionUserName(DWORD session) {
  std::wstring user, domain;
  if (!QuerySessionText(session, WTSUserName, &user) || !QuerySessionText(session, WTSDomainName, &domain) ||
      user.empty()) {
    // An empty user name means nobody is logged on, so no name is reported.
    return std::string();
  }
  const std::string user8 = Utf16SpanToUtf8(user.data(), user.size());
  if (domain.empty()) return user8;
  return Utf16SpanToUtf8(domain.data(), domain.size()) + "\\" + user8;
}

bool GetSessionLogonId(DWORD session, uint64_t* logon_id) {
  HANDLE token = nullptr;
  if (!WTSQueryUserToken(session, &token)) return false;
  TOKEN_STATISTICS stats;
  DWORD returned = 0;
  const BOOL ok = GetTokenInformation(token, TokenStatistics, &stats, sizeof(stats), &returned);
  CloseHandle(token);
  if (!ok) return false;
  *logon_id = (static_cast<uint64_t>(static_cast<uint32_t>(stats.AuthenticationId.HighPart)) << 32) |
              stats.AuthenticationId.LowPart;
  return true;
}

std::string GetLogonUpn(uint64_t logon_id) {
  LUID luid;
  luid.LowPart = static_cast<DWORD>(logon_id);
  // Splits the 64-bit id back into the LUID, inverting GetSessionLogonId.
  luid.HighPart = static_cast<LONG>(logon_id >> 32);
  PSECURITY_LOGON_SESSION_DATA data = nullptr;
  if (LsaGetLogonSessionData(&luid, &data) != 0 || data == nullptr) return std::string();
  // Length counts bytes of WCHAR, whatever a WCHAR's size.
  const std::string upn = Utf16SpanToUtf8(data->Upn.Buffer, data->Upn.Length / sizeof(WCHAR));
  LsaFreeReturnBuffer(data);
  return upn;
}

HardwareInfo GetHardwareInfo() {
  HardwareInfo info;
  if (!ReadSmbiosSystemInfo(&info.serial_number, &info.model)) {
    // Both strings are cleared on failure so partial values are never reported.
    info.serial_number.clear();
    info.model.clear();
  }
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const uint64_t now = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // Skips clocks set before 1970, where the subtraction would wrap.
  if (now > kUnixEpochAsFileTime) {
    const uint64_t now_ms = (now - kUnixEpochAsFileTime) / 10000;
    const uint64_t tick = GetTickCount64();
    // Boot time is wall-clock milliseconds minus uptime, in seconds: now_ms 1,700,000,000,000 with
    // tick 3,600,000 gives 1,699,996,400.
    if (now_ms != 0 && tick < now_ms) info.boot_time = (now_ms - tick) / 1000;
  }
  return info;
}

bool ReadRawSmbios(std::vector<uint8_t>* raw) {
  raw->clear();
  const UINT size = GetSystemFirmwareTable(kRawSmbiosProvider, 0, nullptr, 0);
  if (size == 0) return false;
  std::vector<uint8_t> buffer(size, 0);
  const UINT n = GetSystemFirmwareTable(kRawSmbiosProvider, 0, buffer.data(), size);
  // A result larger than the buffer means the table grew between the two calls, which is rejected.
  if (n == 0 || n > size) return false;
  buffer.resize(n);
  *raw = std::move(buffer);
  return true;
}

std::string SmbiosString(const uint8_t* set, const uint8_t* end, uint8_t number) {
  // String numbers are 1-based; 0 means no string.
  if (number == 0) return std::string();
  const uint8_t* p = set;
  for (uint8_t i = 1; p < end; ++i) {
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
    const uint8_t* stop = nul != nullptr ? nul : end;
    if (stop == p) return std::string();  // the empty string ends the set
    if (i == number) return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(stop - p));
    // An unterminated last string is returned only if it is the one asked for.
    if (nul == nullptr) break;
    p = nul + 1;
  }
  return std::string();
}

bool ParseSmbiosSystemInfo(const uint8_t* raw, size_t size, std::string* serial_number, std::string* model) {
  if (raw == nullptr || size < 8) return false;
  // The table length sits at offset 4 of the 8-byte header and counts the bytes after it.
  const uint32_t length = ReadU32(raw + 4);
  // size - 8 cannot wrap because size is at least 8 here.
  if (length > size - 8) return false;
  const uint8_t* p = raw + 8;
  const uint8_t* const end = p + length;
  while (end - p >= 4) {
    const uint8_t type = p[0];
    const uint8_t formatted = p[1];
    // The formatted length at p[1] must cover the 4-byte structure header and stay inside the
    // table.
    if (formatted < 4 || formatted > end - p) return false;
    const uint8_t* strings = p + formatted;
    const uint8_t* next = StringSetEnd(strings, end);
    if (next == nullptr) return false;
    // Type 1 is System Information; its bytes 5 and 7 are the string numbers of the product name
    // and the serial number.
    if (type == 1) {
      if (formatted < 8) return false;
      *model = SmbiosString(strings, next, p[5]);
      *serial_number = SmbiosString(strings, next, p[7]);
      return true;
    }
    // Structures before the first type 1 are skipped; that first one decides the result.
    p = next;
  }
  return false;
}

bool ReadSmbiosSystemInfo(std::string* serial_number, std::string* model) {
  std::vector<uint8_t> raw;
  if (!ReadRawSmbios(&raw)) return false;
  return ParseSmbiosSystemInfo(raw.data(), raw.size(), serial_number, model);
}

std::string MemoisedLogonUpn(std::map<uint64_t, std::string>* memo, uint64_t logon_id,
                             const std::function<std::string(uint64_t)>& fetch) {
  auto it = memo->find(logon_id);
  if (it != memo->end()) return it->second;
  if (!fetch) return std::string();
  std::string upn = fetch(logon_id);
  (*memo)[logon_id] = upn;
  return upn;
}

bool ReadReportConsoleUser(const std::string& agent_settings) {
  return aitools::ReadAgentSettingsFlag(agent_settings.c_str(), "report_console_user");
}

// ---- Orchestrator ----

HostFacts Orchestrator::CollectHostFacts() {
  HostFacts facts;
  // Solo and offline hosts report no facts at all.
  if (config_.edition == Edition::Solo || config_.offline_mode) return facts;
  // Hardware is read once per orchestrator, even when the read failed.
  if (!hardware_cache_.fetched) {
    HardwareInfo info = host_info_.hardware ? host_info_.hardware() : HardwareInfo();
    hardware_cache_.serial_number = std::move(info.serial_number);
    hardware_cache_.model = std::move(info.model);
    hardware_cache_.boot_time = info.boot_time;
    hardware_cache_.fetched = true;
  }
  facts.serial_number = hardware_cache_.serial_number;
  facts.model = hardware_cache_.model;
  facts.boot_time = hardware_cache_.boot_time;

  if (!report_console_user_.load()) return facts;
  DWORD session = 0;
  if (!host_info_.console_session || !host_info_.console_session(&session)) return facts;
  uint64_t first = 0;
  // The logon id is taken before the name so the second query can confirm the same logon still
  // holds the session.
  const bool have_first = host_info_.logon_id && host_info_.logon_id(session, &first);
  std::string name = host_info_.user_name ? host_info_.user_name(session) : std::string();
  if (name.empty()) return facts;
  facts.console_user = std::move(name);
  // Asked again so that the principal name surely belongs to the logon whose name was read.
  uint64_t second = 0;
  if (have_first && host_info_.logon_id(session, &second) && second == first) {
    facts.console_user_upn = MemoisedLogonUpn(&upn_memo_, first, host_info_.logon_upn);
  }
  return facts;
}

void Orchestrator::HostFactsCallback(HostFacts* out, Orchestrator* orchestrator) {
  *out = orchestrator != nullptr ? orchestrator->CollectHostFacts() : HostFacts();
}

::keelstone::windows::PlaneFacts Orchestrator::PlaneFacts(DriverId driver) const {
  ::keelstone::windows::PlaneFacts facts;
  // Pessimistic defaults, kept whenever service control or the driver cannot answer.
  facts.install = ServiceInstallState::error;
  facts.queried = false;
  facts.started = StartedState::unknown;
  IServiceControl* control = service_control_.load();
  if (control == nullptr) return facts;
  static const wchar_t* const kServiceNames[] = {L"ostrikex", L"ostrikfs", L"ostriknet"};
  // The array is indexed by the DriverId value.
  facts.install = control->InstallState(kServiceNames[static_cast<size_t>(driver)]);
  if (facts.install != ServiceInstallState::installed) return facts;
  DriverClient* client = driver_client_.load();
  if (client != nullptr) {
    std::optional<StartedState> started = client->QueryStarted(driver);
    // No answer leaves queried false and started unknown.
    if (started.has_value()) {
      facts.queried = true;
      facts.started = *started;
    }
  }
  return facts;
}

ProtectionReport Orchestrator::BuildProtectionState() {
  const ::keelstone::windows::PlaneFacts exec = PlaneFacts(DriverId::exec);
  const ::keelstone::windows::PlaneFacts fs = PlaneFacts(DriverId::fs);
  const ::keelstone::windows::PlaneFacts net = PlaneFacts(DriverId::net);
  bool network_used = false;
  {
    std::lock_guard<std::mutex> lock(policy_mu_);
    network_used = org_network_policy_ != nullptr;
  }
  // Network protection counts as used when an organisation policy exists or any local network rule
  // is enabled.
  if (!network_used) {
    const applist::LocalPolicy local = EffectiveLocalPolicy();
    for (const applist::LocalPolicy::NetworkEntry& entry : local.network_rules) {
      const applist::NetworkRule* rule = std::get_if<applist::NetworkRule>(&entry);
      if (rule != nullptr && rule->enabled) {
        network_used = true;
        break;
      }
    }
  }
  const bool break_glass = break_glass_.active();
  const ProtectionPlanes planes = BuildProtectionPlanes(exec, fs, net, network_used, GateIsOn(), break_glass);
  auto convert = [](const ::keelstone::windows::ProtectionPlaneState& plane) {
    ::keelstone::ProtectionPlaneState out;
    out.state = plane.code;
    out.reason = plane.reason;
    return out;
  };
  ProtectionReport report;
  report.exec = convert(planes.exec);
  report.file = convert(planes.file);
  report.network = convert(planes.network);
  report.learning = planes.learning;
  report.break_glass = planes.break_glass;
  return report;
}

void Orchestrator::ProtectionCallback(ProtectionReport* out, Orchestrator* orchestrator) {
  if (orchestrator != nullptr) {
    *out = orchestrator->BuildProtectionState();
    return;
  }
  ProtectionReport report;
  // With no orchestrator, every plane reports state 1 and both flags are false.
  report.exec.state = report.file.state = report.network.state = 1;
  report.learning = false;
  report.break_glass = false;
  *out = report;
}

void Orchestrator::NoteSyncedAgentSettings(const std::string& agent_settings) {
  // A policy without agent_settings says nothing about privacy: an earlier switch-off stays.
  if (agent_settings.empty()) return;
  // A non-empty settings text sets the flag either way, so a later policy can turn reporting on or
  // off.
  report_console_user_.store(ReadReportConsoleUser(agent_settings));
}

}  // namespace keelstone::windows
