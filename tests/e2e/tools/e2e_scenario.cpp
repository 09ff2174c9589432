// ostrik-e2e-scenario: runs the Windows denial scenario once on a fresh simulated machine and
// prints what it saw (exit 0 when every step ran). OSTRIK_E2E_KEEP=<dir> keeps the machine.
#include <cstdio>

#include "tests/e2e/windows_scenario.h"

int main() {
  const keelstone::e2e::ScenarioReport report = keelstone::e2e::RunDenialScenario();
  std::fputs(keelstone::e2e::FormatReport(report).c_str(), stdout);
  if (!report.failure.empty()) std::fputs(report.service_log.c_str(), stderr);
  return report.failure.empty() ? 0 : 1;
}
