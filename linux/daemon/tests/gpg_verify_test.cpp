// test-label: daemon
// The detached-signature check with the real gpgv against the test build's embedded keyring.
#include <dirent.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "linux/daemon/gpg_verify.h"
#include "linux/daemon/tests/test_signer.h"
#include "tests/support/temp_dir.h"

namespace keelstone {
namespace {

using test::TestSigner;

// Keyring copies in /tmp (the check uses /tmp when the state folder's update-tmp does not exist,
// as on a test machine).
std::set<std::string> KeyringCopiesInTmp() {
  // Matches on the name prefix only (rfind at position 0); if /tmp cannot be opened, the set is
  // empty.
  std::set<std::string> names;
  DIR* dir = opendir("/tmp");
  if (dir == nullptr) return names;
  while (const dirent* e = readdir(dir)) {
    if (std::string(e->d_name).rfind("ks-kbx.", 0) == 0) names.insert(e->d_name);
  }
  closedir(dir);
  return names;
}

// Tests running in parallel make copies of their own for a moment; a leaked one stays.
bool NoNewKeyringCopies(const std::set<std::string>& before) {
  // Polls up to 200 times at 50 ms, about 10 s, until every name present was already in before;
  // names that disappeared since do not count.
  for (int i = 0; i < 200; ++i) {
    bool extra = false;
    for (const auto& name : KeyringCopiesInTmp()) extra = extra || before.count(name) == 0;
    if (!extra) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class GpgVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    // 5000 'p' bytes plus "package bytes" make a 5013-byte file; the table-driven test below
    // rewrites it as just "package bytes".
    test::WriteFile(data_, std::string(5000, 'p') + "package bytes");
  }
  // Declared before signer_ and the paths, since members are built in declaration order and those
  // use its path.
  test::TempDir dir_;
  TestSigner signer_{dir_.Path().string()};
  std::string data_ = dir_ / "pkg.deb";
  std::string sig_ = dir_ / "pkg.deb.asc";
};

// The test build registers the test signer's release key, so the built-in fingerprint must be that
// one.
TEST_F(GpgVerify, TheTestReleaseKeyIsBuiltIn) {
  ASSERT_TRUE(ReleaseKeyBuiltIn());
  EXPECT_EQ(std::string(BuiltInReleaseKey().fingerprint), TestSigner::ReleaseFingerprint());
}

TEST_F(GpgVerify, WithoutABuiltInKeyEveryPackageIsRefused) {
  ASSERT_TRUE(signer_.Sign(data_, sig_));
  const ReleaseKey test_key = BuiltInReleaseKey();
  // The test key is put back before the expectations are checked, so later tests in this process
  // still find it.
  RegisterReleaseKey(nullptr, 0, "");
  std::string error;
  const bool accepted = VerifyDetachedSig(data_, sig_, error);
  RegisterReleaseKey(test_key.kbx, test_key.kbx_size, test_key.fingerprint);
  EXPECT_FALSE(accepted);
  EXPECT_EQ(error, "no release key built into this daemon");
}

TEST_F(GpgVerify, ReleaseKeySignatureIsAccepted) {
  ASSERT_TRUE(signer_.Sign(data_, sig_));
  const auto before = KeyringCopiesInTmp();
  // Preset so that the check must clear the error on success.
  std::string error = "stale";
  EXPECT_TRUE(VerifyDetachedSig(data_, sig_, error)) << error;
  EXPECT_EQ(error, "");
  EXPECT_TRUE(NoNewKeyringCopies(before));
}

TEST_F(GpgVerify, RefusalsNameTheirReason) {
  struct Case {
    const char* name;
    TestSigner::Key key;
    // What happens to the data or the signature after signing.
    void (*spoil)(const std::string& data, const std::string& sig);
    std::string expected;
  };
  const Case cases[] = {
      {"other key of the keyring", TestSigner::Key::Other, nullptr,
       "fingerprint mismatch (got " + TestSigner::OtherFingerprint() + ")"},
      {"key outside the keyring", TestSigner::Key::Stranger, nullptr, "gpgv exited non-zero"},
      {"truncated signature", TestSigner::Key::Release,
       [](const std::string&, const std::string& sig) {
         const std::string text = test::ReadFile(sig);
         test::WriteFile(sig, text.substr(0, text.size() / 2));
       },
       "gpgv exited non-zero"},
      {"changed data", TestSigner::Key::Release,
       [](const std::string& data, const std::string&) { test::WriteFile(data, "other bytes"); },
       "gpgv exited non-zero"},
      {"missing signature", TestSigner::Key::Release,
       [](const std::string&, const std::string& sig) { (void)unlink(sig.c_str()); }, "gpgv exited non-zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten on every pass, because the changed-data case overwrote it and the last pass's
    // signature no longer matches it.
    test::WriteFile(data_, "package bytes");
    // Each case signs with its own key; then its spoil, if any, damages the data or the signature.
    ASSERT_TRUE(signer_.Sign(data_, sig_, c.key));
    if (c.spoil != nullptr) c.spoil(data_, sig_);
    // Taken after signing, so only copies made by this verification count.
    const auto before = KeyringCopiesInTmp();
    std::string error;
    EXPECT_FALSE(VerifyDetachedSig(data_, sig_, error));
    EXPECT_EQ(error, c.expected);
    EXPECT_TRUE(NoNewKeyringCopies(before));
  }
}

}  // namespace
}  // namespace keelstone
