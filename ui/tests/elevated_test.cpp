// test-label: ui
// The elevated road: the tool's location, the runner through the elevation prompt, the owner-only
// transient policy file and its folder check, the verb lines and the elevated command bodies, run
// with the control tool's stand-in at the tool's place in a machine prefix.
#include "ui/elevated.h"

#include <gtest/gtest.h>

#include <objbase.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "compat/win32/com_apartments.h"
#include "compat/win32/fault_injection.h"
#include "compat/win32/identity.h"
#include "ui/command_table.h"
#include "ui/ipc/ctl_client.h"
#include "ui/json/json.h"
#include "ui/tests/ui_test_env.h"

namespace keelstone::ui::elevated {
namespace {

namespace fs = std::filesystem;
using namespace keelstone::ui::test;

// The full text that every unusable registry value resolves to: a missing value, blank text, a
// non-REG_SZ type or no value at all. Cases compare Display() against it whole, so one changed
// character fails all of them.
constexpr char kAbsent[] =
    "cannot resolve ostrikctl install location: HKLM\\SOFTWARE\\Brantlow\\Ostrik\\InstallLocation is absent or empty";
// The tool path that resolution gives for the folder SetUp writes to the registry. It is also the
// first tab-separated field of each line the prompt log records.
constexpr char kTool[] = "C:\\Program Files\\Ostrik\\ostrikctl.exe";

// Reads in binary so the bytes come back unchanged. A file that cannot be opened gives an empty
// string, because inserting an unopened stream buffer copies nothing.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives one entry per newline-ended line. A missing log gives an empty vector, which is how the
// tests check that no prompt was shown or no tool run happened.
std::vector<std::string> Lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ElevatedRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables are set before anything resolves a path or a transient folder. TearDown
    // unsets them, so a later test cannot inherit them.
    setenv("OSTRIK_WIN_ROOT", prefix_.Path().c_str(), 1);
    setenv("LOCALAPPDATA", "C:\\Users\\tester\\AppData\\Local", 1);
    root_ = prefix_.Path();
    // Only the folders up to the application's own folder are made here. The transient folder
    // under it is left to the code under test, which TransientFile relies on to check that the
    // first save creates it.
    fs::create_directories(root_ / "c/Users/tester/AppData/Local/Ostrik");
    fs::create_directories(root_ / "c/Program Files/Ostrik");
    fs::copy_file(OSTRIK_FAKE_CTL, root_ / "c/Program Files/Ostrik/ostrikctl.exe");
    // Written last, so the default state resolves to kTool; cases that need another value
    // overwrite it.
    SetText(L"C:\\Program Files\\Ostrik");
  }
  // Injected failures are cleared here as well as inside the loops, so a test that stops at an
  // ASSERT does not pass a failure on to the next test.
  void TearDown() override {
    win32::ClearInjectedFailures();
    unsetenv("LOCALAPPDATA");
    unsetenv("OSTRIK_WIN_ROOT");
  }

  // Writes raw bytes with an explicit type and byte size, so cases can store values with no
  // terminator, an odd size or a non-string type. A failing ASSERT inside this helper returns from
  // the helper only, and the calling test keeps running.
  static void SetValue(DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brantlow\\Ostrik", 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, L"InstallLocation", 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // The size counts the terminating NUL in bytes: L"C:\\Program Files\\Ostrik" has 23 characters,
  // so (23 + 1) * 2 = 48 bytes.
  static void SetText(const std::wstring& text, DWORD type = REG_SZ) {
    SetValue(type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
  }
  // Does nothing when the key cannot be opened, so it can be called whether or not SetUp's value
  // exists.
  static void DeleteValue() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brantlow\\Ostrik", 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key) ==
        ERROR_SUCCESS) {
      RegDeleteValueW(key, L"InstallLocation");
      RegCloseKey(key);
    }
  }

  // Runs the same two steps the elevated commands use, reading the raw value and then resolving
  // the tool. It folds success and failure into one string, so each case is a single comparison.
  std::string Resolved() {
    auto r = ipc::ctl_client::resolve_ctl_exe(read_install_location());
    return r.Ok() ? *r.value : r.error.Display();
  }
  void ExitWith(const std::string& code) { std::ofstream(root_ / "fake-ctl.exit") << code; }
  void Answer(const std::string& answer) {
    fs::create_directories(root_ / "uac");
    std::ofstream(root_ / "uac/answer") << answer;
  }
  std::vector<std::string> Prompts() { return Lines(root_ / "uac/prompts.log"); }
  std::vector<std::string> ToolRuns() { return Lines(root_ / "fake-ctl.log"); }
  fs::path Transient() { return root_ / "c/Users/tester/AppData/Local/Ostrik/transient"; }
  // Counts only names whose extension is exactly ".json". The comparison is case-sensitive, and
  // std::filesystem gives an empty extension for a name that is only ".json", so neither "x.JSON"
  // nor ".json" is counted. A missing folder gives an empty list.
  std::vector<std::string> JsonFiles() {
    std::vector<std::string> names;
    if (!fs::exists(Transient())) return names;
    for (const auto& e : fs::directory_iterator(Transient())) {
      if (e.path().extension() == ".json") names.push_back(e.path().filename().string());
    }
    return names;
  }

  // Invokes a command through the dispatcher's table: its arguments taken from `payload`, its
  // blocking body run here.
  std::string Body(const std::string& name, const std::string& payload) {
    // A name missing from the table records a failure and returns "". That can never equal an
    // expected reply, so the case fails visibly.
    const CommandRow* row = FindCommand(name);
    EXPECT_NE(row, nullptr) << name;
    if (row == nullptr) return "";
    rapidjson::Document doc;
    std::string reason;
    EXPECT_TRUE(json::Parse(payload, &doc, &reason)) << reason;
    Args args;
    std::string failure;
    // An argument extraction failure is reported as "invalid …", so it can never be mistaken for a
    // body's own rejection.
    if (!ExtractArgs(name, &doc, row->args, &args, &failure)) return "invalid " + failure;
    // The body runs synchronously on the test thread. Its reply becomes "resolve" or "reject"
    // followed by the JSON, the same shape the invoke tool prints in InvokeTool.
    const Reply reply = PoolBodyOf(name)(args);
    return (reply.ok ? "resolve " : "reject ") + reply.json;
  }

  Prefix prefix_;
  fs::path root_;
};

TEST_F(ElevatedRoad, InstallLocationAndToolPath) {
  fs::create_directories(root_ / "c/Empty");
  // A folder with the tool's name, so the path exists but is not a regular file.
  fs::create_directories(root_ / "c/Dir/ostrikctl.exe");
  // A directory symlink to the real install folder. Resolution must refuse it even though the tool
  // behind it is genuine.
  fs::create_directory_symlink(root_ / "c/Program Files/Ostrik", root_ / "c/Linked");
  fs::create_directories(root_ / "c/LinkTool");
  fs::create_symlink(root_ / "c/Program Files/Ostrik/ostrikctl.exe", root_ / "c/LinkTool/ostrikctl.exe");
  const std::string not_absolute = "ostrikctl path is not an absolute local path: ";
  const std::string not_regular = "ostrikctl is not a regular file: ";
  struct Case {
    const char* label;
    std::function<void()> set;
    std::string expect;
  };
  const std::wstring plain = L"C:\\Program Files\\Ostrik";
  // The cases run in order against one registry value, and each set() replaces what the previous
  // case left. "blank" includes U+3000, so trimming covers more than ASCII spaces. "expand" holds
  // the good folder as REG_EXPAND_SZ and is still refused. "no NUL", "odd size" and "text after a
  // NUL" all resolve to kTool: the text is taken up to its first NUL, and a trailing odd byte is
  // ignored.
  const std::vector<Case> cases = {
      {"missing", [] { DeleteValue(); }, kAbsent},
      {"blank", [] { SetText(L" \t\u3000 "); }, kAbsent},
      {"empty", [] { SetValue(REG_SZ, L"", 0); }, kAbsent},
      {"expand", [&] { SetText(plain, REG_EXPAND_SZ); }, kAbsent},
      {"dword", [] { const DWORD five = 5; SetValue(REG_DWORD, &five, sizeof(five)); }, kAbsent},
      {"plain", [&] { SetText(plain); }, kTool},
      {"spaces and a final separator", [] { SetText(L"  C:\\Program Files\\Ostrik\\  "); }, kTool},
      {"no NUL", [&] { SetValue(REG_SZ, plain.c_str(), static_cast<DWORD>(plain.size() * sizeof(WCHAR))); }, kTool},
      {"odd size", [&] { SetValue(REG_SZ, plain.c_str(), static_cast<DWORD>(plain.size() * sizeof(WCHAR) + 1)); }, kTool},
      {"text after a NUL", [&] {
         // The stored value is the good folder, a NUL, then a second path. Only the part before
         // the NUL may be used.
         const std::wstring two = plain + std::wstring(1, L'\0') + L"D:\\Other";
         SetValue(REG_SZ, two.c_str(), static_cast<DWORD>((two.size() + 1) * sizeof(WCHAR)));
       }, kTool},
      {"long path prefix", [] { SetText(L"\\\\?\\C:\\Program Files\\Ostrik"); }, "\\\\?\\C:\\Program Files\\Ostrik\\ostrikctl.exe"},
      {"forward slashes, lower case", [] { SetText(L"c:/Program Files/Ostrik/"); }, "c:/Program Files/Ostrik/ostrikctl.exe"},
      {"network", [] { SetText(L"\\\\server\\share"); },
       not_absolute + "\\\\server\\share is not an absolute local path"},
      {"long UNC", [] { SetText(L"\\\\?\\UNC\\server\\share"); },
       not_absolute + "\\\\?\\UNC\\server\\share is not an absolute local path"},
      {"UNC with a slash", [] { SetText(L"\\\\?\\UNC/server"); },
       not_absolute + "\\\\?\\UNC/server is not an absolute local path"},
      {"bare drive", [] { SetText(L"C:"); }, not_absolute + "C: is not an absolute local path"},
      {"drive relative", [] { SetText(L"C:Ostrik"); }, not_absolute + "C:Ostrik is not an absolute local path"},
      {"digit drive", [] { SetText(L"1:\\Ostrik"); }, not_absolute + "1:\\Ostrik is not an absolute local path"},
      {"lone surrogate", [] { SetText(std::wstring(L"C:\\Ostrik") + wchar_t(0xD800)); },
       not_regular + "C:\\Ostrik\xEF\xBF\xBD\\ostrikctl.exe is not a regular file"},
      {"missing tool", [] { SetText(L"C:\\Empty"); }, not_regular + "C:\\Empty\\ostrikctl.exe is not a regular file"},
      {"missing folder", [] { SetText(L"C:\\Nowhere"); }, not_regular + "C:\\Nowhere\\ostrikctl.exe is not a regular file"},
      {"a folder named as the tool", [] { SetText(L"C:\\Dir"); }, not_regular + "C:\\Dir\\ostrikctl.exe is not a regular file"},
      {"symlinked folder", [] { SetText(L"C:\\Linked"); },
       "ostrikctl path contains a reparse point: C:\\Linked is a reparse point"},
      {"symlinked tool", [] { SetText(L"C:\\LinkTool"); },
       "ostrikctl path contains a reparse point: C:\\LinkTool\\ostrikctl.exe is a reparse point"},
  };
  // Each case sets its value and then resolves it afresh, so no result is carried over from an
  // earlier case.
  for (const Case& c : cases) {
    c.set();
    EXPECT_EQ(Resolved(), c.expect) << c.label;
  }
  // The installer's text is handed on untrimmed.
  SetText(L" C:\\x ");
  // The raw reader keeps the surrounding spaces. Trimming happens during resolution, as the
  // "spaces and a final separator" case shows.
  EXPECT_EQ(read_install_location(), std::optional<std::string>(" C:\\x "));
  // An absent value gives the same text as every unusable one.
  EXPECT_EQ(ipc::ctl_client::resolve_ctl_exe(std::nullopt).error.Display(), kAbsent);
}

TEST_F(ElevatedRoad, RunnerOutcomes) {
  struct Case {
    const char* label;
    std::string answer;    // the prompt's answer file ("" none)
    std::string exit;      // the tool's exit code ("" none)
    std::string expect;
    bool tool_runs;
  };
  const std::string spawn = "elevated spawn error: ";
  // A missing exit file counts as exit 0, as the "applied" case shows. Exit 13 is "failed" here,
  // while PolicySave maps the same code to applied_partial. 4294967295 is all 32 bits set and is
  // printed unsigned. Exit 259 is not a result at all but a spawn error.
  const std::vector<Case> cases = {
      {"applied", "", "", "{\"kind\":\"applied\"}", true},
      {"yes written out", "yes", "0", "{\"kind\":\"applied\"}", true},
      {"failed", "", "12", "{\"kind\":\"failed\",\"exit_code\":12}", true},
      {"thirteen passes through", "", "13", "{\"kind\":\"failed\",\"exit_code\":13}", true},
      {"all ones", "", "4294967295", "{\"kind\":\"failed\",\"exit_code\":4294967295}", true},
      {"still active", "", "259", spawn + "child still active after wait returned", true},
      {"declined", "no", "", "{\"kind\":\"cancelled\"}", false},
      {"no handle", "no-handle", "", spawn + "ShellExecuteExW returned no process handle", false},
  };
  for (const Case& c : cases) {
    // Every file a case may write is removed first, so an answer, exit code or log from the
    // previous case cannot leak into this one. fs::remove on a missing file just returns false.
    fs::remove(root_ / "uac/answer");
    fs::remove(root_ / "fake-ctl.exit");
    fs::remove(root_ / "fake-ctl.log");
    fs::remove(root_ / "uac/prompts.log");
    if (!c.answer.empty()) Answer(c.answer);
    if (!c.exit.empty()) ExitWith(c.exit);
    auto r = run_elevated(kTool, "break-glass --minutes 5");
    EXPECT_EQ(r.Ok() ? ipc::ToJson(*r.value) : r.error.Display(), c.expect) << c.label;
    // Each run must leave the thread's COM initialization count as it found it, including the runs
    // that fail.
    EXPECT_EQ(win32::ComInitCountOnThisThread(), 0) << c.label;
    // The prompt is logged even when it is declined or gives no handle. Its fields are the tool,
    // the parameter string and the working folder, which is the tool's own folder.
    EXPECT_EQ(Prompts(), std::vector<std::string>{std::string(kTool) +
                                                  "\tbreak-glass --minutes 5\tC:\\Program Files\\Ostrik"})
        << c.label;
    const auto runs = ToolRuns();
    if (c.tool_runs) {
      ASSERT_EQ(runs.size(), 1u) << c.label;
      // The tool runs with the install folder as its working directory; the backslashes are
      // doubled because the log line is JSON.
      EXPECT_EQ(runs[0], "{\"args\":[\"break-glass\",\"--minutes\",\"5\"],\"cwd\":\"C:\\\\Program Files\\\\Ostrik\"}")
          << c.label;
    } else {
      EXPECT_TRUE(runs.empty()) << c.label;
    }
  }
  // A failure of the shell call itself, with the system's text.
  win32::InjectFailure("ShellExecuteExW", ERROR_ACCESS_DENIED);
  auto r = run_elevated(kTool, "install-update");
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.error.kind, ElevatedErrorKind::kSpawn);
  EXPECT_TRUE(r.error.Display().starts_with("elevated spawn error: ShellExecuteExW: ")) << r.error.Display();
  EXPECT_TRUE(r.error.Display().ends_with(" (5)")) << r.error.Display();
  // A thread already in the other COM model still runs the tool, and keeps its own count.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  fs::remove(root_ / "fake-ctl.exit");
  fs::remove(root_ / "uac/answer");
  r = run_elevated(kTool, "install-update");
  EXPECT_TRUE(r.Ok() && r.value->kind == ipc::ElevatedOutcome::kApplied);
  EXPECT_EQ(win32::ComInitCountOnThisThread(), 1);
  CoUninitialize();
}

TEST(ElevatedFolderCheck, EntriesTable) {
  // Two distinct SIDs: the user's, against which each entry is judged, and another uid's, which
  // stands for a foreign account.
  const win32::SidBytes user = win32::SidForUid(1000), other = win32::SidForUid(1001);
  const uint8_t invalid[4] = {9, 9, 9, 9};
  // The two refusal texts. An entry is refused as foreign when it is an allowed entry for another
  // SID with write-ish rights, or as object/unknown when it is of a refused type with write-ish
  // rights.
  const std::string foreign = "pre-existing transient dir grants write to a foreign SID; refused";
  const std::string object = "pre-existing transient dir has a write-ish object/unknown ALLOWED ACE; refused";
  struct Case {
    uint8_t type;
    uint32_t mask;
    const void* sid;
    std::string expect;  // "" passes
  };
  // Reading the table: types 0 and 9 are refused only for a SID other than the user's, and an
  // invalid or null SID counts as foreign. Types 4, 5, 11, 14, 16, 22 and 255 are refused whatever
  // the SID, even the user's own, as soon as the mask carries write-ish rights. A zero mask,
  // GENERIC_READ alone or GENERIC_EXECUTE alone passes for both kinds.
  const std::vector<Case> cases = {
      {0, 0x1F01FF, user.data(), ""},
      {9, 0x1F01FF, user.data(), ""},
      {0, 0x1F01FF, other.data(), foreign},
      {9, 0x10000000, other.data(), foreign},              // GENERIC_ALL
      {0, 0x40000000, other.data(), foreign},              // GENERIC_WRITE
      {0, 0x1200A9, other.data(), foreign},                // read and execute lie inside the write mask
      {0, 0x80000000, other.data(), ""},                   // GENERIC_READ alone does not
      {0, 0x20000000, other.data(), ""},                   // GENERIC_EXECUTE alone does not
      {0, 0x00000000, other.data(), ""},
      {0, 0x1F01FF, invalid, foreign},
      {0, 0x1F01FF, nullptr, foreign},
      {4, 0x1, other.data(), object},
      {5, 0x1F01FF, user.data(), object},
      {11, 0x2, nullptr, object},
      {14, 0x100000, nullptr, object},
      {16, 0x40000000, nullptr, object},
      {22, 0x1, nullptr, object},
      {255, 0x10000000, nullptr, object},
      {5, 0x80000000, nullptr, ""},
      {22, 0x20000000, nullptr, ""},
  };
  // These types are never refused, even with every mask bit set and a foreign SID.
  for (uint8_t ignored : {1, 2, 3, 6, 7, 8, 10, 12, 13, 15, 17, 18, 19, 20, 21}) {
    const FolderAce entry{ignored, 0xFFFFFFFF, other.data()};
    EXPECT_EQ(check_existing_folder_entries(std::span(&entry, 1), user.data()), std::nullopt) << int(ignored);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const FolderAce entry{cases[i].type, cases[i].mask, cases[i].sid};
    const auto got = check_existing_folder_entries(std::span(&entry, 1), user.data());
    // An absent result becomes "", which is how the table marks a passing entry.
    EXPECT_EQ(got.value_or(""), cases[i].expect) << "case " << i;
  }
  // The first refusing entry decides, after any number of passing ones.
  const FolderAce entries[] = {{1, 0x1F01FF, other.data()}, {0, 0x1F01FF, user.data()}, {5, 0x1, nullptr},
                               {0, 0x1, other.data()}};
  EXPECT_EQ(check_existing_folder_entries(entries, user.data()).value_or(""), object);
}

// All cases share one folder that is never reset in between, so order matters. The ACL case first
// restores mode 0700, and the NULL DACL case removes that ACL again. The two injected read
// failures then meet a folder left at 0700 with no ACL.
TEST_F(ElevatedRoad, ExistingFolders) {
  const fs::path folder = Transient();
  const std::string prefix = "transient dir error: ";
  struct Case {
    const char* label;
    std::function<bool()> prepare;  // false: not possible here
    std::string expect;             // "" reused
  };
  const std::vector<Case> cases = {
      {"own 0700", [&] { return chmod(folder.c_str(), 0700) == 0; }, ""},
      {"0750", [&] { return chmod(folder.c_str(), 0750) == 0; },
       prefix + "pre-existing transient dir grants write to a foreign SID; refused"},
      {"0755", [&] { return chmod(folder.c_str(), 0755) == 0; },
       prefix + "pre-existing transient dir grants write to a foreign SID; refused"},
      {"0711", [&] { return chmod(folder.c_str(), 0711) == 0; },
       prefix + "pre-existing transient dir grants write to a foreign SID; refused"},
      {"an ACL entry for another uid", [&] {
         // Mode 0700 on its own passes, so any refusal must come from the added ACL entry.
         chmod(folder.c_str(), 0700);
         // version 2; user::rwx, user:4242:rwx, group::---, mask::rwx, other::---
         const uint32_t header = 2;
         struct Entry {
           uint16_t tag, perm;
           uint32_t id;
         } entries[] = {{0x01, 7, 0xFFFFFFFF}, {0x02, 7, 4242}, {0x04, 0, 0xFFFFFFFF}, {0x10, 7, 0xFFFFFFFF},
                        {0x20, 0, 0xFFFFFFFF}};
         std::string bytes(reinterpret_cast<const char*>(&header), 4);
         bytes.append(reinterpret_cast<const char*>(entries), sizeof(entries));
         // File systems without POSIX ACL support reject the attribute. The case then returns
         // false and is skipped rather than failed.
         return setxattr(folder.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0) == 0;
       },
       prefix + "pre-existing transient dir grants write to a foreign SID; refused"},
      {"a NULL DACL", [&] {
         // The removal result is ignored, because on file systems where the ACL could not be set
         // there is nothing to remove.
         removexattr(folder.c_str(), "system.posix_acl_access");
         chmod(folder.c_str(), 0700);
         // A code of 0 with this name makes the security read report a NULL DACL rather than fail.
         win32::InjectFailure("GetNamedSecurityInfoW NullDacl", 0);
         return true;
       },
       prefix + "pre-existing transient dir has a NULL DACL (everyone-writable); refused"},
      {"an unreadable DACL", [&] {
         win32::InjectFailure("GetNamedSecurityInfoW", ERROR_ACCESS_DENIED);
         return true;
       },
       prefix + "GetNamedSecurityInfoW failed on pre-existing dir: WIN32_ERROR(5)"},
      {"an unreadable entry", [&] {
         win32::InjectFailure("GetAce", ERROR_INVALID_PARAMETER);
         return true;
       },
       prefix + "GetAce: ..."},
  };
  // The folder exists before the first case, so every case exercises the path for a folder that
  // already exists.
  fs::create_directories(folder);
  for (const Case& c : cases) {
    if (!c.prepare()) {
      std::printf("skipped %s: not possible on this file system\n", c.label);
      continue;
    }
    // The inode and mode are compared across the write. Whether the folder is accepted or refused,
    // it must be neither replaced nor re-permissioned.
    struct stat before;
    ASSERT_EQ(stat(folder.c_str(), &before), 0);
    auto written = write_transient_policy("{}");
    struct stat after;
    ASSERT_EQ(stat(folder.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << c.label;
    EXPECT_EQ(after.st_mode, before.st_mode) << c.label << ": the folder is never repaired or rewritten";
    if (c.expect.empty()) {
      EXPECT_TRUE(written.Ok()) << c.label << ": " << written.error.Display();
    } else {
      ASSERT_FALSE(written.Ok()) << c.label;
      ExpectOutcome(written.error.Display(), c.expect, c.label);
      // A refusal must come before any policy file is created.
      EXPECT_TRUE(JsonFiles().empty()) << c.label;
    }
    // Cleared after each case, so an injected failure meant for one case cannot hit the next.
    win32::ClearInjectedFailures();
  }
}

TEST_F(ElevatedRoad, TransientFile) {
  // The first save creates the folder.
  const fs::path folder = Transient();
  // The name this process would give its first file. It is created by hand later to show that the
  // sweep keeps this process's own files.
  const std::string own = "policy-" + std::to_string(getpid()) + "-1.json";
  {
    auto written = write_transient_policy("abc");
    ASSERT_TRUE(written.Ok()) << written.error.Display();
    // The hex digest is compared whole and in lower case.
    EXPECT_EQ(written.value->sha256_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string path = written.value->path();
    // The returned path is the Windows form under LOCALAPPDATA, with the process id and a counter
    // that starts at 1 or more.
    EXPECT_TRUE(std::regex_match(path, std::regex("C:\\\\Users\\\\tester\\\\AppData\\\\Local\\\\Ostrik\\\\transient\\\\policy-" +
                                                  std::to_string(getpid()) + "-[1-9][0-9]*\\.json")))
        << path;
    // Maps the returned Windows path to the prefix by taking the name after the last backslash.
    const fs::path native = folder / path.substr(path.rfind('\\') + 1);
    EXPECT_EQ(ReadAll(native), "abc");
    struct stat st;
    ASSERT_EQ(stat(native.c_str(), &st), 0);
    // The file is owner-only (0600) and the folder it created is owner-only (0700). getxattr
    // failing means no ACL attribute was added.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_LT(getxattr(folder.c_str(), "system.posix_acl_access", nullptr, 0), 0);
  }
  // The written value's lifetime owns the file: leaving the scope above must have deleted it.
  EXPECT_TRUE(JsonFiles().empty()) << "destroying the value deletes the file";

  // The sweep: other processes' *.json files go, this process's own and other names stay.
  for (const char* name : {"policy-1-2.json", "stale.json", "notes.txt", "x.JSON", ".json", "a.json.bak"}) {
    std::ofstream(folder / name) << "old";
  }
  // A file with this process's own id and counter 1, standing for a save still in flight.
  std::ofstream(folder / own) << "in flight";
  {
    auto written = write_transient_policy("{\"a\":1}");
    ASSERT_TRUE(written.Ok()) << written.error.Display();
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    // The new file must get a name other than own; otherwise the sorted lists differ in length and
    // the test fails.
    const std::string mine = written.value->path().substr(written.value->path().rfind('\\') + 1);
    std::vector<std::string> want = {".json", "a.json.bak", "notes.txt", own, mine, "x.JSON"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);
  }
  // Removed so the failure cases start with no .json files. The leftover ".json" does not count,
  // since JsonFiles sees no extension in it.
  fs::remove(folder / own);

  // Failures: each with its text, and no file left behind.
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::string expect;
  };
  // Each case arranges one fault and expects its text and no file left behind. The "no folder"
  // case points LOCALAPPDATA at a user folder that does not exist in the prefix, so creating the
  // application folder fails. 0xC0000017 read as a signed 32-bit value is -1073741801, which is
  // how the message prints it.
  const std::vector<Case> failures = {
      {"no LOCALAPPDATA", [] { unsetenv("LOCALAPPDATA"); }, "transient dir error: %LOCALAPPDATA% not set"},
      {"no Ostrik folder", [] { setenv("LOCALAPPDATA", "C:\\Users\\nobody\\AppData\\Local", 1); },
       "transient dir error: CreateDirectoryW failed: ..."},
      {"descriptor", [] { win32::InjectFailure("AddAccessAllowedAce", ERROR_INVALID_SID); },
       "DACL build error: AddAccessAllowedAce: ..."},
      {"protecting the file", [] { win32::InjectFailure("SetNamedSecurityInfoW", ERROR_ACCESS_DENIED); },
       "DACL build error: SetNamedSecurityInfoW failed: WIN32_ERROR(5)"},
      {"hash", [] { win32::InjectFailure("BCryptHash", 0xC0000017); },
       "sha256 error: BCryptHash NTSTATUS NTSTATUS(-1073741801)"},
      {"the file", [] { win32::InjectFailure("CreateFileW", ERROR_DISK_FULL); },
       "tempfile write error: CreateFileW(CREATE_NEW): ..."},
  };
  for (const Case& c : failures) {
    // Restored each time, because the first two cases change or remove it.
    setenv("LOCALAPPDATA", "C:\\Users\\tester\\AppData\\Local", 1);
    c.arrange();
    auto written = write_transient_policy("abc");
    // Cleared right after the call, so the checks and the next case run without the fault.
    win32::ClearInjectedFailures();
    ASSERT_FALSE(written.Ok()) << c.label;
    ExpectOutcome(written.error.Display(), c.expect, c.label);
    EXPECT_TRUE(JsonFiles().empty()) << c.label;
  }
}

// Reading the cases: break-glass minutes must be 1 to 240 and retention days 1 to 365. Settings
// need a default of at least 1, a max of 5 to 240, and a default no larger than the max, as (30,
// 15) is refused while each value alone is in range. A request id is exactly 16 lower-case hex
// digits. A group is 1 to 64 characters of lower-case letters, digits and hyphens. A mode is
// exactly add_on, add_off or ignore. Every refusal carries the spawn prefix.
TEST_F(ElevatedRoad, LineBuilders) {
  auto text = [](const Result<std::string>& r) { return r.Ok() ? *r.value : r.error.Display(); };
  const std::string spawn = "elevated spawn error: ";
  const std::string id = "0123456789abcdef";
  // The group is checked before the request id, as ("dev_tools", "bad") reports the group, and so
  // is the mode, as ("ADD_ON", "x") shows. set_local_policy_line returns plain text and quotes
  // only the file, printing INT64_MIN in full.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {set_local_policy_line("C:\\a b\\p.json", std::string(64, 'e'), -1),
       "set-local-policy --file \"C:\\a b\\p.json\" --expected-hash " + std::string(64, 'e') + " --expected-version -1"},
      {set_local_policy_line("p", "h", INT64_MIN), "set-local-policy --file \"p\" --expected-hash h --expected-version -9223372036854775808"},
      {text(break_glass_line(1)), "break-glass --minutes 1"},
      {text(break_glass_line(240)), "break-glass --minutes 240"},
      {text(break_glass_line(0)), spawn + "break-glass minutes out of range: 0"},
      {text(break_glass_line(241)), spawn + "break-glass minutes out of range: 241"},
      {text(break_glass_settings_line(5, 5)), "set-break-glass-settings --default 5 --max 5"},
      {text(break_glass_settings_line(1, 240)), "set-break-glass-settings --default 1 --max 240"},
      {text(break_glass_settings_line(30, 15)), spawn + "break-glass settings out of range: default 30, max 15"},
      {text(break_glass_settings_line(1, 4)), spawn + "break-glass settings out of range: default 1, max 4"},
      {text(break_glass_settings_line(1, 241)), spawn + "break-glass settings out of range: default 1, max 241"},
      {text(break_glass_settings_line(0, 60)), spawn + "break-glass settings out of range: default 0, max 60"},
      {text(event_retention_line(1)), "set-event-retention --days 1"},
      {text(event_retention_line(365)), "set-event-retention --days 365"},
      {text(event_retention_line(366)), spawn + "retention days out of range: 366"},
      {text(event_retention_line(0)), spawn + "retention days out of range: 0"},
      {update_settings_line(true, false), "set-update-settings --update-check on --usage-ping off"},
      {update_settings_line(false, true), "set-update-settings --update-check off --usage-ping on"},
      {text(rule_library_fetch_line(id)), "rule-library-fetch --request " + id},
      {text(rule_library_fetch_line("0123456789ABCDEF")), spawn + "rule library: invalid request id"},
      {text(rule_library_fetch_line(id.substr(1))), spawn + "rule library: invalid request id"},
      {text(rule_library_fetch_line(id + "0")), spawn + "rule library: invalid request id"},
      {text(rule_library_fetch_line("0123456789abcdeg")), spawn + "rule library: invalid request id"},
      {text(ipc::ctl_client::rule_library_add_line("dev-tools-2", id)), "rule-library-add --group dev-tools-2 --request " + id},
      {text(ipc::ctl_client::rule_library_add_line(std::string(64, 'a'), id)),
       "rule-library-add --group " + std::string(64, 'a') + " --request " + id},
      {text(ipc::ctl_client::rule_library_add_line(std::string(65, 'a'), id)), spawn + "rule library: invalid group"},
      {text(ipc::ctl_client::rule_library_add_line("", id)), spawn + "rule library: invalid group"},
      {text(ipc::ctl_client::rule_library_add_line("Dev", id)), spawn + "rule library: invalid group"},
      {text(ipc::ctl_client::rule_library_add_line("dev_tools", "bad")), spawn + "rule library: invalid group"},
      {text(ipc::ctl_client::rule_library_add_line("d\xC3\xA9v", id)), spawn + "rule library: invalid group"},
      {text(ipc::ctl_client::rule_library_add_line("dev", "0123456789ABCDEF")), spawn + "rule library: invalid request id"},
      {text(ipc::ctl_client::rule_library_remove_line("dev", true, id)),
       "rule-library-remove --group dev --request " + id + " --include-edited"},
      {text(ipc::ctl_client::rule_library_remove_line("dev", false, id)), "rule-library-remove --group dev --request " + id},
      {text(ipc::ctl_client::rule_library_remove_line("de v", false, id)), spawn + "rule library: invalid group"},
      {text(ipc::ctl_client::rule_library_set_mode_line("add_on", id)), "rule-library-set-mode --mode add_on --request " + id},
      {text(ipc::ctl_client::rule_library_set_mode_line("add_off", id)), "rule-library-set-mode --mode add_off --request " + id},
      {text(ipc::ctl_client::rule_library_set_mode_line("ignore", id)), "rule-library-set-mode --mode ignore --request " + id},
      {text(ipc::ctl_client::rule_library_set_mode_line("Ignore", id)), spawn + "rule library: invalid mode"},
      {text(ipc::ctl_client::rule_library_set_mode_line("ADD_ON", "x")), spawn + "rule library: invalid mode"},
      {text(ipc::ctl_client::rule_library_set_mode_line("ignore", "x")), spawn + "rule library: invalid request id"},
  };
  // Each case has already been built by the time the loop runs, so this only compares pairs and
  // names the failing index.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;
}

TEST_F(ElevatedRoad, CommandBodiesRunTheirLines) {
  const std::string id = "00112233445566aa";
  struct Case {
    const char* command;
    std::string payload;
    std::string expect;   // the reply
    std::string params;   // the prompt's parameters; "" when nothing may be started
  };
  const std::string applied = "resolve {\"kind\":\"applied\"}";
  const std::string refused = "reject {\"kind\":\"elevation\",\"message\":\"elevated spawn error: ";
  // A missing or null "minutes" gives plain "break-glass" with no value. "enable": false gives
  // disable-break-glass and ignores minutes, even 0. A refused argument rejects with kind
  // "elevation", and its message is the error's display text, so nothing is prompted.
  const std::vector<Case> cases = {
      {"ctl_set_break_glass", "{\"enable\":true,\"minutes\":15}", applied, "break-glass --minutes 15"},
      {"ctl_set_break_glass", "{\"enable\":true}", applied, "break-glass"},
      {"ctl_set_break_glass", "{\"enable\":true,\"minutes\":null}", applied, "break-glass"},
      {"ctl_set_break_glass", "{\"enable\":false,\"minutes\":0}", applied, "disable-break-glass"},
      {"ctl_set_break_glass", "{\"enable\":true,\"minutes\":0}", refused + "break-glass minutes out of range: 0\"}", ""},
      {"ctl_set_break_glass", "{\"enable\":true,\"minutes\":241}", refused + "break-glass minutes out of range: 241\"}", ""},
      {"ctl_set_break_glass_settings", "{\"defaultMinutes\":5,\"maxMinutes\":5}", applied,
       "set-break-glass-settings --default 5 --max 5"},
      {"ctl_set_break_glass_settings", "{\"defaultMinutes\":30,\"maxMinutes\":15}",
       refused + "break-glass settings out of range: default 30, max 15\"}", ""},
      {"ctl_set_event_retention", "{\"days\":365}", applied, "set-event-retention --days 365"},
      {"ctl_set_event_retention", "{\"days\":366}", refused + "retention days out of range: 366\"}", ""},
      {"ctl_set_update_settings", "{\"updateCheck\":true,\"usagePing\":false}", applied,
       "set-update-settings --update-check on --usage-ping off"},
      {"ctl_set_allow_unprotected_wsl", "{\"allow\":true}", applied, "allow-unprotected-wsl"},
      {"ctl_set_allow_unprotected_wsl", "{\"allow\":false}", applied, "block-unprotected-wsl"},
      {"ctl_delete_event_history", "{}", applied, "delete-event-history"},
      {"ctl_install_update", "{}", applied, "install-update"},
      {"ctl_rule_library_fetch", "{\"requestId\":\"" + id + "\"}", applied, "rule-library-fetch --request " + id},
      {"ctl_rule_library_fetch", "{\"requestId\":\"00112233445566AA\"}", refused + "rule library: invalid request id\"}", ""},
      {"ctl_rule_library_add", "{\"group\":\"ai-tools\",\"requestId\":\"" + id + "\"}", applied,
       "rule-library-add --group ai-tools --request " + id},
      {"ctl_rule_library_add", "{\"group\":\"ai_tools\",\"requestId\":\"" + id + "\"}", refused + "rule library: invalid group\"}", ""},
      {"ctl_rule_library_remove", "{\"group\":\"ai-tools\",\"includeEdited\":true,\"requestId\":\"" + id + "\"}", applied,
       "rule-library-remove --group ai-tools --request " + id + " --include-edited"},
      {"ctl_rule_library_set_mode", "{\"mode\":\"add_off\",\"requestId\":\"" + id + "\"}", applied,
       "rule-library-set-mode --mode add_off --request " + id},
      {"ctl_rule_library_set_mode", "{\"mode\":\"Add_off\",\"requestId\":\"" + id + "\"}", refused + "rule library: invalid mode\"}", ""},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so an empty log proves that this case started nothing.
    fs::remove(root_ / "uac/prompts.log");
    EXPECT_EQ(Body(c.command, c.payload), c.expect) << c.command << " " << c.payload;
    if (c.params.empty()) {
      EXPECT_TRUE(Prompts().empty()) << c.command << " " << c.payload;
    } else {
      EXPECT_EQ(Prompts(), std::vector<std::string>{std::string(kTool) + "\t" + c.params + "\tC:\\Program Files\\Ostrik"})
          << c.command << " " << c.payload;
    }
  }
  // The tool's exit code is passed through.
  ExitWith("4");
  // A nonzero exit still resolves, as kind "failed" carrying the code, not as a rejection.
  EXPECT_EQ(Body("ctl_install_update", "{}"), "resolve {\"kind\":\"failed\",\"exit_code\":4}");
  // A missing tool is reported before a refused argument, and nothing is started.
  fs::remove(root_ / "uac/prompts.log");
  fs::remove(root_ / "c/Program Files/Ostrik/ostrikctl.exe");
  // Minutes 0 would be refused, yet the missing tool is reported instead, so the tool is resolved
  // before arguments are checked. The backslashes are doubled because the message sits inside
  // JSON.
  EXPECT_EQ(Body("ctl_set_break_glass", "{\"enable\":true,\"minutes\":0}"),
            "reject {\"kind\":\"elevation\",\"message\":\"ostrikctl is not a regular file: "
            "C:\\\\Program Files\\\\Ostrik\\\\ostrikctl.exe is not a regular file\"}");
  // With no install location, both commands reject with the absent text. The one payload carries
  // the fields each of them needs, so neither fails at argument extraction.
  DeleteValue();
  for (const char* command : {"ctl_set_event_retention", "ctl_set_local_policy"}) {
    EXPECT_EQ(Body(command, "{\"days\":0,\"policy\":{},\"expectedVersion\":1}"),
              "reject {\"kind\":\"elevation\",\"message\":\"cannot resolve ostrikctl install location: "
              "HKLM\\\\SOFTWARE\\\\Brantlow\\\\Ostrik\\\\InstallLocation is absent or empty\"}")
        << command;
  }
  EXPECT_TRUE(Prompts().empty());
  // SetUp creates only the application folder, so a missing transient folder shows that the policy
  // save resolves the tool before writing its file.
  EXPECT_FALSE(fs::exists(Transient())) << "no transient file without a tool";
}

TEST_F(ElevatedRoad, PolicySave) {
  // Members sorted at every depth, written compactly.
  const std::string payload = "{\"policy\":{\"b\":1,\"a\":[1,{\"d\":2,\"c\":\"\\u00e9\"}]},\"expectedVersion\":-1}";
  const std::string policy_text = "{\"a\":[1,{\"c\":\"\xC3\xA9\",\"d\":2}],\"b\":1}";
  const std::string hash = *sha256_hex(policy_text).value;
  struct Case {
    std::string answer, exit, expect;
  };
  // For a policy save, 0 is applied and 13 is applied_partial. Any other code is "rejected" with
  // the code, except 259, which is a spawn error. A declined prompt is cancelled and no handle is
  // a rejection.
  const std::vector<Case> cases = {
      {"", "0", "resolve {\"kind\":\"applied\"}"},
      {"", "13", "resolve {\"kind\":\"applied_partial\"}"},
      {"", "12", "resolve {\"kind\":\"rejected\",\"exit_code\":12}"},
      {"", "4294967295", "resolve {\"kind\":\"rejected\",\"exit_code\":4294967295}"},
      {"no", "0", "resolve {\"kind\":\"cancelled\"}"},
      {"no-handle", "0",
       "reject {\"kind\":\"elevation\",\"message\":\"elevated spawn error: ShellExecuteExW returned no process handle\"}"},
      {"", "259", "reject {\"kind\":\"elevation\",\"message\":\"elevated spawn error: child still active after wait returned\"}"},
  };
  for (const Case& c : cases) {
    fs::remove(root_ / "fake-ctl.log");
    fs::remove(root_ / "uac/answer");
    if (!c.answer.empty()) Answer(c.answer);
    ExitWith(c.exit);
    EXPECT_EQ(Body("ctl_set_local_policy", payload), c.expect) << c.exit << c.answer;
    // The transient file is gone after every outcome, whether the tool ran, failed, or was never
    // started.
    EXPECT_TRUE(JsonFiles().empty()) << c.exit << c.answer << ": the file goes whatever the run gave";
    const auto runs = ToolRuns();
    // Any answer file in this table stops the tool from starting, so there is no run to inspect.
    if (!c.answer.empty()) {
      EXPECT_TRUE(runs.empty());
      continue;
    }
    ASSERT_EQ(runs.size(), 1u);
    rapidjson::Document run;
    std::string reason;
    ASSERT_TRUE(json::Parse(runs[0], &run, &reason)) << reason;
    const std::string args = json::WriteCompact(run["args"]);
    EXPECT_TRUE(std::regex_match(
        args, std::regex("\\[\"set-local-policy\",\"--file\",\"C:\\\\\\\\Users\\\\\\\\tester\\\\\\\\AppData\\\\\\\\Local\\\\\\\\"
                         "Ostrik\\\\\\\\transient\\\\\\\\policy-[0-9]+-[0-9]+\\.json\",\"--expected-hash\",\"" +
                         hash + "\",\"--expected-version\",\"-1\"\\]")))
        << args;
    EXPECT_EQ(json::WriteCompact(run["file"]),
              "{\"dir_mode\":\"0700\",\"dir_owner\":" + std::to_string(geteuid()) + ",\"file_mode\":\"0600\",\"file_owner\":" +
                  std::to_string(geteuid()) + ",\"sha256\":\"" + hash + "\"}");
  }
}

// The desktop program's own invocation tool, as a user runs a command from outside.
TEST_F(ElevatedRoad, InvokeTool) {
  // Runs the invoke tool as a child process with the prefix's environment plus LOCALAPPDATA. It
  // waits for "re", which both "resolve" and "reject" begin with, then for the exit, and returns
  // the exit code followed by the output.
  auto invoke = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{OSTRIK_UI_INVOKE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = prefix_.Env();
    env.push_back("LOCALAPPDATA=C:\\Users\\tester\\AppData\\Local");
    win32::test::ChildProcess tool(argv, env);
    tool.WaitForLine("re", 60000);
    const int code = tool.Wait(60000);
    return std::to_string(code) + " " + tool.Output();
  };
  // A rejected command exits with 1 and is refused before any prompt.
  EXPECT_EQ(invoke({"ctl_set_break_glass", "{\"enable\":true,\"minutes\":0}"}),
            "1 reject {\"kind\":\"elevation\",\"message\":\"elevated spawn error: break-glass minutes out of range: 0\"}\n");
  EXPECT_TRUE(Prompts().empty());
  // A policy save from outside exits with 0, shows exactly one prompt, and leaves no transient
  // file.
  EXPECT_EQ(invoke({"ctl_set_local_policy", "{\"policy\":{\"rules\":[]},\"expectedVersion\":3}"}),
            "0 resolve {\"kind\":\"applied\"}\n");
  EXPECT_EQ(Prompts().size(), 1u);
  EXPECT_TRUE(JsonFiles().empty());
}

TEST(ElevatedOutcomes, Serialisers) {
  // Kinds with no code omit exit_code, while "failed" and "rejected" always carry it, printed
  // unsigned.
  EXPECT_EQ(ipc::ToJson(ipc::ElevatedOutcome{ipc::ElevatedOutcome::kApplied, 0}), "{\"kind\":\"applied\"}");
  EXPECT_EQ(ipc::ToJson(ipc::ElevatedOutcome{ipc::ElevatedOutcome::kCancelled, 0}), "{\"kind\":\"cancelled\"}");
  EXPECT_EQ(ipc::ToJson(ipc::ElevatedOutcome{ipc::ElevatedOutcome::kFailed, 4294967295}),
            "{\"kind\":\"failed\",\"exit_code\":4294967295}");
  EXPECT_EQ(ipc::ToJson(ipc::LocalPolicyWriteOutcome{ipc::LocalPolicyWriteOutcome::kAppliedPartial, 0}),
            "{\"kind\":\"applied_partial\"}");
  EXPECT_EQ(ipc::ToJson(ipc::LocalPolicyWriteOutcome{ipc::LocalPolicyWriteOutcome::kRejected, 12}),
            "{\"kind\":\"rejected\",\"exit_code\":12}");
  // Each error kind displays as its own prefix followed by the message. This is where prefixes
  // such as "elevated spawn error: " in the other tests come from.
  for (auto kind : {ElevatedErrorKind::kLocationUnresolved, ElevatedErrorKind::kNotAbsoluteLocal,
                    ElevatedErrorKind::kReparsePoint, ElevatedErrorKind::kNotRegularFile, ElevatedErrorKind::kTransientDir,
                    ElevatedErrorKind::kDaclBuild, ElevatedErrorKind::kTempfileWrite, ElevatedErrorKind::kSha256,
                    ElevatedErrorKind::kSpawn}) {
    EXPECT_EQ((ElevatedError{kind, "x"}.Display()), std::string(DisplayPrefix(kind)) + "x");
  }
}

}  // namespace
}  // namespace keelstone::ui::elevated
