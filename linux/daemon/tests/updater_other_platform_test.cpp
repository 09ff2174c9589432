// test-label: daemon
// The other platform's updater as the Linux build carries it: a download runs, and no package can
// reach Ready here.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "linux/daemon/installer_launcher.h"
#include "linux/daemon/updater.h"
#include "tests/support/mgmt_standin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

namespace keelstone {
namespace {

using test::MgmtStandin;
using test::ScriptedReply;

int RunToEnd(Updater& updater) {
  for (int i = 0; i < 3000; ++i) {
    updater.Tick();
    const int state = updater.GetState();
    if (state == Updater::Ready || state == Updater::Failed) {
      updater.Tick();
      return state;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

TEST(OtherPlatformUpdater, ADownloadEndsFailedInThisBuild) {
  test::TempDir dir;
  test::TestCertificates certs(dir.Path().string());
  MgmtStandin standin(certs.Server());
  ASSERT_TRUE(standin.Start());
  ScriptedReply pkg;
  pkg.content_type = "application/octet-stream";
  pkg.body = std::string(3000, 'k');
  standin.SetReply("/agent.pkg", pkg);
  const std::string pending = dir / "pending";
  Updater updater({pending, 524288000, "Developer ID Installer: Ostrik"},
                  std::make_unique<CurlDownloader>(certs.CaFile()), std::make_unique<PkgVerifier>());

  struct Case {
    std::string version;
    std::string digest;
    std::string error;
  };
  const std::string zeros(64, '0');
  const Case cases[] = {
      {"2.0.0", std::string(64, 'e'), "sha256 mismatch: got " + zeros + " expected " + std::string(64, 'e')},
      {"2.0.1", zeros, "pkg signature: PkgVerifier not implemented on Linux"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    ASSERT_EQ(updater.OnAnnouncement(c.version, standin.Url("/agent.pkg"), c.digest, 3000, 0), 0);
    EXPECT_EQ(updater.PendingPkgPath(), pending + "/" + c.version + ".pkg");
    ASSERT_EQ(RunToEnd(updater), Updater::Failed);
    EXPECT_EQ(updater.LastError(), c.error);
    EXPECT_TRUE(std::filesystem::is_empty(pending));
    EXPECT_EQ(updater.OnAnnouncement(c.version, standin.Url("/agent.pkg"), c.digest, 3000, 0), 1);
  }
  EXPECT_EQ(updater.OnAnnouncement("../x", standin.Url("/agent.pkg"), zeros, 3000, 0), 2);
  EXPECT_EQ(updater.OnAnnouncement("3.0.0", standin.Url("/agent.pkg"), zeros, 0, 0), 3);
  ASSERT_EQ(updater.OnAnnouncement("3.0.1", standin.Url("/missing.pkg"), zeros, 100000, 0), 0);
  ASSERT_EQ(RunToEnd(updater), Updater::Failed);
  EXPECT_EQ(updater.LastError(), "download: http 404");
}

TEST(OtherPlatformUpdater, LauncherRefusesEmptyArguments) {
  EXPECT_EQ(LaunchInstallerHelper("", "com.ostrik.agent", "").error, "empty pkg_path or launchd_label");
  EXPECT_EQ(LaunchInstallerHelper("/p.pkg", "", "").error, "empty pkg_path or launchd_label");
  EXPECT_GT(kUpdateScriptMacosSize, 0u);
}

}  // namespace
}  // namespace keelstone
