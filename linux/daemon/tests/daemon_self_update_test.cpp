// test-label: daemon
// The daemon's side of self-update in-process against the management-server stand-in: the health
// stamp, the installed artifact id, the result file's shipping, the update events of a sync reply
// and the hand-over of a ready package to the update helper.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "linux/daemon/sentrion_daemon.h"
#include "linux/daemon/tests/fake_backend.h"
#include "tests/support/mgmt_standin.h"
#include "tests/support/temp_dir.h"

namespace keelstone {
namespace {

using test::MgmtStandin;
using test::ScriptedReply;
using test::FakeBackend;

constexpr const char* kSyncPath = "/api/agent/sync-policy";

// Wall-clock nanoseconds since the epoch. The test uses it to bracket the stamp's timestamp, so it
// expects the daemon to write the same clock in the same unit.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class DaemonSelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(standin_.Start()); }

  // In offline mode server_url stays unset. The stamp and result paths point into the temp dir, so
  // tests can read, overwrite and delete those files directly.
  DaemonConfig Config(bool offline) {
    DaemonConfig config;
    config.offline_mode = offline;
    if (!offline) config.server_url = standin_.BaseUrl();
    config.token_path = dir_ / "agent_token";
    config.db_path = dir_ / "ostrik.db";
    config.socket_path = "";
    config.state_dir = dir_.Path().string();
    config.healthy_stamp_path = stamp_;
    config.last_update_result_path = result_;
    config.announcements_check_enabled = false;
    return config;
  }

  void Init(bool offline = false, std::unique_ptr<IEnforcementBackend> backend = nullptr) {
    // The token file is written before Init so that it exists when Init runs.
    test::WriteFile(dir_ / "agent_token", standin_.AgentToken() + "\n");
    // The backend is replaced only when a test passes one; it must happen before Init.
    if (backend) daemon_.SetBackend(std::move(backend));
    // Init's log lines are captured and thrown away to keep test output quiet. A non-zero return
    // fails the test at once.
    testing::internal::CaptureStderr();
    const int rc = daemon_.Init(Config(offline));
    (void)testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0);
  }

  // Runs one step with stderr captured and returns what the step logged. Tests use it either to
  // check a log line or only to silence output.
  std::string Quiet(const std::function<void()>& step) {
    testing::internal::CaptureStderr();
    step();
    return testing::internal::GetCapturedStderr();
  }

  // Parses the body of the most recent sync request. When no sync was sent, the document stays
  // unparsed, so callers assert IsObject before trusting any member.
  rapidjson::Document LastSyncRequest() {
    rapidjson::Document doc;
    const auto syncs = standin_.RequestsFor(kSyncPath);
    if (!syncs.empty()) doc.Parse(syncs.back().body.c_str());
    return doc;
  }

  // The update events stored so far, as "type|target_path".
  std::vector<std::string> UpdateEvents() {
    // Flush first so that events the writer still buffers reach the store before the query reads
    // it.
    daemon_.Writer()->Flush();
    std::vector<EventRecord> records;
    (void)daemon_.Store().QueryEvents(100, 0, "", "", "", records);
    std::vector<std::string> out;
    // Records are walked backwards, which gives the sync order the tests expect (the first sync's
    // event comes first).
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      // rfind(prefix, 0) == 0 is a starts-with test. Every agent_update_ event is also checked in
      // passing for the fixed parent_path and action.
      if (it->event_type.rfind("agent_update_", 0) == 0) {
        EXPECT_EQ(it->parent_path, "keelstone-sentrion");
        EXPECT_EQ(it->action, "logged");
        out.push_back(it->event_type + "|" + it->target_path);
      }
    }
    return out;
  }

  // dir_ is declared first because stamp_ and result_ are built from it, and members initialise in
  // declaration order.
  test::TempDir dir_;
  std::string stamp_ = dir_ / "daemon-healthy.stamp";
  std::string result_ = dir_ / "last_update_result.json";
  MgmtStandin standin_;
  SentrionDaemon daemon_;
};

TEST_F(DaemonSelfUpdate, StampAfterTheFirstSyncNamesTheInstalledArtifact) {
  // Written before Init with a CRLF ending; both the stamp and the sync body must still show 42.
  test::WriteFile(dir_ / "installed_artifact.txt", "42\r\n");
  Init();
  // A stamp is pending right after Init, before any sync has run.
  EXPECT_TRUE(daemon_.StampPending());
  const int64_t before = NowNs();
  Quiet([&] {
    (void)daemon_.DoSync(0);
    daemon_.MaybeConsumeHealthyStamp();
  });
  const int64_t after = NowNs();
  const std::string stamp = test::ReadFile(stamp_);
  // The stamp reads "<artifact id>:<nanoseconds>\n". Here substr(3) skips the three characters of
  // "42:", and stoll stops at the newline.
  ASSERT_EQ(stamp.rfind("42:", 0), 0u) << stamp;
  ASSERT_EQ(stamp.back(), '\n');
  const int64_t ns = std::stoll(stamp.substr(3));
  EXPECT_GE(ns, before);
  EXPECT_LE(ns, after);
  struct stat st {};
  ASSERT_EQ(stat(stamp_.c_str(), &st), 0);
  // Only the permission bits are compared: the stamp must be owner read/write and nothing else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(LastSyncRequest()["installed_artifact_id"].GetInt(), 42);

  // The flag is taken once.
  std::filesystem::remove(stamp_);
  // The stamp was removed and consumed again, yet no file appears: the first consume cleared the
  // pending flag.
  Quiet([&] { daemon_.MaybeConsumeHealthyStamp(); });
  EXPECT_FALSE(std::filesystem::exists(stamp_));
}

TEST_F(DaemonSelfUpdate, OfflineWritesNoStamp) {
  Init(true);
  // Offline, consuming the stamp only logs the skip, naming the path.
  const std::string log = Quiet([&] { daemon_.MaybeConsumeHealthyStamp(); });
  EXPECT_FALSE(std::filesystem::exists(stamp_));
  EXPECT_NE(log.find("offline mode: skipping healthy stamp at " + stamp_), std::string::npos) << log;
}

TEST_F(DaemonSelfUpdate, RecoveryToEnforcingStampsAgain) {
  FakeBackend::Script script;
  // The backend starts out failing and blocked. Even so, the first consume writes a stamp (checked
  // below).
  script.create_client_rc = -1;
  script.state = EnforcementState{1, 2, "blocked"};
  auto backend = std::make_unique<FakeBackend>(script);
  // A raw pointer is kept before ownership moves to the daemon, so the test can change the script
  // later. It stays valid while daemon_ lives.
  FakeBackend* fake = backend.get();
  Init(false, std::move(backend));
  Quiet([&] { daemon_.MaybeConsumeHealthyStamp(); });
  ASSERT_TRUE(std::filesystem::exists(stamp_));
  std::filesystem::remove(stamp_);

  fake->SetCreateClientRc(0);
  fake->SetState(EnforcementState{0, 0, ""});
  Quiet([&] { daemon_.DoSetupBlockedRecoveryStep(); });
  // After the backend recovers, the recovery step stamps again. The prefix is "0:" because no
  // installed_artifact.txt exists, and a missing file reads as 0 (see the next test).
  EXPECT_EQ(test::ReadFile(stamp_).rfind("0:", 0), 0u);
}

TEST_F(DaemonSelfUpdate, InstalledArtifactIdIsReadLeniently) {
  Init();
  struct Case {
    const char* content;  // nullptr: no file
    int32_t expected;
  };
  // "42\r\n" gives 42, and "  7 trailing" gives 7 because leading spaces are skipped and trailing
  // text is ignored. Negative values, non-numbers, empty and missing files give 0. So does
  // 99999999999, which is beyond int32. "+12" gives 12.
  const Case cases[] = {{"42\r\n", 42}, {"  7 trailing", 7}, {"-5\n", 0},         {"abc", 0},
                        {"", 0},        {nullptr, 0},       {"99999999999", 0}, {"+12", 12}};
  for (const Case& c : cases) {
    // SCOPED_TRACE cannot take nullptr, so the missing-file case is labelled by hand.
    SCOPED_TRACE(c.content == nullptr ? "missing" : c.content);
    std::filesystem::remove(dir_ / "installed_artifact.txt");
    if (c.content != nullptr) test::WriteFile(dir_ / "installed_artifact.txt", c.content);
    EXPECT_EQ(daemon_.ReadInstalledArtifactId(), c.expected);
    Quiet([&] { (void)daemon_.DoSync(0); });
    const auto request = LastSyncRequest();
    // The sync body carries installed_artifact_id only when the id read is positive.
    EXPECT_EQ(request.HasMember("installed_artifact_id"), c.expected > 0);
  }
  std::filesystem::remove(dir_ / "installed_artifact.txt");
  // With the file missing, a rolled_back result leaves the id at 0, while a success result writes
  // "5\n".
  daemon_.MarkUpdateResult("rolled_back", 5);
  EXPECT_EQ(daemon_.ReadInstalledArtifactId(), 0);
  daemon_.MarkUpdateResult("success", 5);
  EXPECT_EQ(test::ReadFile(dir_ / "installed_artifact.txt"), "5\n");
}

TEST_F(DaemonSelfUpdate, ResultFileIsShippedAndDeletedOnlyOnceStored) {
  Init();
  // Parsing stands or falls by the whole content, so this one good result is reused across the
  // cases that vary only the reply.
  const std::string good = R"({"status":"success","reason":"","at":1,"version":"1.1.0","installed_artifact_id":7,"previous_artifact_id":6})";
  struct Case {
    const char* name;
    std::string content;
    ScriptedReply reply;
    bool embedded;
    bool kept;
  };
  // A valid JSON file is embedded as an object, and it is deleted only when the reply sets
  // last_update_result_stored true. Text that is not JSON is dropped unsent. Empty and 65,536-byte
  // files are neither sent nor deleted. The big case is 6 + 65528 + 2 = 65536 bytes.
  const Case cases[] = {
      {"stored", good, ScriptedReply::Json(200, R"({"last_update_result_stored":true})"), true, false},
      {"not confirmed", good, ScriptedReply::Json(200, R"({"last_update_result_stored":false})"), true, true},
      {"no answer member", good, ScriptedReply::Json(200, "{}"), true, true},
      {"sync failed", good, ScriptedReply::Json(500, "{}"), true, true},
      {"not JSON", "status=success", ScriptedReply::Json(200, R"({"last_update_result_stored":true})"), false, false},
      {"empty", "", ScriptedReply::Json(200, R"({"last_update_result_stored":true})"), false, true},
      {"65,536 bytes", "{\"a\":\"" + std::string(65528, 'x') + "\"}",
       ScriptedReply::Json(200, R"({"last_update_result_stored":true})"), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten every case, because an earlier case may have deleted the file.
    test::WriteFile(result_, c.content);
    standin_.Script(kSyncPath, c.reply);
    Quiet([&] { (void)daemon_.DoSync(0); });
    const auto request = LastSyncRequest();
    ASSERT_TRUE(request.IsObject());
    EXPECT_EQ(request.HasMember("last_update_result") && request["last_update_result"].IsObject(), c.embedded);
    EXPECT_EQ(std::filesystem::exists(result_), c.kept);
  }
}

TEST_F(DaemonSelfUpdate, AnnouncementsOfASyncReplyBecomeEvents) {
  Init();
  // 64 characters, the length of a hex SHA-256 digest.
  const std::string sha(64, 'c');
  auto reply = [&](const std::string& version, int64_t size) {
    return ScriptedReply::Json(200, R"({"agent_update":{"target_version":")" + version +
                                        R"(","download_url":"https://localhost:1/n.deb","sha256":")" + sha +
                                        R"(","size_bytes":)" + std::to_string(size) +
                                        R"(,"jitter_seconds":3600,"target_artifact_id":8}})");
  };
  // Four replies are queued and taken in order. Size 0 is rejected, the slash in the version is
  // rejected, the third reply is announced, and the identical fourth adds no event.
  standin_.Script(kSyncPath, reply("1.2.0", 0));
  standin_.Script(kSyncPath, reply("bad/version", 10));
  standin_.Script(kSyncPath, reply("1.2.0", 10));
  standin_.Script(kSyncPath, reply("1.2.0", 10));
  for (int i = 0; i < 4; ++i) Quiet([&] { (void)daemon_.DoSync(0); });
  EXPECT_EQ(UpdateEvents(), (std::vector<std::string>{"agent_update_rejected|1.2.0 size_bytes out of range",
                                                      "agent_update_rejected|bad/version unsafe target_version",
                                                      "agent_update_announced|1.2.0"}));
}

// An updater that is ready at once, to see what the daemon hands the update helper.
class ReadyUpdater : public SelfUpdater {
 public:
  int OnAnnouncement(const AgentUpdateAnnouncement&) override { return 0; }
  void Tick() override {}
  // state starts at 5, and ResetToIdle sets it to 0. resets counts those calls so a test can check
  // the updater was returned exactly once.
  int GetState() const override { return state; }
  void Stop() override {}
  std::string TargetVersion() const override { return "1.1.0"; }
  // A negative id passes straight through; the launcher receives it as "-3".
  int32_t TargetArtifactId() const override { return -3; }
  std::string TargetSha256() const override { return "new-sha"; }
  std::string PreviousSha256() const override { return ""; }
  std::string PendingPkgPath() const override { return "/p/new.deb"; }
  std::string PreviousPkgPath() const override { return ""; }
  void ResetToIdle() override {
    state = 0;
    ++resets;
  }
  int state = 5;
  int resets = 0;
};

TEST_F(DaemonSelfUpdate, AReadyPackageIsHandedToTheHelperAndTheDaemonStops) {
  Init(true);
  std::vector<std::string> seen;
  // The stub records all six arguments and reports a successful launch with pid 4242.
  daemon_.SetInstallerLauncher([&](const std::string& a, const std::string& b, const std::string& c,
                                   const std::string& d, const std::string& e, int32_t id) {
    seen = {a, b, c, d, e, std::to_string(id)};
    LaunchInstallerResult r;
    r.launched = true;
    r.pid = 4242;
    return r;
  });
  auto updater = std::make_unique<ReadyUpdater>();
  daemon_.InstallUpdater(std::move(updater));
  const std::string log = Quiet([&] { daemon_.PollUpdaterLinux(); });
  // In order: pending package, previous package, service name, target sha, previous sha, artifact
  // id.
  EXPECT_EQ(seen, (std::vector<std::string>{"/p/new.deb", "", "ostrikd.service", "new-sha", "", "-3"}));
  EXPECT_TRUE(daemon_.StopRequested());
  // After a successful hand-over the daemon asks to stop and logs the helper pid and version.
  EXPECT_NE(log.find("agent_update: helper pid=4242 for version=1.1.0; exiting to let systemd respawn"),
            std::string::npos);
  EXPECT_EQ(UpdateEvents(), std::vector<std::string>{"agent_update_installing|1.1.0"});
}

TEST_F(DaemonSelfUpdate, AFailedLaunchReturnsTheUpdaterToIdle) {
  Init(true);
  daemon_.SetInstallerLauncher([](const std::string&, const std::string&, const std::string&, const std::string&,
                                  const std::string&, int32_t) {
    // launched is left at its default and only error is set, so the daemon sees a failed launch.
    LaunchInstallerResult r;
    r.error = "posix_spawn: No such file or directory";
    return r;
  });
  auto updater = std::make_unique<ReadyUpdater>();
  ReadyUpdater* ready = updater.get();
  daemon_.InstallUpdater(std::move(updater));
  Quiet([&] { daemon_.PollUpdaterLinux(); });
  // A failed launch does not stop the daemon; instead it resets the updater once and logs
  // installing followed by failed, with the launcher error.
  EXPECT_FALSE(daemon_.StopRequested());
  EXPECT_EQ(ready->resets, 1);
  EXPECT_EQ(UpdateEvents(), (std::vector<std::string>{
                                "agent_update_installing|1.1.0",
                                "agent_update_failed|1.1.0 launcher: posix_spawn: No such file or directory"}));
}

}  // namespace
}  // namespace keelstone
