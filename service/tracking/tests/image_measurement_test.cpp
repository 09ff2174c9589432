// test-label: service
// Image measurement over PE images signed at test time (mingw-w64 and osslsigncode), verified
// against the simulated machine's trusted roots: the signer subject exactly as the agent table
// writes it, the leaf's thumbprint, and the failure statuses for unsigned, changed, untrusted,
// non-PE and damaged images.
#include "service/tracking/image_measurement.h"

#include <gtest/gtest.h>
#include <softpub.h>
#include <wintrust.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

#include "compat/win32/machine_prefix.h"
#include "core/initapplist.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace keelstone::windows {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. The result is empty if the file cannot be opened.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Little-endian 32-bit read at byte offset at. There is no bounds check, so callers pass offsets
// inside the image.
uint32_t U32(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 | static_cast<uint8_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
// Writes v little-endian over the four bytes at at.
void PutU32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
// Where the security directory entry of a PE32+ image is.
size_t SecurityEntry(const std::string& image) { return U32(image, 0x3c) + 24 + 112 + 4 * 8; }

// The signed images are built once per suite. Each test gets a fresh machine root with the trusted
// roots and copies of four of the images.
class ImageMeasurementTest : public ::testing::Test {
 protected:
  // Failure is kept in made_ rather than asserted here, so every test fails in SetUp with one
  // clear message.
  static void SetUpTestSuite() {
    fixtures_ = new test::TempDir();
    test::ChildProcess maker({std::string(OSTRIK_SOURCE_DIR) + "/service/tracking/tests/tools/make-signed-images",
                              fixtures_->Path().string()});
    const std::optional<int> status = maker.Wait(std::chrono::seconds(120));
    // A timeout yields an empty optional, which also counts as failure.
    made_ = status && *status == 0;
    if (!made_) std::fprintf(stderr, "%s\n", maker.Stderr().c_str());
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(made_) << "the signed images could not be made";
    win32::SetMachineRootForTesting(root_.Path().string());
    fs::create_directories(root_.Path() / "c" / "fixtures");
    fs::create_directories(root_.Path() / "trust");
    // Removing this file makes every signature untrusted, as a later test shows.
    fs::copy_file(fixtures_->Path() / "root.pem", root_.Path() / "trust" / "roots.pem");
    for (const char* name : {"signed.exe", "unsigned.exe", "modified.exe", "untrusted.exe"}) {
      fs::copy_file(fixtures_->Path() / name, root_.Path() / "c" / "fixtures" / name);
    }
  }
  void TearDown() override { win32::SetMachineRootForTesting(""); }
  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(root_.Path() / "c" / "fixtures" / name, std::ios::binary) << bytes;
  }
  // Reads the suite's originals, not the per-test copies.
  std::string Fixture(const std::string& name) { return ReadText(fixtures_->Path() / name); }

  static test::TempDir* fixtures_;
  static bool made_;
  test::TempDir root_;
};
test::TempDir* ImageMeasurementTest::fixtures_ = nullptr;
bool ImageMeasurementTest::made_ = false;

TEST_F(ImageMeasurementTest, SignedImageGivesSubjectAAndTheLeafThumbprint) {
  const MeasuredImageFacts facts = MeasureImageFile(L"\\??\\C:\\fixtures\\signed.exe");
  EXPECT_EQ(facts.trust_status, kTrustSigned);
  EXPECT_EQ(facts.trust_code, 0);
  EXPECT_EQ(facts.signer_subject, applist::GetBundledInitAppList()[0].windows->authenticode_subject);
  // leaf.sha1 is written by the script. Trailing line endings are stripped before comparing.
  std::string thumbprint = Fixture("leaf.sha1");
  while (!thumbprint.empty() && (thumbprint.back() == '\n' || thumbprint.back() == '\r')) thumbprint.pop_back();
  EXPECT_EQ(facts.signer_thumbprint, thumbprint);
  ASSERT_TRUE(facts.identity_valid);
  struct stat st;
  ASSERT_EQ(stat((root_.Path() / "c" / "fixtures" / "signed.exe").c_str(), &st), 0);
  // Identity is checked against stat: the size, st_dev as the volume serial, and the first 8 bytes
  // of file_id as the inode.
  EXPECT_EQ(facts.file_size, static_cast<uint64_t>(st.st_size));
  EXPECT_EQ(facts.volume_serial_number, static_cast<uint64_t>(st.st_dev));
  uint64_t inode = 0;
  std::memcpy(&inode, facts.file_id, sizeof inode);
  EXPECT_EQ(inode, static_cast<uint64_t>(st.st_ino));
}

TEST_F(ImageMeasurementTest, StatusPerImage) {
  std::string signed_image = Fixture("signed.exe");
  // Damaged variants are derived from the signed image through its security directory. The entry
  // holds the table's file offset, and entry + 4 holds its size.
  const size_t entry = SecurityEntry(signed_image);
  const uint32_t table = U32(signed_image, entry);
  std::string garbage = signed_image;
  // The 32 bytes after the 8-byte certificate header are overwritten, so the signature data is
  // ruined but the image stays PE.
  for (size_t i = table + 8; i < table + 40; ++i) garbage[i] = '\xff';
  Write("garbage.exe", garbage);
  std::string outside = signed_image;
  // A huge size makes the table reach past the file's end.
  PutU32(outside, entry + 4, 0x7fffff00);
  Write("outside.exe", outside);
  std::string short_entry = signed_image;
  // The certificate's length field is set to 4, shorter than its own header.
  PutU32(short_entry, table, 4);
  Write("short.exe", short_entry);
  // The file ends 100 bytes into the certificate table.
  Write("truncated.exe", signed_image.substr(0, table + 100));
  Write("text.exe", "not a program at all");
  Write("tiny.exe", "MZ");

  struct Case {
    const wchar_t* path;
    uint8_t status;
    bool identity;
  };
  // Every image that exists keeps a valid identity even when it cannot be judged. Only the missing
  // file lacks one. A plain drive path is measured too.
  const std::vector<Case> cases = {
      {L"\\??\\C:\\fixtures\\unsigned.exe", kTrustUnsigned, true},
      {L"\\??\\C:\\fixtures\\modified.exe", kTrustInvalid, true},
      {L"\\??\\C:\\fixtures\\untrusted.exe", kTrustInvalid, true},
      {L"\\??\\C:\\fixtures\\garbage.exe", kTrustUndetermined, true},
      {L"\\??\\C:\\fixtures\\outside.exe", kTrustUndetermined, true},
      {L"\\??\\C:\\fixtures\\short.exe", kTrustUndetermined, true},
      {L"\\??\\C:\\fixtures\\truncated.exe", kTrustUndetermined, true},
      {L"\\??\\C:\\fixtures\\text.exe", kTrustUndetermined, true},
      {L"\\??\\C:\\fixtures\\tiny.exe", kTrustUndetermined, true},
      {L"\\??\\C:\\fixtures\\missing.exe", kTrustUndetermined, false},
      {L"C:\\fixtures\\unsigned.exe", kTrustUnsigned, true},
  };
  for (const Case& c : cases) {
    const MeasuredImageFacts facts = MeasureImageFile(c.path);
    EXPECT_EQ(facts.trust_status, c.status) << std::string(c.path, c.path + wcslen(c.path));
    EXPECT_EQ(facts.identity_valid, c.identity);
    // A subject may only come with a signed status.
    EXPECT_TRUE(facts.signer_subject.empty() || facts.trust_status == kTrustSigned);
  }
  // trust_code carries the verification error behind each invalid status.
  EXPECT_EQ(MeasureImageFile(L"\\??\\C:\\fixtures\\modified.exe").trust_code, static_cast<int32_t>(TRUST_E_BAD_DIGEST));
  EXPECT_EQ(MeasureImageFile(L"\\??\\C:\\fixtures\\untrusted.exe").trust_code,
            static_cast<int32_t>(CERT_E_UNTRUSTEDROOT));
}

TEST_F(ImageMeasurementTest, NetworkAndDevicePathsAreNotMeasured) {
  // UNC, pipe and empty paths are refused without being opened: undetermined, code 0, and no
  // identity.
  for (const wchar_t* path : {L"\\??\\UNC\\server\\share\\tool.exe", L"\\\\server\\share\\tool.exe", L"\\\\.\\pipe\\x",
                              L"\\\\?\\unc\\server\\share\\tool.exe", L""}) {
    const MeasuredImageFacts facts = MeasureImageFile(path);
    EXPECT_EQ(facts.trust_status, kTrustUndetermined);
    EXPECT_EQ(facts.trust_code, 0);
    EXPECT_FALSE(facts.identity_valid);
  }
  EXPECT_EQ(NormalizeImagePath(L"\\??\\C:\\Program Files\\Tool\\tool.exe"), L"\\\\?\\C:\\Program Files\\Tool\\tool.exe");
  EXPECT_EQ(NormalizeImagePath(L"C:\\a.exe"), L"C:\\a.exe");
}

TEST_F(ImageMeasurementTest, WithoutTrustedRootsEverySignatureIsUntrusted) {
  fs::remove(root_.Path() / "trust" / "roots.pem");
  const MeasuredImageFacts facts = MeasureImageFile(L"\\??\\C:\\fixtures\\signed.exe");
  EXPECT_EQ(facts.trust_status, kTrustInvalid);
  EXPECT_EQ(facts.trust_code, static_cast<int32_t>(CERT_E_UNTRUSTEDROOT));
}

// Verification with kept state lets the signer be read until the CLOSE call frees that state.
TEST_F(ImageMeasurementTest, VerificationStateHoldsTheSignerUntilClose) {
  const std::wstring path = L"\\\\?\\C:\\fixtures\\signed.exe";
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = path.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  ASSERT_EQ(WinVerifyTrust(nullptr, &action, &data), 0);
  std::optional<SignerInfo> signer = ReadSignerInfo(data.hWVTStateData);
  ASSERT_TRUE(signer);
  EXPECT_EQ(signer->thumbprint.size(), 40u);
  CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
  ASSERT_NE(provider, nullptr);
  // Only signer 0 exists, and it has no counter-signer.
  EXPECT_EQ(WTHelperGetProvSignerFromChain(provider, 1, FALSE, 0), nullptr);
  EXPECT_EQ(WTHelperGetProvSignerFromChain(provider, 0, TRUE, 0), nullptr);
  CRYPT_PROVIDER_SGNR* sgnr = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
  ASSERT_NE(sgnr, nullptr);
  // Index 0 is the leaf and index 1 is the root.
  ASSERT_EQ(sgnr->csCertChain, 2u) << "leaf and root";
  EXPECT_EQ(CertSubjectString(WTHelperGetProvCertFromChain(sgnr, 1)->pCert), "CN=Test Root");

  // The leaf's subject under the other rendering flags.
  CERT_NAME_BLOB* name = &WTHelperGetProvCertFromChain(sgnr, 0)->pCert->pCertInfo->Subject;
  // The call with a 600-character buffer must return the same count as the size query with a null
  // buffer. The count includes the terminator, hence n - 1.
  auto render = [name](DWORD type) {
    WCHAR text[600];
    const DWORD n = CertNameToStrW(X509_ASN_ENCODING, name, type, text, 600);
    EXPECT_EQ(n, CertNameToStrW(X509_ASN_ENCODING, name, type, nullptr, 0));
    return std::wstring(text, n - 1);
  };
  const std::wstring forward = render(CERT_X500_NAME_STR);
  EXPECT_EQ(forward.substr(0, 34), L"OID.1.3.6.1.4.1.311.60.2.1.3=US, O");
  EXPECT_EQ(forward.substr(forward.size() - 19), L"CN=\"Anthropic, PBC\"");
  EXPECT_EQ(render(CERT_SIMPLE_NAME_STR | CERT_NAME_STR_REVERSE_FLAG).substr(0, 36),
            L"\"Anthropic, PBC\", \"Anthropic, PBC\", ");
  EXPECT_EQ(render(CERT_OID_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_SEMICOLON_FLAG |
                   CERT_NAME_STR_NO_QUOTING_FLAG)
                .substr(0, 40),
            L"2.5.4.3=Anthropic, PBC; 2.5.4.10=Anthrop");
  // A 5-character buffer still returns 5, with the text cut to four characters plus the
  // terminator.
  WCHAR small[5];
  EXPECT_EQ(CertNameToStrW(X509_ASN_ENCODING, name, CERT_X500_NAME_STR, small, 5), 5u);
  EXPECT_EQ(std::wstring(small), L"OID.");
  // CLOSE frees the state, so the provider lookup returns null afterwards. ReadSignerInfo returns
  // empty on a null handle.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  EXPECT_EQ(WinVerifyTrust(nullptr, &action, &data), 0);
  EXPECT_EQ(WTHelperProvDataFromStateData(data.hWVTStateData), nullptr);
  EXPECT_FALSE(ReadSignerInfo(nullptr));

  GUID other = action;
  // Flipping one bit gives an action no provider is registered for, so verification fails with
  // TRUST_E_PROVIDER_UNKNOWN.
  other.Data1 ^= 1;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  EXPECT_EQ(WinVerifyTrust(nullptr, &other, &data), TRUST_E_PROVIDER_UNKNOWN);
}

}  // namespace
}  // namespace keelstone::windows
