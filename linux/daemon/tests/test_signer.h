#pragma once

// Signs files with the test build's throw-away keys (made in the build tree by
// make_test_release_key.sh). Each signer works on its own copy of the key homes inside the test's
// folder, so parallel tests never share a gpg-agent, and stops the agents it started when it goes.

#include <string>

namespace keelstone::test {

class TestSigner {
 public:
  enum class Key {
    Release,   // the key whose fingerprint the test daemon expects
    Other,     // a second key of the embedded keyring
    Stranger,  // a key outside the embedded keyring
  };

  explicit TestSigner(const std::string& work_dir);
  ~TestSigner();
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  // Writes an armoured detached signature of `file` to `sig_path`; false when gpg failed.
  bool Sign(const std::string& file, const std::string& sig_path, Key key = Key::Release) const;

  static std::string KeyDir();
  static std::string ReleaseFingerprint();
  static std::string OtherFingerprint();
  // The embedded keyring as a file (what the launcher hands the update helper).
  static std::string KeyringFile();

 private:
  std::string home_;
  std::string stranger_;
};

}  // namespace keelstone::test
