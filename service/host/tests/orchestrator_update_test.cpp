// test-label: service serial
// The solo updater inside a started orchestrator: the update checker's construction, the four
// update verbs (over the real control pipe, with the hooks installed by the test as the component
// wiring installs them), the announcement check on an injected clock and the hourly tick thread,
// against the feed and the installer served by the HTTPS stand-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <windows.h>
#include <wtsapi32.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "compat/win32/named_pipe.h"
#include "compat/win32/tests/child_process.h"
#include "service/host/installer_file_checks.h"
#include "service/host/installer_updater.h"
#include "service/host/orchestrator.h"
#include "service/host/tests/cloud_machine.h"
#include "service/pipe/tests/pipe_test_client.h"
#include "tests/support/child_process.h"

namespace keelstone::windows {
namespace {

namespace fs = std::filesystem;

// Starting value of the injected tick clock; each time in these tests is an offset from it in
// seconds, so kT0 + 86400 is one day after the first check.
constexpr int64_t kT0 = 1800000000;

// Each test gets a fresh cloud machine with these release settings and builds its own orchestrator
// through StartOrchestrator. TearDown destroys it before anything else is undone, so the pipe
// hooks, which hold a raw pointer to it, never outlive it.
class OrchestratorUpdateTest : public CloudMachineTest {
 protected:
  static void SetUpTestSuite() {
    CloudMachineTest::SetUpTestSuite();
    // Made once for the whole suite and freed in TearDownTestSuite, so every test reads the same
    // installers and their .sha256 files.
    installers_ = new keelstone::test::TempDir();
    keelstone::test::ChildProcess maker({std::string(OSTRIK_SOURCE_DIR) + "/service/host/tests/tools/make-installers",
                              installers_->Path().string()});
    // An empty result means the tool did not exit within the wait, and that counts as failure just
    // like a nonzero exit status; the tool's stderr is printed once here instead of in each test.
    const std::optional<int> status = maker.Wait(std::chrono::seconds(180));
    made_ = status && *status == 0;
    if (!made_) std::fprintf(stderr, "%s\n", maker.Stderr().c_str());
  }
  static void TearDownTestSuite() {
    delete installers_;
    installers_ = nullptr;
    CloudMachineTest::TearDownTestSuite();
  }
  void SetUp() override {
    // Checked before the base SetUp, so a failed installer build stops each test before any
    // machine state is created.
    ASSERT_TRUE(made_) << "the test installers could not be made";
    CloudMachineTest::SetUp();
    // Appended rather than replaced: the roots already written by the base SetUp stay, and the
    // root the installers were made with is added beside them.
    const fs::path roots = prefix_.Path() / "trust" / "roots.pem";
    keelstone::test::WriteFile(roots.string(),
                    keelstone::test::ReadFile(roots.string()) + keelstone::test::ReadFile((installers_->Path() / "root.pem").string()));
    setenv("OSTRIK_TEST_RELEASE_PREFIX", (server_->BaseUrl() + "/").c_str(), 1);
    setenv("OSTRIK_TEST_PUBLISHER_CN", "Ostrik Test Publisher", 1);
    // 19045 is what the construction line reports as build=, and it is at or above the
    // min_windows_build of 19041 that Feed offers.
    SetBuildNumber(L"19045");
    // Cleared first so no mapping from an earlier test lingers, then the effective uid is put in
    // session 3 and that session is marked active.
    win32::ClearSessionOverrides();
    win32::SetSessionForUid(geteuid(), 3);
    win32::SetSessionState(3, WTSActive);
  }
  void TearDown() override {
    // Reset first, so the orchestrator's threads and pipe have ended before the session overrides,
    // the release variables and the base machine state are taken away.
    orchestrator_.reset();
    win32::ClearSessionOverrides();
    unsetenv("OSTRIK_TEST_RELEASE_PREFIX");
    unsetenv("OSTRIK_TEST_PUBLISHER_CN");
    CloudMachineTest::TearDown();
  }
  // Writes the build number in the 64-bit registry view, where the orchestrator reads it for the
  // construction line.
  static void SetBuildNumber(const std::wstring& build) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The byte count includes the terminating null: "19045" is 5 characters plus 1, which gives 6
    // wchar_t or 12 bytes.
    RegSetValueExW(key, L"CurrentBuildNumber", 0, REG_SZ, reinterpret_cast<const BYTE*>(build.c_str()),
                   static_cast<DWORD>((build.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }
  std::string FeedUrl() const { return server_->Url("/feed"); }
  // A non-empty members argument must start with a comma; for example
  // ,"announcements_check_enabled":false yields
  // {"edition":"solo","announcements_url":"<feed>","announcements_check_enabled":false}.
  void WriteConfig(const std::string& members) {
    keelstone::test::WriteFile(Native("config.json").string(),
                    "{\"edition\":\"solo\",\"announcements_url\":\"" + FeedUrl() + "\"" + members + "}");
  }
  // Starts a solo orchestrator on the injected clock and installs the update hooks on its pipe.
  std::string StartOrchestrator(IServiceControl* services = nullptr) {
    orchestrator_ = std::make_unique<Orchestrator>(L"C:\\ProgramData\\Ostrik", nullptr);
    // The tick reads now_ on each call, so a test moves the clock by storing to now_, and the next
    // check sees the new time.
    orchestrator_->SetTickClockForTesting([this] { return now_.load(); });
    // When no fake is given, the orchestrator uses the service control it has by default.
    if (services != nullptr) orchestrator_->SetServiceControlForTesting(services);
    // Stderr is captured across Start only, so the lines Start prints are returned for the caller
    // to search.
    testing::internal::CaptureStderr();
    EXPECT_EQ(orchestrator_->Start(), 0);
    const std::string printed = testing::internal::GetCapturedStderr();
    // ctl_server() is null when the pipe failed to start; then no hooks are installed, and the
    // update verbs sent over the pipe get no update answers.
    if (CtlServer* server = orchestrator_->ctl_server()) {
      Orchestrator* o = orchestrator_.get();
      // The hooks capture the raw orchestrator pointer, which stays valid only while orchestrator_
      // holds it; each test resets orchestrator_ before anything the hooks rely on goes.
      server->SetUpdateHooks({[o] { return o->GetUpdateInfoJson(); }, [o] { return o->HandleCheckUpdatesNow(); },
                              [o](const std::string& r) { return o->HandleSetUpdateInstallResult(r); }});
      server->SetUpdateSettingsHooks({[o](const std::string& r) { return o->HandleSetUpdateSettings(r); },
                                      [o] { return o->CurrentUpdateFlags(); }});
    }
    return printed;
  }
  // The shape of a successful pipe reply, for example Body("{\"ok\":true}") is
  // {"status":0,"body":{"ok":true}}.
  static std::string Body(const std::string& body) { return "{\"status\":0,\"body\":" + body + "}"; }
  std::string Call(const std::string& request) { return keelstone::windows::test::CallPipe(request, 0, 20000).text; }
  // A verb with no body: Verb("get-update-info") sends {"cmd":"get-update-info"}.
  std::string Verb(const std::string& cmd) { return Call("{\"cmd\":\"" + cmd + "\"}"); }
  std::string Installer(const std::string& name) const {
    return keelstone::test::ReadFile((installers_->Path() / name).string());
  }
  // Keeps only the first 64 characters, the length of a SHA-256 hex digest; anything after them in
  // the file is dropped.
  std::string Sha(const std::string& name) const {
    return keelstone::test::ReadFile((installers_->Path() / (name + ".sha256")).string()).substr(0, 64);
  }
  // A feed offering `latest` with a solo_update; the bundle URL and digest are what gets
  // downloaded and checked, as the expected info in the first test shows: its msi_sha256 is the
  // bundle digest, and its msi_path names a setup .exe rather than the m.msi given here.
  std::string Feed(const std::string& latest, const std::string& sha) const {
    return R"({"schema_version":1,"latest_version":")" + latest + R"(","solo_update":{"msi_url":")" +
           server_->Url("/r/m.msi") + R"(","msi_sha256":"aa","min_windows_build":"19041",)" +
           R"("publisher_cn":"Ostrik Test Publisher","release_notes_url":"https://notes/1",)" + R"("bundle_url":")" +
           server_->Url("/r/setup.exe") + R"(","bundle_sha256":")" + sha + R"(","driver_msi_version":"1.0.1"}})";
  }
  // Offers 1.0.48, one patch above the 1.0.47 in the construction line, with the real digest of
  // good.exe, and serves that installer at the bundle URL.
  void ServeRelease() {
    server_->SetReply("/feed", keelstone::test::ScriptedReply::Json(200, Feed("1.0.48", Sha("good.exe"))));
    keelstone::test::ScriptedReply installer;
    installer.content_type = "application/octet-stream";
    installer.body = Installer("good.exe");
    server_->SetReply("/r/setup.exe", installer);
  }
  size_t FeedRequests() const { return server_->RequestsFor("/feed").size(); }
  // Waits until `count` feed requests arrived and the check they belong to has ended.
  bool WaitForChecks(size_t count) {
    // About 30 s of 10 ms polls. Once enough feed requests have arrived, check-updates-now serves
    // as a probe: it answers already_running while a check is still going. When the clock is 60 s
    // or more past the last check, though, the probe queues a check of its own.
    for (int i = 0; i < 3000; ++i) {
      // Thanks to the && the probe is only sent after the request count is reached, so early polls
      // cannot queue extra checks.
      if (FeedRequests() >= count && Verb("check-updates-now").find("already_running") == std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool WaitForInfo(const std::string& needle) {
    for (int i = 0; i < 3000; ++i) {
      // Calls the orchestrator directly rather than over the pipe, about 30 s of 10 ms polls.
      if (orchestrator_->GetUpdateInfoJson().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  inline static keelstone::test::TempDir* installers_ = nullptr;
  inline static bool made_ = false;
  // Atomic because the tick thread reads it through the clock lambda while the test thread stores
  // to it.
  std::atomic<int64_t> now_{kT0};
  std::unique_ptr<Orchestrator> orchestrator_;
};

TEST_F(OrchestratorUpdateTest, ASoloServiceOfferedANewerSignedReleaseReportsItReady) {
  ServeRelease();
  WriteConfig("");
  const std::string printed = StartOrchestrator();
  // The construction line reports the running version, the build written in SetUp, whether checks
  // are on, and the publisher name taken from the environment.
  EXPECT_NE(printed.find("orchestrator: update checker constructed \u2014 current=1.0.47 build=19045 check_enabled=1 "
                         "publisher_cn=Ostrik Test Publisher\n"),
            std::string::npos)
      << printed;
  // ready comes only after the download has been checked, so the state is awaited before any file
  // or reply is compared.
  ASSERT_TRUE(WaitForInfo("\"state\":\"ready\""));
  // msi_path names the staged file after the latest version, and the digest is the bundle's, the
  // same one that Feed served.
  const std::string want = "{\"check_enabled\":true,\"latest_version\":\"1.0.48\",\"current_version\":\"1.0.47\","
                           "\"state\":\"ready\",\"failed_reason\":\"\",\"release_notes_url\":\"https://notes/1\","
                           "\"msi_path\":\"C:\\\\ProgramData\\\\Ostrik\\\\updates\\\\ostrik-setup-1.0.48.exe\","
                           "\"driver_msi_version\":\"1.0.1\",\"msi_sha256\":\"" +
                           Sha("good.exe") + "\",\"restart_expected\":true,\"min_driver_msi_version\":\"\"}";
  EXPECT_EQ(Verb("get-update-info"), Body(want));
  // Compared with == inside EXPECT_TRUE so that a mismatch prints no installer bytes.
  EXPECT_TRUE(keelstone::test::ReadFile(Native("updates/ostrik-setup-1.0.48.exe").string()) == Installer("good.exe"));
  EXPECT_EQ(FeedRequests(), 1u);
  // The feed request names the service; the install id goes to the maker's host only.
  const auto requests = server_->RequestsFor("/feed");
  // rfind with position 0 tests for a prefix: the User-Agent starts with the product and running
  // version.
  EXPECT_EQ(requests[0].Header("User-Agent").rfind("Ostrik/1.0.47 (", 0), 0u);
  EXPECT_FALSE(requests[0].HasHeader("X-Ostrik-Install-Id"));
  EXPECT_TRUE(fs::exists(Native("announcements_cache.json")));

  // The control tool's report of the installation.
  EXPECT_EQ(Call(R"({"cmd":"set-update-install-result","body":{"ok":true}})"), Body("{\"ok\":true}"));
  // A success report leaves the state at ready.
  EXPECT_NE(Verb("get-update-info").find("\"state\":\"ready\""), std::string::npos);
  // A failure report with a string reason moves the state to staged_reboot_pending, records the
  // reason as failed_reason, and drops msi_path from the info.
  EXPECT_EQ(Call(R"({"cmd":"set-update-install-result","body":{"ok":false,"reason":"reboot_pending"}})"),
            Body("{\"ok\":true}"));
  const std::string staged = Verb("get-update-info");
  EXPECT_NE(staged.find("\"state\":\"staged_reboot_pending\",\"failed_reason\":\"reboot_pending\""), std::string::npos)
      << staged;
  EXPECT_EQ(staged.find("msi_path"), std::string::npos);
}

// The same offer taken by `ostriksvc --console`, a process of its own on this machine, asked over
// its control pipe.
TEST_F(OrchestratorUpdateTest, AConsoleServiceOfferedANewerSignedReleaseReportsItReady) {
  ServeRelease();
  WriteConfig("");
  const std::string service = std::string(OSTRIK_BINARY_DIR) + "/service/ostriksvc";
  // The shell merges stderr into stdout so WaitForLine sees the orchestrator's lines, and exec
  // replaces the shell with the service ($0, then --console as $@), so the later SIGINT reaches
  // the service itself; the root variable points the child at this test's machine prefix.
  win32::test::ChildProcess program({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", service, "--console"},
                                    {"OSTRIK_WIN_ROOT=" + prefix_.Path().string()});
  const std::string constructed = "orchestrator: update checker constructed \u2014 current=1.0.47";
  // WaitForLine returns the matching line, and the rfind checks that it starts with the
  // construction text.
  ASSERT_EQ(program.WaitForLine(constructed, 60000).rfind(constructed, 0), 0u) << program.Output();
  std::string info;
  // Up to 1200 polls of 50 ms, all over the child's control pipe, since this test starts no
  // orchestrator of its own.
  for (int i = 0; i < 1200 && info.find("\"state\":\"ready\"") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    info = Verb("get-update-info");
  }
  EXPECT_EQ(info.find("{\"status\":0,\"body\":{\"check_enabled\":true,\"latest_version\":\"1.0.48\""), 0u) << info;
  EXPECT_NE(info.find("\"state\":\"ready\""), std::string::npos) << info << program.Output();
  EXPECT_NE(info.find("\"msi_path\":\"C:\\\\ProgramData\\\\Ostrik\\\\updates\\\\ostrik-setup-1.0.48.exe\""),
            std::string::npos)
      << info;
  EXPECT_TRUE(keelstone::test::ReadFile(Native("updates/ostrik-setup-1.0.48.exe").string()) == Installer("good.exe"));
  // SIGINT ends the console service, which must then exit with status 0.
  program.Signal(SIGINT);
  EXPECT_EQ(program.Wait(60000), 0) << program.Output();
}

TEST_F(OrchestratorUpdateTest, CheckUpdatesNowAnswersInItsOrderAndWakesTheTick) {
  // The feed offers the running version, so checks fetch it but have nothing to download.
  server_->SetReply("/feed", keelstone::test::ScriptedReply::Json(200, R"({"schema_version":1,"latest_version":"1.0.47"})"));
  WriteConfig("");
  StartOrchestrator();
  ASSERT_TRUE(WaitForChecks(1));  // the first pass fetched at once
  // The first check is stamped with the clock value at its pass.
  EXPECT_EQ(orchestrator_->last_update_check_time(), kT0);
  // Within 60 s of the check.
  now_ = kT0 + 59;
  // 59 s after the last check counts as recent, so nothing is queued.
  EXPECT_EQ(Verb("check-updates-now"), Body(R"({"ok":true,"queued":false,"recently_checked":true})"));
  // A clock behind the check does not count as recent.
  now_ = kT0 - 1;
  // Hold the next feed reply so that the woken check is still running when asked.
  keelstone::test::ScriptedReply held;
  held.hold_until_client_leaves = true;
  server_->Script("/feed", held);
  // With the clock now one second before the last check, the request queues a check and wakes the
  // tick.
  EXPECT_EQ(Verb("check-updates-now"), Body(R"({"ok":true,"queued":true})"));
  // The woken check is now inside its held fetch.
  ASSERT_TRUE(server_->WaitForHeld(1, std::chrono::seconds(30)));
  // A second request while that fetch is held is answered already_running.
  EXPECT_EQ(Verb("check-updates-now"), Body(R"({"ok":true,"queued":false,"already_running":true})"));
  // The feed client gives up on the held reply; the failed fetch still counts as the check.
  ASSERT_TRUE(WaitForChecks(2));
  // The check is stamped with the clock at its run, kT0 - 1, even though its fetch failed.
  EXPECT_EQ(orchestrator_->last_update_check_time(), kT0 - 1);
  EXPECT_EQ(Verb("check-updates-now"), Body(R"({"ok":true,"queued":false,"recently_checked":true})"));
  // Exactly 60 s after the last check is no longer recent: the window is under 60 s.
  now_ = kT0 + 60;
  EXPECT_EQ(Verb("check-updates-now"), Body(R"({"ok":true,"queued":true})"));
  ASSERT_TRUE(WaitForChecks(3));

  // Switched off: refused first, and no check runs.
  EXPECT_EQ(Call(R"({"cmd":"set-update-settings","body":{"update_check_enabled":false,"usage_ping_enabled":true}})"),
            Body(R"({"ok":true,"update_check_enabled":false,"usage_ping_enabled":true,"update_check_managed":false,)"
                 R"("usage_ping_managed":false})"));
  // The clock is far past the last check, so the refusal that follows can only come from the
  // disabled setting.
  now_ = kT0 + 100000;
  EXPECT_EQ(Verb("check-updates-now"), Body(R"({"ok":false,"error":"update_check_disabled"})"));
  // Even a direct call fetches nothing while checks are off: the count stays at the three earlier
  // fetches.
  orchestrator_->RunAnnouncementCheck(kT0 + 200000);
  EXPECT_EQ(FeedRequests(), 3u);
  EXPECT_NE(Verb("get-update-info").find("\"check_enabled\":false"), std::string::npos);
}

TEST_F(OrchestratorUpdateTest, TheFeedIsFetchedOnceADayAndFailuresEndTheCheckQuietly) {
  server_->SetReply("/feed", keelstone::test::ScriptedReply::Json(404, "{}"));
  WriteConfig("");
  StartOrchestrator();
  ASSERT_TRUE(WaitForChecks(1));
  const std::string before = orchestrator_->GetUpdateInfoJson();
  // One call of RunAnnouncementCheck at time `at`, the expected feed request count after it, and
  // the line it must print; a null line means nothing may be printed at all.
  struct Step {
    int64_t at;
    std::string feed;  // empty: leave the reply as it is
    size_t requests;   // feed requests after the step
    const char* line;  // printed, or null
    bool unreadable_cache = false;
  };
  // A fetch happens only a full 86400 s after the last one; kT0 + 86399 and a clock set back both
  // fetch nothing, and each later step is exactly one day after the previous fetch.
  const Step steps[] = {
      {kT0 + 3600, "", 1, nullptr},      // an hour later: no fetch
      {kT0 + 86399, "", 1, nullptr},     // not quite a day
      {kT0 - 10, "", 1, nullptr},        // a clock set back
      {kT0 + 86400, "", 2, "orchestrator: announcement fetch failed (HTTP 404) \u2014 will retry next 24h tick\n"},
      {kT0 + 2 * 86400, "not json", 3, "orchestrator: announcement fetch failed ("},
      {kT0 + 3 * 86400, R"({"schema_version":1,"latest_version":"1.0.48"})", 4, nullptr},  // no solo_update
      {kT0 + 4 * 86400, R"({"schema_version":1,"latest_version":"1.0.48","solo_update":{"msi_url":"x"}})", 5,
       "orchestrator: solo_update parse failed \u2014 fail-closed, no download\n"},
      {kT0 + 5 * 86400, "", 6, "orchestrator: announcement cache empty/unreadable after fetch \u2014 skipping eval\n",
       true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at - kT0);
    // An empty feed keeps the reply from the step before.
    if (!s.feed.empty()) server_->SetReply("/feed", keelstone::test::ScriptedReply::Json(200, s.feed));
    // The check runs on this thread here; its one open of the cache file fails.
    if (s.unreadable_cache) win32::InjectFailureOnThisThread("CreateFileW", ERROR_ACCESS_DENIED);
    // The capture covers only this call, so each step's printed lines are checked alone.
    testing::internal::CaptureStderr();
    orchestrator_->RunAnnouncementCheck(s.at);
    const std::string printed = testing::internal::GetCapturedStderr();
    // Cleared right after the call, so later steps and the teardown open files normally.
    win32::ClearInjectedFailures();
    EXPECT_EQ(FeedRequests(), s.requests);
    if (s.line != nullptr) EXPECT_NE(printed.find(s.line), std::string::npos) << printed;
    if (s.line == nullptr) EXPECT_EQ(printed, "");
  }
  // Nothing of it reached the updater.
  EXPECT_EQ(orchestrator_->GetUpdateInfoJson(), before);
}

// Stop must end the tick thread while it waits between hourly passes, without another fetch.
TEST_F(OrchestratorUpdateTest, StopDuringTheWaitEndsTheTickAndAFailedWaitPrintsItsLine) {
  server_->SetReply("/feed", keelstone::test::ScriptedReply::Json(200, R"({"schema_version":1,"latest_version":"1.0.47"})"));
  WriteConfig("");
  StartOrchestrator();
  ASSERT_TRUE(WaitForChecks(1));
  EXPECT_TRUE(orchestrator_->solo_tick_running());
  orchestrator_->Stop();
  EXPECT_FALSE(orchestrator_->solo_tick_running());
  EXPECT_EQ(FeedRequests(), 1u);
  // Destroyed before the second orchestrator is built, so only one is alive at a time.
  orchestrator_.reset();

  // The first pass is kept inside its fetch while the wait that follows it is made to fail.
  keelstone::test::ScriptedReply slow = keelstone::test::ScriptedReply::Json(200, R"({"schema_version":1,"latest_version":"1.0.47"})");
  // The 1500 ms delay holds the second orchestrator's first pass inside its fetch while the wait
  // failure is armed.
  slow.delay = std::chrono::milliseconds(1500);
  server_->Script("/feed", slow);
  orchestrator_ = std::make_unique<Orchestrator>(L"C:\\ProgramData\\Ostrik", nullptr);
  orchestrator_->SetTickClockForTesting([this] { return now_.load(); });
  testing::internal::CaptureStderr();
  ASSERT_EQ(orchestrator_->Start(), 0);
  // The second feed request is the new orchestrator's first pass, now inside its delayed fetch.
  ASSERT_TRUE(server_->WaitForRequests(2, std::chrono::seconds(30)));
  // Armed while the pass is still fetching, so the injected failure lands on the tick's wait after
  // the pass.
  win32::InjectFailure("WaitForMultipleObjects", ERROR_INVALID_HANDLE, 1);
  // Straight to the handler: a pipe call would wait on events of its own.
  for (int i = 0; i < 3000 && orchestrator_->HandleCheckUpdatesNow().find("already_running") != std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The pass has ended; its wait follows whether or not the stop comes first, and the join
  // waits for it.
  orchestrator_->Stop();
  const std::string printed = testing::internal::GetCapturedStderr();
  // rc is WAIT_FAILED printed as an unsigned value, and err is the injected ERROR_INVALID_HANDLE
  // (6).
  EXPECT_NE(printed.find("orchestrator: solo tick wait failed (rc=4294967295 err=6) \u2014 hourly passes stop\n"),
            std::string::npos)
      << printed;
}

TEST_F(OrchestratorUpdateTest, ConstructionUsesTheDefaultFeedForNonHttpsAndFindsStagedSwaps) {
  // A left-over installer of the running version and a partial download go; a newer one stays.
  fs::create_directories(Native("updates"));
  // The running version's installer and the partial download are removed at construction; the
  // installer of a newer version is kept.
  for (const char* name : {"ostrik-setup-1.0.47.exe", "ostrik-setup-1.0.49.exe.partial", "ostrik-setup-1.0.49.exe"}) {
    keelstone::test::WriteFile(Native(std::string("updates/") + name).string(), "x");
  }
  // A driver file waits to be replaced at the next start.
  HKEY key = nullptr;
  // The multi-string holds a driver path, then an empty second string, then the extra null that
  // ends the list; the size counts every wchar_t, the final null included.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  const std::wstring renames = std::wstring(L"\\??\\C:\\Windows\\System32\\drivers\\ostrikfs.sys") +
                               std::wstring(1, L'\0') + std::wstring(2, L'\0');
  RegSetValueExW(key, kPendingRenamesValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(renames.data()),
                 static_cast<DWORD>(renames.size() * sizeof(wchar_t)));
  RegCloseKey(key);
  // The http URL is refused at construction in favour of the built-in https default.
  keelstone::test::WriteFile(Native("config.json").string(),
                  R"({"edition":"solo","announcements_url":"http://plain.example/feed"})");
  const std::string printed = StartOrchestrator();
  EXPECT_NE(printed.find("orchestrator: REFUSED non-https announcements_url override ('http://plain.example/feed') "
                         "\u2014 using default https://updates.ostrik.dev/api/solo/announcements-windows\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(orchestrator_->announcements_url(), "https://updates.ostrik.dev/api/solo/announcements-windows");
  // The construction-time cleanup has already run by the time Start returns.
  EXPECT_FALSE(fs::exists(Native("updates/ostrik-setup-1.0.47.exe")));
  EXPECT_FALSE(fs::exists(Native("updates/ostrik-setup-1.0.49.exe.partial")));
  EXPECT_TRUE(fs::exists(Native("updates/ostrik-setup-1.0.49.exe")));
  const std::string info = Verb("get-update-info");
  EXPECT_NE(info.find("\"state\":\"staged_reboot_pending\",\"failed_reason\":\"pending_driver_rename\""),
            std::string::npos)
      << info;
  // Every offer is ignored until the restart.
  ServeRelease();
  // A newer signed release is served, yet the info stays exactly as it was, because a staged state
  // ignores offers.
  orchestrator_->RunAnnouncementCheck(kT0 + 10 * 86400);
  EXPECT_EQ(Verb("get-update-info"), info);
}

TEST_F(OrchestratorUpdateTest, NoBuildNumberAndAnEmptyPublisherFailClosed) {
  HKEY key = nullptr;
  // With CurrentBuildNumber gone, the construction line reports build=0.
  RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_ALL_ACCESS, &key);
  RegDeleteValueW(key, L"CurrentBuildNumber");
  RegCloseKey(key);
  // An empty publisher name makes the check fail closed.
  setenv("OSTRIK_TEST_PUBLISHER_CN", "", 1);
  ServeRelease();
  WriteConfig("");
  const std::string printed = StartOrchestrator();
  // A build of 0 and an empty publisher still leave checks on; the failure comes later, at
  // evaluation.
  EXPECT_NE(printed.find("build=0 check_enabled=1 publisher_cn=(empty: fail-closed)\n"), std::string::npos) << printed;
  ASSERT_TRUE(WaitForInfo("publisher_cn_mismatch"));
  // The mismatch is found before any download: the installer URL is never requested.
  EXPECT_TRUE(server_->RequestsFor("/r/setup.exe").empty());
}

TEST_F(OrchestratorUpdateTest, SettersRefuseEveryWrongShape) {
  // The leading comma joins this member to the config that WriteConfig writes, and the member
  // turns checks off.
  WriteConfig(R"(,"announcements_check_enabled":false)");
  server_->SetReply("/feed", keelstone::test::ScriptedReply::Json(200, R"({"schema_version":1})"));
  StartOrchestrator();
  const struct {
    const char* request;
    const char* reply;
  } install[] = {
      {R"({"cmd":"set-update-install-result","body":{"ok":"false"}})", R"({"ok":false,"error":"invalid_request"})"},
      {R"({"cmd":"set-update-install-result","body":{}})", R"({"ok":false,"error":"invalid_request"})"},
      {R"({"cmd":"set-update-install-result","body":[]})", R"({"ok":false,"error":"invalid_request"})"},
      {R"({"cmd":"set-update-install-result"})", R"({"ok":false,"error":"invalid_request"})"},
      {R"({"cmd":"set-update-install-result","body":{"ok":1}})", R"({"ok":false,"error":"invalid_request"})"},
      {R"({"cmd":"set-update-install-result","body":{"ok":false,"reason":7}})", R"({"ok":true})"},
  };
  // ok must be a JSON boolean inside an object body; with ok false, a reason of the wrong type is
  // accepted rather than refused.
  for (const auto& c : install) EXPECT_EQ(Call(c.request), Body(c.reply)) << c.request;
  // A reason that is not a string reads as none.
  EXPECT_NE(Verb("get-update-info").find("\"state\":\"failed_install\",\"failed_reason\":\"\""), std::string::npos);

  // Both flags are required and must be booleans, and the body must be an object; a check locked
  // off by the config stays off and is reported as managed.
  const std::string invalid = R"({"ok":false,"error":"invalid_request"})";
  const struct {
    std::string request;
    std::string reply;
  } settings[] = {
      {R"({"cmd":"set-update-settings","body":{"update_check_enabled":true}})", invalid},
      {R"({"cmd":"set-update-settings","body":{"usage_ping_enabled":true}})", invalid},
      {R"({"cmd":"set-update-settings","body":{"update_check_enabled":1,"usage_ping_enabled":true}})", invalid},
      {R"({"cmd":"set-update-settings","body":{"update_check_enabled":true,"usage_ping_enabled":null}})", invalid},
      {R"({"cmd":"set-update-settings","body":"x"})", invalid},
      {R"({"cmd":"set-update-settings"})", invalid},
      // The configuration locks the update check off: it stays off and shows as managed.
      {R"({"cmd":"set-update-settings","body":{"update_check_enabled":true,"usage_ping_enabled":false}})",
       R"({"ok":true,"update_check_enabled":false,"usage_ping_enabled":false,"update_check_managed":true,)"
       R"("usage_ping_managed":false})"},
  };
  for (const auto& c : settings) EXPECT_EQ(Call(c.request), Body(c.reply)) << c.request;
  // A byte-order mark and deep nesting, straight to the handlers.
  EXPECT_EQ(orchestrator_->HandleSetUpdateInstallResult("\xEF\xBB\xBF{\"body\":{\"ok\":true}}"), "{\"ok\":true}");
  // 200000 nested brackets get the same invalid_request reply as any other malformed body.
  EXPECT_EQ(orchestrator_->HandleSetUpdateSettings(std::string(200000, '[')), invalid);
  EXPECT_EQ(orchestrator_->HandleSetUpdateInstallResult("not json"), invalid);
  // Checks are off: the first pass fetched nothing.
  EXPECT_EQ(FeedRequests(), 0u);
  // The refusal comes from the setting, since no check has ever run.
  EXPECT_EQ(Verb("check-updates-now"), Body(R"({"ok":false,"error":"update_check_disabled"})"));
}

// An empty config is not the solo edition, so no updater exists; each handler answers with a fixed
// refusal, and a direct check fetches nothing.
TEST_F(OrchestratorUpdateTest, TheFleetEditionHasNoUpdater) {
  keelstone::test::WriteFile(Native("config.json").string(), "{}");
  orchestrator_ = std::make_unique<Orchestrator>(L"C:\\ProgramData\\Ostrik", nullptr);
  testing::internal::CaptureStderr();
  ASSERT_EQ(orchestrator_->Start(), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(orchestrator_->updater(), nullptr);
  EXPECT_EQ(orchestrator_->GetUpdateInfoJson(), R"({"state":"not_applicable"})");
  EXPECT_EQ(orchestrator_->HandleCheckUpdatesNow(), R"({"state":"not_applicable"})");
  EXPECT_EQ(orchestrator_->HandleSetUpdateInstallResult(R"({"body":{"ok":true}})"),
            R"({"ok":false,"error":"not_applicable"})");
  EXPECT_EQ(orchestrator_->HandleSetUpdateSettings(R"({"body":{"update_check_enabled":true,"usage_ping_enabled":true}})"),
            R"({"ok":false,"error":"managed_by_org"})");
  EXPECT_EQ(orchestrator_->HandleSetUpdateSettings("not json"), R"({"ok":false,"error":"managed_by_org"})");
  orchestrator_->RunAnnouncementCheck(kT0);
  EXPECT_EQ(FeedRequests(), 0u);
}

}  // namespace
}  // namespace keelstone::windows

namespace keelstone::windows {
namespace {

// Driver services as the service control manager reports them: one name may be stopping.
class StoppingServices final : public IServiceControl {
 public:
  // The pointer is kept, not copied: the name passed in must outlive this object, as the string
  // literals used here do.
  explicit StoppingServices(const wchar_t* stopping) : stopping_(stopping) {}
  bool Exists(const wchar_t*) override { return true; }
  ServiceInstallState InstallState(const wchar_t*) override { return ServiceInstallState::installed; }
  DWORD StartAndWait(const wchar_t*, DWORD) override { return ERROR_SUCCESS; }
  DWORD CurrentState(const wchar_t* name) override {
    // A null name means no service is stopping; any other service reports SERVICE_RUNNING.
    return stopping_ != nullptr && std::wstring(name) == stopping_ ? SERVICE_STOP_PENDING : SERVICE_RUNNING;
  }

 private:
  const wchar_t* stopping_;
};

// At start, a stopping driver service or the presence of the swap marker key puts the updater in
// staged_reboot_pending; with neither, it stays idle.
TEST_F(OrchestratorUpdateTest, AStagedDriverSwapAtBootHoldsOffReleases) {
  server_->SetReply("/feed", keelstone::test::ScriptedReply::Json(200, R"({"schema_version":1})"));
  WriteConfig("");
  // The printed flags show which of the two signs was found: stop_pending for a stopping service,
  // marker for the key.
  const struct {
    const wchar_t* stopping;
    bool marker;
    const char* line;  // null: nothing found
  } cases[] = {
      {nullptr, false, nullptr},
      {L"ostrikfs", false, "orchestrator: staged driver swap detected at boot (stop_pending=1 marker=0)\n"},
      {nullptr, true, "orchestrator: staged driver swap detected at boot (stop_pending=0 marker=1)\n"},
      {L"ostrikex", true, "orchestrator: staged driver swap detected at boot (stop_pending=1 marker=1)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line == nullptr ? "none" : c.line);
    // Deleted at the start of each case, in the same 64-bit view it is created in, so a marker
    // from an earlier case cannot carry over.
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kDriverSwapMarkerKey, KEY_WOW64_64KEY, 0);
    if (c.marker) {
      HKEY key = nullptr;
      ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kDriverSwapMarkerKey, 0, nullptr, 0,
                                KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
                ERROR_SUCCESS);
      RegCloseKey(key);
    }
    // The check runs in the driver wiring of the start.
    StoppingServices services(c.stopping);
    // The fake is handed over as a raw pointer, so the orchestrator is reset at the end of each
    // case, before the fake leaves scope.
    const std::string printed = StartOrchestrator(&services);
    const std::string info = orchestrator_->GetUpdateInfoJson();
    if (c.line == nullptr) {
      EXPECT_EQ(printed.find("staged driver swap"), std::string::npos) << printed;
      EXPECT_NE(info.find("\"state\":\"idle\""), std::string::npos) << info;
    } else {
      EXPECT_NE(printed.find(c.line), std::string::npos) << printed;
      EXPECT_NE(info.find("\"state\":\"staged_reboot_pending\",\"failed_reason\":\"pending_driver_swap\""),
                std::string::npos)
          << info;
    }
    orchestrator_.reset();
  }
  // A pending driver rename found first keeps its reason.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  // A pending rename of another driver file, ending in the three nulls that close the path, the
  // empty target and the list.
  const std::wstring renames =
      std::wstring(L"\\??\\C:\\Windows\\System32\\drivers\\ostriknet.sys") + std::wstring(3, L'\0');
  RegSetValueExW(key, kPendingRenamesValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(renames.data()),
                 static_cast<DWORD>(renames.size() * sizeof(wchar_t)));
  RegCloseKey(key);
  StoppingServices services(L"ostrikfs");
  StartOrchestrator(&services);
  // Both signs are present, and the rename reason is the one shown.
  EXPECT_NE(orchestrator_->GetUpdateInfoJson().find("\"failed_reason\":\"pending_driver_rename\""), std::string::npos);
  orchestrator_.reset();  // before the service control it was given
}

}  // namespace
}  // namespace keelstone::windows
