/*
 * Finds the user SID of a process's token as "S-1-..." text. ProcessOwnerSid first checks that the
 * pid still belongs to the instance with the given creation time. Every failure gives an empty
 * string.
 */
#include "service/tracking/process_owner.h"

#include <sddl.h>

#include <vector>

namespace keelstone::windows {

std::string QueryProcessUserSid(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  std::string result;
  DWORD needed = 0;
  // The first call passes no buffer and only reports the needed size. A needed size of 0 means the
  // call failed for another reason.
  GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  if (needed != 0) {
    std::vector<unsigned char> buffer(needed);
    if (GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed)) {
      PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
      char* text = nullptr;
      // ConvertSidToStringSidA allocates the text. It is copied into the result before LocalFree
      // releases it.
      if (IsValidSid(sid) && ConvertSidToStringSidA(sid, &text)) {
        result = text;
        LocalFree(text);
      }
    }
  }
  // Reached on every path after the token opened, so the token is always closed.
  CloseHandle(token);
  return result;
}

std::string ProcessOwnerSid(uint64_t pid, uint64_t create_time) {
  // A pid above 32 bits cannot be passed to OpenProcess as a DWORD.
  if (pid == 0 || create_time == 0 || pid > 0xffffffffull) return {};
  OwnedProcessHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (process.get() == nullptr) return {};
  FILETIME created, exited, kernel, user;
  // A different creation time means the pid was reused, so no owner is given.
  if (!GetProcessTimes(process.get(), &created, &exited, &kernel, &user) ||
      ((static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime) != create_time) {
    return {};
  }
  return QueryProcessUserSid(process.get());
}

}  // namespace keelstone::windows
