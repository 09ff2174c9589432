// test-label: ui
// Policy import and export on a machine prefix of its own, through the stand-in's dialogs: the
// two size texts at the limit, a file that grows while it is read, encodings and unreadable
// picks, the pending import's life in one process, backup names, a backup that exists or fails
// half-way, and exports that replace, cancel or fail without touching the user's file.
#include "ui/policy_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "compat/win32/fault_injection.h"
#include "compat/win32/file_dialogs.h"
#include "ui/json/json.h"
#include "ui/tests/dialog_test_support.h"
#include "ui/tests/ui_test_env.h"
#include "ui/wsl/text.h"

namespace keelstone::ui {
namespace {

namespace fs = std::filesystem;
using namespace keelstone::ui::test;
using keelstone::win32::test::ChildProcess;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PolicyFiles : public ::testing::Test {
 protected:
  void TearDown() override {
    win32::ClearInjectedFailures();
    win32::SetFileDialogAnswerer({});
    win32::SetFileReadHook({});
  }
  // Writes a file at a Windows path.
  void Put(const std::string& windows, const std::string& bytes) {
    const fs::path path = NativePath(windows);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  void Answer(const std::string& text) { WriteDialogAnswer(prefix_, text); }
  std::string Pick(const std::string& windows_path) {
    Answer(windows_path);
    auto got = policy_files::pick_policy_import(&window_, &pending_);
    if (!got.ok) return "error " + got.error;
    if (!got.value) return "cancelled";
    return "name " + got.value->name + " bytes " + std::to_string(got.value->text.size());
  }
  std::string Backup(const std::string& name, const std::string& text = "{\"rules\":[]}") {
    auto got = policy_files::write_import_backup(&pending_, name, text);
    return got.ok ? "path " + *got.value : "error " + got.error;
  }
  std::string Export(const std::string& answer, const std::string& text) {
    Answer(answer);
    auto got = policy_files::save_policy_export(&window_, "ostrik-policy.json", text);
    if (!got.ok) return "error " + got.error;
    return got.value ? "path " + *got.value : "cancelled";
  }
  // The names in a folder of the prefix.
  std::vector<std::string> Names(const std::string& windows_folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(NativePath(windows_folder))) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  Prefix prefix_;
  DialogOwner window_{reinterpret_cast<void*>(0x10)};
  PendingImport pending_;
};

TEST_F(PolicyFiles, SizesEncodingsAndUnreadablePicks) {
  Put("C:\\in\\limit.json", std::string(524288, 'a'));
  Put("C:\\in\\over.json", std::string(524289, 'a'));
  Put("C:\\in\\empty.json", "");
  Put("C:\\in\\bom.json", "\xEF\xBB\xBF{}");
  Put("C:\\in\\utf16.json", std::string("\xFF\xFE{\0}\0", 6));
  Put("C:\\in\\latin1.json", "{\"n\":\"caf\xE9\"}");
  Put("C:\\in\\cut.json", "{\"n\":\"\xE2\x82\"}");
  Put("C:\\in\\nul.json", std::string("{}\0", 3));
  fs::create_directories(NativePath("C:\\in\\folder.json"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\in\\limit.json", "name limit.json bytes 524288"},
      {"C:\\in\\over.json", "error The file is too large (524289 bytes; the limit is 512 KB)."},
      {"C:\\in\\empty.json", "name empty.json bytes 0"},
      {"C:\\in\\bom.json", "name bom.json bytes 5"},  // the page removes the mark
      {"C:\\in\\utf16.json", "error The file is not UTF-8 text."},
      {"C:\\in\\latin1.json", "error The file is not UTF-8 text."},
      {"C:\\in\\cut.json", "error The file is not UTF-8 text."},
      {"C:\\in\\nul.json", "name nul.json bytes 3"},
      {"C:\\in\\folder.json", "error Could not read the file: ..."},
      {"C:\\in\\gone.json", "error Could not read the file: ..."},
      {"cancel", "cancelled"},
      {"0x80004005", "error file dialog: ..."},
  };
  for (const auto& [answer, expect] : cases) ExpectOutcome(Pick(answer), expect, answer);
}

TEST_F(PolicyFiles, AFileThatGrowsWhileReadIsRefusedWithoutACount) {
  Put("C:\\in\\grows.json", std::string(524288, 'a'));
  const std::string native = NativePath("C:\\in\\grows.json");
  bool grown = false;
  win32::SetFileReadHook([&](const std::string& path) {
    if (path != native || grown) return;
    grown = true;
    std::ofstream(native, std::ios::binary | std::ios::app) << "b";
  });
  EXPECT_EQ(Pick("C:\\in\\grows.json"), "error The file is too large (the limit is 512 KB).");
  EXPECT_TRUE(grown);
  // Refused picks leave no import behind.
  EXPECT_EQ(Backup("ostrik-policy-backup-x"), "error no import is in progress");
}

TEST_F(PolicyFiles, PendingImportLifeCycle) {
  Put("C:\\first\\rules.json", "{}");
  Put("C:\\second\\more.json", "{}");
  Put("C:\\second\\big.json", std::string(600000, ' '));
  // No pick yet.
  EXPECT_EQ(Backup("ostrik-policy-backup-a"), "error no import is in progress");
  // A pick, then one backup beside it; the next backup finds no import.
  EXPECT_EQ(Pick("C:\\first\\rules.json"), "name rules.json bytes 2");
  EXPECT_EQ(Backup("ostrik-policy-backup-2026-01-02T03-04-05.json", "saved"),
            "path C:\\first\\ostrik-policy-backup-2026-01-02T03-04-05.json");
  EXPECT_EQ(Read(NativePath("C:\\first\\ostrik-policy-backup-2026-01-02T03-04-05.json")), "saved");
  EXPECT_EQ(Backup("ostrik-policy-backup-b"), "error no import is in progress");
  // A refused name still ends the import.
  EXPECT_EQ(Pick("C:\\first\\rules.json"), "name rules.json bytes 2");
  EXPECT_EQ(Backup("backup.json"), "error invalid backup file name");
  EXPECT_EQ(Backup("ostrik-policy-backup-c"), "error no import is in progress");
  // A cancelled or refused pick leaves the remembered folder; a later pick replaces it.
  EXPECT_EQ(Pick("C:\\first\\rules.json"), "name rules.json bytes 2");
  EXPECT_EQ(Pick("cancel"), "cancelled");
  EXPECT_EQ(Pick("C:\\second\\big.json"), "error The file is too large (600000 bytes; the limit is 512 KB).");
  EXPECT_EQ(Backup("ostrik-policy-backup-d"), "path C:\\first\\ostrik-policy-backup-d");
  EXPECT_EQ(Pick("C:\\first\\rules.json"), "name rules.json bytes 2");
  EXPECT_EQ(Pick("C:\\second\\more.json"), "name more.json bytes 2");
  EXPECT_EQ(Backup("ostrik-policy-backup-e"), "path C:\\second\\ostrik-policy-backup-e");
  // A file at a drive's root keeps the root's separator.
  Put("C:\\top.json", "{}");
  EXPECT_EQ(Pick("C:\\top.json"), "name top.json bytes 2");
  EXPECT_EQ(Backup("ostrik-policy-backup-f"), "path C:\\ostrik-policy-backup-f");
  // No state to take.
  EXPECT_EQ(policy_files::write_import_backup(nullptr, "ostrik-policy-backup-g", "").error, "import state unavailable");
  Answer("C:\\first\\rules.json");
  EXPECT_EQ(policy_files::pick_policy_import(&window_, nullptr).error, "import state unavailable");
}

TEST(PolicyFileNames, BackupNamesAndFolders) {
  const std::vector<std::pair<std::string, bool>> names = {
      {"ostrik-policy-backup-", true},
      {"ostrik-policy-backup-a", true},
      {"ostrik-policy-backup-2026-01-02T03-04-05.json", true},
      {"ostrik-policy-backup-A_b.c-9", true},
      {"ostrik-policy-backup-..", true},  // no separator can pass, so it stays in the folder
      {"ostrik-policy-backup", false},
      {"ostrik-policy-backu", false},
      {"", false},
      {"backup.json", false},
      {"OSTRIK-POLICY-BACKUP-x", false},
      {"xostrik-policy-backup-", false},
      {"ostrik-policy-backup- x", false},
      {"ostrik-policy-backup-x ", false},
      {"ostrik-policy-backup-\\x", false},
      {"ostrik-policy-backup-/x", false},
      {"ostrik-policy-backup-..\\..\\x", false},
      {"ostrik-policy-backup-C:x", false},
      {"ostrik-policy-backup-caf\xC3\xA9", false},
      {std::string("ostrik-policy-backup-\0", 22), false},
      {"ostrik-policy-backup-\t", false},
  };
  for (const auto& [name, ok] : names) EXPECT_EQ(policy_files::is_backup_name(name), ok) << "[" << name << "]";
  const std::vector<std::pair<std::string, std::optional<std::string>>> folders = {
      {"C:\\a\\b.json", "C:\\a"},
      {"C:\\b.json", "C:\\"},
      {"C:/a/b.json", "C:/a"},
      {"\\b.json", "\\"},
      {"b.json", std::nullopt},
      {"C:\\", std::nullopt},
      {"\\\\server\\share\\b.json", "\\\\server\\share"},
  };
  for (const auto& [path, folder] : folders) EXPECT_EQ(policy_files::parent_folder(path), folder) << path;
}

TEST_F(PolicyFiles, BackupsNeverOverwriteAndLeaveNoPartialFile) {
  Put("C:\\in\\rules.json", "{}");
  Put("C:\\in\\ostrik-policy-backup-old", "the saved rules of yesterday");
  ASSERT_EQ(Pick("C:\\in\\rules.json"), "name rules.json bytes 2");
  ExpectOutcome(Backup("ostrik-policy-backup-old"), "error Could not write the backup C:\\in\\ostrik-policy-backup-old: ...",
                "existing");
  EXPECT_EQ(Read(NativePath("C:\\in\\ostrik-policy-backup-old")), "the saved rules of yesterday");
  // A write or a flush that fails takes the half-written backup away.
  for (const char* failure : {"WriteFile", "FlushFileBuffers"}) {
    ASSERT_EQ(Pick("C:\\in\\rules.json"), "name rules.json bytes 2");
    win32::InjectFailureOnThisThread(failure, ERROR_DISK_FULL);
    ExpectOutcome(Backup("ostrik-policy-backup-new", std::string(3 << 20, 'r')),
                  "error Could not write the backup C:\\in\\ostrik-policy-backup-new: ...", failure);
    EXPECT_FALSE(fs::exists(NativePath("C:\\in\\ostrik-policy-backup-new"))) << failure;
    win32::ClearInjectedFailures();
  }
  // A large backup is written whole.
  ASSERT_EQ(Pick("C:\\in\\rules.json"), "name rules.json bytes 2");
  const std::string big(3 << 20, 'r');
  EXPECT_EQ(Backup("ostrik-policy-backup-new", big), "path C:\\in\\ostrik-policy-backup-new");
  EXPECT_EQ(Read(NativePath("C:\\in\\ostrik-policy-backup-new")), big);
  // A folder that went away since the pick.
  ASSERT_EQ(Pick("C:\\in\\rules.json"), "name rules.json bytes 2");
  fs::remove_all(NativePath("C:\\in"));
  ExpectOutcome(Backup("ostrik-policy-backup-z"), "error Could not write the backup C:\\in\\ostrik-policy-backup-z: ...",
                "gone");
}

TEST_F(PolicyFiles, ExportsReplaceOrLeaveTheFileAsItWas) {
  fs::create_directories(NativePath("C:\\out"));
  EXPECT_EQ(Export("cancel", "{}"), "cancelled");
  EXPECT_TRUE(Names("C:\\out").empty());
  ExpectOutcome(Export("0x80070005", "{}"), "error file dialog: ...", "dialog");
  // A new file; a typed name gets the default extension from the dialog.
  EXPECT_EQ(Export("C:\\out\\mine", "first"), "path C:\\out\\mine.json");
  EXPECT_EQ(Read(NativePath("C:\\out\\mine.json")), "first");
  // Replacing an existing file.
  EXPECT_EQ(Export("C:\\out\\mine.json", "second"), "path C:\\out\\mine.json");
  EXPECT_EQ(Read(NativePath("C:\\out\\mine.json")), "second");
  // Failures at each step leave the user's file as it was and nothing beside it.
  for (const char* failure : {"CreateFileW", "WriteFile", "FlushFileBuffers", "MoveFileExW"}) {
    win32::InjectFailureOnThisThread(failure, ERROR_DISK_FULL);
    ExpectOutcome(Export("C:\\out\\mine.json", "third"), "error Could not write C:\\out\\mine.json: ...", failure);
    EXPECT_EQ(Read(NativePath("C:\\out\\mine.json")), "second") << failure;
    EXPECT_EQ(Names("C:\\out"), (std::vector<std::string>{"mine.json"})) << failure;
    win32::ClearInjectedFailures();
  }
  // A read-only file is not replaced; a folder under the chosen name neither.
  Put("C:\\out\\locked.json", "kept");
  chmod(NativePath("C:\\out\\locked.json").c_str(), 0444);
  ExpectOutcome(Export("C:\\out\\locked.json", "new"), "error Could not write C:\\out\\locked.json: ...", "read-only");
  EXPECT_EQ(Read(NativePath("C:\\out\\locked.json")), "kept");
  fs::create_directories(NativePath("C:\\out\\dir.json"));
  ExpectOutcome(Export("C:\\out\\dir.json", "new"), "error Could not write C:\\out\\dir.json: ...", "folder");
  EXPECT_EQ(Names("C:\\out"), (std::vector<std::string>{"dir.json", "locked.json", "mine.json"}));
  // The suggested name reaches the dialog.
  std::wstring suggested;
  win32::SetFileDialogAnswerer([&](const win32::FileDialogRequest& r) {
    suggested = r.file_name;
    return win32::FileDialogAnswer{HRESULT_FROM_WIN32(ERROR_CANCELLED), {}};
  });
  EXPECT_EQ(policy_files::save_policy_export(&window_, "ostrik-policy-2026-01-02.json", "{}").value, std::nullopt);
  EXPECT_EQ(suggested, L"ostrik-policy-2026-01-02.json");
}

// The commands as the page gets them, through the test tool: the pick's record and the empty
// pending import the tool registers.
TEST_F(PolicyFiles, CommandsThroughTheInvokeTool) {
  auto run = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{OSTRIK_UI_INVOKE};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess tool(argv, prefix_.Env());
    tool.WaitForLine("re", 60000);
    tool.Wait(60000);
    return tool.Output();
  };
  Put("C:\\in\\x.json", "{\"a\":\"\xC3\xA9\\n\"}\n");
  Answer("C:\\in\\x.json");
  EXPECT_EQ(run({"pick_policy_import"}), "resolve {\"name\":\"x.json\",\"text\":\"{\\\"a\\\":\\\"\xC3\xA9\\\\n\\\"}\\n\"}\n");
  Answer("cancel");
  EXPECT_EQ(run({"pick_policy_import"}), "resolve null\n");
  EXPECT_EQ(run({"write_import_backup", "{\"name\":\"ostrik-policy-backup-x\",\"text\":\"\"}"}),
            "reject \"no import is in progress\"\n");
  Answer("C:\\in\\y");
  EXPECT_EQ(run({"save_policy_export", "{\"suggestedName\":\"y.json\",\"text\":\"{}\"}"}),
            "resolve \"C:\\\\in\\\\y.json\"\n");
  EXPECT_EQ(Read(NativePath("C:\\in\\y.json")), "{}");
  EXPECT_EQ(run({"save_policy_export", "{\"suggestedName\":\"y.json\"}"}),
            "reject \"invalid args `text` for command `save_policy_export`: command save_policy_export missing required "
            "key text\"\n");
}

}  // namespace
}  // namespace keelstone::ui
