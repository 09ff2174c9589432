// test-label: service
// The installer download and its verification against the management-server stand-in over
// HTTPS, with installers made at test time (mingw-w64, windres, osslsigncode, test CAs from the
// openssl CLI), and the Windows queries behind the verification and the staged driver swap.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "service/host/installer_file_checks.h"
#include "service/host/installer_updater.h"
#include "service/host/tests/cloud_machine.h"
#include "tests/support/child_process.h"

namespace keelstone::windows {
namespace {

namespace fs = std::filesystem;

constexpr char kPublisher[] = "Ostrik Test Publisher";

// Fixture for real installer files: the suite builds them once, and each test then runs an
// InstallerUpdater with a CurlInstallerDownloader and an AuthenticodeInstallerVerifier against the
// HTTPS server and machine prefix from CloudMachineTest.
class InstallerDownloadTest : public CloudMachineTest {
 protected:
  // Runs the make-installers tool once for the whole suite, allowing it up to 180 seconds, and
  // writes its output into a temp folder shared by every test. A failure is not asserted here: it
  // is kept in made_ and the tool's stderr is printed, so each test then fails in SetUp with a
  // readable message.
  static void SetUpTestSuite() {
    CloudMachineTest::SetUpTestSuite();
    installers_ = new test::TempDir();
    test::ChildProcess maker({std::string(OSTRIK_SOURCE_DIR) + "/service/host/tests/tools/make-installers",
                              installers_->Path().string()});
    // An empty status or a nonzero exit code both leave made_ false.
    const std::optional<int> status = maker.Wait(std::chrono::seconds(180));
    made_ = status && *status == 0;
    if (!made_) std::fprintf(stderr, "%s\n", maker.Stderr().c_str());
  }
  // Undoes SetUpTestSuite in reverse order: the installer folder goes before the base suite
  // teardown.
  static void TearDownTestSuite() {
    delete installers_;
    installers_ = nullptr;
    CloudMachineTest::TearDownTestSuite();
  }
  // Every case reads the made installers, so a test stops here when they are missing. Otherwise,
  // after the base SetUp has laid out the machine, this trusts the installers' CA, points the
  // release prefix at the server and creates the updates folder.
  void SetUp() override {
    ASSERT_TRUE(made_) << "the test installers could not be made";
    CloudMachineTest::SetUp();
    // The installers' CA joins the server's in the machine's roots.
    const fs::path roots = prefix_.Path() / "trust" / "roots.pem";
    // The CA is appended rather than replacing the file, so the server's own CA still lets the
    // HTTPS download succeed. TheDownloaderSpeaksHttpsOnlyAgainstTheMachinesRoots overwrites the
    // file on purpose to get an untrusted server.
    test::WriteFile(roots.string(), test::ReadFile(roots.string()) + test::ReadFile(Fixture("root.pem").string()));
    // Manifest URLs must start with this prefix, or the offer is refused as bad_url (see the
    // updater test's bad_url rows). Setting it to the server's base URL plus a slash lets the /r/
    // URLs built in Manifest pass.
    setenv("OSTRIK_TEST_RELEASE_PREFIX", (server_->BaseUrl() + "/").c_str(), 1);
    fs::create_directories(Updates());
  }
  // The updater is destroyed first, while the environment, machine and server it refers to still
  // exist.
  void TearDown() override {
    updater_.reset();
    unsetenv("OSTRIK_TEST_RELEASE_PREFIX");
    CloudMachineTest::TearDown();
  }
  static fs::path Fixture(const std::string& name) { return installers_->Path() / name; }
  // Each fixture has a sibling .sha256 file. Only its first 64 characters, the length of a SHA-256
  // hex digest, are kept, which drops anything after the digest on that line.
  static std::string Sha(const std::string& name) {
    return test::ReadFile(Fixture(name + ".sha256").string()).substr(0, 64);
  }
  fs::path Updates() const { return Native("updates"); }
  // A fixture placed in the machine, by its Windows path.
  std::wstring Place(const std::string& name) {
    // Copies into prefix_/c/fixtures, which the machine sees as C:\fixtures. Widening the name
    // char by char fits the ASCII fixture names.
    fs::create_directories(prefix_.Path() / "c" / "fixtures");
    fs::copy_file(Fixture(name), prefix_.Path() / "c" / "fixtures" / name, fs::copy_options::overwrite_existing);
    return L"C:\\fixtures\\" + std::wstring(name.begin(), name.end());
  }
  // Rebuilds all three parts; cap defaults to kInstallerDownloadCap, and the capped cases pass
  // 4096. The verifier and the config both use build 19045, which the min_build rows compare
  // against: 19041 and 19045 pass, 19046 does not. Because the current version is 1.0.47, an offer
  // of 1.0.48 counts as newer.
  void Make(int64_t cap = kInstallerDownloadCap) {
    downloader_ = std::make_unique<CurlInstallerDownloader>(cap);
    verifier_ = std::make_unique<AuthenticodeInstallerVerifier>(kPublisher, 19045);
    InstallerUpdaterConfig config;
    config.current_version = "1.0.47";
    config.updates_folder = L"C:\\ProgramData\\Ostrik\\updates";
    config.expected_publisher = kPublisher;
    config.os_build = 19045;
    config.installed_driver_version = "1.0.0";
    updater_ = std::make_unique<InstallerUpdater>(std::move(config), downloader_.get(), verifier_.get());
  }
  // msi_sha256 "aa" is never checked, because only bundle_url is fetched, as the closing check of
  // VerificationOfRealInstallers shows. bundle_sha256 is the hash the verifier compares with the
  // downloaded bytes.
  ReleaseManifest Manifest(const std::string& sha, const std::string& min_build = "19041") {
    ReleaseManifest m;
    m.msi_url = server_->Url("/r/m.msi");
    m.msi_sha256 = "aa";
    m.min_windows_build = min_build;
    m.publisher_cn = kPublisher;
    m.bundle_url = server_->Url("/r/setup.exe");
    m.bundle_sha256 = sha;
    m.driver_msi_version = "1.0.0";
    return m;
  }
  // Polls every 10 ms for up to 6000 tries (60 s). It then joins the download thread, so GetInfo
  // and the updates folder no longer change while the test inspects them.
  void WaitDone() {
    for (int i = 0; i < 6000 && updater_->evaluating(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(updater_->evaluating());
    updater_->JoinDownloadThread();
  }
  bool UpdatesEmpty() const { return fs::is_empty(Updates()); }

  inline static test::TempDir* installers_ = nullptr;
  inline static bool made_ = false;
  std::unique_ptr<CurlInstallerDownloader> downloader_;
  std::unique_ptr<AuthenticodeInstallerVerifier> verifier_;
  std::unique_ptr<InstallerUpdater> updater_;
};

// The cast to unsigned char keeps toupper defined for bytes above 127.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(InstallerDownloadTest, VerificationOfRealInstallers) {
  struct Case {
    const char* file;
    std::string sha;
    const char* latest;
    const char* min_build;
    const char* reason;  // empty: ready
  };
  // The hash check ignores letter case. othercn.exe's hash against good.exe's body gives
  // sha_mismatch. untrusted.exe carries the right name but still fails Authenticode. othercn.exe
  // is validly signed under another name, so it gives untrusted_cert. A min_build above 19045, one
  // with a trailing letter, or a very large number all give os_too_old.
  const Case cases[] = {
      {"good.exe", Sha("good.exe"), "1.0.48", "19041", ""},
      {"good.exe", Upper(Sha("good.exe")), "1.0.48", "19045", ""},  // an upper-case hash passes
      {"good.exe", Sha("othercn.exe"), "1.0.48", "19041", "sha_mismatch"},
      {"good.exe", Sha("good.exe"), "1.0.49", "19041", "version_mismatch"},
      {"fourpart.exe", Sha("fourpart.exe"), "1.0.48", "19041", "version_mismatch"},
      {"noversion.exe", Sha("noversion.exe"), "1.0.48", "19041", "version_mismatch"},
      {"notranslation.exe", Sha("notranslation.exe"), "1.0.48", "19041", "version_mismatch"},
      {"unsigned.exe", Sha("unsigned.exe"), "1.0.48", "19041", "authenticode_fail"},
      {"untrusted.exe", Sha("untrusted.exe"), "1.0.48", "19041", "authenticode_fail"},
      {"tampered.exe", Sha("tampered.exe"), "1.0.48", "19041", "authenticode_fail"},
      {"othercn.exe", Sha("othercn.exe"), "1.0.48", "19041", "untrusted_cert"},
      {"good.exe", Sha("good.exe"), "1.0.48", "19046", "os_too_old"},
      {"good.exe", Sha("good.exe"), "1.0.48", "19045a", "os_too_old"},
      {"good.exe", Sha("good.exe"), "1.0.48", "4294967296", "os_too_old"},
  };
  // Each row gets a fresh updater and, at the end of the loop, an emptied updates folder, so no
  // state or file from one row reaches the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.min_build + " " + c.reason);
    Make();
    test::ScriptedReply reply;
    reply.content_type = "application/octet-stream";
    reply.body = test::ReadFile(Fixture(c.file).string());
    server_->Script("/r/setup.exe", reply);
    updater_->OnManifest(Manifest(c.sha, c.min_build), c.latest);
    WaitDone();
    const UpdateInfo info = updater_->GetInfo();
    // The bundle is stored as ostrik-setup-<latest>.exe; for example, latest 1.0.48 gives
    // ostrik-setup-1.0.48.exe. msi_path reports that Windows path even though the file is the
    // bundle.
    const std::string final_name = std::string("ostrik-setup-") + c.latest + ".exe";
    if (std::string(c.reason).empty()) {
      EXPECT_EQ(info.state, UpdaterState::kReady) << info.failed_reason;
      EXPECT_EQ(info.msi_path, "C:\\ProgramData\\Ostrik\\updates\\" + final_name);
      EXPECT_EQ(info.msi_sha256, c.sha);
      // Byte-for-byte comparison: the final file is exactly the served body.
      EXPECT_TRUE(test::ReadFile((Updates() / final_name).string()) == reply.body);
    } else {
      EXPECT_EQ(info.state, UpdaterState::kFailed);
      EXPECT_EQ(info.failed_reason, c.reason);
      EXPECT_EQ(info.msi_path, "");
      EXPECT_TRUE(UpdatesEmpty());
    }
    updater_.reset();
    fs::remove_all(Updates());
    fs::create_directories(Updates());
  }
  // Only the bundle was fetched, never msi_url.
  EXPECT_TRUE(server_->RequestsFor("/r/m.msi").empty());
}

// Every way a download can end short of verification must leave the updates folder empty.
TEST_F(InstallerDownloadTest, FailedCappedAndCancelledDownloadsLeaveNoFile) {
  // 404.
  Make();
  server_->Script("/r/setup.exe", test::ScriptedReply::Json(404, "{}"));
  updater_->OnManifest(Manifest(Sha("good.exe")), "1.0.48");
  WaitDone();
  EXPECT_EQ(updater_->GetInfo().failed_reason, "download_failed");
  EXPECT_TRUE(UpdatesEmpty());

  // Past a lowered cap, with and without an announced length.
  for (bool chunked : {false, true}) {
    // A 100000-byte body against a 4096 cap fails both with an announced length and when chunked.
    // So the cap also applies to bytes as they arrive, not only to a declared length.
    SCOPED_TRACE(chunked ? "chunked" : "with length");
    Make(4096);
    test::ScriptedReply big;
    big.generated_bytes = 100000;
    big.chunked = chunked;
    server_->Script("/r/setup.exe", big);
    updater_->OnManifest(Manifest(Sha("good.exe")), "1.0.48");
    WaitDone();
    EXPECT_EQ(updater_->GetInfo().failed_reason, "download_failed");
    EXPECT_TRUE(UpdatesEmpty());
  }
  // Exactly at the cap is fine (and then fails verification on its hash).
  Make(4096);
  test::ScriptedReply at_cap;
  at_cap.generated_bytes = 4096;
  at_cap.chunked = true;
  server_->Script("/r/setup.exe", at_cap);
  updater_->OnManifest(Manifest(Sha("good.exe")), "1.0.48");
  WaitDone();
  EXPECT_EQ(updater_->GetInfo().failed_reason, "sha_mismatch");

  // Stopped while the server holds the reply.
  Make();
  // The server keeps the reply open until the client leaves. WaitForHeld waits for that request,
  // so the cancel lands mid-transfer, while the .partial file already exists.
  test::ScriptedReply held;
  held.hold_until_client_leaves = true;
  server_->Script("/r/setup.exe", held);
  updater_->OnManifest(Manifest(Sha("good.exe")), "1.0.48");
  ASSERT_TRUE(server_->WaitForHeld(1, std::chrono::seconds(30)));
  EXPECT_EQ(updater_->GetInfo().state, UpdaterState::kDownloading);
  EXPECT_TRUE(fs::exists(Updates() / "ostrik-setup-1.0.48.exe.partial"));
  // The join returns only after the thread has seen the cancel, reported cancelled and removed the
  // partial file.
  updater_->RequestCancel();
  updater_->JoinDownloadThread();
  EXPECT_EQ(updater_->GetInfo().failed_reason, "cancelled");
  EXPECT_TRUE(UpdatesEmpty());
}

// Calls the downloader directly, with a cancel flag that stays false. Each refused transfer
// returns nonzero and leaves no partial target. A target inside a folder that does not exist is
// reported as -1.
TEST_F(InstallerDownloadTest, TheDownloaderSpeaksHttpsOnlyAgainstTheMachinesRoots) {
  CurlInstallerDownloader downloader;
  std::atomic<bool> cancel{false};
  const std::wstring target = L"C:\\ProgramData\\Ostrik\\updates\\x.partial";
  // Plain http, even to the same server's address.
  std::string http_url = server_->Url("/r/setup.exe");
  http_url.replace(0, 5, "http");
  EXPECT_NE(downloader.Download(http_url, target, &cancel), 0);
  EXPECT_FALSE(fs::exists(Updates() / "x.partial"));
  // A server whose certificate the machine does not trust.
  test::WriteFile((prefix_.Path() / "trust" / "roots.pem").string(), test::ReadFile(Fixture("root.pem").string()));
  // roots.pem now holds only the installers' CA, so the server's certificate no longer chains to a
  // trusted root. The download fails even though the server would answer 200.
  server_->Script("/r/setup.exe", test::ScriptedReply::Json(200, "{}"));
  EXPECT_NE(downloader.Download(server_->Url("/r/setup.exe"), target, &cancel), 0);
  EXPECT_FALSE(fs::exists(Updates() / "x.partial"));
  // A target that cannot be created.
  EXPECT_EQ(downloader.Download(server_->Url("/r/setup.exe"), L"C:\\no\\such\\folder\\x", &cancel), -1);
}

// Calls the Windows-side query functions directly on fixtures copied into the machine. A missing
// file or an empty path yields an empty string or false rather than an error.
TEST_F(InstallerDownloadTest, SignatureAndVersionQueries) {
  const std::wstring good = Place("good.exe");
  EXPECT_EQ(FileSha256Hex(good), Sha("good.exe"));
  EXPECT_EQ(FileSha256Hex(L"C:\\fixtures\\missing.exe"), "");
  EXPECT_EQ(FileSha256Hex(L""), "");
  EXPECT_EQ(SignerCommonName(good), L"Ostrik Test Publisher");
  EXPECT_EQ(SignerCommonName(Place("othercn.exe")), L"Someone Else");
  // SignerCommonName reports the name without checking trust, so untrusted.exe still yields it.
  // AuthenticodeVerifies is the trust check.
  EXPECT_EQ(SignerCommonName(Place("untrusted.exe")), L"Ostrik Test Publisher");  // named, not trusted
  EXPECT_EQ(SignerCommonName(Place("unsigned.exe")), L"");
  EXPECT_FALSE(AuthenticodeVerifies(Place("unsigned.exe")));
  EXPECT_TRUE(AuthenticodeVerifies(good));
  EXPECT_FALSE(AuthenticodeVerifies(L""));
  // Matching trims surrounding spaces and tabs and ignores letter case, but needs the whole name:
  // "Ostrik Test" alone fails. An empty or blank expected name never matches.
  const struct {
    const char* expected;
    bool match;
  } names[] = {{"Ostrik Test Publisher", true}, {"  ostrik TEST publisher \t", true}, {"Ostrik Test", false},
               {"", false},                     {"   ", false}};
  for (const auto& n : names) EXPECT_EQ(SignerCommonNameMatches(good, n.expected), n.match) << n.expected;
  EXPECT_FALSE(SignerCommonNameMatches(Place("unsigned.exe"), "Ostrik Test Publisher"));
  // The product version is returned as stored, so fourpart.exe keeps all four parts. A missing
  // version resource, a missing translation, or a missing file all give "".
  EXPECT_EQ(FileProductVersion(good), "1.0.48");
  // A string the resource does not hold, such as FileDescription here, reads as "".
  EXPECT_EQ(VersionResourceString(good, L"CompanyName"), "Ostrik Test");
  EXPECT_EQ(VersionResourceString(good, L"FileDescription"), "");
  EXPECT_EQ(FileProductVersion(Place("fourpart.exe")), "1.0.48.0");
  EXPECT_EQ(FileProductVersion(Place("noversion.exe")), "");
  EXPECT_EQ(FileProductVersion(Place("notranslation.exe")), "");
  EXPECT_EQ(FileProductVersion(L"C:\\fixtures\\missing.exe"), "");
  // An installer database without rows: nothing installed, no package version.
  EXPECT_EQ(InstalledPackageVersion(L"{6E0B3F52-9A41-4C7D-B1E8-2F35D0A8C914}"), "");
  // An executable has no package ProductVersion.
  EXPECT_EQ(MsiPackageProductVersion(good), "");
}

// InstalledPackageVersion reads rows of installed.tsv under the machine's msi folder: the
// looked-up code in the first column and the version in the third. MsiPackageProductVersion reads
// packages.tsv rows of path, property and value.
TEST_F(InstallerDownloadTest, InstallerDatabaseQueries) {
  const std::string code = "{6E0B3F52-9A41-4C7D-B1E8-2F35D0A8C914}";
  fs::create_directories(prefix_.Path() / "msi");
  // The third row's version is 64 characters long.
  test::WriteFile((prefix_.Path() / "msi" / "installed.tsv").string(),
                  "{00000000-0000-0000-0000-000000000001}\t{11111111-1111-1111-1111-111111111111}\t9.9.9\n" + code +
                      "\t{22222222-2222-2222-2222-222222222222}\t1.0.3\n"
                      "{00000000-0000-0000-0000-000000000002}\t{33333333-3333-3333-3333-333333333333}\t" +
                      std::string(64, '1') + "\n");
  // Lookup ignores the letter case of the code.
  EXPECT_EQ(InstalledPackageVersion(L"{6e0b3f52-9a41-4c7d-b1e8-2f35d0a8c914}"), "1.0.3");  // letter case aside
  EXPECT_EQ(InstalledPackageVersion(L"{00000000-0000-0000-0000-000000000001}"), "9.9.9");
  EXPECT_EQ(InstalledPackageVersion(L"{00000000-0000-0000-0000-000000000002}"), "");  // longer than 63
  EXPECT_EQ(InstalledPackageVersion(L"{00000000-0000-0000-0000-000000000009}"), "");
  EXPECT_EQ(InstalledPackageVersion(L""), "");

  // A package file: its ProductVersion decides step 2 for any name not ending in .exe.
  fs::create_directories(prefix_.Path() / "c" / "fixtures");
  // The package is good.exe's bytes under an .msi name, so the hash and signature checks pass, and
  // only the version source differs.
  fs::copy_file(Fixture("good.exe"), prefix_.Path() / "c" / "fixtures" / "setup.msi");
  test::WriteFile((prefix_.Path() / "msi" / "packages.tsv").string(),
                  "C:\\fixtures\\setup.msi\tProductVersion\t1.0.48\n");
  // The path lookup ignores letter case too: SETUP.msi finds setup.msi's row.
  EXPECT_EQ(MsiPackageProductVersion(L"C:\\fixtures\\SETUP.msi"), "1.0.48");
  EXPECT_EQ(MsiPackageProductVersion(L"C:\\fixtures\\missing.msi"), "");
  AuthenticodeInstallerVerifier verifier(kPublisher, 19045);
  // For a path not ending in .exe, the offered version is compared with the package's
  // ProductVersion: 1.0.48 matches, and 1.0.49 gives version_mismatch.
  EXPECT_EQ(verifier.Verify(L"C:\\fixtures\\setup.msi", Sha("good.exe"), "1.0.48", "19045"), "");
  EXPECT_EQ(verifier.Verify(L"C:\\fixtures\\setup.msi", Sha("good.exe"), "1.0.49", "19045"), "version_mismatch");
  // The executable's own version resource does not count for a package.
  test::WriteFile((prefix_.Path() / "msi" / "packages.tsv").string(), "");
  // With no row left, setup.msi has no ProductVersion. So the 1.0.48 offer now fails, even though
  // the bytes hold a 1.0.48 version resource.
  EXPECT_EQ(verifier.Verify(L"C:\\fixtures\\setup.msi", Sha("good.exe"), "1.0.48", "19045"), "version_mismatch");
}

TEST_F(InstallerDownloadTest, PendingRenamesAndTheSwapMarker) {
  // The size passed is the wchar count times sizeof(wchar_t), without the std::wstring terminator,
  // so exactly the embedded nulls in data are stored.
  auto set_value = [](DWORD type, const std::wstring& data) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, kPendingRenamesValue, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size() * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);
  };
  // With the value absent, the result is an empty list, not an error.
  EXPECT_TRUE(ReadPendingFileRenames().empty());  // no value
  const std::wstring drv = L"\\??\\C:\\Windows\\System32\\drivers\\ostrikfs.sys";
  // In the first row, single nulls separate entries and a double null ends the list, yet an empty
  // entry between two nulls is kept and reading continues, giving a, "", drv, !b. A REG_SZ value
  // is ignored whatever it holds. A value of one wide null, and one of two, both read as no
  // entries.
  const struct {
    DWORD type;
    std::wstring data;
    std::vector<std::wstring> entries;
  } cases[] = {
      {REG_MULTI_SZ, L"\\??\\C:\\a" + std::wstring(1, L'\0') + std::wstring(1, L'\0') + drv + std::wstring(1, L'\0') +
                         L"!\\??\\C:\\b" + std::wstring(2, L'\0'),
       {L"\\??\\C:\\a", L"", drv, L"!\\??\\C:\\b"}},
      {REG_SZ, drv + std::wstring(1, L'\0'), {}},                 // another type
      {REG_MULTI_SZ, std::wstring(1, L'\0'), {}},                 // two bytes
      {REG_MULTI_SZ, std::wstring(2, L'\0'), {}},                 // an empty list
  };
  // Each row overwrites the same value before reading it back.
  for (const auto& c : cases) {
    set_value(c.type, c.data);
    EXPECT_EQ(ReadPendingFileRenames(), c.entries) << c.type << " " << c.data.size();
  }
  // A list whose only entry is the driver path counts as a pending driver rename.
  set_value(REG_MULTI_SZ, drv + std::wstring(1, L'\0') + std::wstring(2, L'\0'));
  EXPECT_TRUE(HasPendingDriverRename(ReadPendingFileRenames()));

  // The marker key alone, even empty, makes a swap pending. KEY_WOW64_64KEY creates it in the
  // 64-bit registry view.
  EXPECT_FALSE(IsDriverSwapPending());
  HKEY marker = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kDriverSwapMarkerKey, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                            nullptr, &marker, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(marker);
  EXPECT_TRUE(IsDriverSwapPending());
}

}  // namespace
}  // namespace keelstone::windows
