// test-label: service
#include "service/aitools/managed_sources.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <windows.h>

#include <string>
#include <vector>

#include "service/aitools/scan_budget.h"
#include "service/aitools/scan_driver.h"
#include "service/aitools/tests/scan_machine.h"
#include "service/aitools/win_file_access.h"
#include "service/aitools/win_scan.h"
#include "service/aitools/win_system.h"

namespace keelstone::aitools {
namespace {

constexpr char kFolder[] = "C:\\Program Files\\ClaudeCode";

// A machine with only the Claude Code managed folder, its files given per test.
std::string ManagedManifest(const std::string& files) {
  return R"({"drives": {"C": {"type": 3, "fs": "NTFS"}},
    "accounts": [{"name": "bob", "sid": "S-1-5-21-1-2-3-1002", "uid": 42102}],
    "directories": [{"path": "C:\\Program Files\\ClaudeCode\\managed-settings.d"}],
    "files": [)" + files + "]}";
}

std::string JsonText(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string File(const std::string& name, const std::string& text, const std::string& owner = "SYSTEM") {
  return R"({"path": "C:\\Program Files\\ClaudeCode\\)" + JsonText(name) + R"(", "owner": ")" + owner +
         R"(", "text": ")" + JsonText(text) + "\"}";
}

void SetPolicyValue(DWORD type, const std::wstring& text) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Policies\\ClaudeCode", 0, nullptr, 0,
                            KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  if (type == REG_DWORD) {
    const DWORD number = 7;
    ASSERT_EQ(RegSetValueExW(key, L"Settings", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof(number)),
              ERROR_SUCCESS);
  } else {
    ASSERT_EQ(RegSetValueExW(key, L"Settings", 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  RegCloseKey(key);
}

class aitools_ManagedSources : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "building a machine prefix with its owners needs root";
  }
  // False (the test then ends, failed) when the prefix cannot be built.
  bool Build(const std::string& files) {
    std::string why;
    if (machine_.BuildFromText(ManagedManifest(files), &why)) return true;
    ADD_FAILURE() << why;
    return false;
  }
  void LoadFolder() { LoadClaudeManagedFolder(access_, kFolder, machine_sources_, result_); }

  std::string ManagedText(size_t index) const {
    const auto& document = *machine_sources_.claude_managed_files.at(index);
    auto member = document.FindMember("name");
    return member == document.MemberEnd() ? "" : member->value.GetString();
  }

  testing::ScanMachine machine_;
  ScanBudget budget_{nullptr, nullptr};
  WinFileAccess access_{budget_, {}, 10000};
  Machine machine_sources_;
  ScanResult result_;
};

TEST_F(aitools_ManagedSources, MainFileThenDropInsInByteOrderWithoutDotFiles) {
  if (!Build(File("managed-settings.json", R"({"name": "main"})") + "," +
        File("managed-settings.d\\2-b.json", R"({"name": "2-b"})") + "," +
        File("managed-settings.d\\10-a.json", R"({"name": "10-a"})") + "," +
        File("managed-settings.d\\.hidden.json", R"({"name": "hidden"})") + "," +
        File("managed-settings.d\\notes.txt", R"({"name": "txt"})") + "," +
        File("managed-mcp.json", R"({"mcpServers": {}})"))) return;
  LoadFolder();
  ASSERT_EQ(machine_sources_.claude_managed_files.size(), 3u);
  EXPECT_EQ(ManagedText(0), "main");
  EXPECT_EQ(ManagedText(1), "10-a");
  EXPECT_EQ(ManagedText(2), "2-b");
  EXPECT_TRUE(machine_sources_.claude_managed_mcp);
  EXPECT_TRUE(result_.managed_claude_code);
  EXPECT_FALSE(machine_sources_.claude_error.set);
  EXPECT_TRUE(result_.complete);
}

TEST_F(aitools_ManagedSources, NoFolderIsNeitherManagedNorAnError) {
  if (!Build("")) return;
  LoadClaudeManagedFolder(access_, "C:\\Program Files\\Nothing", machine_sources_, result_);
  EXPECT_FALSE(result_.managed_claude_code);
  EXPECT_FALSE(machine_sources_.claude_error.set);
}

TEST_F(aitools_ManagedSources, NonStringBehaviourIsInvalidButTheFileStillCounts) {
  const char* values[] = {"3", "true", "[\"merge\"]", "{}"};
  for (const char* value : values) {
    SCOPED_TRACE(value);
    Machine machine;
    ScanResult result;
    {
      testing::ScanMachine prefix;
      std::string why;
      if (!prefix.BuildFromText(
              ManagedManifest(File("managed-settings.d\\a.json",
                                   std::string(R"({"managedSourcesBehavior": )") + value + R"(, "name": "a"})")),
              &why)) {
        FAIL() << why;
      }
      LoadClaudeManagedFolder(access_, kFolder, machine, result);
    }
    EXPECT_EQ(machine.claude_managed_files.size(), 1u);
    ASSERT_TRUE(machine.claude_error.set);
    EXPECT_EQ(machine.claude_error.code, ErrorCode::invalid_entry);
  }
  // A string or null is what the setting may hold.
  if (!Build(File("managed-settings.json", R"({"managedSourcesBehavior": null})") + "," +
        File("managed-settings.d\\a.json", R"({"managedSourcesBehavior": "replace"})"))) return;
  LoadFolder();
  EXPECT_FALSE(machine_sources_.claude_error.set);
}

TEST_F(aitools_ManagedSources, FirstCodeOfASlotWins) {
  // The main file is over 1 MiB; a drop-in then fails to parse: only too_large survives.
  if (!Build(std::string("{\"path\": \"C:\\\\Program Files\\\\ClaudeCode\\\\managed-settings.json\", \"size\": 1048577},") +
        File("managed-settings.d\\a.json", "{not json"))) return;
  LoadFolder();
  EXPECT_TRUE(result_.managed_claude_code);  // an unreadable managed file still marks the tool
  ASSERT_TRUE(machine_sources_.claude_error.set);
  EXPECT_EQ(machine_sources_.claude_error.code, ErrorCode::too_large);
  EXPECT_TRUE(machine_sources_.claude_managed_files.empty());
}

TEST_F(aitools_ManagedSources, WeakOwnerFileIsUsedWithItsWarning) {
  if (!Build(File("managed-settings.json", R"({"name": "bobs"})", "bob"))) return;
  LoadFolder();
  ASSERT_EQ(machine_sources_.claude_managed_files.size(), 1u);
  EXPECT_FALSE(machine_sources_.claude_error.set);
  ASSERT_TRUE(machine_sources_.claude_warning.set);
  EXPECT_EQ(machine_sources_.claude_warning.code, ErrorCode::not_owned);

  // The scan reports the warning once, with the managed scope.
  ScanPaths paths;
  paths.claude_managed_folder = kFolder;
  paths.codex_machine_folder = "C:\\NoCodex";
  ScanResult result;
  (void)LoadMachine(access_, paths, DocumentLoader(), result);
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_TRUE(SameEntryScope(result.errors[0], MakeManagedEntryScope(Tool::claude_code)));
  EXPECT_EQ(result.errors[0].code, ErrorCode::not_owned);
}

TEST_F(aitools_ManagedSources, PolicyValueStates) {
  if (!Build("")) return;
  struct Case {
    const char* what;
    DWORD type;  // 0: no value at all
    std::wstring text;
    bool managed;
    bool document;
    bool error;
    ErrorCode code;
  };
  const std::wstring big = L"{\"k\": \"" + std::wstring(1048576, L'x') + L"\"}";
  const Case cases[] = {
      {"absent", 0, L"", false, false, false, ErrorCode::unreadable},
      {"object", REG_SZ, L"{\"permissions\": {\"deny\": [\"Read\"]}}", true, true, false, ErrorCode::unreadable},
      {"expandable, not expanded", REG_EXPAND_SZ, L"{\"p\": \"%SystemDrive%\"}", true, true, false,
       ErrorCode::unreadable},
      {"array", REG_SZ, L"[1, 2]", true, false, true, ErrorCode::parse_error},
      {"empty", REG_SZ, L"", true, false, true, ErrorCode::parse_error},
      {"number type", REG_DWORD, L"", true, false, true, ErrorCode::parse_error},
      {"list type", REG_MULTI_SZ, L"{}", true, false, true, ErrorCode::parse_error},
      {"over 1 MiB", REG_SZ, big, true, false, true, ErrorCode::too_large},
      {"bad behaviour", REG_SZ, L"{\"managedSourcesBehavior\": 1}", true, true, true, ErrorCode::invalid_entry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.type != 0) SetPolicyValue(c.type, c.text);
    WinSystem& system = DefaultWinSystem();
    Machine machine;
    ScanResult result;
    LoadClaudePolicyValue([&system] { return ReadClaudePolicySettings(system); }, access_, machine, result);
    EXPECT_EQ(result.managed_claude_code, c.managed);
    EXPECT_EQ(static_cast<bool>(machine.claude_policy), c.document);
    EXPECT_EQ(machine.claude_error.set, c.error);
    if (c.error && machine.claude_error.set) {
      EXPECT_EQ(machine.claude_error.code, c.code);
    }
  }
}

TEST_F(aitools_ManagedSources, DocumentsAreChargedToTheBudget) {
  if (!Build(File("managed-settings.json", R"({"name": "main"})"))) return;
  // Nothing left for documents: the parsed file is dropped and the budget is named.
  while (access_.TakeBytes(1 << 20)) {
  }
  LoadFolder();
  EXPECT_TRUE(machine_sources_.claude_managed_files.empty());
  ASSERT_TRUE(machine_sources_.claude_error.set);
  EXPECT_EQ(machine_sources_.claude_error.code, ErrorCode::budget);
}

}  // namespace
}  // namespace keelstone::aitools
