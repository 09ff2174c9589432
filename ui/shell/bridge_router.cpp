/*
 * Routes each text a page sends over the bridge. An emit goes straight to the emit hook. An invoke
 * or window request is registered under its id on the channel, then posted to the main thread,
 * where the command dispatcher or the window hook answers through a BridgeResponder. Malformed
 * texts are logged and dropped, and a reused id is answered with an error.
 */
#include "ui/shell/bridge_router.h"

#include <atomic>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "ui/command_dispatcher.h"

namespace keelstone::ui {
namespace {

// Answers one request id: Resolve and Reject wrap the given JSON value as the reply's "ok" or
// "err" member, e.g. id 7 resolved with true sends {"t":"reply","id":7,"ok":true}.
class BridgeResponder : public Responder {
 public:
  BridgeResponder(std::shared_ptr<BridgeChannel> channel, uint64_t id) : channel_(std::move(channel)), id_(id) {}
  void Resolve(std::string json) override { Send("\"ok\":" + json); }
  void Reject(std::string json) override { Send("\"err\":" + json); }

 private:
  void Send(const std::string& member) {
    // The atomic flag lets only the first Resolve or Reject through, even across threads; later
    // calls send nothing.
    if (sent_.exchange(true)) return;
    // The id is released before the reply goes out, so a page that reuses it as soon as it sees
    // the reply finds it free.
    channel_->Finish(id_);
    channel_->Send("{\"t\":\"reply\",\"id\":" + std::to_string(id_) + "," + member + "}");
  }
  std::shared_ptr<BridgeChannel> channel_;
  uint64_t id_;
  std::atomic<bool> sent_{false};
};

}  // namespace

bool BridgeChannel::Begin(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_.insert(id).second;
}

void BridgeChannel::Finish(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_.erase(id);
}

std::string BridgeEventMessage(std::string_view event, std::string_view payload_json) {
  return "{\"t\":\"event\",\"event\":" + JsonQuote(event) + ",\"payload\":" + std::string(payload_json) + "}";
}

std::string JsonQuote(std::string_view text) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  return buf.GetString();
}

// A character scan rather than a parse: brackets inside string literals, escaped quotes included,
// are skipped, and a stray closer never takes depth below zero. For "[[1]]" with a maximum of 1,
// the second "[" makes the depth 2 and the scan returns false.
bool JsonWithinDepth(std::string_view text, unsigned max_depth) {
  unsigned depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

void RouteBridgeMessage(const BridgeHooks& hooks, const std::shared_ptr<BridgeChannel>& channel,
                        const std::string& text) {
  const std::string& label = channel->Label();
  auto doc = std::make_shared<rapidjson::Document>();
  // The depth check runs before the parse, so deeply nested text never reaches the parser and is
  // dropped with the same log line as malformed text.
  const bool bounded = JsonWithinDepth(text);
  if (bounded) doc->Parse(text.data(), text.size());
  if (!bounded || doc->HasParseError() || !doc->IsObject()) {
    hooks.log("bridge " + label + ": ignored a message that is not a JSON object");
    return;
  }
  auto member = [&doc](const char* key) -> const rapidjson::Value* {
    auto it = doc->FindMember(key);
    return it == doc->MemberEnd() ? nullptr : &it->value;
  };
  const rapidjson::Value* kind = member("t");
  // A missing or non-string "t" becomes empty and falls through to the unknown-kind branch.
  const std::string t = kind != nullptr && kind->IsString() ? kind->GetString() : "";
  if (t == "emit") {
    const rapidjson::Value* event = member("event");
    if (event == nullptr || !event->IsString()) {
      hooks.log("bridge " + label + ": ignored an emit without an event name");
      return;
    }
    const rapidjson::Value* payload = member("payload");
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    if (payload != nullptr) payload->Accept(w);
    hooks.emit(event->GetString(), payload != nullptr ? buf.GetString() : "null");
    return;
  }
  if (t != "invoke" && t != "window") {
    hooks.log("bridge " + label + ": ignored a message of unknown kind");
    return;
  }
  const rapidjson::Value* id_value = member("id");
  if (id_value == nullptr || !id_value->IsUint64()) {
    hooks.log("bridge " + label + ": ignored a " + t + " without a request id");
    return;
  }
  const uint64_t id = id_value->GetUint64();
  if (!channel->Begin(id)) {
    // The first request with this id keeps it; the reuse is refused on its own.
    channel->Send("{\"t\":\"reply\",\"id\":" + std::to_string(id) + ",\"err\":" +
                  JsonQuote("request id " + std::to_string(id) + " is already in use") + "}");
    return;
  }
  auto responder = std::make_shared<BridgeResponder>(channel, id);
  if (t == "window") {
    const rapidjson::Value* op_value = member("op");
    const std::string op = op_value != nullptr && op_value->IsString() ? op_value->GetString() : "";
    // The window operation runs on the main thread with hooks, label and op copied in; the shared
    // responder keeps the channel alive until it answers.
    const bool posted = hooks.run_on_main([hooks, label, op, responder] {
      std::string value;
      if (hooks.window_op(label, op, &value)) {
        responder->Resolve(value);
      } else {
        responder->Reject(JsonQuote(value));
      }
    });
    // When the main thread takes no more work, the request is refused at once, so its id is freed
    // and the page still gets a reply.
    if (!posted) responder->Reject(JsonQuote("the program is ending"));
    return;
  }
  const rapidjson::Value* cmd_value = member("cmd");
  const std::string cmd = cmd_value != nullptr && cmd_value->IsString() ? cmd_value->GetString() : "";
  // The arguments are deep-copied into their own document because the message document goes away
  // when this function returns; a missing "args" becomes an empty object.
  auto args = std::make_shared<rapidjson::Document>();
  if (const rapidjson::Value* a = member("args")) {
    args->CopyFrom(*a, args->GetAllocator());
  } else {
    args->SetObject();
  }
  const bool posted = hooks.run_on_main([hooks, cmd, label, args, responder] {
    const std::optional<AppHandle> app = hooks.app();
    // A missing app handle and an unknown command both produce the same not-found rejection.
    if (!app || !invoke_handler(*app, Invocation{cmd, args, label, responder})) {
      responder->Reject(JsonQuote("Command " + cmd + " not found"));
    }
  });
  if (!posted) responder->Reject(JsonQuote("the program is ending"));
}

}  // namespace keelstone::ui
