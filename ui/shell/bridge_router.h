#pragma once

// The page bridge's messages, the same in every shell: a page's invoke goes to the command
// dispatcher, its emit to every page, its window operation to the shell; replies and events go
// back as JSON text through the channel the page spoke on.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "ui/app_handle.h"

namespace keelstone::ui {

// One page's channel: its window label and how to send it a text.
class BridgeChannel {
 public:
  BridgeChannel(std::string label, std::function<void(const std::string&)> send)
      : label_(std::move(label)), send_(std::move(send)) {}
  const std::string& Label() const { return label_; }
  void Send(const std::string& text) const { send_(text); }
  // False when `id` is already in use on this channel.
  bool Begin(uint64_t id);
  void Finish(uint64_t id);

 private:
  std::string label_;
  std::function<void(const std::string&)> send_;
  std::mutex mu_;
  std::set<uint64_t> pending_;
};

struct BridgeHooks {
  std::function<void(const std::string&)> log;
  std::function<bool(std::function<void()>)> run_on_main;
  std::function<std::optional<AppHandle>()> app;
  // A window built-in on the main thread: true with the reply's JSON value, or false with the
  // error text.
  std::function<bool(const std::string& label, const std::string& op, std::string* value_json)> window_op;
  std::function<void(const std::string& event, const std::string& payload_json)> emit;
};

// Handles one text from a page. Depth-bounded: any text is answered or ignored, never fatal.
void RouteBridgeMessage(const BridgeHooks& hooks, const std::shared_ptr<BridgeChannel>& channel,
                        const std::string& text);

// The text that delivers `event` with its payload to a page.
std::string BridgeEventMessage(std::string_view event, std::string_view payload_json);

// JSON string literal of `text`.
std::string JsonQuote(std::string_view text);
// True when no array or object in `text` nests deeper than `max_depth`.
bool JsonWithinDepth(std::string_view text, unsigned max_depth = 64);

}  // namespace keelstone::ui
