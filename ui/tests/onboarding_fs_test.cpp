// test-label: ui
// The first-run file helpers on a machine prefix of their own: the component and path tables of
// the existence test over real files, folders and links in the profile, the demo file with links
// and folders at both levels, a machine without a profile folder, and the multiple-selection
// picker on the stand-in's Open dialog with every failing step and COM balanced on every path.
#include "ui/onboarding_fs.h"

#include <gtest/gtest.h>

#include <objbase.h>
#include <shobjidl.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "compat/win32/com_apartments.h"
#include "compat/win32/fault_injection.h"
#include "compat/win32/file_dialogs.h"
#include "compat/win32/shell_windows.h"
#include "ui/json/json.h"
#include "ui/tests/dialog_test_support.h"
#include "ui/tests/ui_test_env.h"
#include "ui/wsl/text.h"

namespace keelstone::ui {
namespace {

namespace fs = std::filesystem;
using namespace keelstone::ui::test;
using keelstone::win32::test::ChildProcess;

// Creates any missing parent folders first, then writes one byte so the file exists and is not
// empty.
void Touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

class OnboardingFs : public ::testing::Test {
 protected:
  // Every test needs a resolvable profile whose native folder exists. If either check fails, the
  // test stops here.
  void SetUp() override {
    std::string error;
    const auto profile = onboarding_fs::profile_dir(&error);
    ASSERT_TRUE(profile) << error;
    profile_ = *profile;
    home_ = NativePath(profile_);
    ASSERT_TRUE(fs::is_directory(home_)) << home_;
  }
  void TearDown() override {
    win32::ClearInjectedFailures();
    win32::SetFileDialogAnswerer({});
  }
  void Answer(const std::string& text) { WriteDialogAnswer(prefix_, text); }
  // An empty selection produces just "paths", which is how a cancel shows in these tests.
  static std::string Outcome(const onboarding_fs::PickOutcome& o) {
    if (!o.ok) return "error " + o.error;
    std::string out = "paths";
    for (const std::string& p : o.paths) out += " " + p;
    return out;
  }

  Prefix prefix_;
  std::string profile_;  // C:\Users\NAME
  fs::path home_;        // its Linux folder
  DialogOwner window_{reinterpret_cast<void*>(0x10)};
};

TEST(OnboardingComponents, SafeComponentTable) {
  // Device names (CON, PRN, AUX, NUL, COM1–9, LPT0–9) are refused in any letter case, with or
  // without an extension. "COM10", "COM", "LPTX" and "CONSOLE" pass. A trailing space or dot is
  // refused but a leading space is not. Separators, colons, wildcards, control characters, NUL and
  // non-ASCII bytes are all refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},          {".", false},         {"..", false},          {".ssh", true},
      {"dev", true},        {"My Projects", true}, {"a-b_c.d", true},     {"COM10", true},
      {"com10.txt", true},  {"COM", true},         {"LPTX", true},        {"CONSOLE", true},
      {"con", false},       {"CON", false},        {"con.txt", false},    {"Con .txt", false},
      {"prn", false},       {"aux.log", false},    {"NUL", false},        {"COM1.log", false},
      {"com9", false},      {"LPT0", false},       {"lpt5.x.y", false},   {"name ", false},
      {"name.", false},     {" lead", true},       {"a/b", false},        {"a\\b", false},
      {"C:", false},        {"a*", false},         {"a?b", false},        {"caf\xC3\xA9", false},
      {std::string("a\0b", 3), false},             {"\t", false},          {"a\nb", false},
  };
  for (const auto& [text, safe] : cases) EXPECT_EQ(onboarding_fs::is_safe_component(text), safe) << "[" << text << "]";
}

TEST_F(OnboardingFs, PathTable) {
  fs::create_directories(home_ / ".ssh");
  Touch(home_ / "notes.txt");
  fs::create_directories(home_ / "Documents" / "dev");
  fs::create_directories(home_ / "real");
  fs::create_symlink(home_ / "real", home_ / "linked");
  fs::create_symlink(home_ / "gone", home_ / "dangling");
  fs::create_directories(home_ / "a" / "b");  // "a/b" exists on this disk, yet is no Windows path
  fs::create_directories(home_ / "COM10");
  // The 240-character name exists and is reported found, while the 241-character one exists on
  // disk but is reported missing, so the length limit applies before the disk is checked.
  Touch(home_ / std::string(240, 'n'));
  Touch(home_ / std::string(241, 'n'));
  // C:\dev\x exists, so the absolute case "C:\dev\x" being false shows that only a drive plus a
  // single component is accepted.
  fs::create_directories(NativePath("C:\\") + "/dev/x");
  // Relative entries are resolved under the profile, and "a\b" is found because both folders
  // exist. Absolute entries must be a drive letter, a backslash and one name. Forward slashes,
  // "..", leading, trailing or doubled backslashes, UNC paths, embedded NUL and non-ASCII are all
  // false.
  const std::vector<std::pair<std::string, bool>> cases = {
      {".ssh", true},
      {"notes.txt", true},
      {"NOTES.TXT", true},  // names compare without case
      {"Documents\\dev", true},
      {"linked", true},
      {"dangling", false},  // links are followed
      {"missing", false},
      {"COM10", true},
      {std::string(240, 'n'), true},
      {std::string(241, 'n'), false},
      {"C:\\dev", true},
      {"c:\\dev", true},
      {"C:\\nowhere", false},
      {"C:dev", false},
      {"C:", false},
      {"C:\\", false},
      {"C:\\dev\\x", false},
      {"C:/dev", false},
      {"..\\x", false},
      {"a/b", false},
      {"a\\b", true},
      {"\\.ssh", false},
      {".ssh\\", false},
      {"Documents\\\\dev", false},
      {"con.txt", false},
      {"COM1.log", false},
      {"LPT0", false},
      {"notes.txt ", false},
      {"notes.txt.", false},
      {"", false},
      {std::string(".ssh\0", 5), false},
      {std::string("C:\\dev\0", 7), false},
      {"\\\\server\\share", false},
      {"caf\xC3\xA9", false},
  };
  std::vector<std::string> entries;
  for (const auto& c : cases) entries.push_back(c.first);
  // The table must fit under the checked-path limit, or its later entries would come back false no
  // matter what is on disk.
  ASSERT_LE(entries.size(), onboarding_fs::kMaxCheckedPaths);
  // One answer per entry, in the same order as the entries.
  const std::vector<bool> answers = onboarding_fs::paths_exist(entries);
  ASSERT_EQ(answers.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(answers[i], cases[i].second) << "[" << cases[i].first << "]";
}

TEST_F(OnboardingFs, OnlyTheFirstSixtyFourEntriesAreLookedAt) {
  fs::create_directories(home_ / ".ssh");
  for (size_t count : {size_t{70}, size_t{100000}}) {
    const std::vector<bool> answers = onboarding_fs::paths_exist(std::vector<std::string>(count, ".ssh"));
    ASSERT_EQ(answers.size(), count);
    // Entries past the 64th are answered false without being looked at. The result still has one
    // element per input, even for 100000 entries.
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(answers[i], i < 64) << i;
  }
  // An empty list gives an empty answer.
  EXPECT_TRUE(onboarding_fs::paths_exist({}).empty());
}

TEST_F(OnboardingFs, NoProfileFolder) {
  fs::create_directories(home_ / ".ssh");
  Touch(home_ / ".ssh" / "known_hosts");
  // The demo file is confirmed found first, so the false result below can only come from the
  // profile lookup failing.
  ASSERT_TRUE(onboarding_fs::block_demo_file());
  win32::InjectFailureOnThisThread("SHGetKnownFolderPath", ERROR_PATH_NOT_FOUND, -1);
  // All three are false, even the absolute "C:\Users": the profile lookup runs before any entry is
  // checked, and its failure answers everything.
  const std::vector<bool> answers = onboarding_fs::paths_exist({".ssh", "C:\\Users", ".ssh\\known_hosts"});
  EXPECT_EQ(answers, (std::vector<bool>{false, false, false}));
  EXPECT_FALSE(onboarding_fs::block_demo_file());
  std::string error;
  EXPECT_FALSE(onboarding_fs::profile_dir(&error));
  ExpectOutcome(error, "SHGetKnownFolderPath(Profile): ...", "profile");
  // The message carries the HRESULT form of the injected Win32 error code.
  EXPECT_NE(error.find("0x80070003"), std::string::npos) << error;
}

TEST_F(OnboardingFs, DemoFileWithLinksAndFoldersAtBothLevels) {
  const fs::path ssh = home_ / ".ssh";
  const fs::path elsewhere = home_ / "elsewhere";
  const std::string expected = profile_ + "\\.ssh\\known_hosts";
  struct Case {
    const char* name;
    std::function<void()> lay_out;
    bool found;
  };
  // Only a regular file under a real .ssh folder counts. A link at either level, a folder, a
  // dangling link, a missing or empty .ssh, or an .ssh that is a file all give nothing.
  const std::vector<Case> cases = {
      {"plain", [&] { Touch(ssh / "known_hosts"); }, true},
      {"empty .ssh", [&] { fs::create_directories(ssh); }, false},
      {"no .ssh", [] {}, false},
      {".ssh a file", [&] { Touch(ssh); }, false},
      {".ssh a link to a folder",
       [&] {
         Touch(elsewhere / "known_hosts");
         fs::create_directory_symlink(elsewhere, ssh);
       },
       false},
      {"known_hosts a link",
       [&] {
         Touch(elsewhere / "hosts");
         fs::create_directories(ssh);
         fs::create_symlink(elsewhere / "hosts", ssh / "known_hosts");
       },
       false},
      {"known_hosts a folder", [&] { fs::create_directories(ssh / "known_hosts"); }, false},
      {"known_hosts a dangling link",
       [&] {
         fs::create_directories(ssh);
         fs::create_symlink(elsewhere / "none", ssh / "known_hosts");
       },
       false},
  };
  for (const Case& c : cases) {
    // Both trees are removed before each layout so that no case inherits the previous one's files
    // or links.
    fs::remove_all(ssh);
    fs::remove_all(elsewhere);
    c.lay_out();
    const std::optional<std::string> found = onboarding_fs::block_demo_file();
    EXPECT_EQ(found.has_value(), c.found) << c.name;
    // The path is compared only when both sides expect a find; a mismatch in found itself is
    // already reported above.
    if (found && c.found) EXPECT_EQ(*found, expected) << c.name;
  }
}

TEST_F(OnboardingFs, DemoFileThroughALinkedProfileIsTheResolvedPath) {
  // The profile folder itself is a link (a junction on the user's machine) to another drive.
  const fs::path target = NativePath("D:\\") + "/Profiles/Tester";
  fs::create_directories(target / ".ssh");
  Touch(target / ".ssh" / "known_hosts");
  fs::remove_all(home_);
  // The home folder is replaced by a directory link to D:, so the profile itself resolves
  // somewhere else.
  fs::create_directory_symlink(target, home_);
  const std::optional<std::string> found = onboarding_fs::block_demo_file();
  ASSERT_TRUE(found);
  // The answer is the resolved target on D:, written as a Windows path, not the profile path
  // through the link.
  EXPECT_EQ(*found, "D:\\Profiles\\Tester\\.ssh\\known_hosts");
  // A path that is not the profile's own but ends in the link's target never carries "\\?\".
  EXPECT_NE(found->rfind("\\\\?\\", 0), 0u);
}

TEST_F(OnboardingFs, PickerAnswersFoldersOrFiles) {
  fs::create_directories(NativePath("C:\\") + "/work/one");
  fs::create_directories(NativePath("C:\\") + "/work/two");
  Touch(NativePath("C:\\") + "/work/file.txt");
  std::vector<win32::FileDialogRequest> seen;
  struct Case {
    bool folders;
    std::string answer;
    std::string expect;
  };
  // In folder mode, files are dropped and the folders keep their answer order. In file mode, every
  // path is returned in order, and CRLF line endings are accepted. A first line of "cancel"
  // cancels the whole answer, as does an empty answer. One error code is reported with the Show
  // step, while 0x800704C7 gives an empty list, as for a cancel.
  const std::vector<Case> cases = {
      {true, "C:\\work\\one\nC:\\work\\file.txt\nC:\\work\\two\n", "paths C:\\work\\one C:\\work\\two"},
      {true, "C:\\work\\file.txt\n", "paths"},  // nothing a folder picker offers: as cancelled
      {false, "C:\\work\\file.txt\nC:\\work\\b.json\r\nC:\\work\\a.json", "paths C:\\work\\file.txt C:\\work\\b.json C:\\work\\a.json"},
      {false, "C:\\Users\\t\xC3\xA9st\\\xE2\x82\xAC.txt", "paths C:\\Users\\t\xC3\xA9st\\\xE2\x82\xAC.txt"},
      {false, "cancel\nC:\\work\\file.txt", "paths"},
      {true, "", "paths"},
      {false, "0x80004005", "error FileOpenDialog.Show: ..."},
      {true, "0x800704C7", "paths"},
  };
  for (const Case& c : cases) {
    Answer(c.answer);
    const onboarding_fs::PickOutcome got = onboarding_fs::pick_paths(&window_, c.folders);
    ExpectOutcome(Outcome(got), c.expect, c.answer);
    // COM is balanced after every case, including cancels and errors.
    EXPECT_EQ(win32::ComInitCountOnThisThread(), 0) << c.answer;
  }
  // What the dialog was asked for: its own options kept, several items, file-system items only,
  // folders when asked; no title, filter or start folder; owned by the window.
  win32::SetFileDialogAnswerer([&](const win32::FileDialogRequest& r) {
    seen.push_back(r);
    return win32::FileDialogAnswer{S_OK, {L"C:\\work\\one"}};
  });
  EXPECT_EQ(Outcome(onboarding_fs::pick_paths(&window_, false)), "paths C:\\work\\one");
  EXPECT_EQ(Outcome(onboarding_fs::pick_paths(&window_, true)), "paths C:\\work\\one");
  ASSERT_EQ(seen.size(), 2u);
  // The dialog's base options are ORed with multiple selection and file-system-only. Folder
  // picking is added only when folders are asked for.
  EXPECT_EQ(seen[0].options, 0x1808u | FOS_ALLOWMULTISELECT | FOS_FORCEFILESYSTEM);
  EXPECT_EQ(seen[1].options, 0x1808u | FOS_ALLOWMULTISELECT | FOS_FORCEFILESYSTEM | FOS_PICKFOLDERS);
  EXPECT_EQ(seen[0].owner, reinterpret_cast<HWND>(0x10));
  EXPECT_EQ(seen[0].filter_spec, L"");
  EXPECT_EQ(seen[0].file_name, L"");
}

TEST_F(OnboardingFs, PickerFailingSteps) {
  // Three items are answered so that failures indexed at item 1 and item 2 can be reached.
  Answer("C:\\a.txt\nC:\\b.txt\nC:\\c.txt");
  struct Case {
    const char* failure;
    DWORD code;
    std::string expect;
  };
  // An indexed name fails only that item's call, and the message repeats the index. The unindexed
  // GetDisplayName fails on the first item, so its message says 0.
  const std::vector<Case> cases = {
      {"CoInitializeEx", 0x80004005, "error CoInitializeEx: 0x80004005"},
      {"CoCreateInstance", 0x80040154, "error CoCreateInstance(FileOpenDialog): ..."},
      {"IFileDialog::GetOptions", 0x80004005, "error GetOptions: ..."},
      {"IFileDialog::SetOptions", 0x80070057, "error SetOptions: ..."},
      {"IFileOpenDialog::GetResults", 0x8000FFFF, "error GetResults: ..."},
      {"IShellItemArray::GetCount", 0x80004005, "error GetCount: ..."},
      {"IShellItemArray::GetItemAt(1)", 0x80070057, "error GetItemAt(1): ..."},
      {"IShellItem::GetDisplayName(2)", 0x80004005, "error GetDisplayName(2): ..."},
      {"IShellItem::GetDisplayName", 0x80004005, "error GetDisplayName(0): ..."},
  };
  for (const Case& c : cases) {
    win32::InjectFailureOnThisThread(c.failure, c.code);
    const std::string got = Outcome(onboarding_fs::pick_paths(&window_, false));
    ExpectOutcome(got, c.expect, c.failure);
    EXPECT_EQ(win32::ComInitCountOnThisThread(), 0) << c.failure;
    win32::ClearInjectedFailures();
  }
  // The system's text with the code, as the other dialog texts carry it.
  win32::InjectFailureOnThisThread("IShellItemArray::GetItemAt(1)", 0x80070057);
  // The error text includes the injected code in hex, as the other dialog errors do.
  EXPECT_NE(Outcome(onboarding_fs::pick_paths(&window_, false)).find("0x80070057"), std::string::npos);

  // An item that is not valid UTF-16 ends the call; the paths read before it are dropped.
  win32::SetFileDialogAnswerer([](const win32::FileDialogRequest&) {
    // The second path holds a lone high surrogate, 0xD800. The error names index 1, and the whole
    // call fails even though item 0 was read successfully.
    return win32::FileDialogAnswer{S_OK, {L"C:\\ok.txt", std::wstring(L"C:\\r") + wchar_t(0xD800) + L".txt"}};
  });
  EXPECT_EQ(Outcome(onboarding_fs::pick_paths(&window_, false)),
            "error path 1 is not valid UTF-16: C:\\r\xEF\xBF\xBD.txt");
  EXPECT_EQ(win32::ComInitCountOnThisThread(), 0);

  // A window without a native handle fails before COM is touched.
  DialogOwner bare(nullptr);
  // The CoInitializeEx failure is armed deliberately. If the handle check did not come first, that
  // failure would show instead of the window-handle error.
  win32::InjectFailureOnThisThread("CoInitializeEx", 0x80004005);
  EXPECT_EQ(Outcome(onboarding_fs::pick_paths(&bare, false)), "error window handle: the window has no native handle");
  // A null window is treated the same as a window without a handle.
  EXPECT_EQ(Outcome(onboarding_fs::pick_paths(nullptr, true)), "error window handle: the window has no native handle");
  // The armed failure is still there: nothing called CoInitializeEx.
  EXPECT_EQ(Outcome(onboarding_fs::pick_paths(&window_, false)), "error CoInitializeEx: 0x80004005");
}

TEST_F(OnboardingFs, PickerOnThreadsOfEitherApartment) {
  Answer("C:\\a.txt");
  std::string multithreaded, apartment;
  int multithreaded_after = -1, apartment_after = -1;
  // On a thread in the multithreaded model the picker refuses, and the count stays at 1, the
  // caller's own initialization. The thread is still in that model afterwards.
  std::thread([&] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    multithreaded = Outcome(onboarding_fs::pick_paths(&window_, false));
    multithreaded_after = win32::ComInitCountOnThisThread();
    // Still the multithreaded apartment: the other model is still refused.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
  }).join();
  // On a thread in the apartment model the picker works, and again leaves only the caller's count
  // of 1.
  std::thread([&] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    apartment = Outcome(onboarding_fs::pick_paths(&window_, false));
    apartment_after = win32::ComInitCountOnThisThread();
    CoUninitialize();
  }).join();
  EXPECT_EQ(multithreaded, "error picker unavailable on this thread");
  EXPECT_EQ(multithreaded_after, 1);
  EXPECT_EQ(apartment, "paths C:\\a.txt");
  EXPECT_EQ(apartment_after, 1);
}

// The program's commands through the test tool, a process of its own on the prefix.
std::string RunTool(Prefix& prefix, const std::vector<std::string>& args) {
  // Same as invoking the tool directly, but the exit code is ignored and only the output is
  // compared.
  std::vector<std::string> argv{OSTRIK_UI_INVOKE};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess tool(argv, prefix.Env());
  tool.WaitForLine("re", 60000);
  tool.Wait(60000);
  return tool.Output();
}

TEST_F(OnboardingFs, CommandsThroughTheInvokeTool) {
  fs::create_directories(home_ / ".ssh");
  Touch(home_ / ".ssh" / "known_hosts");
  std::string paths = "[";
  std::string expected = "resolve [";
  // 70 entries alternate between ".ssh" and "nothing". An entry is true only at an even index
  // below 64, because the later ones are never checked.
  for (int i = 0; i < 70; ++i) {
    paths += std::string(i > 0 ? "," : "") + (i % 2 == 0 ? "\".ssh\"" : "\"nothing\"");
    expected += std::string(i > 0 ? "," : "") + (i < 64 && i % 2 == 0 ? "true" : "false");
  }
  EXPECT_EQ(RunTool(prefix_, {"paths_exist", "{\"paths\":" + paths + "]}"}), expected + "]\n");
  // The profile goes through json::Quote so that its backslashes match the escaping in the tool's
  // reply.
  const std::string quoted_profile = json::Quote(profile_);
  EXPECT_EQ(RunTool(prefix_, {"user_profile_dir"}), "resolve " + quoted_profile + "\n");
  EXPECT_EQ(RunTool(prefix_, {"block_demo_file"}), "resolve " + json::Quote(profile_ + "\\.ssh\\known_hosts") + "\n");
  // The second answer is a folder that does not exist, so folder mode drops it and only .ssh is
  // resolved.
  Answer(profile_ + "\\.ssh\n" + profile_ + "\\nothing");
  EXPECT_EQ(RunTool(prefix_, {"pick_paths", "{\"folders\":true}"}), "resolve [" + json::Quote(profile_ + "\\.ssh") + "]\n");
  // Arguments of the wrong type are refused before any work.
  EXPECT_EQ(RunTool(prefix_, {"paths_exist", "{\"paths\":[\".ssh\",1]}"}),
            "reject \"invalid args `paths` for command `paths_exist`: invalid type: integer `1`, expected a string\"\n");
  // A wrong argument type is rejected before any work is done. The message names the argument, the
  // command, the type found and the type expected.
  EXPECT_EQ(RunTool(prefix_, {"pick_paths", "{\"folders\":\"yes\"}"}),
            "reject \"invalid args `folders` for command `pick_paths`: invalid type: string \\\"yes\\\", expected a "
            "boolean\"\n");
}

}  // namespace
}  // namespace keelstone::ui
