// test-label: daemon
// The Linux package updater against the HTTPS management-server stand-in: announcement rules,
// downloads with their caps and redirects, the real gpgv check, and what is left on disk.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "linux/daemon/tests/test_signer.h"
#include "linux/daemon/updater_linux.h"
#include "tests/support/mgmt_standin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

namespace keelstone {
namespace {

using test::MgmtStandin;
using test::ScriptedReply;
using test::TestSigner;

const std::string kShaA(64, 'a');
const std::string kShaB(64, 'b');

ScriptedReply Bytes(const std::string& body) {
  ScriptedReply reply;
  reply.content_type = "application/octet-stream";
  reply.body = body;
  return reply;
}

std::string Sha(const std::string& path) {
  std::string digest, error;
  EXPECT_TRUE(sha256_of_file(path, digest, error)) << error;
  return digest;
}

bool FolderEmpty(const std::string& path) {
  return std::filesystem::is_empty(path);
}

TEST(UpdaterAnnouncement, RefusesWhatItCannotHandleSafely) {
  test::TempDir dir;
  UpdaterLinux updater({dir / "pending", 524288000}, std::make_unique<CurlDownloader>());
  struct Case {
    const char* name;
    std::string version;
    std::string sha;
    uint64_t size;
    std::string previous_url;
    std::string previous_sha;
    uint64_t previous_size;
    int expected;
  };
  const Case cases[] = {
      {"plain", "1.2.3", kShaA, 10, "", "", 0, 0},
      {"65 bytes", std::string(65, '1'), kShaA, 10, "", "", 0, 2},
      {"64 bytes", std::string(64, '1'), kShaA, 10, "", "", 0, 0},
      {"leading dot", ".1", kShaA, 10, "", "", 0, 2},
      {"leading dash", "-1", kShaA, 10, "", "", 0, 2},
      {"dot dot", "1..2", kShaA, 10, "", "", 0, 2},
      {"slash", "1/2", kShaA, 10, "", "", 0, 2},
      {"space", "1 2", kShaA, 10, "", "", 0, 2},
      {"empty", "", kShaA, 10, "", "", 0, 2},
      {"uppercase digest", "1.2.4", std::string(64, 'A'), 10, "", "", 0, 2},
      {"short digest", "1.2.4", std::string(63, 'a'), 10, "", "", 0, 2},
      {"size zero", "1.2.4", kShaA, 0, "", "", 0, 3},
      {"previous digest bad", "1.2.4", kShaA, 10, "https://x/p.deb", "xyz", 5, 2},
      {"previous size zero", "1.2.4", kShaA, 10, "https://x/p.deb", kShaB, 0, 3},
      {"previous ignored without url", "1.2.5", kShaA, 10, "", "junk", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    updater.ResetToIdle();
    EXPECT_EQ(updater.OnAnnouncement(c.version, 7, "https://x/n.deb", "", c.sha, c.size, c.previous_url, "",
                                     c.previous_sha, c.previous_size, 3600),
              c.expected);
    EXPECT_EQ(updater.GetState(), c.expected == 0 ? UpdaterLinux::Announced : UpdaterLinux::Idle);
  }
}

TEST(UpdaterAnnouncement, SameVersionIsIgnoredAndPathsFollowTheDigests) {
  test::TempDir dir;
  const std::string pending = dir / "pending";
  UpdaterLinux updater({pending, 524288000}, std::make_unique<CurlDownloader>());
  struct stat st {};
  ASSERT_EQ(stat(pending.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_EQ(updater.OnAnnouncement("2.0.0", 9, "https://x/n.deb", "", kShaA, 10, "https://x/p.deb", "", kShaB, 5, 3600),
            0);
  EXPECT_EQ(updater.PendingPkgPath(), pending + "/aaaaaaaaaaaaaaaa.deb");
  EXPECT_EQ(updater.PreviousPkgPath(), pending + "/bbbbbbbbbbbbbbbb.deb");
  EXPECT_EQ(updater.TargetArtifactId(), 9);
  EXPECT_EQ(updater.OnAnnouncement("2.0.0", 10, "https://y/n.deb", "", kShaB, 10, "", "", "", 0, 0), 1);
  EXPECT_EQ(updater.TargetSha256(), kShaA);

  ASSERT_EQ(updater.OnAnnouncement("2.0.1", 11, "https://x/n.deb", "", kShaB, 10, "", "", "", 0, 3600), 0);
  EXPECT_EQ(updater.PreviousPkgPath(), "");
  EXPECT_EQ(updater.PreviousSha256(), "");
}

class UpdaterDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin_.Start());
    std::filesystem::create_directories(work_);
    new_pkg_ = Package("new", 20000);
    prev_pkg_ = Package("prev", 12000);
    updater_ = std::make_unique<UpdaterLinux>(UpdaterLinuxConfig{pending_, 524288000},
                                              std::make_unique<CurlDownloader>(certs_.CaFile()));
  }

  // Writes a package of `size` bytes with its release signature and serves both; its path.
  std::string Package(const std::string& name, size_t size) {
    const std::string path = work_ + "/" + name + ".deb";
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + name.size()) & 0xff);
    test::WriteFile(path, body);
    EXPECT_TRUE(signer_.Sign(path, path + ".asc"));
    standin_.SetReply("/pkg/" + name + ".deb", Bytes(body));
    standin_.SetReply("/pkg/" + name + ".deb.asc", Bytes(test::ReadFile(path + ".asc")));
    return path;
  }

  int Announce(const std::string& version, bool with_previous, uint64_t size = 0) {
    return updater_->OnAnnouncement(version, 42, standin_.Url("/pkg/new.deb"), "", Sha(new_pkg_),
                                    size != 0 ? size : std::filesystem::file_size(new_pkg_),
                                    with_previous ? standin_.Url("/pkg/prev.deb") : "", "",
                                    with_previous ? Sha(prev_pkg_) : "",
                                    with_previous ? std::filesystem::file_size(prev_pkg_) : 0, 0);
  }

  int RunToEnd() {
    for (int i = 0; i < 3000; ++i) {
      updater_->Tick();
      const int state = updater_->GetState();
      if (state == UpdaterLinux::Ready || state == UpdaterLinux::Failed) {
        updater_->Tick();  // reaps the worker
        return state;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  test::TempDir dir_;
  test::TestCertificates certs_{dir_.Path().string()};
  MgmtStandin standin_{certs_.Server()};
  std::string work_ = dir_ / "work";
  std::string pending_ = dir_ / "pending";
  TestSigner signer_{dir_.Path().string()};
  std::string new_pkg_;
  std::string prev_pkg_;
  std::unique_ptr<UpdaterLinux> updater_;
};

TEST_F(UpdaterDownload, BothPackagesArriveVerified) {
  ASSERT_EQ(Announce("1.1.0", true), 0);
  ASSERT_EQ(RunToEnd(), UpdaterLinux::Ready) << updater_->LastError();
  EXPECT_EQ(test::ReadFile(updater_->PendingPkgPath()), test::ReadFile(new_pkg_));
  EXPECT_EQ(test::ReadFile(updater_->PreviousPkgPath()), test::ReadFile(prev_pkg_));
  EXPECT_TRUE(std::filesystem::exists(updater_->PendingPkgPath() + ".asc"));
  EXPECT_TRUE(std::filesystem::exists(updater_->PreviousPkgPath() + ".asc"));
  struct stat st {};
  ASSERT_EQ(stat(updater_->PendingPkgPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(pending_), {}), 4);
}

TEST_F(UpdaterDownload, ARedirectIsFollowed) {
  standin_.SetReply("/moved/new.deb", ScriptedReply::Redirect(302, "/pkg/new.deb"));
  ASSERT_EQ(updater_->OnAnnouncement("1.1.0", 42, standin_.Url("/moved/new.deb"), standin_.Url("/pkg/new.deb.asc"),
                                     Sha(new_pkg_), std::filesystem::file_size(new_pkg_), "", "", "", 0, 0),
            0);
  EXPECT_EQ(RunToEnd(), UpdaterLinux::Ready) << updater_->LastError();
}

TEST_F(UpdaterDownload, BadInputFailsAndLeavesNothingPending) {
  const std::string base = standin_.BaseUrl();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<int()> announce;
    std::string error_begins;
  };
  const std::string pending_new = pending_ + "/" + Sha(new_pkg_).substr(0, 16) + ".deb";
  const Case cases[] = {
      {"package larger than announced", [] {}, [&] { return Announce("2.0.1", false, 1000); },
       "download " + base + "/pkg/new.deb: pkg exceeded max size 1000"},
      {"404", [&] { standin_.SetReply("/pkg/new.deb", ScriptedReply::Json(404, "{}")); },
       [&] { return Announce("2.0.2", false); }, "download " + base + "/pkg/new.deb: http 404"},
      {"redirect loop", [&] { standin_.SetReply("/pkg/new.deb", ScriptedReply::Redirect(302, "/pkg/new.deb")); },
       [&] { return Announce("2.0.3", false); }, "download " + base + "/pkg/new.deb: curl: "},
      {"foreign signature",
       [&] {
         ASSERT_TRUE(signer_.Sign(new_pkg_, work_ + "/foreign.asc", TestSigner::Key::Stranger));
         standin_.SetReply("/pkg/new.deb.asc", Bytes(test::ReadFile(work_ + "/foreign.asc")));
       },
       [&] { return Announce("2.0.4", false); }, "gpg verify on " + pending_new + ": gpgv exited non-zero"},
      {"truncated signature",
       [&] {
         const std::string sig = test::ReadFile(new_pkg_ + ".asc");
         standin_.SetReply("/pkg/new.deb.asc", Bytes(sig.substr(0, sig.size() - 40)));
       },
       [&] { return Announce("2.0.5", false); }, "gpg verify on " + pending_new + ": gpgv exited non-zero"},
      {"65,537-byte signature", [&] { standin_.SetReply("/pkg/new.deb.asc", Bytes(std::string(65537, 's'))); },
       [&] { return Announce("2.0.6", false); },
       "download sig " + base + "/pkg/new.deb.asc: pkg exceeded max size 65536"},
      {"digest differs", [&] { standin_.SetReply("/pkg/new.deb", Bytes(std::string(20000, 'z'))); },
       [&] { return Announce("2.0.7", false); }, "sha256 mismatch on " + pending_new + ": got "},
      {"previous fails after the new one arrived", [&] { standin_.SetReply("/pkg/prev.deb", ScriptedReply::Json(404, "{}")); },
       [&] { return Announce("2.0.8", true); }, "download " + base + "/pkg/prev.deb: http 404"},
      {"plain http is refused", [] {},
       [&] {
         return updater_->OnAnnouncement("2.0.9", 1, "http://127.0.0.1:" + std::to_string(standin_.Port()) + "/pkg/new.deb",
                                         "", Sha(new_pkg_), 20000, "", "", "", 0, 0);
       },
       "download http://127.0.0.1:" + std::to_string(standin_.Port()) + "/pkg/new.deb: curl: "},
      {"redirect to plain http is refused",
       [&] {
         standin_.SetReply("/pkg/new.deb", ScriptedReply::Redirect(302, "http://127.0.0.1:" +
                                                                            std::to_string(standin_.Port()) + "/x"));
       },
       [&] { return Announce("2.0.10", false); }, "download " + base + "/pkg/new.deb: curl: "},
      {"credentials in the URL stay out of the error",
       [&] { standin_.SetReply("/pkg/new.deb", ScriptedReply::Json(404, "{}")); },
       [&] {
         const std::string url = "https://user:secret@localhost:" + std::to_string(standin_.Port()) +
                                 "/pkg/new.deb?token=secret#frag";
         return updater_->OnAnnouncement("2.0.11", 1, url, standin_.Url("/pkg/new.deb.asc"), Sha(new_pkg_), 20000, "",
                                         "", "", 0, 0);
       },
       "download " + base + "/pkg/new.deb: http 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_.ClearReplies();
    (void)Package("new", 20000);
    (void)Package("prev", 12000);
    c.arrange();
    ASSERT_EQ(c.announce(), 0);
    ASSERT_EQ(RunToEnd(), UpdaterLinux::Failed);
    const std::string error = updater_->LastError();
    EXPECT_EQ(error.rfind(c.error_begins, 0), 0u) << error;
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    EXPECT_TRUE(FolderEmpty(pending_));
  }
}

TEST_F(UpdaterDownload, TheConfiguredCapBoundsEvenALargerAnnouncement) {
  updater_ = std::make_unique<UpdaterLinux>(UpdaterLinuxConfig{pending_, 5000},
                                            std::make_unique<CurlDownloader>(certs_.CaFile()));
  ASSERT_EQ(Announce("5.0.0", false, 524288000), 0);
  ASSERT_EQ(RunToEnd(), UpdaterLinux::Failed);
  EXPECT_EQ(updater_->LastError(), "download " + standin_.Url("/pkg/new.deb") + ": pkg exceeded max size 5000");
}

TEST_F(UpdaterDownload, ANewVersionStopsTheRunningWorkerAndStartsOver) {
  ScriptedReply slow = Bytes(test::ReadFile(new_pkg_));
  slow.delay = std::chrono::seconds(3);
  standin_.Script("/pkg/new.deb", slow);
  ASSERT_EQ(Announce("3.0.0", false), 0);
  updater_->Tick();
  ASSERT_EQ(updater_->GetState(), UpdaterLinux::Downloading);
  ASSERT_TRUE(standin_.WaitForRequests(1, std::chrono::seconds(10)));
  // The held transfer is aborted by the flag at its next chunk or ends with the stand-in's delay;
  // either way the old worker is joined before the new announcement is stored.
  ASSERT_EQ(Announce("3.0.1", false), 0);
  EXPECT_EQ(updater_->TargetVersion(), "3.0.1");
  EXPECT_EQ(RunToEnd(), UpdaterLinux::Ready) << updater_->LastError();
}

TEST_F(UpdaterDownload, StopEndsADownloadAndTheFailedVersionIsNotRetried) {
  ASSERT_EQ(Announce("4.0.0", false, 10), 0);
  EXPECT_EQ(RunToEnd(), UpdaterLinux::Failed);
  EXPECT_EQ(Announce("4.0.0", false), 1);
  updater_->Stop();
  updater_->Stop();
  EXPECT_EQ(updater_->GetState(), UpdaterLinux::Failed);
}

}  // namespace
}  // namespace keelstone
