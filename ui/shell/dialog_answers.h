#pragma once

// Answers to the system's file dialogs for a shell without a screen: answers come from outside
// (a test, or a user at the control endpoint) and are taken in order. A dialog shown while none
// is queued waits for one, as a modal dialog waits for its user, and the UI thread's other work
// still runs meanwhile, as under a modal dialog's own message loop.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "compat/win32/file_dialogs.h"

namespace keelstone::ui {

class DialogAnswers {
 public:
  // "cancel", an HRESULT in hexadecimal ("0x80004005"), or the chosen path, as the answer file
  // of the dialogs has them.
  static win32::FileDialogAnswer Parse(std::string_view text);

  // Any thread: queues an answer and wakes a dialog that waits.
  void Push(win32::FileDialogAnswer answer);
  // Any thread: wakes a dialog that waits so that it runs the UI thread's new work.
  void Wake();
  // Any thread: from now on a waiting or new dialog is cancelled (the program is ending).
  void End();

  // UI thread, from the dialog's Show: the first queued answer. While none is queued it runs
  // `run_pending` (true when it ran a piece of the UI thread's work) and otherwise waits.
  win32::FileDialogAnswer Take(const win32::FileDialogRequest& request, const std::function<bool()>& run_pending);

  // The dialog that waits now, if any, and the number of answers queued.
  std::optional<win32::FileDialogRequest> Showing() const;
  size_t Queued() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<win32::FileDialogAnswer> answers_;
  std::optional<win32::FileDialogRequest> showing_;
  bool ended_ = false;
  unsigned wakes_ = 0;
};

// The JSON object a control endpoint shows for `Showing()`: {"showing":false} or
// {"showing":true,"kind":"open"|"save","options":N,"file_name":...,"default_extension":...,
// "filter_name":...,"filter_spec":...}, and "queued" in both.
std::string DialogStateJson(const DialogAnswers& answers);

}  // namespace keelstone::ui
