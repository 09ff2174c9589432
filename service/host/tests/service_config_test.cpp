// test-label: service
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "compat/win32/machine_prefix.h"
#include "core/sentrion_config.h"
#include "service/host/service_config.h"
#include "tests/support/temp_dir.h"

namespace {

using keelstone::Edition;
using keelstone::windows::LoadServiceConfig;
using keelstone::windows::ServiceConfig;

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    keelstone::win32::SetMachineRootForTesting(dir_.Path().string());
    ASSERT_TRUE(keelstone::win32::MakeDirectories(dir_.Path().string() + "/c/od"));
    ASSERT_EQ(store_.Init(dir_.Path().string() + "/c/od/ostrik.db"), 0);
  }
  void TearDown() override {
    store_.Close();
    keelstone::win32::SetMachineRootForTesting("");
  }
  void Write(const std::string& text) { keelstone::test::WriteFile(dir_.Path().string() + "/c/od/config.json", text); }
  std::string Stored(const std::string& key) {
    std::string value;
    store_.GetConfig(key, value);
    return value;
  }

  keelstone::test::TempDir dir_;
  keelstone::SentrionConfig store_;
};

const wchar_t kPath[] = L"C:\\od\\config.json";

TEST_F(ConfigFile, TextsGiveTheirEffectiveSettingsLinesAndStoreMirror) {
  struct Case {
    const char* text;  // nullptr: no file
    int rc;
    bool ctl_only;
    Edition edition;
    bool offline, audit;
    int working_mode;
    int sweep;
    bool usage_ping, announcements;
    const char* line;  // a line the load prints, or ""
    const char* stored_edition;  // "" when nothing is mirrored
  } cases[] = {
      {nullptr, 0, true, Edition::Fleet, false, false, 0, 60, true, true,
       "orchestrator: config.json missing or unreadable at 'C:\\od\\config.json'. Sync loop will not start; ctl "
       "remains available for diagnostics.\n",
       ""},
      {"", 0, true, Edition::Fleet, false, false, 0, 60, true, true, "config.json missing or unreadable", ""},
      {"[1,2]", 0, true, Edition::Fleet, false, false, 0, 60, true, true,
       "orchestrator: config.json parse error \u2014 starting in ctl-only mode\n", ""},
      {"{\"a\":", 0, true, Edition::Fleet, false, false, 0, 60, true, true, "config.json parse error", ""},
      {"{}", 0, false, Edition::Fleet, false, false, 0, 60, true, true, "", "fleet"},
      {"{\"edition\":\"SOLO\"}", 0, false, Edition::Solo, true, false, 1, 60, true, true, "", "solo"},
      {"{\"edition\":\"solo\",\"offline_mode\":true,\"working_mode\":0,\"audit_upload\":true}", 0, false,
       Edition::Solo, true, false, 0, 60, true, true, "", "solo"},
      {"{\"edition\":\"solo\",\"offline_mode\":false}", -1, false, Edition::Solo, false, false, 0, 60, true, true,
       "orchestrator: ApplyEditionDefaults rejected the operator's config: edition=solo + offline_mode_conf", ""},
      {"{\"edition\":\"enterprise\"}", 0, false, Edition::Fleet, false, false, 0, 60, true, true,
       "orchestrator: config.json edition parse error: unknown edition value: enterprise (expected: fleet, solo) "
       "-- defaulting to fleet\n",
       "fleet"},
      {"{\"edition\":5,\"audit_upload\":\"yes\",\"working_mode\":2.5,\"applist_sweep_interval_seconds\":-5}", 0,
       false, Edition::Fleet, false, false, 0, 60, true, true, "", "fleet"},
      {"{\"applist_sweep_interval_seconds\":0,\"audit_upload\":true,\"working_mode\":3}", 0, false, Edition::Fleet,
       false, true, 3, 0, true, true, "", "fleet"},
      {"{\"applist_sweep_interval_seconds\":3000000000}", 0, false, Edition::Fleet, false, false, 0, 60, true, true,
       "", "fleet"},
      {"{\"usage_ping_enabled\":\"on\"}", 0, false, Edition::Fleet, false, false, 0, 60, false, true,
       "[orchestrator] config: usage_ping_enabled must be a JSON boolean; treating as false (usage ping OFF)\n",
       "fleet"},
      {"{\"announcements_check_enabled\":1}", 0, false, Edition::Fleet, false, false, 0, 60, true, true,
       "[orchestrator] config: announcements_check_enabled must be a JSON boolean; ignoring (update check stays "
       "ON)\n",
       "fleet"},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(row++);
    std::remove((dir_.Path().string() + "/c/od/config.json").c_str());
    if (c.text != nullptr) Write(c.text);
    // Each row starts from a fresh store and a fresh configuration.
    store_.SetConfig("edition", "");
    ServiceConfig config;
    bool ctl_only = false;
    testing::internal::CaptureStderr();
    const int rc = LoadServiceConfig(kPath, &config, &store_, &ctl_only);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(ctl_only, c.ctl_only);
    EXPECT_EQ(config.edition, c.edition);
    EXPECT_EQ(config.offline_mode, c.offline);
    EXPECT_EQ(config.audit_upload, c.audit);
    EXPECT_EQ(config.working_mode, c.working_mode);
    EXPECT_EQ(config.applist_sweep_interval_seconds, c.sweep);
    EXPECT_EQ(config.usage_ping_enabled, c.usage_ping);
    EXPECT_EQ(config.announcements_check_enabled, c.announcements);
    if (*c.line) {
      EXPECT_NE(printed.find(c.line), std::string::npos) << printed;
    } else {
      EXPECT_EQ(printed, "");
    }
    EXPECT_EQ(Stored("edition"), c.stored_edition);
    if (*c.stored_edition) {
      EXPECT_EQ(Stored("offline_mode"), c.offline ? "1" : "0");
      EXPECT_EQ(Stored("audit_upload"), c.audit ? "1" : "0");
      EXPECT_EQ(Stored("working_mode"), std::to_string(c.working_mode));
    }
  }
}

TEST_F(ConfigFile, StoredWslChoiceWinsAndMembersAreRead) {
  Write("{\"server_url\":\"https://mgmt.example\",\"allow_unprotected_wsl\":true,\"interval_seconds\":45,"
        "\"pinned_spki_sha256_b64\":\"pin\",\"allow_empty_pin\":true,\"announcements_url\":\"https://a\"}");
  store_.SetConfig("allow_unprotected_wsl", "0");
  ServiceConfig config;
  ASSERT_EQ(LoadServiceConfig(kPath, &config, &store_), 0);
  EXPECT_FALSE(config.allow_unprotected_wsl);
  EXPECT_EQ(Stored("allow_unprotected_wsl"), "0");
  EXPECT_EQ(config.server_url, "https://mgmt.example");
  EXPECT_EQ(config.server_url_wide, L"https://mgmt.example");
  EXPECT_EQ(config.interval_seconds, 45);
  EXPECT_EQ(config.pinned_spki_sha256_b64, "pin");
  EXPECT_TRUE(config.allow_empty_pin);
  EXPECT_EQ(config.announcements_url, "https://a");
}

TEST_F(ConfigFile, OversizedAndDeeplyNestedFilesAreParseErrors) {
  // Over 262143 bytes: cut by the read limit, then not JSON.
  Write("{\"server_url\":\"" + std::string(300000, 'a') + "\"}");
  ServiceConfig config;
  bool ctl_only = false;
  testing::internal::CaptureStderr();
  EXPECT_EQ(LoadServiceConfig(kPath, &config, &store_, &ctl_only), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("parse error"), std::string::npos);
  EXPECT_TRUE(ctl_only);
  EXPECT_TRUE(config.server_url.empty());
  // 100,000 nested brackets: a parse error, never a crash.
  Write(std::string(100000, '['));
  testing::internal::CaptureStderr();
  EXPECT_EQ(LoadServiceConfig(kPath, &config, &store_, &ctl_only), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("parse error"), std::string::npos);
  Write(std::string(100000, '[') + std::string(100000, ']'));
  testing::internal::CaptureStderr();
  EXPECT_EQ(LoadServiceConfig(kPath, &config, &store_, &ctl_only), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("parse error"), std::string::npos);
}

}  // namespace
