// Loading the sample driver into this process, for tests that cannot include kernel headers.
#pragma once

#include <cstdint>
#include <string>

namespace keelstone::wdk::test {

int32_t LoadSampleDriverInProcess();
// The unload report's text ("clean\n" when nothing was left behind).
std::string UnloadSampleDriverInProcess();
std::string ForceUnloadSampleDriverInProcess();
void SetSampleWorkItemsManual(bool manual);
size_t RunSampleWorkItems();

}  // namespace keelstone::wdk::test
