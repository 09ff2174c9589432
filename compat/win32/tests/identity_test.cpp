// test-label: win32
// Integrity levels of the one identity mapping: LocalSystem as the service's account is system
// integrity, an administrator's tool run as root is high, any other user medium.
#include <gtest/gtest.h>
#include <unistd.h>
#include <windows.h>

#include <string>
#include <vector>

#include "compat/win32/service_channel.h"
#include "compat/win32/tests/child_process.h"

namespace {

using keelstone::win32::test::ChildProcess;

DWORD IntegrityOfToken(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
  std::string label(size, '\0');
  if (size == 0 || !GetTokenInformation(token, TokenIntegrityLevel, label.data(), size, &size)) return 0;
  PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(label.data())->Label.Sid;
  return *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1);
}

DWORD IntegrityOfProcess(DWORD pid) {
  HANDLE process = pid == 0 ? GetCurrentProcess() : OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return 0;
  HANDLE token = nullptr;
  DWORD rid = OpenProcessToken(process, TOKEN_QUERY, &token) ? IntegrityOfToken(token) : 0;
  if (token != nullptr) CloseHandle(token);
  if (pid != 0) CloseHandle(process);
  return rid;
}

TEST(Identity, IntegrityFollowsTheAccountAndWhetherTheProcessIsAService) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: LocalSystem and administrators are uid 0";
  // This process: an elevated tool, then the same process as a service program.
  EXPECT_EQ(IntegrityOfProcess(0), static_cast<DWORD>(SECURITY_MANDATORY_HIGH_RID));
  keelstone::win32::SetServiceProgramChannel(3);
  EXPECT_EQ(IntegrityOfProcess(0), static_cast<DWORD>(SECURITY_MANDATORY_SYSTEM_RID));
  keelstone::win32::SetServiceProgramChannel(-1);

  struct Case {
    std::vector<std::string> env;
    int uid;
    DWORD integrity;
  } cases[] = {
      {{}, -1, SECURITY_MANDATORY_HIGH_RID},                            // root tool
      {{"OSTRIK_WIN_SCM_FD=3"}, -1, SECURITY_MANDATORY_SYSTEM_RID},     // the service
      {{}, 65534, SECURITY_MANDATORY_MEDIUM_RID},                       // a user
      {{"OSTRIK_WIN_SCM_FD=3"}, 65534, SECURITY_MANDATORY_MEDIUM_RID},  // a user's "service"
  };
  for (const auto& c : cases) {
    // The shell stays the process (no exec), so its environment is stable while it is read.
    ChildProcess child({"/bin/sh", "-c", "echo up; while :; do sleep 1; done"}, c.env, c.uid);
    ASSERT_EQ(child.WaitForLine("up", 10000), "up");
    // A "checks at least high" test keeps working for both elevated kinds.
    DWORD rid = IntegrityOfProcess(static_cast<DWORD>(child.pid()));
    EXPECT_EQ(rid, c.integrity) << c.uid;
    EXPECT_EQ(rid >= SECURITY_MANDATORY_HIGH_RID, c.uid < 0);
    child.Signal(SIGKILL);
    child.Wait(10000);
  }
}

}  // namespace
