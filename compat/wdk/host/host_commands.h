// The test interface of ostrik-kernel-host: one command line in, one answer out. Commands load
// and unload drivers, start and end simulated processes (answering the drivers' verdict), and
// read or steer the machine (debug lines, pool, work items, clock, injected failures).
#pragma once

#include <functional>
#include <sstream>
#include <string>

namespace keelstone::wdk {

std::string RunHostCommand(const std::string& line);

// Adds a command (its first word) answered by `handler`, which reads the rest of the line. The
// simulated activities of later facilities (a process opening a file through the Filter
// Manager, a process connecting through the filtering platform) come in this way.
using HostCommandHandler = std::function<std::string(std::istringstream& arguments)>;
void RegisterHostCommand(const std::string& word, HostCommandHandler handler);

}  // namespace keelstone::wdk
