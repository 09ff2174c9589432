// test-label: service
#include "service/aitools/scan_driver.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "service/aitools/scan_budget.h"
#include "service/aitools/scan_report.h"
#include "service/aitools/tests/scan_machine.h"
#include "service/aitools/win_accounts.h"
#include "service/aitools/win_file_access.h"
#include "service/aitools/win_scan.h"
#include "tests/support/temp_dir.h"

namespace keelstone::aitools {
namespace {

const ReportHeader kHeader{"3f1c2a9e-0000-4000-8000-000000000001", 1};

std::string Body(const ScanResult& result) { return SerializeAiToolsReport(result, kHeader, false); }

void SetRequirementsPath(DWORD type, const std::wstring& data) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Policies\\OpenAI\\Codex", 0, nullptr, 0,
                            KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, L"RequirementsPath", 0, type, reinterpret_cast<const BYTE*>(data.data()),
                           static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// The process's system access with the ProgramData known folder unavailable.
class NoProgramData : public WinSystem {
 public:
  explicit NoProgramData(WinSystem& inner) : inner_(inner) {}
  RegistryValue QueryValue(const std::wstring& subkey, const std::wstring& name) override {
    return inner_.QueryValue(subkey, name);
  }
  uint32_t EnumProfileKey(uint32_t index, std::wstring* name) override { return inner_.EnumProfileKey(index, name); }
  ProfileListSnapshot ProfileListInfo() override { return inner_.ProfileListInfo(); }
  std::optional<std::wstring> ProgramDataPath() override { return std::nullopt; }
  std::optional<std::wstring> ExpandEnvironment(const std::wstring& text) override {
    return inner_.ExpandEnvironment(text);
  }
  uint32_t AdminGroupMembers(uintptr_t* resume, std::vector<std::string>* sids) override {
    return inner_.AdminGroupMembers(resume, sids);
  }

 private:
  WinSystem& inner_;
};

// Reports the budget spent once the two machine folders have been opened.
class SpentAfterMachine : public FileAccess {
 public:
  explicit SpentAfterMachine(FileAccess& inner) : inner_(inner) {}
  OpenResult OpenRoot(std::string_view path, const OpenSpec& spec) override {
    if (spec.kind == OpenKind::machine) ++machine_opens_;
    if (spec.kind != OpenKind::machine) ++account_opens_;
    return inner_.OpenRoot(path, spec);
  }
  bool Exhausted() override { return machine_opens_ >= 2 || inner_.Exhausted(); }
  bool TakeBytes(uint64_t count) override { return inner_.TakeBytes(count); }
  bool IsAbsolute(std::string_view path) override { return inner_.IsAbsolute(path); }
  bool SamePath(std::string_view a, std::string_view b) override { return inner_.SamePath(a, b); }
  std::string PathKey(std::string_view path) override { return inner_.PathKey(path); }
  int account_opens_ = 0;

 private:
  FileAccess& inner_;
  int machine_opens_ = 0;
};

class aitools_ScanDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!machine_.Build(testing::ScanFixtureDir() + "/machine.json", &why)) GTEST_SKIP() << why;
  }
  ScanResult ScanMachineNow() {
    WinSystem& system = DefaultWinSystem();
    return RunWinScan(system, WinScanPaths(system), [] { return false; });
  }
  static bool HasError(const ScanResult& result, Tool tool, const std::string& user, ErrorCode code) {
    for (const ScanError& e : result.errors) {
      if (e.tool == tool && e.user == user && e.code == code) return true;
    }
    return false;
  }

  testing::ScanMachine machine_;
};

TEST_F(aitools_ScanDriver, WholeScanMatchesTheGoldenBody) {
  const ScanResult result = ScanMachineNow();
  EXPECT_EQ(Body(result) + "\n", test::ReadFile(testing::ScanFixtureDir() + "/golden_body.json"));
  // What the golden body stands for, told once more in words.
  EXPECT_TRUE(result.managed_claude_code);
  EXPECT_TRUE(result.managed_codex);
  EXPECT_FALSE(result.complete);  // carol's home belongs to bob
  for (Tool tool : {Tool::claude_code, Tool::codex, Tool::cursor}) {
    EXPECT_TRUE(HasError(result, tool, "carol", ErrorCode::not_owned)) << ToolName(tool);
  }
}

TEST_F(aitools_ScanDriver, RequirementsPathOverridesTheMachineFolder) {
  struct Case {
    const char* what;
    DWORD type;
    std::wstring data;
    bool error;
    ErrorCode code;
    const char* requirement;  // the member the loaded requirements hold
  };
  const Case cases[] = {
      {"drive path", REG_SZ, L"D:\\cfg\\req.toml", false, ErrorCode::unreadable, "allowed_approval_policies"},
      {"lower-case drive, expandable", REG_EXPAND_SZ, L"d:\\cfg\\req.toml", false, ErrorCode::unreadable,
       "allowed_approval_policies"},
      {"UNC", REG_SZ, L"\\\\server\\share\\req.toml", true, ErrorCode::remote_fs, nullptr},
      {"relative", REG_SZ, L"cfg\\req.toml", true, ErrorCode::unreadable, nullptr},
      {"drive root only", REG_SZ, L"D:\\", true, ErrorCode::unreadable, nullptr},
      {"two strings", REG_MULTI_SZ, std::wstring(L"D:\\cfg\\req.toml\0D:\\x.toml\0", 27), true,
       ErrorCode::unreadable, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetRequirementsPath(c.type, c.data);
    WinSystem& system = DefaultWinSystem();
    const ScanPaths paths = WinScanPaths(system);
    EXPECT_FALSE(paths.read_managed_config_toml);
    ScanBudget budget(nullptr, nullptr);
    WinFileAccess files(budget, {}, kListingEntryLimit);
    ScanResult result;
    const Machine machine = LoadMachine(files, paths, DocumentLoader(), result);
    EXPECT_TRUE(result.managed_codex);
    EXPECT_EQ(machine.codex_error.set, c.error);
    if (c.error) {
      EXPECT_EQ(machine.codex_error.code, c.code);
      EXPECT_FALSE(machine.codex_requirements);  // none read, not even the machine folder's
      EXPECT_TRUE(HasError(result, Tool::codex, "", c.code));
    } else {
      ASSERT_TRUE(machine.codex_requirements);
      EXPECT_TRUE(machine.codex_requirements->HasMember(c.requirement));
      EXPECT_EQ(paths.codex_requirements_file_name, "req.toml");
      EXPECT_EQ(paths.codex_requirements_folder, "D:\\cfg");
    }
    // The machine config.toml is read either way; managed_config.toml never is on Windows.
    EXPECT_TRUE(machine.codex_machine_config);
    EXPECT_FALSE(machine.codex_managed_config);
  }
}

TEST_F(aitools_ScanDriver, ProgramDataUnavailableFallsBackToTheUsualFolder) {
  NoProgramData system(DefaultWinSystem());
  const ScanPaths paths = WinScanPaths(system);
  EXPECT_EQ(paths.codex_machine_folder, "C:\\ProgramData\\OpenAI\\Codex");
  const ScanResult result = RunWinScan(system, paths, [] { return false; });
  EXPECT_EQ(Body(result) + "\n", test::ReadFile(testing::ScanFixtureDir() + "/golden_body.json"));
}

TEST_F(aitools_ScanDriver, ElevenProfilesGiveTen) {
  testing::ScanMachine prefix;
  std::string files;
  for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}) {
    files += std::string(R"({"path": "C:\\Users\\dave\\.codex\\)") + name +
             R"(.config.toml", "owner": "dave", "text": "model = \"m\"\n"},)";
  }
  files += R"({"path": "C:\\Users\\dave\\.codex\\.config.toml", "owner": "dave", "text": ""})";
  std::string why;
  ASSERT_TRUE(prefix.BuildFromText(R"({"drives": {"C": {"type": 3, "fs": "NTFS"}},
      "accounts": [{"name": "dave", "sid": "S-1-5-21-9-9-9-1001", "uid": 42201}],
      "directories": [{"path": "C:\\Users\\dave", "owner": "dave"}, {"path": "C:\\Users\\erin", "owner": "dave"}],
      "files": [)" + files + "]}",
                                   &why))
      << why;
  ScanBudget budget(nullptr, nullptr);
  WinFileAccess access(budget, {{"S-1-5-21-9-9-9-1001", "C:\\Users\\dave", false}}, kListingEntryLimit);
  OpenResult home = access.OpenRoot("C:\\Users\\dave", {OpenKind::home, 1});
  ASSERT_EQ(home.status, AccessStatus::ok);
  ScanResult result;
  const HomeFiles loaded =
      LoadHomeFiles(access, *home.dir, MakeEntryScope(Tool::codex, "dave", Origin::user, ""), result);
  ASSERT_EQ(loaded.codex_profiles.size(), kMaxCodexProfiles);
  EXPECT_EQ(loaded.codex_profiles.front().first, "a");
  EXPECT_EQ(loaded.codex_profiles.back().first, "j");
  for (const auto& profile : loaded.codex_profiles) EXPECT_TRUE(profile.second.document) << profile.first;
  EXPECT_FALSE(result.complete);
  EXPECT_TRUE(result.errors.empty());

  // A home without any of the files: nothing present, no error, nothing incomplete.
  WinFileAccess second(budget, {{"S-1-5-21-9-9-9-1001", "C:\\Users\\erin", false}}, kListingEntryLimit);
  OpenResult empty = second.OpenRoot("C:\\Users\\erin", {OpenKind::home, 1});
  ASSERT_EQ(empty.status, AccessStatus::ok);
  ScanResult quiet;
  const HomeFiles none = LoadHomeFiles(second, *empty.dir, MakeEntryScope(Tool::codex, "erin", Origin::user, ""), quiet);
  EXPECT_FALSE(none.claude_state.present);
  EXPECT_FALSE(none.codex_user_config.present);
  EXPECT_TRUE(none.codex_profiles.empty());
  EXPECT_TRUE(quiet.complete);
  EXPECT_TRUE(quiet.errors.empty());
}

TEST_F(aitools_ScanDriver, BudgetSpentBeforeTheFirstAccount) {
  WinSystem& system = DefaultWinSystem();
  ScanBudget budget(nullptr, nullptr);
  const ExhaustedFn never = [] { return false; };
  AccountEnumeration enumeration = EnumerateWinAccounts(system, CollectAdminSids(system, never), never);
  WinFileAccess inner(budget, enumeration.owner_records, kListingEntryLimit);
  SpentAfterMachine files(inner);
  AccountList accounts;
  accounts.accounts = enumeration.accounts;
  ASSERT_FALSE(accounts.accounts.empty());
  const ScanResult result = Scan(files, accounts, WinScanPaths(system), DocumentLoader());
  EXPECT_EQ(files.account_opens_, 0);
  EXPECT_FALSE(result.complete);
  EXPECT_TRUE(result.managed_claude_code);  // what the machine-wide sources gave
  EXPECT_TRUE(result.managed_codex);
  for (const Finding& f : result.findings) EXPECT_TRUE(f.user.empty()) << f.user;
  for (const McpServer& s : result.servers) EXPECT_TRUE(s.user.empty()) << s.user;
}

TEST_F(aitools_ScanDriver, ManagedPreferencesNeedAFolderAndALoader) {
  // Another platform's documents, here JSON files the test's loader parses.
  testing::ScanMachine prefix;
  std::string why;
  ASSERT_TRUE(prefix.BuildFromText(R"({"drives": {"C": {"type": 3, "fs": "NTFS"}},
      "directories": [{"path": "C:\\Prefs"}],
      "files": [
        {"path": "C:\\Prefs\\com.anthropic.claudecode.plist", "text": "{\"managedSourcesBehavior\": 2}"},
        {"path": "C:\\Prefs\\com.openai.codex.plist",
         "text": "{\"config_toml_base64\": \"c2FuZGJveF9tb2RlID0gInJlYWQtb25seSIK\", \"requirements_toml_base64\": \"*\"}"}
      ]})",
                                   &why))
      << why;
  ScanPaths paths;
  paths.managed_preferences_folder = "C:\\Prefs";
  paths.claude_managed_folder = "C:\\NoClaude";
  paths.codex_machine_folder = "C:\\NoCodex";
  const DocumentLoader loader = [](std::string_view text) { return ParseConfigText(text, ConfigFormat::json).document; };
  ScanBudget budget(nullptr, nullptr);
  WinFileAccess files(budget, {}, kListingEntryLimit);
  {
    ScanResult result;
    const Machine machine = LoadMachine(files, paths, DocumentLoader(), result);  // no loader: skipped
    EXPECT_FALSE(result.managed_claude_code);
    EXPECT_FALSE(machine.claude_policy);
  }
  ScanResult result;
  const Machine machine = LoadMachine(files, paths, loader, result);
  EXPECT_TRUE(result.managed_claude_code);
  EXPECT_TRUE(result.managed_codex);
  ASSERT_TRUE(machine.claude_policy);
  EXPECT_EQ(machine.claude_error.code, ErrorCode::invalid_entry);
  ASSERT_TRUE(machine.codex_config_base64);
  EXPECT_STREQ((*machine.codex_config_base64)["sandbox_mode"].GetString(), "read-only");
  EXPECT_FALSE(machine.codex_requirements_base64);
  ASSERT_TRUE(machine.codex_error.set);  // the bad base64
  EXPECT_EQ(machine.codex_error.code, ErrorCode::parse_error);
}

TEST_F(aitools_ScanDriver, StopRequestEndsTheScanIncomplete) {
  WinSystem& system = DefaultWinSystem();
  const ScanResult result = RunWinScan(system, WinScanPaths(system), [] { return true; });
  EXPECT_FALSE(result.complete);
  EXPECT_TRUE(result.findings.empty());
}

}  // namespace
}  // namespace keelstone::aitools
