#include "compat/wdk/tests/sample_driver_loader.h"

#include "compat/wdk/kernel_sim.h"
#include "compat/wdk/tests/sample_driver.h"

namespace keelstone::wdk::test {

int32_t LoadSampleDriverInProcess() { return LoadDriver("ksample", DriverEntry); }
std::string UnloadSampleDriverInProcess() { return UnloadDriver("ksample").Text(); }
std::string ForceUnloadSampleDriverInProcess() { return ForceUnloadDriver("ksample").Text(); }
void SetSampleWorkItemsManual(bool manual) { SetWorkItemsManual(manual); }
size_t RunSampleWorkItems() { return RunWorkItems(); }

}  // namespace keelstone::wdk::test
