/*
 * Turns one page invocation into exactly one reply. invoke_handler looks the name up in the
 * command table and wraps the responder in a shared ReplyOnce. It then runs a UI row's body at
 * once on the calling thread, or spawns RunTaskCommand on the run time for task and pool rows.
 * ExtractArgs checks each ArgSpec against the JSON payload and deep-copies accepted values into an
 * Args object, whose typed getters return defaults or nullopt instead of failing. Each path,
 * including argument errors and thrown exceptions in task bodies, ends in ReplyOnce::Send, which
 * lets only the first reply through.
 */
#include "ui/command_dispatcher.h"

#include <cstdint>
#include <cstdio>

#include "ui/command_table.h"
#include "ui/json/json.h"

namespace keelstone::ui {
namespace {

// Only the kOpt types may be absent or null; each other type is required.
bool Optional(ArgType type) {
  switch (type) {
    case ArgType::kOptString:
    case ArgType::kOptBool:
    case ArgType::kOptU16:
    case ArgType::kOptU32:
    case ArgType::kOptI32:
    case ArgType::kOptI64: return true;
    default: return false;
  }
}

// An integer range check: empty when `v` fits [lo, hi], else the reason.
std::string IntegerFits(const rapidjson::Value& v, int64_t lo, uint64_t hi, const char* wanted) {
  if (!json::IsInteger(v)) return "invalid type: " + json::Describe(v) + ", expected " + wanted;
  // An int64 must be at least `lo`, and a non-negative one is compared to `hi` as unsigned; a
  // value outside int64 can only be a large uint64, checked against `hi` alone. Example: for u16,
  // -1 fails lo = 0 and 70000 exceeds 65535, both giving "invalid value".
  const bool fits = v.IsInt64() ? (v.GetInt64() >= lo && (v.GetInt64() < 0 || static_cast<uint64_t>(v.GetInt64()) <= hi))
                                : v.GetUint64() <= hi;
  if (!fits) return "invalid value: " + json::Describe(v) + ", expected " + wanted;
  return {};
}

// Checks one present value against its type: empty, or the reader's reason.
std::string Check(const rapidjson::Value& v, ArgType type) {
  switch (type) {
    // kAny accepts any value, null included, because a null for a required key counts as present.
    case ArgType::kAny: return {};
    case ArgType::kString:
    case ArgType::kOptString:
      return v.IsString() ? std::string() : "invalid type: " + json::Describe(v) + ", expected a string";
    case ArgType::kBool:
    case ArgType::kOptBool:
      return v.IsBool() ? std::string() : "invalid type: " + json::Describe(v) + ", expected a boolean";
    case ArgType::kU16:
    case ArgType::kOptU16: return IntegerFits(v, 0, 65535, "u16");
    case ArgType::kOptU32: return IntegerFits(v, 0, 4294967295ULL, "u32");
    case ArgType::kOptI32: return IntegerFits(v, -2147483648LL, 2147483647ULL, "i32");
    case ArgType::kI64:
    case ArgType::kOptI64:
      // A uint64 above INT64_MAX fails the range check, and a non-integer gets the type message.
      return v.IsInt64() ? std::string() : IntegerFits(v, INT64_MIN, INT64_MAX, "i64");
    case ArgType::kStringArray:
      if (!v.IsArray()) return "invalid type: " + json::Describe(v) + ", expected a sequence of strings";
      for (const auto& e : v.GetArray()) {
        if (!e.IsString()) return "invalid type: " + json::Describe(e) + ", expected a string";
      }
      return {};
  }
  return {};
}

Task<void> RunTaskCommand(const CommandRow* row, CommandContext ctx, Invocation invocation,
                          std::shared_ptr<ReplyOnce> reply) {
  // ExtractArgs is skipped for rows without arguments, so such commands accept a bytes payload.
  Args args;
  if (!row->args.empty()) {
    std::string failure;
    if (!ExtractArgs(row->name, invocation.payload.get(), row->args, &args, &failure)) {
      reply->Send(Reply::Text(failure));
      co_return;
    }
  }
  Reply result;
  try {
    // Pool rows without their own task body run only the blocking part; PoolTask rows have a task
    // body, which awaits its blocking part itself.
    if (row->runs == Runs::kPool && row->task_body == nullptr) {
      Task<Reply> running = RunPoolRow(*row, std::move(ctx), std::move(args));
      result = co_await std::move(running);
    } else {
      Task<Reply> running = row->task_body(std::move(ctx), std::move(args));
      result = co_await std::move(running);
    }
  } catch (const std::exception& e) {
    // A body that throws still answers once.
    result = Reply::Text(std::string(row->name) + " failed: " + e.what());
  }
  // Runs after the try, so a reply is sent whether the body returned or threw a std::exception.
  reply->Send(std::move(result));
}

}  // namespace

const rapidjson::Value* Args::Find(std::string_view key) const {
  // Members are scanned linearly; the first member with an equal key is returned.
  for (const auto& m : json::Members(doc_)) {
    if (std::string_view(m.name.GetString(), m.name.GetStringLength()) == key) return &m.value;
  }
  return nullptr;
}

std::string Args::String(std::string_view key) const {
  const auto* v = Find(key);
  // A missing or non-string value gives the empty string, so a caller cannot tell it from an empty
  // argument.
  return v != nullptr && v->IsString() ? std::string(v->GetString(), v->GetStringLength()) : std::string();
}

bool Args::Bool(std::string_view key) const {
  const auto* v = Find(key);
  return v != nullptr && v->IsBool() && v->GetBool();
}

int64_t Args::Int(std::string_view key) const {
  const auto* v = Find(key);
  // 0 for a missing key; u16, u32 and i32 values all fit int64 and are returned here.
  return v != nullptr && v->IsInt64() ? v->GetInt64() : 0;
}

std::optional<std::string> Args::OptString(std::string_view key) const {
  const auto* v = Find(key);
  if (v == nullptr || !v->IsString()) return std::nullopt;
  return std::string(v->GetString(), v->GetStringLength());
}

std::optional<bool> Args::OptBool(std::string_view key) const {
  const auto* v = Find(key);
  if (v == nullptr || !v->IsBool()) return std::nullopt;
  return v->GetBool();
}

std::optional<int64_t> Args::OptInt(std::string_view key) const {
  const auto* v = Find(key);
  if (v == nullptr || !v->IsInt64()) return std::nullopt;
  return v->GetInt64();
}

bool ExtractArgs(std::string_view name, const rapidjson::Document* payload, std::span<const ArgSpec> specs,
                 Args* out, std::string* failure) {
  // Values are copied with out's own allocator, so Args stays valid after the payload is released.
  auto& a = out->Doc().GetAllocator();
  for (const ArgSpec& spec : specs) {
    std::string reason;
    const rapidjson::Value* value = nullptr;
    // With a bytes payload the first spec fails, even an optional one; with no specs the loop
    // never runs and true is returned.
    if (payload == nullptr) {
      reason = "command " + std::string(name) + " expected a value for key " + spec.key +
               " but the IPC call used a bytes payload";
    } else {
      // A payload that is not an object yields no keys: optional specs are skipped and the first
      // required one reports missing.
      if (payload->IsObject()) {
        // Of a repeated key the last one counts, as in every object the program reads.
        for (const auto& m : json::Members(*payload)) {
          if (m.name == spec.key) value = &m.value;
        }
      }
      // A null for an optional type counts as absent and is not copied, so OptString and the like
      // return nullopt for it.
      const bool absent = value == nullptr || (value->IsNull() && Optional(spec.type));
      if (absent) {
        if (Optional(spec.type)) continue;
        reason = "command " + std::string(name) + " missing required key " + spec.key;
      } else {
        reason = Check(*value, spec.type);
      }
    }
    if (!reason.empty()) {
      *failure = "invalid args `" + std::string(spec.key) + "` for command `" + std::string(name) + "`: " + reason;
      return false;
    }
    // Reached only with `value` set: a null payload or an absent value has already continued or
    // returned above.
    out->Doc().AddMember(rapidjson::Value(spec.key, a), rapidjson::Value(*value, a), a);
  }
  return true;
}

Reply Reply::Text(std::string_view text) { return {false, json::Quote(text)}; }

void ReplyOnce::Send(Reply reply) {
  // exchange returns the earlier flag, so of two concurrent senders only the one that set it first
  // reaches the responder.
  if (sent_.exchange(true)) {
    std::fprintf(stderr, "dispatcher: a second reply was dropped\n");
    return;
  }
  if (reply.ok) {
    responder_->Resolve(std::move(reply.json));
  } else {
    responder_->Reject(std::move(reply.json));
  }
}

// False only for an unknown name; once the row is found, the invocation is answered through
// `reply`.
bool invoke_handler(const AppHandle& app, Invocation invocation) {
  const CommandRow* row = FindCommand(invocation.name);
  if (row == nullptr) return false;
  auto reply = std::make_shared<ReplyOnce>(std::move(invocation.responder));
  CommandContext ctx{app, invocation.window_label};
  if (row->runs == Runs::kUi) {
    Args args;
    std::string failure;
    if (!ExtractArgs(row->name, invocation.payload.get(), row->args, &args, &failure)) {
      reply->Send(Reply::Text(failure));
      return true;
    }
    // UI bodies run synchronously on the calling thread, and their Reply is sent before this
    // returns.
    reply->Send(row->ui_body(ctx, args));
    return true;
  }
  // Task and pool rows return at once; the coroutine owns the invocation, the context and the
  // shared reply until it sends.
  app.GetRuntime().Spawn(RunTaskCommand(row, std::move(ctx), std::move(invocation), std::move(reply)));
  return true;
}

}  // namespace keelstone::ui
