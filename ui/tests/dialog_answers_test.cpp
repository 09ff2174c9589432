// test-label: ui
// The queued answers of the screenless shell's file dialogs, driving the policy file dialogs:
// answers taken in order, a dialog that waits for its answer while the UI thread's other work
// runs, and the end of the program cancelling a waiting dialog.
#include "ui/shell/dialog_answers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "compat/win32/com_apartments.h"
#include "ui/file_dialogs.h"
#include "ui/tests/dialog_test_support.h"
#include "ui/tests/ui_test_env.h"

namespace keelstone::ui {
namespace {

using namespace keelstone::ui::test;

std::string Outcome(const DialogOutcome& o) {
  if (!o.ok) return "error " + o.error;
  return o.path ? "path " + *o.path : "cancelled";
}

class QueuedDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    win32::SetFileDialogAnswerer([this](const win32::FileDialogRequest& request) {
      return answers_.Take(request, [this] { return RunPending(); });
    });
  }
  void TearDown() override { win32::SetFileDialogAnswerer({}); }

  // The UI thread's other work, as a shell queues it.
  void Post(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      pending_.push_back(std::move(fn));
    }
    answers_.Wake();
  }
  bool RunPending() {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (pending_.empty()) return false;
      fn = std::move(pending_.front());
      pending_.pop_front();
    }
    fn();
    return true;
  }
  // Waits (up to 30 s) until a dialog shows.
  bool WaitShowing() {
    for (int i = 0; i < 3000; ++i) {
      if (answers_.Showing()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  Prefix prefix_;
  DialogOwner window_{reinterpret_cast<void*>(0x20)};
  DialogAnswers answers_;
  std::mutex mu_;
  std::deque<std::function<void()>> pending_;
};

TEST(DialogAnswerText, AsTheAnswerFileHasIt) {
  EXPECT_EQ(DialogAnswers::Parse("cancel").result, HRESULT_FROM_WIN32(ERROR_CANCELLED));
  EXPECT_EQ(DialogAnswers::Parse("").result, HRESULT_FROM_WIN32(ERROR_CANCELLED));
  EXPECT_EQ(DialogAnswers::Parse("0x80004005").result, static_cast<HRESULT>(0x80004005));
  EXPECT_EQ(DialogAnswers::Parse("0X80070005\r\n").result, static_cast<HRESULT>(0x80070005));
  const auto path = DialogAnswers::Parse("C:\\Users\\t\xC3\xA9st\\r.json ");
  EXPECT_EQ(path.result, S_OK);
  EXPECT_EQ(path.paths, std::vector<std::wstring>{L"C:\\Users\\t\u00e9st\\r.json"});
  // "0x" alone, and a name that only starts with a zero, are paths.
  EXPECT_EQ(DialogAnswers::Parse("0x").paths, std::vector<std::wstring>{L"0x"});
  EXPECT_EQ(DialogAnswers::Parse("0.json").paths, std::vector<std::wstring>{L"0.json"});
  // Several chosen items, one a line, as a multiple selection answers.
  EXPECT_EQ(DialogAnswers::Parse("C:\\a\r\nC:\\b\n\n").paths, (std::vector<std::wstring>{L"C:\\a", L"C:\\b"}));
}

TEST_F(QueuedDialogs, QueuedAnswersAreTakenInOrder) {
  answers_.Push(DialogAnswers::Parse("C:\\Users\\tester\\rules.json"));
  answers_.Push(DialogAnswers::Parse("C:\\Users\\tester\\exported"));
  answers_.Push(DialogAnswers::Parse("cancel"));
  answers_.Push(DialogAnswers::Parse("0x80004005"));
  EXPECT_EQ(answers_.Queued(), 4u);
  EXPECT_EQ(Outcome(file_dialogs::pick_rules_file(&window_)), "path C:\\Users\\tester\\rules.json");
  EXPECT_EQ(Outcome(file_dialogs::save_rules_file(&window_, "ostrik-policy.json")),
            "path C:\\Users\\tester\\exported.json");
  EXPECT_EQ(Outcome(file_dialogs::save_rules_file(&window_, "ostrik-policy.json")), "cancelled");
  ExpectOutcome(Outcome(file_dialogs::pick_rules_file(&window_)), "error file dialog: ...", "E_FAIL");
  EXPECT_EQ(answers_.Queued(), 0u);
  EXPECT_FALSE(answers_.Showing());
  EXPECT_EQ(win32::ComInitCountOnThisThread(), 0);
}

TEST_F(QueuedDialogs, ADialogWaitsForItsAnswerWhileOtherWorkRuns) {
  EXPECT_EQ(DialogStateJson(answers_), "{\"showing\":false,\"queued\":0}");
  auto shown = std::async(std::launch::async, [this] {
    return Outcome(file_dialogs::save_rules_file(&window_, "ostrik-policy-2026.json"));
  });
  ASSERT_TRUE(WaitShowing());
  EXPECT_EQ(DialogStateJson(answers_),
            "{\"showing\":true,\"kind\":\"save\",\"options\":" + std::to_string(0x880Au | 0x42u) +
                ",\"file_name\":\"ostrik-policy-2026.json\",\"default_extension\":\"json\","
                "\"filter_name\":\"Ostrik rules (*.json)\",\"filter_spec\":\"*.json\",\"queued\":0}");
  // Work queued for the UI thread runs under the open dialog.
  std::promise<void> ran;
  Post([&] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(shown.wait_for(0s), std::future_status::timeout) << "answered without an answer";
  answers_.Push(DialogAnswers::Parse("C:\\Users\\tester\\mine.json"));
  EXPECT_EQ(shown.get(), "path C:\\Users\\tester\\mine.json");
  EXPECT_FALSE(answers_.Showing());
}

TEST_F(QueuedDialogs, TheProgramsEndCancelsAWaitingDialogAndLaterOnes) {
  auto shown = std::async(std::launch::async, [this] { return Outcome(file_dialogs::pick_rules_file(&window_)); });
  ASSERT_TRUE(WaitShowing());
  answers_.End();
  EXPECT_EQ(shown.get(), "cancelled");
  EXPECT_EQ(Outcome(file_dialogs::pick_rules_file(&window_)), "cancelled");
}

}  // namespace
}  // namespace keelstone::ui
