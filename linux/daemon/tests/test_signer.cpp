/*
 * Signs files for tests by running gpg against per-test copies of key homes prepared in the build
 * tree. The static helpers locate that key folder and read fingerprints from its .fpr files. The
 * constructor copies the "home" and "stranger" homes into the work folder, and it must run before
 * Sign, which needs those copies. Sign picks one home and a user id and writes a detached armoured
 * signature. The destructor stops the gpg-agent of each copy.
 */
#include "linux/daemon/tests/test_signer.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tests/support/child_process.h"

namespace keelstone::test {
namespace {

// Reads only the first line; a file that cannot be opened leaves the line empty, because getline
// fails on the bad stream.
std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The exit status is ignored, so a home without a running agent raises no error in the destructor.
void KillAgent(const std::string& home) {
  (void)RunProcess({"/usr/bin/gpgconf", "--homedir", home, "--kill", "gpg-agent"});
}

}  // namespace

std::string TestSigner::KeyDir() { return std::string(OSTRIK_BINARY_DIR) + "/linux/daemon/test-release-key"; }
std::string TestSigner::ReleaseFingerprint() { return FirstLine(KeyDir() + "/release.fpr"); }
std::string TestSigner::OtherFingerprint() { return FirstLine(KeyDir() + "/other.fpr"); }
std::string TestSigner::KeyringFile() { return KeyDir() + "/release.kbx"; }

TestSigner::TestSigner(const std::string& work_dir)
    : home_(work_dir + "/gpg-home"), stranger_(work_dir + "/gpg-stranger") {
  namespace fs = std::filesystem;
  // overwrite_existing lets a signer reuse a work folder that already holds copied homes.
  const auto options = fs::copy_options::recursive | fs::copy_options::overwrite_existing;
  fs::copy(KeyDir() + "/home", home_, options);
  fs::copy(KeyDir() + "/stranger", stranger_, options);
  // The copies get owner-only rwx, replacing the mode the copy produced, because gpg warns about a
  // home directory that others can read.
  fs::permissions(home_, fs::perms::owner_all);
  fs::permissions(stranger_, fs::perms::owner_all);
}

TestSigner::~TestSigner() {
  KillAgent(home_);
  KillAgent(stranger_);
}

bool TestSigner::Sign(const std::string& file, const std::string& sig_path, Key key) const {
  // Release and Other both live in home_; only Stranger uses the separate home.
  const std::string& home = key == Key::Stranger ? stranger_ : home_;
  const std::string user = key == Key::Release ? "release@ostrik.test"
                           : key == Key::Other ? "other@ostrik.test"
                                               : "stranger@ostrik.test";
  // Loopback pinentry with an empty passphrase lets batch mode sign without a prompt; --yes
  // overwrites an existing signature file and -u selects the key by its user id.
  const ProcessResult r = RunProcess({"/usr/bin/gpg", "--homedir", home, "--batch", "--quiet", "--yes", "--pinentry-mode",
                                      "loopback", "--passphrase", "", "-u", user, "--armor", "--detach-sign", "-o",
                                      sig_path, file});
  if (r.status != 0) fprintf(stderr, "test_signer: gpg failed (%d): %s\n", r.status, r.err.c_str());
  return r.status == 0;
}

}  // namespace keelstone::test
