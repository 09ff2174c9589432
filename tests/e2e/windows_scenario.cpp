/*
 * Drives one denial scenario on a simulated Windows machine and reduces what it saw to a
 * ScenarioReport. StartAgentMachine prepares the machine, starts the kernel host, the drivers and
 * the service, then creates the agent and its child. RunDenialScenario then sends one DNS trace
 * answer and makes three attempts that the policy denies: a file read, a process start and a
 * connect. It reads the results back from the store and the tail stream, stops the service, then
 * unloads the drivers. The steps must run in this order, and FormatReport renders whatever the
 * report holds, even after an early failure.
 */
#include "tests/e2e/windows_scenario.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "compat/win32/event_tracing.h"
#include "compat/win32/machine_prefix.h"
#include "driver/include/ks_abi.h"
#include "tests/e2e/windows_machine.h"

namespace keelstone::e2e {
namespace {

// Owner SID given to both created processes and written into the accounts fact, so stored rows can
// be checked against it.
const char kOwnerSid[] = "S-1-5-21-1111111111-2222222222-3333333333-1001";

// Loaded the way the service reads it: local_policy.json in its program-data folder.
const char kPolicy[] = R"({
  "version": 1,
  "process_rules": [{"id": "deny-curl", "app": "**\\curl.exe", "action": "deny"}],
  "file_rules": [{"id": "deny-env", "path": "**\\.env", "operation": "read", "action": "deny"}],
  "network_rules": [{"id": "deny-blocked", "action": "deny",
                     "destinations": [{"ip": "10.1.2.3", "port": 443, "proto": "tcp"}]}]
})";

// Fleet edition (owner-SID attribution is on only there), offline.
const char kConfig[] = R"({"edition": "fleet", "offline_mode": true})";

// Provider identity stamped on the injected trace event; the service's DNS observer is expected to
// accept events from this provider.
const GUID kDnsClientProvider = {0x1C95126E, 0x7EEA, 0x49A9, {0xA3, 0xFE, 0xA3, 0x78, 0xB0, 0x3D, 0xDB, 0x4D}};

// Joins the two 32-bit halves of the current FILETIME into one 64-bit count, the form the trace
// event's time stamp takes.
uint64_t NowFileTime() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// A reply such as "pid 1234" gives 1234; any reply not starting with "pid " gives 0, which callers
// treat as failure.
uint64_t PidOf(const std::string& reply) {
  return reply.rfind("pid ", 0) == 0 ? std::strtoull(reply.c_str() + 4, nullptr, 10) : 0;
}

// SQL list of the three denial event types, shared by the store query.
const char kDenials[] = "('file_denied','process_denied','network_denied')";

// The column order in the SELECT fixes the indices r[0]..r[8] below, so the two must change
// together; ORDER BY id keeps insertion order.
std::vector<StoredRow> DenialRows(const WindowsMachine& machine) {
  std::vector<StoredRow> rows;
  for (const auto& r : machine.Query(std::string("SELECT event_type, action, pid, target_path, owner_sid, "
                                                 "ancestor_chain, argv_chain, remote_host, matched_rule_id FROM event "
                                                 "WHERE event_type IN ") +
                                     kDenials + " ORDER BY id")) {
    StoredRow row;
    row.event_type = r[0];
    row.action = r[1];
    // A non-numeric pid text parses as 0.
    row.pid = std::strtoull(r[2].c_str(), nullptr, 10);
    row.target_path = r[3];
    row.owner_sid = r[4];
    row.ancestor_chain = r[5];
    row.argv_chain = r[6];
    row.remote_host = r[7];
    row.matched_rule_id = r[8];
    rows.push_back(std::move(row));
  }
  return rows;
}

// Keeps only the tail's JSON lines whose event_type is one of the three denials, in arrival order;
// other stream lines are dropped.
std::vector<std::string> DenialLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    for (const char* type : {"\"event_type\":\"file_denied\"", "\"event_type\":\"process_denied\"",
                             "\"event_type\":\"network_denied\""}) {
      if (line.find(type) != std::string::npos) lines.push_back(line);
    }
  }
  return lines;
}

// The last completion of a driver's GET_EVENTS as the host lists it.
std::string LastGetEvents(const WindowsMachine& machine, const std::string& driver, uint32_t code) {
  // Host completion lines carry " 14 0x<code> " with the code as eight hex digits; the last line
  // matching the driver's GET_EVENTS code wins.
  char needle[64];
  std::snprintf(needle, sizeof needle, " 14 0x%08x ", code);
  std::istringstream in(machine.Host("completed " + driver));
  std::string last;
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) last = line;
  }
  return last;
}

// Removes only trailing newlines from a host answer, leaving other whitespace.
std::string Trim(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

// Order matters: the machine root is set first because InstallDrivers requires it. The
// configuration, policy and account files exist before the service starts, so it reads them at
// startup.
std::string StartAgentMachine(WindowsMachine& machine, uint64_t* root_pid, uint64_t* child_pid) {
  win32::SetMachineRootForTesting(machine.Prefix());
  machine.WriteProgramDataFile("config.json", kConfig);
  machine.WriteProgramDataFile("local_policy.json", kPolicy);
  machine.WriteDriveFile("Users/bob/proj/.env", "TOKEN=secret\n");
  // bob is an account of the machine: his SID maps to a uid, as every owner query needs.
  machine.WriteMachineFact("accounts", std::string("1001\t") + kOwnerSid + "\tbob\n");
  // Each step returns its own message, so the first failure names what did not come up.
  if (!machine.StartKernelHost()) return "ostrik-kernel-host did not come up";
  if (!machine.InstallDrivers()) return "the driver services could not be installed";
  if (!machine.StartService()) return "ostriksvc did not report SERVICE_RUNNING";
  // The exact log line, including its newline, shows that all three drivers were opened; a partial
  // count fails here.
  if (machine.ServiceLog().find("orchestrator: DriverEventPump.Start opened=3/3\n") == std::string::npos) {
    return "the event pump did not open the three drivers";
  }
  // A pushed rule number names its rule once the push has settled (two seconds after it took
  // effect); the denials below come later, so each row names its rule.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));

  // The agent and its child, with owners and command lines in the host's process table.
  const std::string root = machine.Host(
      std::string("process create owner=") + kOwnerSid +
      " image=\\??\\C:\\Users\\bob\\AppData\\Local\\Programs\\claude\\claude.exe"
      " cmdline=\"C:\\Users\\bob\\AppData\\Local\\Programs\\claude\\claude.exe\" --project C:\\Users\\bob\\proj");
  *root_pid = PidOf(root);
  // The child below names this pid as its creator, which gives its rows an ancestor chain through
  // the agent root.
  if (*root_pid == 0) return "root process: " + root;
  const std::string child = machine.Host(
      "process create creator=" + std::to_string(*root_pid) + " owner=" + kOwnerSid +
      " image=\"\\??\\C:\\Program Files\\nodejs\\node.exe\" cmdline=node.exe C:\\Users\\bob\\proj\\server.js --port 3000");
  *child_pid = PidOf(child);
  // Empty string signals that every step succeeded.
  if (*child_pid == 0) return "child process: " + child;

  return "";
}

// The child's open of the .env file, which the policy's deny-env rule matches; the host's answer
// is returned unchanged.
std::string DenyEnvRead(const WindowsMachine& machine, uint64_t pid) {
  return machine.Host("file open pid=" + std::to_string(pid) +
                      " path=\\??\\C:\\Users\\bob\\proj\\.env access=0x80000000 disposition=1");
}

// With OSTRIK_E2E_KEEP set, its value becomes the prefix folder and the tail output is saved there
// at the end.
ScenarioReport RunDenialScenario() {
  ScenarioReport report;
  const char* keep = std::getenv("OSTRIK_E2E_KEEP");
  WindowsMachine machine(keep != nullptr ? keep : "");
  report.prefix = machine.Prefix();
  report.owner_sid = kOwnerSid;
  // Records why the run stopped and the log so far, then returns a copy of the partly filled
  // report; the caller returns it at once.
  auto fail = [&](const std::string& why) {
    report.failure = why;
    report.service_log = machine.ServiceLog();
    return report;
  };

  const std::string started = StartAgentMachine(machine, &report.root_pid, &report.child_pid);
  if (!started.empty()) return fail(started);
  // The tail is started before any attempt, so its stream can carry all three denials.
  auto tail = machine.StartTail();
  if (tail == nullptr) return fail("the tail client did not get the stream");

  // The child's name lookup, stamped before its connect, through the DNS client trace.
  win32::TraceEventForTesting answer;
  answer.provider = kDnsClientProvider;
  answer.pid = static_cast<uint32_t>(report.child_pid);
  answer.time_stamp = NowFileTime();
  answer.id = 3008;
  answer.level = 4;
  answer.properties = {win32::WideStringProperty(L"QueryName", L"api.blocked.test"),
                       win32::UInt32Property(L"QueryType", 1), win32::UInt32Property(L"QueryStatus", 0),
                       win32::WideStringProperty(L"QueryResults", L"10.1.2.3;")};
  // A result below 1 means no trace session received the event.
  if (win32::WriteTraceEvent(answer) < 1) return fail("no DNS trace session listens");
  // Waits until the service status reports exactly one accepted answer, so the connect is not sent
  // before the name is known.
  if (!WaitFor([&] { return machine.Call("{\"cmd\":\"status\"}").find("\"answers_accepted\":1") != std::string::npos; })) {
    return fail("the DNS observer did not take the answer");
  }

  report.open_answer = DenyEnvRead(machine, report.child_pid);
  report.start_answer = machine.Host("process create creator=" + std::to_string(report.child_pid) + " owner=" +
                                     kOwnerSid +
                                     " image=\\??\\C:\\Windows\\System32\\curl.exe cmdline=curl.exe "
                                     "https://api.blocked.test/upload");
  report.connect_answer =
      machine.Host("connect family=4 addr=10.1.2.3 port=443 proto=6 pid=" + std::to_string(report.child_pid));

  // Waits up to the default limit for three denials in both the store and the tail; the counts are
  // not checked here, and whatever arrived is recorded.
  WaitFor([&] { return DenialRows(machine).size() >= 3 && DenialLines(tail->Stdout()).size() >= 3; });
  report.rows = DenialRows(machine);
  report.tail_lines = DenialLines(tail->Stdout());

  // Stop: the service cancels its pended GET_EVENTS requests and reports stopped.
  machine.Host("completed clear");
  report.service_stopped = machine.StopService(&report.service_exit);
  report.cancellations = {LastGetEvents(machine, "ostrikex", KS_EXEC_IOCTL_GET_EVENTS),
                          LastGetEvents(machine, "ostrikfs", KS_FS_IOCTL_GET_EVENTS),
                          LastGetEvents(machine, "ostriknet", KS_NET_IOCTL_GET_EVENTS)};
  // The tail is expected to end once the service is gone; its output is read after this wait.
  tail->Wait(std::chrono::seconds(30));
  if (keep != nullptr) {
    std::ofstream(machine.Prefix() + "/tail.jsonl", std::ios::binary | std::ios::trunc) << tail->Stdout();
  }
  // Then the drivers, as at system shutdown: the file system filter refuses a refusable unload
  // while its policy is loaded, and a mandatory one leaves nothing.
  report.exec_unload = Trim(machine.Host("unload ostrikex"));
  report.net_unload = Trim(machine.Host("unload ostriknet"));
  report.fs_refused = Trim(machine.Host("unload ostrikfs"));
  report.fs_mandatory = Trim(machine.Host("unload-mandatory ostrikfs"));
  report.fs_pool = Trim(machine.Host("pool ostrikfs"));
  report.service_log = machine.ServiceLog();
  machine.StopKernelHost();
  // Clears the process's machine root set in StartAgentMachine.
  win32::SetMachineRootForTesting("");
  return report;
}

// The failure line is printed only when a step failed; an empty cancellation entry prints as
// "(none)".
std::string FormatReport(const ScenarioReport& report) {
  std::ostringstream out;
  out << "machine prefix: " << report.prefix << "\n";
  if (!report.failure.empty()) out << "FAILED: " << report.failure << "\n";
  out << "root pid " << report.root_pid << " (owner " << report.owner_sid << "), child pid " << report.child_pid
      << "\n";
  out << "simulated kernel: open .env -> " << report.open_answer << "; start curl.exe -> " << report.start_answer
      << "; connect 10.1.2.3:443 -> " << report.connect_answer << "\n";
  out << "store rows (" << report.rows.size() << "):\n";
  for (const StoredRow& row : report.rows) {
    out << "  " << row.event_type << " action=" << row.action << " pid=" << row.pid << " target=" << row.target_path
        << " owner_sid=" << row.owner_sid << " ancestor_chain=" << row.ancestor_chain << " argv_chain=" << row.argv_chain
        << " remote_host=" << row.remote_host << " rule=" << row.matched_rule_id << "\n";
  }
  out << "tail lines (" << report.tail_lines.size() << "):\n";
  for (const std::string& line : report.tail_lines) out << "  " << line << "\n";
  out << "stop: service " << (report.service_stopped ? "reported stopped" : "did NOT report stopped") << ", exit "
      << report.service_exit << "\n";
  out << "last GET_EVENTS completions:\n";
  for (const std::string& line : report.cancellations) out << "  " << (line.empty() ? "(none)" : line) << "\n";
  out << "unload ostrikex: " << report.exec_unload << "\n";
  out << "unload ostriknet: " << report.net_unload << "\n";
  out << "unload ostrikfs (refusable): " << report.fs_refused << "\n";
  out << "unload ostrikfs (mandatory): " << report.fs_mandatory << "\n";
  out << "pool ostrikfs: " << report.fs_pool << "\n";
  return out.str();
}

}  // namespace keelstone::e2e
