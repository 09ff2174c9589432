#pragma once

// The dispatcher: the one entry the shell calls for every invocation from the page. It finds the
// command by exact name among the compiled-in rows of the command table, takes the arguments out
// of the payload, runs the body where its row says (on the UI thread, as a task of the run time,
// or on its blocking pool) and sends exactly one reply.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

#include "ui/app_handle.h"
#include "ui/runtime/task.h"

namespace keelstone::ui {

// The shell's one-shot reply channel: JSON texts.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void Resolve(std::string json) = 0;
  virtual void Reject(std::string json) = 0;
};

struct Invocation {
  std::string name;
  // The payload object; null when the call carried a byte payload.
  std::shared_ptr<const rapidjson::Document> payload;
  std::string window_label;
  std::shared_ptr<Responder> responder;
};

enum class ArgType {
  kString, kBool, kU16, kI64, kAny, kStringArray,
  kOptString, kOptBool, kOptU16, kOptU32, kOptI32, kOptI64,
};

struct ArgSpec {
  const char* key;
  ArgType type;
};

// The arguments a command took: an object holding each present argument under its key.
class Args {
 public:
  Args() : doc_(rapidjson::kObjectType) {}
  const rapidjson::Value* Find(std::string_view key) const;
  std::string String(std::string_view key) const;
  bool Bool(std::string_view key) const;
  int64_t Int(std::string_view key) const;  // any of the integer types
  std::optional<std::string> OptString(std::string_view key) const;
  std::optional<bool> OptBool(std::string_view key) const;
  std::optional<int64_t> OptInt(std::string_view key) const;
  rapidjson::Document& Doc() { return doc_; }
  const rapidjson::Document& Doc() const { return doc_; }

 private:
  rapidjson::Document doc_;
};

// Takes `specs` out of `payload` (null: a byte payload) for command `name`: true with the values
// in *out, or false with the page's text ("invalid args `key` for command `name`: reason").
bool ExtractArgs(std::string_view name, const rapidjson::Document* payload, std::span<const ArgSpec> specs,
                 Args* out, std::string* failure);

// A body's outcome: success with a JSON value, or failure with the rejection's JSON (a string
// or a CtlError object).
struct Reply {
  bool ok = true;
  std::string json = "null";
  static Reply Value(std::string json) { return {true, std::move(json)}; }
  static Reply Text(std::string_view text);
  static Reply Json(std::string json) { return {false, std::move(json)}; }
};

// Sends the reply once; a second reply is a fault of the program, reported on standard error and
// dropped.
class ReplyOnce {
 public:
  explicit ReplyOnce(std::shared_ptr<Responder> responder) : responder_(std::move(responder)) {}
  void Send(Reply reply);

 private:
  std::shared_ptr<Responder> responder_;
  std::atomic<bool> sent_{false};
};

// Where a command's body runs.
enum class Runs { kUi, kTask, kPool };

struct CommandContext {
  AppHandle app;
  std::string window_label;
};

using UiBody = Reply (*)(CommandContext& ctx, const Args& args);
using TaskBody = Task<Reply> (*)(CommandContext ctx, Args args);
using PoolBody = std::function<Reply(const Args& args)>;

// The shell hands every invocation here; false when the name is not a command (the shell then
// rejects with "Command {} not found").
bool invoke_handler(const AppHandle& app, Invocation invocation);

}  // namespace keelstone::ui
