// test-label: driver tsan
// ostrikfs while volumes come and go: instance callbacks, volume-map look-ups and decisions on
// other volumes run at the same time, and every decision on the stable volume stays the same.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "compat/wdk/filter_manager_sim.h"
#include "compat/wdk/kernel_sim.h"
#include "driver/fs/fs_driver.h"
#include "driver/fs/fs_driver_entry.h"
#include "driver/fs/tests/fs_blob_builder.h"
#include "tests/support/temp_dir.h"

namespace keelstone::wdk {
namespace {

TEST(FsVolumeRace, DecisionsHoldWhileVolumesArriveAndLeave) {
  // Resetting the simulated machine first and again at the end means no driver, volume or process
  // from another test is present while this one runs.
  ResetMachine();
  test::TempDir root;
  std::filesystem::create_directories(root.Path() / "c" / "secret");
  std::filesystem::create_directories(root.Path() / "e");
  test::WriteFile(root / "c/secret/key.txt", "key");
  test::WriteFile(root / "e/f.txt", "f");
  SetMachineRoot(root.Path().string());
  ASSERT_EQ(LoadDriver("ostrikfs", DriverEntry), STATUS_SUCCESS);
  std::shared_ptr<DeviceHandle> handle =
      OpenDevice("\\\\.\\ostrikfs", GENERIC_READ | GENERIC_WRITE, SystemToken()).handle;
  fstest::BlobSpec spec;
  // In source the doubled backslashes are single, so the pattern is **\secret\** with four '*',
  // exactly the KS_PATTERN_MAX_STARS limit.
  spec.patterns = {u"**\\secret\\**"};
  fstest::RuleSpec deny;
  deny.path_count = 1;
  deny.op_mask = KS_FS_OP_WRITE;
  deny.flags = KS_FS_RULE_TREE_SCOPED;
  spec.rules = {deny};
  // TOOLX is 5 units, within the 64-unit prefilter limit, and matches the agent image created
  // below.
  spec.prefilters = {u"TOOLX"};
  ASSERT_EQ(IoctlAndWait(*handle, KS_FS_IOCTL_SET_POLICY, fstest::BuildBlob(spec).bytes, 0).status, STATUS_SUCCESS);
  ASSERT_EQ(IoctlAndWait(*handle, KS_FS_IOCTL_START, {}, 0).status, STATUS_SUCCESS);
  ProcessSpec agent;
  agent.nt_image = u"\\??\\C:\\tools\\TOOLX.exe";
  uint64_t pid = CreateProcess(agent).pid;

  VolumeSpec e;
  e.nt_name = u"\\Device\\HarddiskVolume7";
  e.dos_name = u"E:";
  e.native_root = (root.Path() / "e").string();
  std::atomic<bool> done{false};
  // Forty mount and dismount cycles of E:; setting done afterwards is the only thing that ends the
  // look-up loop and the decision loop.
  std::thread volumes([&] {
    for (int i = 0; i < 40; ++i) {
      MountVolume(e);
      DismountVolume(e.nt_name);
    }
    done = true;
  });
  std::thread lookups([&] {
    UNICODE_STRING name;
    name.Buffer = reinterpret_cast<PWSTR>(e.nt_name.data());
    // Length is in bytes, two per UTF-16 unit, and no NUL is counted. The buffer points into
    // e.nt_name, which outlives this thread because it is joined before the test returns.
    name.Length = name.MaximumLength = static_cast<USHORT>(e.nt_name.size() * 2);
    while (!done) {
      RunAsDriver("ostrikfs", [&] {
        VolMapAliases aliases{};
        LONG state = KsFsVolMapLookup(&name, &aliases);
        // While the volume comes and goes, a look-up may see it absent or resolved; any other
        // state fails the test.
        EXPECT_TRUE(state == KS_FS_VOL_NONE || state == KS_FS_VOL_RESOLVED);
      });
    }
  });
  FileOperation write;
  write.pid = pid;
  write.access = 0x40000000;
  write.disposition = FILE_OVERWRITE_IF;
  FileOperation other = write;
  other.path = u"\\??\\E:\\f.txt";
  write.path = u"\\??\\C:\\secret\\key.txt";
  // Every write to the C: secret must be denied on every pass, whatever the E: volume is doing.
  // The E: result is discarded because that volume may be gone at that moment.
  while (!done) {
    EXPECT_EQ(RunFileOperation(write), STATUS_ACCESS_DENIED);
    (void)RunFileOperation(other);
  }
  volumes.join();
  lookups.join();
  // Pending filter work items are drained before the content check and the unload report.
  WaitFilterWorkItems();
  EXPECT_EQ(test::ReadFile(root / "c/secret/key.txt"), "key");
  handle->Close();
  UnloadReport report = ShutdownUnloadDriver("ostrikfs", false);
  EXPECT_TRUE(report.Clean()) << report.Text();
  ResetMachine();
}

}  // namespace
}  // namespace keelstone::wdk
