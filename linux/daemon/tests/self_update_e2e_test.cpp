// test-label: e2e serial
// Self-update end to end in a private mount namespace: the test daemon's 1.0.0 package installed
// (real dpkg into a temporary root, through wrappers over the dpkg tools), daemon A online under
// the systemd unit stand-in; the management-server stand-in announces 1.1.0 with 1.0.0 as the
// previous package and serves both signed packages over HTTPS (its CA bound over the system
// bundle). A downloads, verifies and hands over to the update helper, which installs 1.1.0 and
// starts daemon B; B's sync reports the new artifact id and ships the success result, which is
// deleted once the server confirms it.
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "linux/daemon/tests/test_signer.h"
#include "linux/daemon/updater_linux.h"
#include "tests/support/child_process.h"
#include "tests/support/mgmt_standin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

namespace keelstone {
namespace {

namespace fs = std::filesystem;
using test::MgmtStandin;
using test::RunProcess;
using test::ScriptedReply;
using test::TestSigner;

// Both the responder and the final scan of recorded requests are keyed on this sync endpoint.
constexpr const char* kSyncPath = "/api/agent/sync-policy";
// Source and build directories come from compile definitions and locate the packaging script and
// the built binaries.
const std::string kSource = OSTRIK_SOURCE_DIR;
const std::string kBinary = OSTRIK_BINARY_DIR;

const char* kScenario = R"SCENARIO(
set -euo pipefail
tools="dpkg dpkg-query dpkg-divert dpkg-statoverride dpkg-repack"
mkdir -p /var/lib/ostrik /var/run/ostrik /var/log "$T/real" "$T/wrap" "$T/unit"
mount -t tmpfs -o mode=0700 tmpfs /var/lib/ostrik
mount -t tmpfs tmpfs /var/run/ostrik
mount -t tmpfs tmpfs /var/log
for t in $tools; do
  touch "$T/real/$t"
  mount --bind "/usr/bin/$t" "$T/real/$t"
  extra=""
  [ "$t" = dpkg ] && extra="--force-script-chrootless --force-depends"
  printf '#!/bin/bash\nexec %s --root=%s %s "$@"\n' "$T/real/$t" "$ROOT" "$extra" > "$T/wrap/$t"
  chmod 755 "$T/wrap/$t"
  mount --bind "$T/wrap/$t" "/usr/bin/$t"
done
printf '#!/bin/bash\nexec %s ctl --dir %s "$@"\n' "$UNIT_STANDIN" "$T/unit" > "$T/wrap/systemctl"
chmod 755 "$T/wrap/systemctl"
mount --bind "$T/wrap/systemctl" /usr/bin/systemctl
mount --bind "$STANDIN_CA" /etc/ssl/certs/ca-certificates.crt

mkdir -p "$ROOT/var/lib/dpkg/info" "$ROOT/var/lib/dpkg/updates"
: > "$ROOT/var/lib/dpkg/status"
dpkg -i "$OLD_DEB" > "$T/install.log" 2>&1
printf 'server_url = %s\n' "$SERVER_URL" >> "$ROOT/etc/ostrik/ostrik.conf"
printf '%s\n' "$TOKEN" > /var/lib/ostrik/agent_token
printf '10\n' > /var/lib/ostrik/installed_artifact.txt

"$UNIT_STANDIN" serve --dir "$T/unit" --unit ostrikd.service -- \
  "$ROOT/usr/sbin/ostrikd" --config "$ROOT/etc/ostrik/ostrik.conf" > "$T/unit.log" 2>&1 &
standin=$!
for _ in $(seq 100); do [ -f "$T/unit/serving" ] && break; sleep 0.1; done
systemctl start ostrikd.service

seen_result=0
outcome=timeout
for _ in $(seq 300); do
  # The daemon removes the file once the server stored it, possibly between a test and a copy.
  if cp /var/lib/ostrik/last_update_result.json "$T/result.json" 2>/dev/null; then
    seen_result=1
  fi
  version=$(dpkg-query -W -f='${db:Status-Status} ${Version}' ostrik-agent 2>/dev/null || true)
  if [ "$seen_result" = 1 ] && [ ! -f /var/lib/ostrik/last_update_result.json ] && [ "$version" = "installed 1.1.0" ]; then
    outcome=done
    break
  fi
  sleep 0.5
done
echo "outcome=$outcome"
echo "version=$(dpkg-query -W -f='${db:Status-Status} ${Version}' ostrik-agent 2>/dev/null || true)"
echo "installed_artifact=$(cat /var/lib/ostrik/installed_artifact.txt 2>/dev/null || true)"
echo "unit=$(systemctl is-active ostrikd.service || true)"
echo "--- update log"; cat /var/log/ostrik-update.log 2>/dev/null || true
echo "--- unit journal"; cat "$T/unit/journal" 2>/dev/null || true
kill -TERM "$standin"
wait "$standin" || true
)SCENARIO";

// Packages the test daemon and keelstone-ctl, returning the path the script is expected to write.
// Version 1.0.0 into out gives out/ostrik-agent_1.0.0_amd64.deb. A failed build is recorded as a
// test failure, but the path is still returned.
std::string BuildPackage(const std::string& out, const std::string& version) {
  const auto r = RunProcess({kSource + "/packaging/build-deb.sh", "--version", version, "--out", out, "--ostrikd",
                             kBinary + "/linux/daemon/ostrikd-test", "--ctl", kBinary + "/linux/ctl/keelstone-ctl"});
  EXPECT_EQ(r.status, 0) << r.err;
  return out + "/ostrik-agent_" + version + "_amd64.deb";
}

// The digest goes into the announcement for the daemon to check the download against. A hashing
// failure is recorded as a test failure.
std::string Sha(const std::string& path) {
  std::string digest, error;
  EXPECT_TRUE(sha256_of_file(path, digest, error)) << error;
  return digest;
}

// Serves a file's bytes unchanged as an octet-stream body.
ScriptedReply Bytes(const std::string& path) {
  ScriptedReply reply;
  reply.content_type = "application/octet-stream";
  reply.body = test::ReadFile(path);
  return reply;
}

TEST(SelfUpdateEndToEnd, AnnouncedPackageIsInstalledAndTheResultShipped) {
  // Skips rather than fails when not root or when a mount namespace cannot be created, probed by
  // running /bin/true under unshare.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the private mount namespace and dpkg";
  if (RunProcess({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/true"}).status != 0) {
    GTEST_SKIP() << "unshare --mount is not permitted here";
  }
  test::TempDir dir;
  const std::string t = dir.Path().string();
  TestSigner signer(t);
  const std::string old_deb = BuildPackage(t + "/old", "1.0.0");
  const std::string new_deb = BuildPackage(t + "/new", "1.1.0");
  ASSERT_TRUE(signer.Sign(old_deb, old_deb + ".asc"));
  ASSERT_TRUE(signer.Sign(new_deb, new_deb + ".asc"));

  test::TestCertificates certs(t);
  MgmtStandin standin(certs.Server());
  ASSERT_TRUE(standin.Start());
  // Policy version 1 with a 10-second heartbeat. The responder withholds the announcement until a
  // sync reports policy_version of at least 1.
  standin.SetPolicy(1, R"({"agent_settings":{"heartbeat_interval":10}})");
  standin.SetReply("/pkg/new.deb", Bytes(new_deb));
  standin.SetReply("/pkg/new.deb.asc", Bytes(new_deb + ".asc"));
  standin.SetReply("/pkg/old.deb", Bytes(old_deb));
  standin.SetReply("/pkg/old.deb.asc", Bytes(old_deb + ".asc"));
  // Announces 1.1.0 as artifact 11 at /pkg/new.deb, with 1.0.0 as artifact 10 at /pkg/old.deb as
  // the previous package. Each package carries its digest and byte size, with jitter set to 0.
  const std::string announcement =
      R"({"agent_update":{"target_version":"1.1.0","target_artifact_id":11,"download_url":")" +
      standin.Url("/pkg/new.deb") + R"(","sha256":")" + Sha(new_deb) + R"(","size_bytes":)" +
      std::to_string(fs::file_size(new_deb)) + R"(,"previous_version":"1.0.0","previous_artifact_id":10,)" +
      R"("previous_url":")" + standin.Url("/pkg/old.deb") + R"(","previous_sha256":")" + Sha(old_deb) +
      R"(","previous_size_bytes":)" + std::to_string(fs::file_size(old_deb)) + R"(,"jitter_seconds":0}})";
  // Requests not from artifact 11 get the announcement once the policy was taken. Requests from 11
  // carrying a result get the stored confirmation, after which the scenario expects the result
  // file to be gone. Anything else gets no scripted reply.
  standin.SetResponder(kSyncPath, [&](const test::RecordedRequest& request) -> std::optional<ScriptedReply> {
    rapidjson::Document doc;
    doc.Parse(request.body.c_str());
    if (!doc.IsObject()) return std::nullopt;
    const bool on_target = doc.HasMember("installed_artifact_id") && doc["installed_artifact_id"].IsInt() &&
                           doc["installed_artifact_id"].GetInt() == 11;
    // Daemon A first takes the policy (its short heartbeat paces the passes), then the update.
    const bool has_policy = doc.HasMember("policy_version") && doc["policy_version"].IsInt() &&
                            doc["policy_version"].GetInt() >= 1;
    if (!on_target) return has_policy ? std::optional<ScriptedReply>(ScriptedReply::Json(200, announcement)) : std::nullopt;
    if (doc.HasMember("last_update_result")) {
      return ScriptedReply::Json(200, R"({"last_update_result_stored":true})");
    }
    return std::nullopt;
  });

  // The scenario is written to a file and run by bash inside the namespace, with a 300-second
  // limit.
  const std::string scenario = t + "/scenario.sh";
  test::WriteFile(scenario, kScenario);
  const auto r = RunProcess({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/bash", scenario},
                            {{"T", t},
                             {"ROOT", t + "/root"},
                             {"OLD_DEB", old_deb},
                             {"STANDIN_CA", certs.CaFile()},
                             {"UNIT_STANDIN", kBinary + "/tests/support/ostrik-unit-standin"},
                             {"SERVER_URL", standin.BaseUrl()},
                             {"TOKEN", standin.AgentToken()}},
                            std::chrono::seconds(300));
  // On failure, install.log shows the output of the 1.0.0 installation.
  ASSERT_EQ(r.status, 0) << r.out << r.err << test::ReadFile(t + "/install.log");
  ASSERT_NE(r.out.find("outcome=done"), std::string::npos) << r.out << test::ReadFile(t + "/unit.log");
  EXPECT_NE(r.out.find("installed_artifact=11"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("unit=active"), std::string::npos) << r.out;
  // Setting OSTRIK_E2E_VERBOSE prints the whole scenario report, including the update log and unit
  // journal.
  if (getenv("OSTRIK_E2E_VERBOSE") != nullptr) printf("%s\n", r.out.c_str());

  // result.json is the copy the scenario took before the daemon deleted the original.
  rapidjson::Document result;
  result.Parse(test::ReadFile(t + "/result.json").c_str());
  ASSERT_TRUE(result.IsObject());
  EXPECT_STREQ(result["status"].GetString(), "success");
  EXPECT_STREQ(result["version"].GetString(), "1.1.0");
  EXPECT_EQ(result["installed_artifact_id"].GetInt(), 11);
  EXPECT_EQ(result["previous_artifact_id"].GetInt(), 10);

  // Daemon B's sync carried the target id and the success result.
  bool shipped = false;
  // Every recorded sync carrying a result must also report artifact 11 and success, and at least
  // one must exist.
  for (const auto& request : standin.RequestsFor(kSyncPath)) {
    rapidjson::Document doc;
    doc.Parse(request.body.c_str());
    if (doc.IsObject() && doc.HasMember("last_update_result")) {
      EXPECT_EQ(doc["installed_artifact_id"].GetInt(), 11);
      EXPECT_STREQ(doc["last_update_result"]["status"].GetString(), "success");
      shipped = true;
    }
  }
  EXPECT_TRUE(shipped);
}

}  // namespace
}  // namespace keelstone
