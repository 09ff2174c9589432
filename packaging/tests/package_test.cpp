// test-label: daemon
// The ostrik-agent package: what it holds, its configuration file, installation and upgrade into
// a temporary root with real dpkg, and the systemd unit as systemd-analyze reads it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace keelstone {
namespace {

namespace fs = std::filesystem;
using test::RunProcess;

// Both roots come from compile definitions, so the scripts and configuration are read from the
// source tree and the binaries from the build tree.
const std::string kSource = OSTRIK_SOURCE_DIR;
const std::string kBinary = OSTRIK_BINARY_DIR;

// The package is built from the test build of the daemon and the control tool, with the
// configuration file passed as --lib; the returned path follows the script's naming,
// ostrik-agent_VERSION_amd64.deb, and is returned even when the build fails.
std::string BuildPackage(const std::string& out, const std::string& version) {
  const auto r = RunProcess({kSource + "/packaging/build-deb.sh", "--version", version, "--out", out, "--ostrikd",
                             kBinary + "/linux/daemon/ostrikd-test", "--ctl", kBinary + "/linux/ctl/keelstone-ctl",
                             "--lib", kSource + "/packaging/ostrik.conf"});
  // EXPECT rather than ASSERT, since ASSERT cannot return a string; after a failed build the later
  // dpkg calls fail on the missing file with their own messages.
  EXPECT_EQ(r.status, 0) << r.err;
  return out + "/ostrik-agent_" + version + "_amd64.deb";
}

TEST(Package, HoldsTheDaemonToolUnitAndConfiguration) {
  test::TempDir dir;
  const std::string deb = BuildPackage(dir.Path().string(), "1.2.3");
  const auto list = RunProcess({"/usr/bin/dpkg-deb", "-c", deb});
  ASSERT_EQ(list.status, 0) << list.err;
  for (const char* path : {"./usr/sbin/ostrikd", "./usr/bin/ostrikctl", "./usr/lib/ostrik/",
                           "./lib/systemd/system/ostrikd.service", "./etc/ostrik/ostrik.conf", "./var/lib/ostrik/"}) {
    // The trailing newline ends the match at the end of the path, so a longer name sharing the
    // same prefix does not count as a hit.
    EXPECT_NE(list.out.find(std::string(path) + "\n"), std::string::npos) << path << "\n" << list.out;
  }
  // This matches the tar-style line dpkg-deb -c prints for a directory of mode 0700 owned by root,
  // which the install test below expects for /var/lib/ostrik.
  EXPECT_NE(list.out.find("drwx------ root/root         0"), std::string::npos) << list.out;
  const auto fields = RunProcess({"/usr/bin/dpkg-deb", "-f", deb, "Package", "Version", "Architecture"});
  EXPECT_EQ(fields.out, "Package: ostrik-agent\nVersion: 1.2.3\nArchitecture: amd64\n");
  // Listing the configuration as the only conffile is what lets dpkg keep a locally edited copy on
  // upgrade, as the install test relies on.
  const auto info = RunProcess({"/usr/bin/dpkg-deb", "-I", deb, "conffiles"});
  EXPECT_EQ(info.out, "/etc/ostrik/ostrik.conf\n");

  // The configuration names the update helper's files and leaves offline_mode to whoever
  // installs the package server-less.
  const std::string conf = test::ReadFile(kSource + "/packaging/ostrik.conf");
  // The newlines on both sides require each setting to stand on a line of its own, with exactly
  // these spaces and this value.
  EXPECT_NE(conf.find("\nhealthy_stamp_path = /var/lib/ostrik/daemon-healthy.stamp\n"), std::string::npos);
  EXPECT_NE(conf.find("\nlast_update_result_path = /var/lib/ostrik/last_update_result.json\n"), std::string::npos);
  EXPECT_NE(conf.find("\nstate_dir = /var/lib/ostrik\n"), std::string::npos);
  // The key must not appear anywhere, not even in a comment.
  EXPECT_EQ(conf.find("offline_mode"), std::string::npos);
  EXPECT_EQ(test::ReadFile(kSource + "/packaging/debian/conffiles"), "/etc/ostrik/ostrik.conf\n");
}

TEST(Package, RefusesAVersionThatIsNoPackageVersion) {
  test::TempDir dir;
  // The version carries shell syntax; the script must reject it before it touches the inputs, so
  // the configuration file can stand in for both binaries.
  const auto r = RunProcess({kSource + "/packaging/build-deb.sh", "--version", "1.0; rm -rf /", "--out",
                             dir.Path().string(), "--ostrikd", kSource + "/packaging/ostrik.conf", "--ctl",
                             kSource + "/packaging/ostrik.conf"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("not a package version"), std::string::npos);
}

TEST(Package, InstallsAndUpgradesIntoATemporaryRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: dpkg installs into the temporary root as root only";
  test::TempDir dir;
  const std::string root = dir / "root";
  // An empty status file and the info and updates directories give dpkg an admin database inside
  // the temporary root.
  fs::create_directories(root + "/var/lib/dpkg/info");
  fs::create_directories(root + "/var/lib/dpkg/updates");
  test::WriteFile(root + "/var/lib/dpkg/status", "");
  const std::string old_deb = BuildPackage(dir / "a", "1.0.0");
  const std::string new_deb = BuildPackage(dir / "b", "1.1.0");
  auto dpkg = [&](const std::string& deb) {
    // The script runs outside a chroot, dependencies are not checked in the empty root, and
    // --force-confold keeps the edited configuration; the fixed PATH lets dpkg find its helper
    // programs.
    return RunProcess({"/usr/bin/dpkg", "--root=" + root, "--force-script-chrootless", "--force-depends", "-i",
                       "--force-confold", deb},
                      {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
  };
  auto r = dpkg(old_deb);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // An edited configuration survives the upgrade.
  test::WriteFile(root + "/etc/ostrik/ostrik.conf", test::ReadFile(root + "/etc/ostrik/ostrik.conf") + "offline_mode = 1\n");
  r = dpkg(new_deb);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The format prints the status word and the version separated by a space, e.g. "installed
  // 1.1.0".
  const auto q = RunProcess({"/usr/bin/dpkg-query", "--root=" + root, "-W", "-f=${db:Status-Status} ${Version}",
                             "ostrik-agent"});
  EXPECT_EQ(q.out, "installed 1.1.0");
  EXPECT_NE(test::ReadFile(root + "/etc/ostrik/ostrik.conf").find("offline_mode = 1"), std::string::npos);
  EXPECT_TRUE(fs::exists(root + "/usr/sbin/ostrikd"));
  EXPECT_TRUE(fs::exists(root + "/lib/systemd/system/ostrikd.service"));
  struct stat st {};
  ASSERT_EQ(stat((root + "/var/lib/ostrik").c_str(), &st), 0);
  // Only the permission bits are compared, so file type bits in st_mode do not affect the check.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The maintainer scripts saw DPKG_ROOT and left this machine's service manager alone.
  EXPECT_EQ(r.out.find("systemctl"), std::string::npos) << r.out;
}

TEST(Package, SystemdAcceptsTheUnit) {
  test::TempDir dir;
  std::string unit = test::ReadFile(kSource + "/packaging/ostrikd.service");
  const std::string from = "ExecStart=/usr/sbin/ostrikd";
  const size_t at = unit.find(from);
  ASSERT_NE(at, std::string::npos);
  // The daemon is not installed here: the copy starts the built one.
  unit.replace(at, from.size(), "ExecStart=" + kBinary + "/linux/daemon/ostrikd");
  // The leading and trailing newlines require whole lines, so a commented or differently valued
  // setting fails.
  EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos);
  EXPECT_NE(unit.find("\nRestart=always\n"), std::string::npos);
  EXPECT_NE(unit.find("\nKillMode=process\n"), std::string::npos);
  EXPECT_NE(unit.find("\nWatchdogSec="), std::string::npos);
  const std::string copy = dir / "ostrikd.service";
  test::WriteFile(copy, unit);
  // systemd-analyze verify exits nonzero when it finds errors in the unit, including an ExecStart
  // binary it cannot find.
  const auto r = RunProcess({"/usr/bin/systemd-analyze", "verify", copy});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
}  // namespace keelstone
