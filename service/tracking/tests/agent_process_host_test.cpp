// test-label: service
// The live-system callbacks against simulated processes in ostrik-kernel-host: the owner of a
// process, its command line through the native query, the process probe's four codes, and the
// root index with its default callbacks.
#include <gtest/gtest.h>
#include <windows.h>
#include <winternl.h>

#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>

#include "compat/wdk/host_client.h"
#include "compat/wdk/tests/host_process.h"
#include "compat/win32/machine_prefix.h"
#include "service/tracking/agent_process_probe.h"
#include "service/tracking/agent_root_index.h"
#include "service/tracking/process_command_line.h"
#include "service/tracking/process_owner.h"
#include "tests/support/temp_dir.h"

namespace keelstone::windows {
namespace {

// The current time as a FILETIME count of 100 ns units, on the same scale as the processes'
// creation times.
uint64_t NowFileTime() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

class AgentProcessHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The machine root must point at the temporary directory before the host starts. TearDown
    // clears it after the host stops.
    win32::SetMachineRootForTesting(root_.Path().string());
    ASSERT_TRUE(host_.Start(root_.Path().string(), false));
  }
  void TearDown() override {
    EXPECT_EQ(host_.Stop(), 0);
    win32::SetMachineRootForTesting("");
  }
  // Creates a process; its pid and creation time.
  ProcessKey Create(const std::string& args) {
    // The host answers "pid N". The creation time comes from the host's record and is 0 when no
    // record is found.
    const std::string reply = host_.Command("process create " + args);
    EXPECT_EQ(reply.rfind("pid ", 0), 0u) << reply;
    const uint64_t pid = std::stoull(reply.substr(4));
    auto record = wdk::GetHostProcess(host_.socket(), pid);
    return {pid, record ? static_cast<uint64_t>(record->create_time) : 0};
  }
  // Exit code 3 is checked later through GetExitCodeProcess.
  void Exit(uint64_t pid) { EXPECT_EQ(host_.Command("process exit " + std::to_string(pid) + " 3"), "ok"); }

  test::TempDir root_;
  wdk::test::HostProcess host_;
};

TEST_F(AgentProcessHostTest, OwnerSidOfLiveReusedZeroAndExitedProcesses) {
  const ProcessKey p = Create("owner=S-1-22-1-1001 image=\\??\\C:\\Tools\\claude.exe");
  EXPECT_EQ(ProcessOwnerSid(p.pid, p.create_time), "S-1-22-1-1001");
  // A creation time one unit off stands for another instance of the same pid.
  EXPECT_EQ(ProcessOwnerSid(p.pid, p.create_time + 1), "") << "another instance's creation time";
  EXPECT_EQ(ProcessOwnerSid(0, p.create_time), "");
  EXPECT_EQ(ProcessOwnerSid(p.pid, 0), "");
  Exit(p.pid);
  EXPECT_EQ(ProcessOwnerSid(p.pid, p.create_time), "");
  // The pid taken again by a younger process: the old key gives nothing, the new one its owner.
  const ProcessKey again = Create("pid=" + std::to_string(p.pid) + " owner=S-1-22-1-1009 image=\\??\\C:\\x\\y.exe");
  ASSERT_NE(again.create_time, p.create_time);
  EXPECT_EQ(ProcessOwnerSid(p.pid, p.create_time), "");
  EXPECT_EQ(ProcessOwnerSid(again.pid, again.create_time), "S-1-22-1-1009");
}

TEST_F(AgentProcessHostTest, ProbeCodesAgainstTheHost) {
  Win32AgentProcessProbe probe;
  const ProcessKey live = Create("owner=S-1-22-1-1007 image=\"\\??\\C:\\Program Files\\Agent\\agent.exe\"");
  ProbeResult r = probe.Probe(live.pid, live.create_time);
  EXPECT_EQ(r.code, kProbeAlive);
  EXPECT_EQ(r.image_path, L"C:\\Program Files\\Agent\\agent.exe");
  EXPECT_EQ(r.owner_sid, "S-1-22-1-1007");
  EXPECT_EQ(probe.Probe(live.pid, live.create_time + 1).code, kProbeReused);
  // An unknown pid is no process of this machine, even when a Linux process has that number.
  EXPECT_EQ(probe.Probe(1, 5).code, kProbeGone);
  // The test's own Linux process id is not a process on this machine either.
  EXPECT_EQ(probe.Probe(static_cast<uint64_t>(getpid()), 5).code, kProbeGone);
  // Exited but still referenced: it opens, and its exit code says it is gone.
  const ProcessKey held = Create("image=\\??\\C:\\Tools\\held.exe");
  // The hold keeps the process openable after it exits, so the probe must rely on its exit code to
  // report it gone.
  EXPECT_EQ(host_.Command("process hold " + std::to_string(held.pid)), "ok");
  Exit(held.pid);
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(held.pid));
  ASSERT_NE(process, nullptr);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, 3u);
  CloseHandle(process);
  EXPECT_EQ(probe.Probe(held.pid, held.create_time).code, kProbeGone);
  EXPECT_EQ(host_.Command("process release " + std::to_string(held.pid)), "ok");
  // After the release the pid no longer opens, and GetLastError is ERROR_INVALID_PARAMETER, which
  // ReadProcessCommandLine treats as lasting (status 1).
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(held.pid)), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(AgentProcessHostTest, CommandLineThroughTheNativeQuery) {
  // The UTF-8 bytes of the command line must come back unchanged after the trip through UTF-16.
  const ProcessKey p = Create("image=\\??\\C:\\Tools\\codex.exe cmdline=codex.exe --model x \xC3\xA9t\xC3\xA9");
  CmdlineResult r = ReadProcessCommandLine(p.pid, p.create_time);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.text, "codex.exe --model x \xC3\xA9t\xC3\xA9");
  EXPECT_EQ(ReadProcessCommandLine(p.pid, p.create_time + 1).status, 1) << "another instance";
  // An unknown pid fails to open, a lasting answer.
  EXPECT_EQ(ReadProcessCommandLine(999'999, 5).status, 1) << "no such process";

  // 3,000 characters are 6,000 bytes, more than the 512-byte first buffer. The query reports the
  // needed size, the buffer grows once, and the text is cut to 512 units.
  const std::string long_line(3000, 'x');
  const ProcessKey big = Create("image=\\??\\C:\\Tools\\big.exe cmdline=" + long_line);
  r = ReadProcessCommandLine(big.pid, big.create_time);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.text, std::string(512, 'x')) << "grown once, then cut to 512 units";

  // With no command line, the reply holds an empty counted string, and the status is 1.
  const ProcessKey none = Create("image=\\??\\C:\\Tools\\none.exe");
  r = ReadProcessCommandLine(none.pid, none.create_time);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.text, "");

  // The stand-in's own answer: too small a buffer says how much is needed.
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(p.pid));
  ASSERT_NE(process, nullptr);
  ULONG needed = 0;
  // Eight bytes cannot hold the UNICODE_STRING header, so the query returns info-length-mismatch
  // and reports a larger need.
  unsigned char tiny[8];
  EXPECT_EQ(NtQueryInformationProcess(process, static_cast<PROCESSINFOCLASS>(60), tiny, sizeof tiny, &needed),
            static_cast<NTSTATUS>(0xC0000004));
  EXPECT_GT(needed, sizeof(UNICODE_STRING));
  CloseHandle(process);
}

TEST_F(AgentProcessHostTest, RootIndexWithDefaultCallbacks) {
  const ProcessKey root = Create("owner=S-1-22-1-1042 image=\\??\\C:\\Tools\\Claude.exe cmdline=claude --resume");
  const ProcessKey child =
      Create("creator=" + std::to_string(root.pid) + " owner=S-1-22-1-1042 image=\\??\\C:\\Windows\\cmd.exe cmdline=cmd /c dir");
  AgentRootIndex index;
  int sid_calls = 0;
  // Counting the calls shows how often the index asks for an owner.
  index.SetOwnerSidCallback([&](uint64_t pid, uint64_t create_time) {
    ++sid_calls;
    return ProcessOwnerSid(pid, create_time);
  });
  AgentScopeRecord r;
  r.pid = root.pid;
  r.create_time = root.create_time;
  r.root_pid = root.pid;
  r.root_create_time = root.create_time;
  // The root's record comes first. The child's record below points to the root by root_pid and
  // parent_pid.
  r.parent_pid = 4;
  r.scope_type = 1;
  r.timestamp = root.create_time;
  r.image_path = u"\\??\\C:\\Tools\\Claude.exe";
  index.OnScopeRecord(r);
  r.pid = child.pid;
  r.create_time = child.create_time;
  r.parent_pid = root.pid;
  r.scope_type = 2;
  r.timestamp = child.create_time;
  r.image_path = u"\\??\\C:\\Windows\\cmd.exe";
  index.OnScopeRecord(r);
  // The same child record is delivered twice, yet the owner lookup has still run only once, for
  // the root.
  index.OnScopeRecord(r);
  EXPECT_EQ(sid_calls, 1) << "once per root";

  // Events after the records' known-alive millisecond: a liveness sample of the process decides.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const uint64_t later = NowFileTime();
  EXPECT_EQ(index.OwnerSidFor(child.pid, later), "S-1-22-1-1042");
  EXPECT_EQ(index.AncestorChainFor(child.pid, later), "claude");
  EXPECT_EQ(index.CommandLineFor(child.pid, later), "cmd /c dir");
  EXPECT_EQ(index.CommandLineFor(root.pid, later), "claude --resume");

  Exit(child.pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const uint64_t after_exit = NowFileTime();
  // The child is still indexed but no longer runs, so owner and command line come back empty until
  // OnProcessExit removes it.
  EXPECT_EQ(index.OwnerSidFor(child.pid, after_exit), "") << "the sample finds no such process";
  EXPECT_EQ(index.CommandLineFor(child.pid, after_exit), "");
  index.OnProcessExit(child.pid);
  EXPECT_FALSE(index.RootOf(child.pid, child.create_time));
}

}  // namespace
}  // namespace keelstone::windows
