#pragma once

// One simulated Windows machine end to end: ostriksvc as a service under the stand-in service
// control manager, ostrik-kernel-host with the three drivers installed as driver services, the
// real SQLite store and the live stream read by ostrik-pipe-tool. The scenario denies a file
// read, a process start and a connection of an agent's child, and then stops the machine the
// way Windows does. Everything it saw is in the report; the test checks it and the scenario
// command prints it.

#include <cstdint>
#include <string>
#include <vector>

namespace keelstone::e2e {

class WindowsMachine;

// The scenario's machine up to the agent: configuration (fleet, offline), the local policy, the
// account of the agent's user, the kernel host, the installed drivers, the running service, then
// the agent root and its child in the host. Sets the machine as this process's prefix. Empty on
// success, else what failed.
std::string StartAgentMachine(WindowsMachine& machine, uint64_t* root_pid, uint64_t* child_pid);
// The child's read of C:\Users\bob\proj\.env in the simulated kernel; the host's answer.
std::string DenyEnvRead(const WindowsMachine& machine, uint64_t pid);

struct StoredRow {
  std::string event_type;
  std::string action;
  uint64_t pid = 0;
  std::string target_path;
  std::string owner_sid;
  std::string ancestor_chain;
  std::string argv_chain;
  std::string remote_host;
  std::string matched_rule_id;
};

struct ScenarioReport {
  std::string failure;  // empty when every step ran
  std::string prefix;   // the machine prefix (kept only with OSTRIK_E2E_KEEP)
  std::string owner_sid;
  uint64_t root_pid = 0;
  uint64_t child_pid = 0;
  // The simulated kernel's answers to the three attempts.
  std::string open_answer, start_answer, connect_answer;
  std::vector<StoredRow> rows;           // the denials in the store
  std::vector<std::string> tail_lines;   // denial lines the tail client received
  // Stop: the last completion of each driver's GET_EVENTS ("ostrikex 14 0x... 0xc0000120 0").
  std::vector<std::string> cancellations;
  bool service_stopped = false;
  int service_exit = -1;
  std::string exec_unload, net_unload;  // unload reports
  std::string fs_refused;               // the refusable unload while the policy is loaded
  std::string fs_mandatory;             // the mandatory unload's report
  std::string fs_pool;                  // the host's pool listing of ostrikfs afterwards
  std::string service_log;              // the service's standard error
};

// Runs the scenario on a fresh prefix (under `work_dir`, or OSTRIK_E2E_KEEP when set: then the
// prefix, with the database, the service log and the tail lines as tail.jsonl, is kept there).
ScenarioReport RunDenialScenario();

// The report as lines for a reader.
std::string FormatReport(const ScenarioReport& report);

}  // namespace keelstone::e2e
