/*
 * Turns answer texts into file-dialog results and queues them for dialogs shown without a screen.
 * Push, Wake and End change the shared state under one mutex and notify the condition variable.
 * Take, on the UI thread, takes the head of the queue. While the queue is empty, it alternates
 * between running pending UI work and a bounded wait. Showing and Queued read the same state for
 * DialogStateJson.
 */
#include "ui/shell/dialog_answers.h"

#include <cstdlib>

#include "compat/win32/text.h"
#include "ui/json/json.h"

namespace keelstone::ui {

win32::FileDialogAnswer DialogAnswers::Parse(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  win32::FileDialogAnswer answer;
  if (text.empty() || text == "cancel") {
    answer.result = HRESULT_FROM_WIN32(ERROR_CANCELLED);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    // "0x80004005" becomes a failed answer with that HRESULT and no path.
    answer.result = static_cast<HRESULT>(std::strtoul(std::string(text.substr(2)).c_str(), nullptr, 16));
  } else {
    answer.path = win32::ToWide(std::string(text));
  }
  return answer;
}

void DialogAnswers::Push(win32::FileDialogAnswer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  answers_.push_back(std::move(answer));
  cv_.notify_all();
}

void DialogAnswers::Wake() {
  std::lock_guard<std::mutex> lock(mu_);
  ++wakes_;
  cv_.notify_all();
}

void DialogAnswers::End() {
  std::lock_guard<std::mutex> lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

win32::FileDialogAnswer DialogAnswers::Take(const win32::FileDialogRequest& request,
                                            const std::function<bool()>& run_pending) {
  std::unique_lock<std::mutex> lock(mu_);
  const std::optional<win32::FileDialogRequest> outer = showing_;  // a dialog shown from a dialog's wait
  // The outer request is saved here and restored at the end, so a dialog opened from run_pending
  // nests inside this one and Showing reports the innermost.
  showing_ = request;
  win32::FileDialogAnswer answer;
  for (;;) {
    if (!answers_.empty()) {
      answer = std::move(answers_.front());
      answers_.pop_front();
      break;
    }
    if (ended_) {
      answer.result = HRESULT_FROM_WIN32(ERROR_CANCELLED);
      break;
    }
    // The wake count is sampled before unlocking, so a Wake that lands while run_pending runs
    // still ends the wait below at once.
    const unsigned seen = wakes_;
    lock.unlock();
    // This runs with the lock released, so the UI work may Push, Wake or open a nested dialog
    // without deadlock.
    const bool ran = run_pending && run_pending();
    lock.lock();
    if (!ran) {
      // Woken by an answer, the end, or new UI work; the limit only bounds a missed wake.
      cv_.wait_for(lock, std::chrono::milliseconds(200),
                   [&] { return !answers_.empty() || ended_ || wakes_ != seen; });
    }
  }
  showing_ = outer;
  return answer;
}

std::optional<win32::FileDialogRequest> DialogAnswers::Showing() const {
  std::lock_guard<std::mutex> lock(mu_);
  return showing_;
}

size_t DialogAnswers::Queued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return answers_.size();
}

std::string DialogStateJson(const DialogAnswers& answers) {
  const auto showing = answers.Showing();
  const std::string queued = ",\"queued\":" + std::to_string(answers.Queued());
  if (!showing) return "{\"showing\":false" + queued + "}";
  return std::string("{\"showing\":true,\"kind\":\"") + (showing->save ? "save" : "open") +
         "\",\"options\":" + std::to_string(showing->options) +
         ",\"file_name\":" + json::Quote(win32::ToUtf8(showing->file_name)) +
         ",\"default_extension\":" + json::Quote(win32::ToUtf8(showing->default_extension)) +
         ",\"filter_name\":" + json::Quote(win32::ToUtf8(showing->filter_name)) +
         ",\"filter_spec\":" + json::Quote(win32::ToUtf8(showing->filter_spec)) + queued + "}";
}

}  // namespace keelstone::ui
