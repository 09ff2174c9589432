// test-label: service
// A measured fixture's facts pushed to the three real drivers in ostrik-kernel-host, in the order
// the service pushes them, and read back from each driver's verdict cache under the same key.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "compat/wdk/tests/host_process.h"
#include "compat/win32/device_namespace.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/service_control_manager.h"
#include "core/initapplist.h"
#include "service/drivers/driver_client.h"
#include "service/drivers/driver_services.h"
#include "service/tests/real_drivers.h"
#include "service/tracking/image_facts_worker.h"
#include "service/tracking/utf16_text.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace keelstone::windows {
namespace {

namespace fs = std::filesystem;

// Measures a signed fixture, builds the key from the measured identity and the upcased path hash,
// and pushes the packed facts to all three drivers. It then reads the facts back from each driver
// under that key.
TEST(ImageFactsDrivers, MeasuredFactsReachAllThreeDrivers) {
  test::TempDir root;
  win32::SetMachineRootForTesting(root.Path().string());
  win32::SetDeviceProvider(nullptr);
  const fs::path fixtures = root.Path() / "c" / "fixtures";
  fs::create_directories(fixtures);
  fs::create_directories(root.Path() / "trust");
  // The script writes the signed images and root.pem into fixtures. It may take up to 120 s, and
  // its stderr is shown on failure.
  test::ChildProcess maker({std::string(OSTRIK_SOURCE_DIR) + "/service/tracking/tests/tools/make-signed-images",
                            fixtures.string()});
  ASSERT_EQ(maker.Wait(std::chrono::seconds(120)), 0) << maker.Stderr();
  // With root.pem installed as the machine's trusted roots, the fixture measures as kTrustSigned.
  // Without it, the signature counts as untrusted.
  fs::copy_file(fixtures / "root.pem", root.Path() / "trust" / "roots.pem");

  const std::u16string path = u"\\??\\C:\\fixtures\\signed.exe";
  const MeasuredImageFacts facts = MeasureImageFile(Utf16ToWide(path));
  ASSERT_EQ(facts.trust_status, kTrustSigned);
  // The key is built from the same measured fields the facts carry, so the queries below look up
  // exactly the pushed entry.
  ImageFactsKey key{};
  key.path_hash = HashUpcasedPath(path);
  key.identity.file_size = facts.file_size;
  key.identity.last_write_time = facts.last_write_time;
  key.identity.volume_serial_number = facts.volume_serial_number;
  std::memcpy(key.identity.file_id, facts.file_id, sizeof facts.file_id);
  const ImageFacts packed = PackImageFacts(facts, path);

  wdk::test::HostProcess host;
  ASSERT_TRUE(host.Start(root.Path().string(), false));
  ASSERT_TRUE(test::StartRealDrivers());
  {
    DriverClient client;
    // A return of 3 means a handle opened for each driver.
    ASSERT_EQ(client.Open(), 3);
    // The expected subject is the first bundled app-list entry's subject, which the fixture signer
    // was made to match.
    const std::string subject_a = applist::GetBundledInitAppList()[0].windows->authenticode_subject;
    for (const DriverId driver : {DriverId::exec, DriverId::fs, DriverId::net}) {
      EXPECT_EQ(client.PushImageFacts(driver, key, packed), 0u) << static_cast<int>(driver);
    }
    // All pushes happen first, so each driver's cache is read back independently of the others.
    for (const DriverId driver : {DriverId::exec, DriverId::fs, DriverId::net}) {
      ImageFacts back{};
      ASSERT_EQ(client.QueryImageFacts(driver, key, &back), 0u) << static_cast<int>(driver);
      // A signed image packs to trust 0, as the PackImageFacts test also shows.
      EXPECT_EQ(back.trust, 0);
      EXPECT_EQ(std::string(back.signer_subject), subject_a);
      EXPECT_EQ(std::string(back.signer_thumbprint), facts.signer_thumbprint);
    }
    client.CloseAll();
  }
  win32::ClearStandInServices();
  EXPECT_EQ(host.Stop(), 0);
  win32::SetMachineRootForTesting("");
}

}  // namespace
}  // namespace keelstone::windows
