// test-label: service
// The installer updater's state machine with a scripted downloader and verifier: the evaluation
// rows and what each does to the reported fields, the download thread's outcomes, install results,
// staged-reboot marks and the cleanup of the updates folder.
#include "service/host/installer_updater.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "compat/win32/fault_injection.h"
#include "compat/win32/machine_prefix.h"
#include "service/host/service_thread.h"
#include "tests/support/temp_dir.h"

namespace keelstone::windows {
namespace {

namespace fs = std::filesystem;

// Writes a fixed body to the target, optionally held until released or cancelled.
class ScriptedDownloader : public InstallerDownloader {
 public:
  // Records the URL and sets started_ under the lock, then, when held, waits until Release clears
  // hold_ or a wake finds the cancel flag set. It always writes a two-byte "MZ" body, then deletes
  // the target again when result is nonzero. So a failing download leaves no file of its own
  // making.
  int32_t Download(const std::string& url, const std::wstring& target, const std::atomic<bool>* cancel) override {
    {
      std::unique_lock<std::mutex> lock(mu_);
      urls_.push_back(url);
      started_ = true;
      cv_.notify_all();
      // Nothing in the updater notifies cv_, so after RequestCancel a Nudge is needed for this
      // predicate to see the flag. cancel must be non-null whenever hold_ is set.
      if (hold_) cv_.wait(lock, [&] { return !hold_ || cancel->load(); });
    }
    HANDLE file = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return -1;
    DWORD wrote = 0;
    WriteFile(file, "MZ", 2, &wrote, nullptr);
    CloseHandle(file);
    if (result != 0) DeleteFileW(target.c_str());
    return result;
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Wakes a held download so that it looks at its cancel flag.
  void Nudge() { cv_.notify_all(); }
  // Returns false if no Download call begins within 30 seconds.
  bool WaitStarted() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return started_; });
  }
  std::vector<std::string> urls() {
    std::lock_guard<std::mutex> lock(mu_);
    return urls_;
  }
  // The value every Download call returns; Make carries it over into the next downloader.
  int32_t result = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool started_ = false;
  std::vector<std::string> urls_;
};

// Returns a preset reason, where empty means accepted. It records the path and, as
// sha|version|min_build, the arguments of the last call.
class ScriptedVerifier : public InstallerVerifier {
 public:
  std::string Verify(const std::wstring& path, const std::string& sha, const std::string& version,
                     const std::string& min_build) override {
    seen_path = path;
    seen = sha + "|" + version + "|" + min_build;
    return reason;
  }
  std::string reason;
  std::wstring seen_path;
  std::string seen;
};

class InstallerUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("OSTRIK_TEST_RELEASE_PREFIX", "https://rel.example/", 1);
    win32::SetMachineRootForTesting(root_.Path().string());
    fs::create_directories(Updates());
  }
  void TearDown() override {
    updater_.reset();
    win32::ClearInjectedFailures();
    FailNextServiceThreadStarts(0);
    win32::SetMachineRootForTesting("");
    unsetenv("OSTRIK_TEST_RELEASE_PREFIX");
  }
  fs::path Updates() const { return root_.Path() / "c" / "ProgramData" / "Ostrik" / "updates"; }
  // The old updater is reset before downloader_ is replaced, because it holds a raw pointer to
  // that downloader and must not outlive it.
  void Make(std::string installed_driver = "1.0.0", std::string publisher = "Ostrik Test Publisher") {
    InstallerUpdaterConfig config;
    config.current_version = "1.0.47";
    config.updates_folder = L"C:\\ProgramData\\Ostrik\\updates";
    config.expected_publisher = std::move(publisher);
    config.os_build = 19045;
    config.settings.update_check_enabled = true;
    config.installed_driver_version = std::move(installed_driver);
    updater_.reset();
    auto downloader = std::make_unique<ScriptedDownloader>();
    if (downloader_) downloader->result = downloader_->result;
    downloader_ = std::move(downloader);
    updater_ = std::make_unique<InstallerUpdater>(std::move(config), downloader_.get(), &verifier_);
  }
  // publisher_cn differs from the configured name only in case and surrounding whitespace, so it
  // matches. bundle_sha256 "BB" reaches the verifier unchanged. driver_msi_version 1.1.0 is newer
  // than the installed 1.0.0, which sets restart_expected.
  static ReleaseManifest Good() {
    ReleaseManifest m;
    m.msi_url = "https://rel.example/m.msi";
    m.msi_sha256 = "aa";
    m.min_windows_build = "19000";
    m.publisher_cn = " ostrik TEST publisher\t";
    m.release_notes_url = "https://rel.example/notes";
    m.bundle_url = "https://rel.example/setup.exe";
    m.bundle_sha256 = "BB";
    m.driver_msi_version = "1.1.0";
    m.min_driver_msi_version = "1.0.5";
    return m;
  }
  // Waits until the evaluation (and its download) has ended.
  void WaitIdle() {
    // 3000 tries of 10 ms gives up to 30 seconds.
    for (int i = 0; i < 3000 && updater_->evaluating(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(updater_->evaluating());
    updater_->JoinDownloadThread();
  }
  // A ready release, so that every field holds something a refusal may clear.
  void MakeReady() {
    // With the scripted parts' defaults (result 0, empty reason), the offer ends ready.
    updater_->OnManifest(Good(), "1.0.48");
    WaitIdle();
    ASSERT_EQ(updater_->GetInfo().state, UpdaterState::kReady);
  }

  test::TempDir root_;
  std::unique_ptr<ScriptedDownloader> downloader_;
  ScriptedVerifier verifier_;
  std::unique_ptr<InstallerUpdater> updater_;
};

TEST_F(InstallerUpdaterTest, AnAcceptedReleaseIsDownloadedVerifiedAndReportedReady) {
  Make("1.0.0");
  EXPECT_EQ(updater_->GetInfo().state, UpdaterState::kIdle);
  EXPECT_EQ(updater_->GetInfo().current_version, "1.0.47");
  MakeReady();
  const UpdateInfo info = updater_->GetInfo();
  EXPECT_EQ(downloader_->urls(), std::vector<std::string>{"https://rel.example/setup.exe"});  // never msi_url
  // The verifier gets the bundle hash, the offered version and the manifest's minimum build.
  EXPECT_EQ(verifier_.seen, "BB|1.0.48|19000");
  EXPECT_EQ(verifier_.seen_path, L"C:\\ProgramData\\Ostrik\\updates\\ostrik-setup-1.0.48.exe");
  EXPECT_EQ(info.msi_path, "C:\\ProgramData\\Ostrik\\updates\\ostrik-setup-1.0.48.exe");
  EXPECT_EQ(info.msi_sha256, "BB");
  EXPECT_EQ(info.latest_version, "1.0.48");
  EXPECT_EQ(info.release_notes_url, "https://rel.example/notes");
  EXPECT_EQ(info.driver_msi_version, "1.1.0");
  EXPECT_EQ(info.min_driver_msi_version, "1.0.5");
  EXPECT_TRUE(info.restart_expected);  // 1.1.0 is newer than the installed 1.0.0
  EXPECT_EQ(info.failed_reason, "");
  EXPECT_TRUE(fs::exists(Updates() / "ostrik-setup-1.0.48.exe"));
  EXPECT_FALSE(fs::exists(Updates() / "ostrik-setup-1.0.48.exe.partial"));
}

// Each row starts from a ready updater and changes one field of a good manifest. URL and
// version-format refusals clear the driver fields and restart_expected; a publisher mismatch and a
// not-newer offer keep them. The first row shows that msi_url is checked even when 1.0.47 is not
// newer than the current version. A latest version not in three parts is never newer, so "2.0"
// leaves the ready state.
TEST_F(InstallerUpdaterTest, EvaluationRowsAndTheirFieldEffects) {
  struct Case {
    const char* name;
    void (*change)(ReleaseManifest&);
    const char* latest;
    UpdaterState state;
    const char* reason;
    bool driver_fields_kept;
  };
  const Case cases[] = {
      {"untrusted msi_url, even when not newer", [](ReleaseManifest& m) { m.msi_url = "https://other/m.msi"; },
       "1.0.47", UpdaterState::kFailed, "bad_url", false},
      {"no bundle", [](ReleaseManifest& m) { m.bundle_url.clear(); }, "1.0.48", UpdaterState::kFailed,
       "bundle_required", false},
      {"untrusted bundle", [](ReleaseManifest& m) { m.bundle_url = "https://other/b.exe"; }, "1.0.48",
       UpdaterState::kFailed, "bad_url", false},
      {"driver version of two parts", [](ReleaseManifest& m) { m.driver_msi_version = "1.1"; }, "1.0.48",
       UpdaterState::kFailed, "bad_driver_version", false},
      {"minimum driver version with a sign", [](ReleaseManifest& m) { m.min_driver_msi_version = "+1.0.0"; },
       "1.0.48", UpdaterState::kFailed, "bad_min_driver_version", false},
      {"another publisher", [](ReleaseManifest& m) { m.publisher_cn = "Someone Else"; }, "1.0.48",
       UpdaterState::kFailed, "publisher_cn_mismatch", true},
      {"not newer: the state stays", [](ReleaseManifest&) {}, "1.0.47", UpdaterState::kReady, "", true},
      {"latest of two parts is never newer", [](ReleaseManifest&) {}, "2.0", UpdaterState::kReady, "", true},
  };
  // A fresh updater per row, since each refusal leaves its state behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make("1.0.0");
    MakeReady();
    ReleaseManifest m = Good();
    m.release_notes_url = "https://rel.example/other-notes";
    c.change(m);
    updater_->OnManifest(m, c.latest);
    // False at once: each row is settled within OnManifest, and no row starts a download, as the
    // single recorded URL confirms.
    EXPECT_FALSE(updater_->evaluating());
    const UpdateInfo info = updater_->GetInfo();
    EXPECT_EQ(info.state, c.state);
    EXPECT_EQ(info.failed_reason, c.reason);
    EXPECT_EQ(info.latest_version, c.latest);
    // Refusals record the notes of the refused manifest; a not-newer offer leaves them.
    EXPECT_EQ(info.release_notes_url, c.state == UpdaterState::kFailed ? "https://rel.example/other-notes"
                                                                       : "https://rel.example/notes");
    // restart_expected follows the driver fields: 1.1.0 against the installed 1.0.0 makes it true
    // only where they are kept.
    EXPECT_EQ(info.driver_msi_version, c.driver_fields_kept ? "1.1.0" : "");
    EXPECT_EQ(info.min_driver_msi_version, c.driver_fields_kept ? "1.0.5" : "");
    EXPECT_EQ(info.restart_expected, c.driver_fields_kept);
    // No refusal touches the verified installer's fields.
    EXPECT_EQ(info.msi_sha256, "BB");
    EXPECT_EQ(info.msi_path, "C:\\ProgramData\\Ostrik\\updates\\ostrik-setup-1.0.48.exe");
    EXPECT_EQ(downloader_->urls().size(), 1u);
    updater_.reset();
  }
}

// An empty expected publisher matches nothing, not even a blank manifest name. A not-newer offer
// while failed updates latest_version only and keeps the reason.
TEST_F(InstallerUpdaterTest, NotNewerClearsTheReasonOnlyWhenIdleAndAnEmptyPublisherRefusesAll) {
  Make("1.0.0", "");
  updater_->OnManifest(Good(), "1.0.48");
  EXPECT_EQ(updater_->GetInfo().state, UpdaterState::kFailed);
  EXPECT_EQ(updater_->GetInfo().failed_reason, "publisher_cn_mismatch");
  ReleaseManifest blank = Good();
  blank.publisher_cn = "  ";
  updater_->OnManifest(blank, "1.0.48");
  EXPECT_EQ(updater_->GetInfo().failed_reason, "publisher_cn_mismatch");
  updater_->OnManifest(Good(), "1.0.46");  // not newer while failed: the reason stays
  EXPECT_EQ(updater_->GetInfo().failed_reason, "publisher_cn_mismatch");
  EXPECT_EQ(updater_->GetInfo().latest_version, "1.0.46");
  EXPECT_TRUE(downloader_->urls().empty());
}

// Only the first mark's reason is kept. While a staged reboot is pending, offers record nothing,
// not even latest_version, and a bad-URL offer is not refused either.
TEST_F(InstallerUpdaterTest, StagedRebootPendingIgnoresEveryOfferAndKeepsTheFirstReason) {
  Make();
  updater_->MarkStagedRebootPending("pending_driver_rename");
  updater_->MarkStagedRebootPending("pending_driver_swap");
  updater_->OnManifest(Good(), "1.0.48");
  ReleaseManifest bad = Good();
  bad.msi_url = "https://other/";
  updater_->OnManifest(bad, "1.0.49");
  const UpdateInfo info = updater_->GetInfo();
  EXPECT_EQ(info.state, UpdaterState::kStagedRebootPending);
  EXPECT_EQ(info.failed_reason, "pending_driver_rename");
  EXPECT_EQ(info.latest_version, "");
  EXPECT_TRUE(downloader_->urls().empty());
}

// Hold keeps the first download in progress, so the second offer meets a busy updater. Nudge wakes
// the held wait after RequestCancel. The scripted download then writes its file and returns 0, yet
// the outcome is cancelled and neither file remains.
TEST_F(InstallerUpdaterTest, AnOfferDuringADownloadReturnsAndStopCancelsIt) {
  Make();
  downloader_->Hold();
  updater_->OnManifest(Good(), "1.0.48");
  ASSERT_TRUE(downloader_->WaitStarted());
  EXPECT_EQ(updater_->GetInfo().state, UpdaterState::kDownloading);
  ReleaseManifest bad = Good();
  bad.msi_url = "https://other/";
  updater_->OnManifest(bad, "1.0.50");  // returns without recording anything
  EXPECT_EQ(updater_->GetInfo().latest_version, "1.0.48");
  EXPECT_EQ(updater_->GetInfo().state, UpdaterState::kDownloading);
  updater_->RequestCancel();
  downloader_->Nudge();
  updater_->JoinDownloadThread();
  EXPECT_EQ(updater_->GetInfo().state, UpdaterState::kFailed);
  EXPECT_EQ(updater_->GetInfo().failed_reason, "cancelled");
  EXPECT_FALSE(fs::exists(Updates() / "ostrik-setup-1.0.48.exe.partial"));
  EXPECT_FALSE(fs::exists(Updates() / "ostrik-setup-1.0.48.exe"));
  // After a cancel, the updater takes no further offer: the downloader is still called only once.
  updater_->OnManifest(Good(), "1.0.48");  // stopping: nothing more
  EXPECT_EQ(downloader_->urls().size(), 1u);
}

// A nonzero download result gives download_failed. A failing MoveFileExW gives rename_failed. A
// verifier reason is reported as given. In every row, msi_path stays empty.
TEST_F(InstallerUpdaterTest, DownloadOutcomes) {
  struct Case {
    const char* name;
    int32_t download_result;
    const char* verify_reason;
    const char* inject;  // a Win32 call made to fail
    const char* reason;
  };
  const Case cases[] = {
      {"download fails", 22, "", nullptr, "download_failed"},
      {"rename fails", 0, "", "MoveFileExW", "rename_failed"},
      {"verification fails", 0, "untrusted_cert", nullptr, "untrusted_cert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    // Set after Make, because Make copies the previous downloader's result into the new one.
    downloader_->result = c.download_result;
    verifier_.reason = c.verify_reason;
    if (c.inject != nullptr) win32::InjectFailure(c.inject, ERROR_ACCESS_DENIED, 1);
    updater_->OnManifest(Good(), "1.0.48");
    WaitIdle();
    EXPECT_EQ(updater_->GetInfo().state, UpdaterState::kFailed);
    EXPECT_EQ(updater_->GetInfo().failed_reason, c.reason);
    EXPECT_EQ(updater_->GetInfo().msi_path, "");
    EXPECT_TRUE(fs::is_empty(Updates()));  // neither the partial nor the final file stays
    win32::ClearInjectedFailures();
    updater_.reset();
  }
}

// FailNextServiceThreadStarts(1) makes the download thread's start fail. The offer is then settled
// within the call as download_failed, and stderr is captured and discarded around it.
TEST_F(InstallerUpdaterTest, ADownloadThreadThatCannotStartFailsTheOffer) {
  Make();
  FailNextServiceThreadStarts(1);
  testing::internal::CaptureStderr();
  updater_->OnManifest(Good(), "1.0.48");
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(updater_->evaluating());
  EXPECT_EQ(updater_->GetInfo().state, UpdaterState::kFailed);
  EXPECT_EQ(updater_->GetInfo().failed_reason, "download_failed");
  EXPECT_TRUE(fs::is_empty(Updates()));
  // The next offer is evaluated again.
  updater_->OnManifest(Good(), "1.0.48");
  // The failed start does not block a repeat offer of the same version, which reaches ready.
  WaitIdle();
  EXPECT_EQ(updater_->GetInfo().state, UpdaterState::kReady);
}

// A success gives ready and clears the reason, whatever text is passed. A failure with exactly
// reboot_required_service_locked or reboot_pending gives a staged reboot pending. Any other
// failure, including an empty reason or a different letter case, gives failed_install. A later
// start-up mark changes none of these states.
TEST_F(InstallerUpdaterTest, InstallResultsAndRebootMarks) {
  struct Case {
    bool ok;
    const char* reason;
    UpdaterState state;
  };
  const Case cases[] = {
      {true, "anything", UpdaterState::kReady},
      {false, "", UpdaterState::kFailedInstall},
      {false, "msi_1603", UpdaterState::kFailedInstall},
      {false, "reboot_required_service_locked", UpdaterState::kStagedRebootPending},
      {false, "reboot_pending", UpdaterState::kStagedRebootPending},
      {false, "Reboot_pending", UpdaterState::kFailedInstall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Make();
    MakeReady();
    updater_->RecordInstallResult(c.ok, c.reason);
    EXPECT_EQ(updater_->GetInfo().state, c.state);
    EXPECT_EQ(updater_->GetInfo().failed_reason, c.ok ? "" : c.reason);
    // A start-up mark acts only from idle.
    updater_->MarkStagedRebootPending("pending_driver_swap");
    EXPECT_EQ(updater_->GetInfo().state, c.state);
    updater_.reset();
    fs::remove_all(Updates());
    fs::create_directories(Updates());
  }
}

// .partial files go in any letter case. Files with the exact-case setup prefix, a three-part
// version no newer than 1.0.47, and an .exe or .msi extension go. Driver installers no newer than
// the installed 1.0.0 go, so 1.0.1 stays. Solo installers no newer than 1.0.47 go in any case.
// Anything else stays, for example 1.0.exe, .zip, and readme.txt.
TEST_F(InstallerUpdaterTest, CleanupRemovesPartialsAndInstallersNotNewerThanWhatRuns) {
  const std::set<std::string> stay = {"ostrik-setup-1.0.48.exe", "ostrik-setup-1.0.exe", "ostrik-setup-1.0.47.zip",
                                      "ostrik-drivers-win-1.0.1.msi", "ostrik-solo-win-1.0.48.msi", "readme.txt",
                                      "Ostrik-Setup-1.0.40.exe"};  // the setup prefix is matched in exact case...
  const std::set<std::string> go = {"ostrik-setup-1.0.47.exe", "ostrik-setup-1.0.40.msi", "x.partial",
                                    "ostrik-setup-1.0.49.exe.PARTIAL", "ostrik-drivers-win-1.0.0.msi",
                                    "ostrik-drivers-win-0.9.9.exe", "ostrik-solo-win-1.0.47.msi",
                                    "OSTRIK-SOLO-WIN-1.0.1.EXE"};  // ...the last rule ignores case
  for (const auto& name : stay) test::WriteFile((Updates() / name).string(), "x");
  for (const auto& name : go) test::WriteFile((Updates() / name).string(), "x");
  // A directory with a removable-looking name stays, because only files are removed.
  fs::create_directories(Updates() / "ostrik-setup-1.0.1.exe");  // folders stay
  Make("1.0.0");
  updater_->CleanupUpdatesFolder();
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(Updates())) left.insert(entry.path().filename().string());
  std::set<std::string> want = stay;
  want.insert("ostrik-setup-1.0.1.exe");
  EXPECT_EQ(left, want);
  // Without a known driver package, driver installers all stay.
  test::WriteFile((Updates() / "ostrik-drivers-win-0.0.1.msi").string(), "x");
  // With no installed driver version, there is nothing to compare against, so even 0.0.1 stays.
  Make("");
  updater_->CleanupUpdatesFolder();
  EXPECT_TRUE(fs::exists(Updates() / "ostrik-drivers-win-0.0.1.msi"));
}

}  // namespace
}  // namespace keelstone::windows
