// Sessions: which session a process belongs to and whether that session is interactive. The
// logind session stands for the Windows session when it has a numeric id; tests pin sessions
// and their states per uid and session id.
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
#include "compat/win32/machine_prefix.h"
#include "compat/win32/named_pipe.h"

namespace keelstone::win32 {

namespace {

std::mutex mu;
std::map<uint32_t, DWORD>& SessionByUid() {
  static auto* m = new std::map<uint32_t, DWORD>();
  return *m;
}
std::map<DWORD, DWORD>& StateBySession() {
  static auto* m = new std::map<DWORD, DWORD>();
  return *m;
}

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
  if (sd_session_get_state(id.c_str(), &text) >= 0 && text != nullptr) {
    std::string s = text;
    std::free(text);
    *state = s == "active" ? WTSActive : s == "online" ? WTSConnected : WTSDisconnected;
    return true;
  }
#endif
  return false;
}

}  // namespace

}  // namespace keelstone::win32

using namespace keelstone::win32;

extern "C" BOOL WINAPI WTSQuerySessionInformationW(HANDLE hServer, DWORD SessionId,
                                                   WTS_INFO_CLASS WTSInfoClass, LPWSTR* ppBuffer,
                                                   DWORD* pBytesReturned) {
  if (FailInjected("WTSQuerySessionInformationW")) return FALSE;
  if (hServer != WTS_CURRENT_SERVER_HANDLE || ppBuffer == nullptr || pBytesReturned == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD value;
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
    default:
      SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
  }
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

extern "C" DWORD WINAPI WTSGetActiveConsoleSessionId(void) {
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
