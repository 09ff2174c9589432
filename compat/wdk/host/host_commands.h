// The test interface of ostrik-kernel-host: one command line in, one answer out. Commands load
// and unload drivers, start and end simulated processes (answering the drivers' verdict), and
// read or steer the machine (debug lines, pool, work items, clock, injected failures).
#pragma once

#include <string>

namespace keelstone::wdk {

std::string RunHostCommand(const std::string& line);

}  // namespace keelstone::wdk
