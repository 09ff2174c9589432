// test-label: ui
// The policy file dialogs on the stand-in's common item dialogs: answers from the prefix's answer
// file or a scripted answerer, every failing step with its text, the calls in order, COM balanced.
#include "ui/file_dialogs.h"

#include <gtest/gtest.h>

#include <objbase.h>
#include <shobjidl.h>

#include <fstream>

#include "compat/win32/com_apartments.h"
#include "compat/win32/fault_injection.h"
#include "compat/win32/file_dialogs.h"
#include "compat/win32/shell_windows.h"
#include "ui/json/json.h"
#include "ui/tests/dialog_test_support.h"
#include "ui/tests/ui_test_env.h"

namespace keelstone::ui {
namespace {

using namespace keelstone::ui::test;

// Fixture shared by the rules-file dialog tests. Each test gets its own prefix and an owner window
// whose native handle is the pointer value 0x10, and RequestSeenByTheChooser checks for that
// handle as the owner HWND.
class FileDialogs : public ::testing::Test {
 protected:
  // Injected failures and the scripted answerer outlive a single test, so both are reset here. A
  // failure or answerer left armed would change the outcome of the next test.
  void TearDown() override {
    win32::ClearInjectedFailures();
    win32::SetFileDialogAnswerer({});
  }
  // The text written here is what the dialog returns on its next Show. The cases use "cancel", an
  // empty string, a path or a hex code.
  void Answer(const std::string& text) { WriteDialogAnswer(prefix_, text); }
  // Collapses a DialogOutcome into one comparable string. An error is reported first, and an ok
  // outcome without a path counts as a cancel.
  std::string Outcome(const DialogOutcome& o) {
    if (!o.ok) return "error " + o.error;
    return o.path ? "path " + *o.path : "cancelled";
  }
  // The calls the dialogs saw, by name, in order.
  std::vector<std::string> Calls() {
    std::vector<std::string> calls;
    // Reads the shell log one JSON line at a time. Lines that fail to parse or have no "call"
    // member are skipped, so the list holds only recorded calls, in the order they were written.
    std::ifstream in(win32::UiShellLogPath());
    for (std::string line; std::getline(in, line);) {
      rapidjson::Document d;
      std::string reason;
      if (json::Parse(line, &d, &reason) && d.HasMember("call")) calls.push_back(d["call"].GetString());
    }
    return calls;
  }

  Prefix prefix_;
  DialogOwner window_{reinterpret_cast<void*>(0x10)};
};

// Covers the outcome for each kind of answer, then the exact call sequence of one save.
TEST_F(FileDialogs, AnswersAndOrder) {
  struct Case {
    bool save;
    std::string answer;
    std::string expect;
  };
  // An empty answer counts as a cancel. The save dialog appends ".json" only when the chosen file
  // name has no extension: "exported" becomes "exported.json", a dot in a folder name such as
  // "my.rules" does not count, and "exported.txt" stays as it is. The open dialog never adds an
  // extension, so "plain" stays "plain". Non-ASCII UTF-8 paths come back byte for byte.
  const std::vector<Case> cases = {
      {false, "cancel", "cancelled"},
      {true, "cancel", "cancelled"},
      {false, "", "cancelled"},
      {false, "C:\\Users\\tester\\rules.json", "path C:\\Users\\tester\\rules.json"},
      {true, "C:\\Users\\tester\\exported", "path C:\\Users\\tester\\exported.json"},
      {true, "C:\\Users\\my.rules\\exported", "path C:\\Users\\my.rules\\exported.json"},
      {true, "C:\\Users\\tester\\exported.txt", "path C:\\Users\\tester\\exported.txt"},
      {false, "C:\\Users\\tester\\plain", "path C:\\Users\\tester\\plain"},
      {false, "C:\\Users\\t\xC3\xA9st\\r\xE2\x82\xAC.json", "path C:\\Users\\t\xC3\xA9st\\r\xE2\x82\xAC.json"},
      {false, "0x80004005", "error file dialog: ..."},
      {true, "0x80070005", "error file dialog: ..."},
  };
  for (const Case& c : cases) {
    Answer(c.answer);
    const auto got = c.save ? file_dialogs::save_rules_file(&window_, "ostrik-policy.json")
                            : file_dialogs::pick_rules_file(&window_);
    ExpectOutcome(Outcome(got), c.expect, c.answer);
    // After every case, cancel and error included, the thread's COM count is back to zero, so each
    // call undoes the COM initialization it did itself.
    EXPECT_EQ(win32::ComInitCountOnThisThread(), 0) << c.answer;
  }
  // The log is removed so that Calls() sees only the one save that follows.
  std::filesystem::remove(win32::UiShellLogPath());
  Answer("C:\\x.json");
  EXPECT_EQ(Outcome(file_dialogs::save_rules_file(&window_, "ostrik-policy.json")), "path C:\\x.json");
  // The order a save goes through: create the dialog, read the options and then write them, set
  // the filter, default extension and suggested name, Show, then GetResult, the item's display
  // name, and finally Release.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"CoCreateInstance", "IFileDialog::GetOptions", "IFileDialog::SetOptions",
                                               "IFileDialog::SetFileTypes", "IFileDialog::SetDefaultExtension",
                                               "IFileDialog::SetFileName", "IFileDialog::Show", "IFileDialog::GetResult",
                                               "IShellItem::GetDisplayName", "IFileDialog::Release"}));
}

// A scripted answerer replaces the answer file here, so the test can capture the full request each
// dialog builds.
TEST_F(FileDialogs, RequestSeenByTheChooser) {
  std::vector<win32::FileDialogRequest> seen;
  win32::SetFileDialogAnswerer([&](const win32::FileDialogRequest& r) {
    seen.push_back(r);
    return win32::FileDialogAnswer{S_OK, {L"C:\\chosen.json"}};
  });
  EXPECT_EQ(Outcome(file_dialogs::pick_rules_file(&window_)), "path C:\\chosen.json");
  EXPECT_EQ(Outcome(file_dialogs::save_rules_file(&window_, "ostrik-policy-2026.json")), "path C:\\chosen.json");
  // One request per call: the pick first, then the save.
  ASSERT_EQ(seen.size(), 2u);
  // The dialogs' own options stay, the Part's are added.
  EXPECT_EQ(seen[0].options, 0x1808u | 0x840u);
  // Each expected value is the dialog's own option bits ORed with the bits the code adds. The open
  // and save dialogs start from different bases, and neither base is cleared.
  EXPECT_EQ(seen[1].options, 0x880Au | 0x42u);
  EXPECT_FALSE(seen[0].save);
  EXPECT_TRUE(seen[1].save);
  EXPECT_EQ(seen[0].owner, reinterpret_cast<HWND>(0x10));
  EXPECT_EQ(seen[0].filter_name, L"Ostrik rules (*.json)");
  EXPECT_EQ(seen[0].filter_spec, L"*.json");
  EXPECT_EQ(seen[0].default_extension, L"json");
  // The pick passes no file name; the save passes the suggested name unchanged, including its
  // date-like part.
  EXPECT_EQ(seen[0].file_name, L"");
  EXPECT_EQ(seen[1].file_name, L"ostrik-policy-2026.json");

  // A path that is not valid UTF-16.
  win32::SetFileDialogAnswerer([](const win32::FileDialogRequest&) {
    // 0xDC00 on its own is an unpaired low surrogate, so converting this path from UTF-16 has to
    // fail.
    return win32::FileDialogAnswer{S_OK, {std::wstring(L"C:\\r") + wchar_t(0xDC00) + L".json"}};
  });
  // The error names the problem and shows the path converted lossily, with the bad unit replaced
  // in the UTF-8 text.
  EXPECT_EQ(Outcome(file_dialogs::pick_rules_file(&window_)),
            "error path is not valid UTF-16: C:\\r\xEF\xBF\xBD.json");
}

TEST_F(FileDialogs, FailingSteps) {
  // One answer serves every case, so only the injected failure changes the outcome.
  Answer("C:\\x.json");
  struct Case {
    bool save;
    const char* failure;  // the injected failure
    DWORD code;
    std::string expect;
  };
  // A failed CoInitializeEx is reported by its code alone. Every other step is reported by its
  // name, and the CoCreateInstance text also names which dialog class failed to be created.
  const std::vector<Case> cases = {
      {false, "CoInitializeEx", 0x80004005, "error CoInitializeEx: 0x80004005"},
      {false, "CoCreateInstance", 0x80040154, "error CoCreateInstance(FileOpenDialog): ..."},
      {true, "CoCreateInstance", 0x80040154, "error CoCreateInstance(FileSaveDialog): ..."},
      {false, "IFileDialog::GetOptions", 0x80004005, "error GetOptions: ..."},
      {true, "IFileDialog::SetOptions", 0x80070057, "error SetOptions: ..."},
      {false, "QueryInterface(IFileDialog)", 0x80004002, "error IFileDialog: ..."},
      {false, "IFileDialog::SetFileTypes", 0x80004005, "error SetFileTypes: ..."},
      {true, "IFileDialog::SetDefaultExtension", 0x80004005, "error SetDefaultExtension: ..."},
      {true, "IFileDialog::SetFileName", 0x80004005, "error SetFileName: ..."},
      {false, "IFileDialog::GetResult", 0x80004005, "error GetResult: ..."},
      {true, "IShellItem::GetDisplayName", 0x80004005, "error GetDisplayName: ..."},
  };
  for (const Case& c : cases) {
    win32::InjectFailure(c.failure, c.code);
    const auto got = c.save ? file_dialogs::save_rules_file(&window_, "x.json") : file_dialogs::pick_rules_file(&window_);
    // The failure is cleared before the checks run, so a failing expectation cannot leave it armed
    // for the next case.
    win32::ClearInjectedFailures();
    ExpectOutcome(Outcome(got), c.expect, c.failure);
    // The count is zero even when the failure comes after CoInitializeEx succeeded, so the cleanup
    // runs on every failing step.
    EXPECT_EQ(win32::ComInitCountOnThisThread(), 0) << c.failure;
  }
  // A window without a native handle fails before COM is touched.
  std::filesystem::remove(win32::UiShellLogPath());
  DialogOwner headless(nullptr);
  ExpectOutcome(Outcome(file_dialogs::pick_rules_file(&headless)), "error window handle: ...", "no handle");
  // An empty log shows that the missing handle is caught before CoCreateInstance or any dialog
  // call.
  EXPECT_TRUE(Calls().empty());
  // A thread in the other COM model cannot show the dialog; one already in this model can.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  // The thread is already in the multithreaded model, so the dialog gives its own refusal text
  // instead of a COM error code.
  EXPECT_EQ(Outcome(file_dialogs::pick_rules_file(&window_)), "error picker unavailable on this thread");
  CoUninitialize();
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  EXPECT_EQ(Outcome(file_dialogs::pick_rules_file(&window_)), "path C:\\x.json");
  // On a thread already in the apartment model the dialog works, and the count stays at one: it
  // balances its own initialization and leaves the caller's alone.
  EXPECT_EQ(win32::ComInitCountOnThisThread(), 1);
  CoUninitialize();
  // Without COM no dialog object is made.
  IFileOpenDialog* dialog = nullptr;
  // With COM fully uninitialized, creation fails with CO_E_NOTINITIALIZED. This is why the dialogs
  // must initialize COM themselves.
  EXPECT_EQ(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                             reinterpret_cast<void**>(&dialog)),
            CO_E_NOTINITIALIZED);
}

}  // namespace
}  // namespace keelstone::ui
