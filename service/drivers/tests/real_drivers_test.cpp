// test-label: e2e
// The service's push road against the real drivers in ostrik-kernel-host, started through the
// stand-in service manager: all three drivers are the real ones.
#include <gtest/gtest.h>
#include <windows.h>

#include "compat/wdk/tests/host_process.h"
#include "compat/win32/device_namespace.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/service_control_manager.h"
#include "service/drivers/driver_client.h"
#include "service/drivers/driver_services.h"
#include "service/tests/real_drivers.h"
#include "service/drivers/policy_pusher.h"
#include "tests/support/temp_dir.h"

namespace keelstone::windows {
namespace {

// The machine root is pointed at a fresh temporary folder before the host process starts, and each
// global setting made here is undone at the end in reverse order, so later tests start from the
// defaults.
TEST(RealDrivers, TakeACompiledPolicyTwice) {
  keelstone::test::TempDir root;
  win32::SetMachineRootForTesting(root.Path().string());
  win32::SetDeviceProvider(nullptr);
  wdk::test::HostProcess host;
  ASSERT_TRUE(host.Start(root.Path().string(), false));
  ASSERT_TRUE(test::StartRealDrivers());
  {
    DriverClient client;
    // Open answers how many drivers it reached, and all three must answer before any policy is
    // pushed.
    ASSERT_EQ(client.Open(), 3);
    applist::LocalPolicy policy;
    applist::ProcessRule process;
    process.id = "deny-curl";
    process.app = "curl";
    process.action = applist::RuleAction::deny;
    policy.process_rules.emplace_back(process);
    applist::FileRule file;
    file.id = "deny-env";
    file.path = "C:\\Users\\*\\**\\.env";
    file.action = applist::RuleAction::deny;
    policy.file_rules.emplace_back(file);
    applist::NetworkRule net;
    net.id = "deny-lan";
    net.action = applist::RuleAction::deny;
    net.destinations.push_back({applist::Destination::Kind::cidr, "10.0.0.0/8", 0, 0, applist::Destination::Proto::any});
    PrefilterTable table;
    table.valid = true;
    table.groups.push_back(PrefilterGroup{u"CLAUDE", {"claude-code"}});
    PolicyPusher pusher(&client);
    // The same policy is pushed twice so that each push must raise the policy generation of every
    // driver by one: after the first push exec, fs and net each report 1, and after the second
    // each reports 2.
    for (uint64_t generation = 1; generation <= 2; ++generation) {
      const PolicyPushResult result = pusher.Push(policy, {}, {}, true, {net}, 2, nullptr, &table);
      // The result is printed as JSON when it fails, so the driver that refused shows in the log.
      EXPECT_TRUE(result.AllOk()) << PushResultJson(result);
      for (const DriverId driver : {DriverId::exec, DriverId::fs, DriverId::net}) {
        // The driver's number is printed with a failure, so a mismatch names which of the three
        // lagged.
        EXPECT_EQ(client.QueryPolicyGeneration(driver), generation) << static_cast<int>(driver);
      }
    }
    // The handles are closed inside the block, before the services are cleared and the host is
    // stopped.
    client.CloseAll();
  }
  win32::ClearStandInServices();
  // The host process must exit with code 0 once the drivers are gone.
  EXPECT_EQ(host.Stop(), 0);
  win32::SetMachineRootForTesting("");
}

}  // namespace
}  // namespace keelstone::windows
