// Sessions: which session a process belongs to and whether that session is interactive. The
// logind session stands for the Windows session when it has a numeric id; tests pin sessions
// and their states per uid and session id.
#include <ntsecapi.h>
#include <wtsapi32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#ifdef OSTRIK_WIN32_HAVE_SYSTEMD
#include <systemd/sd-login.h>
#endif

#include "compat/win32/fault_injection.h"
#include "compat/win32/logon_sessions.h"
#include "compat/win32/machine_facts.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/named_pipe.h"
#include "compat/win32/text.h"
#include "compat/win32/tokens.h"

namespace keelstone::win32 {

namespace {

// mu guards SessionByUid, StateBySession and Pins. Each map is allocated once and never deleted.
std::mutex mu;
std::map<uint32_t, DWORD>& SessionByUid() {
  static auto* m = new std::map<uint32_t, DWORD>();
  return *m;
}
std::map<DWORD, DWORD>& StateBySession() {
  static auto* m = new std::map<DWORD, DWORD>();
  return *m;
}

// The whole text must be decimal digits: "3" gives 3, while "c2" and "" are rejected. Values from
// 0xFFFFFFFF up are refused, so text never yields the value WTSGetActiveConsoleSessionId answers
// when it finds no session.
bool NumericSession(const char* text, DWORD* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  if (*end != '\0' || v >= 0xFFFFFFFFul) return false;
  *out = static_cast<DWORD>(v);
  return true;
}

// Pins from the machine's "sessions" file, so that a service running as its own process sees
// what a test set: lines "uid <uid> <session>" and "state <session> <state>".
bool PinnedInFile(const char* kind, uint32_t key, DWORD* value) {
  // Reads the whole file on every call, so a later matching line overrides an earlier one.
  // Scanning stops at the first line that does not parse as a word and two numbers. For example,
  // "uid 1000 2" answers 2 for kind "uid" and key 1000.
  const std::string path = MachineRoot() + "/sessions";
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return false;
  char word[16];
  unsigned long k = 0, v = 0;
  bool found = false;
  while (std::fscanf(file, "%15s %lu %lu", word, &k, &v) == 3) {
    if (std::strcmp(word, kind) == 0 && k == key) {
      *value = static_cast<DWORD>(v);
      found = true;
    }
  }
  std::fclose(file);
  return found;
}

}  // namespace

namespace {

// `console` matters only once console_pinned is set. by_session feeds the user and domain queries
// and WTSQueryUserToken, and upn_by_logon feeds LsaGetLogonSessionData.
struct LogonPins {
  bool console_pinned = false;
  DWORD console = 0xFFFFFFFF;
  std::map<DWORD, SessionLogon> by_session;
  std::map<uint64_t, std::wstring> upn_by_logon;
};
LogonPins& Pins() {
  static auto* pins = new LogonPins();
  return *pins;
}

}  // namespace

void SetActiveConsoleSession(DWORD session) {
  std::lock_guard<std::mutex> lock(mu);
  Pins().console_pinned = true;
  Pins().console = session;
}

void SetSessionLogon(DWORD session, const SessionLogon& logon) {
  std::lock_guard<std::mutex> lock(mu);
  Pins().by_session[session] = logon;
}

void SetLogonUpn(uint64_t logon_id, const std::wstring& upn) {
  std::lock_guard<std::mutex> lock(mu);
  Pins().upn_by_logon[logon_id] = upn;
}

// Resets only the logon pins; the uid and state pins are cleared by ClearSessionOverrides.
void ClearLogonOverrides() {
  std::lock_guard<std::mutex> lock(mu);
  Pins() = LogonPins();
}

void SetSessionForUid(uint32_t uid, DWORD session) {
  std::lock_guard<std::mutex> lock(mu);
  SessionByUid()[uid] = session;
}

void SetSessionState(DWORD session, DWORD wts_connect_state) {
  std::lock_guard<std::mutex> lock(mu);
  StateBySession()[session] = wts_connect_state;
}

void ClearSessionOverrides() {
  std::lock_guard<std::mutex> lock(mu);
  SessionByUid().clear();
  StateBySession().clear();
}

// The order is the in-process uid pin, then the file's uid pin, then the logind session of `pid`
// when its id is numeric. Otherwise the answer is 0, so a logind session named "c1" gives 0.
DWORD SessionOfProcess(uint32_t pid, uint32_t uid) {
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = SessionByUid().find(uid);
    if (it != SessionByUid().end()) return it->second;
  }
  DWORD pinned = 0;
  if (PinnedInFile("uid", uid, &pinned)) return pinned;
#ifdef OSTRIK_WIN32_HAVE_SYSTEMD
  char* session = nullptr;
  DWORD id = 0;
  // The session text is freed on both paths, since logind may return a non-numeric string that
  // must still be released.
  if (sd_pid_get_session(static_cast<pid_t>(pid), &session) >= 0 && NumericSession(session, &id)) {
    std::free(session);
    return id;
  }
  std::free(session);
#else
  (void)pid;
#endif
  return 0;
}

namespace {

// The connect state of a session, or false when it cannot be told.
bool ConnectState(DWORD session, DWORD* state) {
  {
    // The order is the in-process pin, then the file's state line, then the fixed answer for
    // session 0, then logind.
    std::lock_guard<std::mutex> lock(mu);
    auto it = StateBySession().find(session);
    if (it != StateBySession().end()) {
      *state = it->second;
      return true;
    }
  }
  if (PinnedInFile("state", session, state)) return true;
  if (session == 0) {  // the services' session never has a user at the console
    *state = WTSDisconnected;
    return true;
  }
#ifdef OSTRIK_WIN32_HAVE_SYSTEMD
  char* text = nullptr;
  std::string id = std::to_string(session);
  // logind "active" maps to WTSActive and "online" to WTSConnected. Every other state, such as
  // "closing", maps to WTSDisconnected.
  if (sd_session_get_state(id.c_str(), &text) >= 0 && text != nullptr) {
    std::string s = text;
    std::free(text);
    *state = s == "active" ? WTSActive : s == "online" ? WTSConnected : WTSDisconnected;
    return true;
  }
#endif
  return false;
}

// The user pinned for a session, if any.
bool PinnedLogon(DWORD session, SessionLogon* out) {
  // Copies the pinned logon under the lock, so the caller keeps a stable value if it is re-pinned
  // meanwhile.
  std::lock_guard<std::mutex> lock(mu);
  auto it = Pins().by_session.find(session);
  if (it == Pins().by_session.end()) return false;
  *out = it->second;
  return true;
}

// A text answer of WTSQuerySessionInformationW: the units and a final NUL, the byte count
// including it (units of this platform's WCHAR).
BOOL ReturnSessionText(const std::wstring& text, LPWSTR* buffer_out, DWORD* bytes_out) {
  // The byte count includes the terminator: "bob" takes 4 units of WCHAR. The buffer comes from
  // malloc, so WTSFreeMemory's free releases it.
  const size_t bytes = (text.size() + 1) * sizeof(WCHAR);
  auto* buffer = static_cast<WCHAR*>(std::malloc(bytes));
  if (buffer == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::memcpy(buffer, text.c_str(), bytes);
  *buffer_out = buffer;
  *bytes_out = static_cast<DWORD>(bytes);
  return TRUE;
}

}  // namespace

}  // namespace keelstone::win32

using namespace keelstone::win32;

extern "C" BOOL WINAPI WTSQuerySessionInformationW(HANDLE hServer, DWORD SessionId,
                                                   WTS_INFO_CLASS WTSInfoClass, LPWSTR* ppBuffer,
                                                   DWORD* pBytesReturned) {
  if (FailInjected("WTSQuerySessionInformationW")) return FALSE;
  // Only the local server handle is accepted.
  if (hServer != WTS_CURRENT_SERVER_HANDLE || ppBuffer == nullptr || pBytesReturned == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD value;
  // WTSSessionId echoes the requested id without checking that such a session exists. An unknown
  // connect state fails with ERROR_INVALID_PARAMETER.
  switch (WTSInfoClass) {
    case WTSConnectState:
      if (!ConnectState(SessionId, &value)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      break;
    case WTSSessionId:
      value = SessionId;
      break;
    case WTSUserName:
    case WTSDomainName: {
      // A session without a user (the services' session, a logon screen) gives empty texts.
      SessionLogon logon;
      if (!PinnedLogon(SessionId, &logon)) logon = SessionLogon();
      return ReturnSessionText(WTSInfoClass == WTSUserName ? logon.user : logon.domain, ppBuffer,
                               pBytesReturned);
    }
    default:
      SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
  }
  // Numeric answers go in a malloc'd buffer of sizeof(DWORD) bytes, returned through the LPWSTR
  // out-pointer and freed by WTSFreeMemory.
  void* buffer = std::malloc(sizeof(DWORD));
  if (buffer == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::memcpy(buffer, &value, sizeof(DWORD));
  *ppBuffer = static_cast<LPWSTR>(buffer);
  *pBytesReturned = sizeof(DWORD);
  return TRUE;
}

extern "C" void WINAPI WTSFreeMemory(PVOID pMemory) { std::free(pMemory); }

extern "C" BOOL WINAPI WTSQueryUserToken(ULONG SessionId, PHANDLE phToken) {
  if (FailInjected("WTSQueryUserToken")) return FALSE;
  if (phToken == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SessionLogon logon;
  // A token exists only for a pinned logon with a user name.
  if (!PinnedLogon(SessionId, &logon) || logon.user.empty()) {
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
  }
  // The token's user is the prefix account of that name, else the unprivileged "nobody".
  uid_t uid = 65534;
  // The loop does not break, so when names repeat, the last matching account wins.
  for (const AccountEntry& account : MachineAccounts()) {
    if (account.name == logon.user) uid = account.uid;
  }
  *phToken = NewLogonToken(uid, logon.logon_id);
  // When NewLogonToken gives no token, the call fails with whatever error it left.
  return *phToken != nullptr;
}

extern "C" NTSTATUS WINAPI LsaGetLogonSessionData(PLUID LogonId,
                                                  PSECURITY_LOGON_SESSION_DATA* ppLogonSessionData) {
  DWORD injected = 0;
  // Every injected failure answers STATUS_NO_SUCH_LOGON_SESSION, whatever code was injected.
  if (TakeInjectedFailure("LsaGetLogonSessionData", &injected)) return STATUS_NO_SUCH_LOGON_SESSION;
  if (LogonId == nullptr || ppLogonSessionData == nullptr) return static_cast<NTSTATUS>(0xC000000DL);
  // HighPart fills the upper 32 bits as unsigned: HighPart 1 and LowPart 5 give 0x100000005. This
  // must match the ids passed to SetLogonUpn.
  const uint64_t id = (static_cast<uint64_t>(static_cast<uint32_t>(LogonId->HighPart)) << 32) |
                      LogonId->LowPart;
  std::wstring upn;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = Pins().upn_by_logon.find(id);
    if (it != Pins().upn_by_logon.end()) upn = it->second;
  }
  // One block: the structure, then the principal name's units and a final NUL.
  const size_t text_bytes = (upn.size() + 1) * sizeof(WCHAR);
  // UNICODE_STRING lengths are USHORT, and MaximumLength counts the NUL, so the whole text must
  // fit in 0xFFFF bytes.
  if (text_bytes > 0xFFFF) return static_cast<NTSTATUS>(0xC000000DL);
  const size_t total = sizeof(SECURITY_LOGON_SESSION_DATA) + text_bytes;
  // calloc zeroes the block, so without a pinned UPN the Upn field stays empty and null. A single
  // allocation lets LsaFreeReturnBuffer's one free release both the structure and the text.
  auto* block = static_cast<uint8_t*>(std::calloc(1, total));
  if (block == nullptr) return static_cast<NTSTATUS>(0xC0000017L);  // no memory
  auto* data = reinterpret_cast<SECURITY_LOGON_SESSION_DATA*>(block);
  auto* text = reinterpret_cast<WCHAR*>(block + sizeof(SECURITY_LOGON_SESSION_DATA));
  std::memcpy(text, upn.c_str(), text_bytes);
  data->Size = sizeof(SECURITY_LOGON_SESSION_DATA);
  data->LogonId = *LogonId;
  if (!upn.empty()) {
    data->Upn.Buffer = text;
    data->Upn.Length = static_cast<USHORT>(upn.size() * sizeof(WCHAR));
    data->Upn.MaximumLength = static_cast<USHORT>(text_bytes);
  }
  *ppLogonSessionData = data;
  return 0;
}

extern "C" NTSTATUS WINAPI LsaFreeReturnBuffer(PVOID Buffer) {
  std::free(Buffer);
  return 0;
}

// The order is the pinned console, then logind's active session on seat0 when its id is numeric,
// else 0xFFFFFFFF.
extern "C" DWORD WINAPI WTSGetActiveConsoleSessionId(void) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (Pins().console_pinned) return Pins().console;
  }
#ifdef OSTRIK_WIN32_HAVE_SYSTEMD
  char* session = nullptr;
  DWORD id;
  if (sd_seat_get_active("seat0", &session, nullptr) >= 0 && NumericSession(session, &id)) {
    std::free(session);
    return id;
  }
  std::free(session);
#endif
  return 0xFFFFFFFF;
}
