/*
 * Reads and writes a distribution's agent policy by running /usr/bin/ostrikctl inside it as root
 * through wsl, addressed by its registry GUID. Each call resolves the GUID to the current name,
 * runs the command, parses the reply and then re-reads the registry. If the GUID no longer maps to
 * that name, the result is replaced by a registration-changed error, since the command went to
 * whatever held the name. Writes check the policy JSON locally, pass it on standard input with the
 * expected version and sort the reply into applied, version conflict, rejected or spawn failure,
 * which serialize turns into a JSON record.
 */
#include "ui/wsl_policy.h"

#include "ui/json/json.h"
#include "ui/wsl/text.h"
#include "ui/wsl/wsl.h"
#include "ui/wsl_events/sync_engine.h"
#include "ui/wsl_events/wsl_identity.h"

namespace keelstone::ui::wsl_policy {
namespace {

constexpr const char* kReadChanged = "distro registration changed during the request";
// Used when the write may already have reached a distribution other than the one intended.
constexpr const char* kWriteChanged =
    "distro registration changed during the policy write; the write may have landed in the renamed or "
    "unregistered distro -- re-check its policy before retrying";

template <typename T>
Outcome<T> Error(std::string text) {
  Outcome<T> out;
  out.error = std::move(text);
  return out;
}

// True when `guid` still names `name`; a failed walk counts as a change.
bool StillNamed(std::string_view guid, std::string_view name) {
  wsl_identity::EnumerateResult now = wsl_identity::enumerate();
  if (!now.ok) return false;
  for (const auto& identity : now.value.identities) {
    if (identity.guid == guid) return identity.name == name;
  }
  return false;
}

wsl::Command CtlCommand(const std::string& name, const char* verb) {
  // -e runs the binary directly, with no shell in between.
  return wsl::wsl_command({"-d", name, "-u", "root", "-e", "/usr/bin/ostrikctl", verb});
}

// A read's run as JSON: false with the error text.
bool ReadRun(const runner::RunResult& run, const char* what, rapidjson::Document* doc, std::string* error) {
  if (!run.ok) {
    *error = run.error;
    return false;
  }
  const runner::RunOutput& output = run.output;
  if (output.stdout_overflow) {
    *error = "response too large";
    return false;
  }
  if (!output.exit_code) {
    *error = "timed out";
    return false;
  }
  if (*output.exit_code != 0) {
    *error = sync_engine::reply_error(output.stderr_bytes);
    return false;
  }
  std::string reason;
  if (!json::Parse(output.stdout_bytes, doc, &reason)) {
    *error = std::string("invalid ") + what + " response JSON: " + reason;
    return false;
  }
  return true;
}

const rapidjson::Value* Member(const rapidjson::Value& object, const char* name) {
  // Returns null for a non-object as well as for a missing member, so callers need only one null
  // check.
  if (!object.IsObject()) return nullptr;
  auto it = object.FindMember(name);
  return it == object.MemberEnd() ? nullptr : &it->value;
}

WslPolicyWriteResult SpawnFailed(std::string message) {
  WslPolicyWriteResult result;
  result.kind = WslPolicyWriteResult::Kind::kSpawnFailed;
  result.message = std::move(message);
  return result;
}

// The agent's refusal on standard error, when it has one of the two forms.
std::optional<WslPolicyWriteResult> Refusal(const std::string& stderr_bytes) {
  // Standard error must be valid UTF-8 and, once trimmed, a JSON object with ok:false and a string
  // code. Otherwise the caller falls back to a spawn failure.
  if (!wsl::text::IsValidUtf8(stderr_bytes)) return std::nullopt;
  rapidjson::Document doc;
  std::string reason;
  if (!json::Parse(wsl::text::TrimWhitespace(stderr_bytes), &doc, &reason) || !doc.IsObject()) return std::nullopt;
  const rapidjson::Value* ok = Member(doc, "ok");
  const rapidjson::Value* code = Member(doc, "code");
  if (ok == nullptr || !ok->IsFalse() || code == nullptr || !code->IsString()) return std::nullopt;
  const std::string code_text(code->GetString(), code->GetStringLength());
  WslPolicyWriteResult result;
  if (code_text == "E_VERSION_CONFLICT") {
    const rapidjson::Value* current = Member(doc, "current_version");
    std::optional<int64_t> version = current != nullptr ? json::AsInt64(*current) : std::nullopt;
    // A conflict without an integer current_version is not treated as a refusal.
    if (!version) return std::nullopt;
    result.kind = WslPolicyWriteResult::Kind::kVersionConflict;
    result.current_version = *version;
    return result;
  }
  // Any code other than the version conflict is a rejection; the error text is optional and stays
  // empty when absent.
  result.kind = WslPolicyWriteResult::Kind::kRejected;
  result.code = code_text;
  const rapidjson::Value* error = Member(doc, "error");
  if (error != nullptr && error->IsString()) result.error.assign(error->GetString(), error->GetStringLength());
  return result;
}

}  // namespace

std::string WslPolicyWriteResult::serialize() const {
  json::RecordWriter w;
  switch (kind) {
    case Kind::kApplied: {
      w.Field("kind", "applied").Field("version", version);
      // rejectedPatterns is always written, as "[]" when empty; ["a","b"] comes from patterns a
      // and b, each quoted. rejectedRuleIds is copied raw and only when present.
      std::string patterns = "[";
      for (size_t i = 0; i < rejected_patterns.size(); ++i) {
        if (i > 0) patterns += ",";
        patterns += json::Quote(rejected_patterns[i]);
      }
      w.RawField("rejectedPatterns", patterns + "]");
      if (rejected_rule_ids) w.RawField("rejectedRuleIds", *rejected_rule_ids);
      break;
    }
    case Kind::kVersionConflict:
      w.Field("kind", "version_conflict").Field("currentVersion", current_version);
      break;
    case Kind::kRejected:
      w.Field("kind", "rejected").Field("code", code).Field("error", error);
      break;
    case Kind::kSpawnFailed:
      w.Field("kind", "spawn_failed").Field("message", message);
      break;
  }
  return w.Finish();
}

// The guid must match exactly. Unnamed registrations are never identities, so their guids fail
// with "not found or unnameable".
Outcome<std::string> distro_for_guid(std::string_view guid) {
  wsl_identity::EnumerateResult walk = wsl_identity::enumerate();
  if (!walk.ok) return Error<std::string>(walk.error);
  for (const auto& identity : walk.value.identities) {
    if (identity.guid == guid) {
      Outcome<std::string> out;
      out.ok = true;
      out.value = identity.name;
      return out;
    }
  }
  return Error<std::string>("distro not found or unnameable");
}

Outcome<std::string> get_posture(std::string_view guid) {
  Outcome<std::string> name = distro_for_guid(guid);
  if (!name.ok) return name;
  runner::RunResult run =
      runner::run_in_distro(CtlCommand(name.value, "status"), wsl::Limits().agent_read, runner::kReplyCap, std::nullopt);
  if (!run.ok) return Error<std::string>(run.error);
  rapidjson::Document doc;
  Outcome<std::string> out;
  if (ReadRun(run, "status", &doc, &out.error)) {
    json::RecordWriter w;
    // Only these three members are passed on: a missing one becomes null, and a present one is
    // copied as compact JSON of any type.
    for (const char* member : {"configured_posture", "effective_posture", "break_glass"}) {
      const rapidjson::Value* value = Member(doc, member);
      if (value == nullptr) {
        w.Null(member);
      } else {
        w.RawField(member, json::WriteCompact(*value));
      }
    }
    out.ok = true;
    out.value = w.Finish();
  }
  // The registration check runs even after a failed read, so a changed registration replaces the
  // read's own error.
  if (!StillNamed(guid, name.value)) return Error<std::string>(kReadChanged);
  return out;
}

Outcome<std::string> get_local_policy(std::string_view guid) {
  Outcome<std::string> name = distro_for_guid(guid);
  if (!name.ok) return name;
  runner::RunResult run = runner::run_in_distro(CtlCommand(name.value, "get-local-policy"), wsl::Limits().agent_read,
                                                runner::kReplyCap, std::nullopt);
  if (!run.ok) return Error<std::string>(run.error);
  rapidjson::Document doc;
  Outcome<std::string> out;
  if (ReadRun(run, "get-local-policy", &doc, &out.error)) {
    const rapidjson::Value* ok = Member(doc, "ok");
    // A reply without ok:true fails even when it parsed as JSON; on success the whole document is
    // returned compacted.
    if (ok == nullptr || !ok->IsTrue()) {
      out.error = "get-local-policy response missing ok:true";
    } else {
      out.ok = true;
      out.value = json::WriteCompact(doc);
    }
  }
  if (!StillNamed(guid, name.value)) return Error<std::string>(kReadChanged);
  return out;
}

WslPolicyWriteResult ReadWriteRun(const runner::RunOutput& output) {
  if (output.stdout_overflow) return SpawnFailed("response too large");
  if (!output.exit_code) return SpawnFailed("timed out");
  if (*output.exit_code != 0) {
    // A non-zero exit first tries the agent's structured refusal and otherwise becomes a spawn
    // failure with the error text.
    if (auto refusal = Refusal(output.stderr_bytes)) return *refusal;
    return SpawnFailed(sync_engine::reply_error(output.stderr_bytes));
  }
  rapidjson::Document doc;
  std::string reason;
  if (!json::Parse(output.stdout_bytes, &doc, &reason)) {
    return SpawnFailed("invalid set-local-policy response JSON: " + reason);
  }
  const rapidjson::Value* ok = Member(doc, "ok");
  if (ok == nullptr || !ok->IsTrue()) return SpawnFailed("set-local-policy response missing ok:true");
  const rapidjson::Value* version = Member(doc, "version");
  std::optional<int64_t> number = version != nullptr ? json::AsInt64(*version) : std::nullopt;
  if (!number) return SpawnFailed("set-local-policy response missing version");
  WslPolicyWriteResult result;
  result.kind = WslPolicyWriteResult::Kind::kApplied;
  result.version = *number;
  // Non-string entries in rejected_patterns are dropped, while rejected_rule_ids is kept raw
  // whatever its type.
  if (const rapidjson::Value* patterns = Member(doc, "rejected_patterns"); patterns != nullptr && patterns->IsArray()) {
    for (const auto& item : patterns->GetArray()) {
      if (item.IsString()) result.rejected_patterns.emplace_back(item.GetString(), item.GetStringLength());
    }
  }
  if (const rapidjson::Value* ids = Member(doc, "rejected_rule_ids")) result.rejected_rule_ids = json::WriteCompact(*ids);
  return result;
}

Outcome<WslPolicyWriteResult> set_local_policy(std::string_view guid, std::string_view policy_json,
                                               int64_t expected_version) {
  {
    // The policy is checked to be a JSON object before any registry read or process start.
    rapidjson::Document doc;
    std::string reason;
    if (!json::Parse(policy_json, &doc, &reason)) {
      return Error<WslPolicyWriteResult>("policy_json is not valid JSON: " + reason);
    }
    if (!doc.IsObject()) return Error<WslPolicyWriteResult>("policy_json must be a JSON object");
  }
  Outcome<std::string> name = distro_for_guid(guid);
  if (!name.ok) return Error<WslPolicyWriteResult>(name.error);
  // The expected version goes on the command line; the policy itself reaches the agent on standard
  // input through "--file -".
  wsl::Command command = wsl::sh_command(
      name.value,
      "exec /usr/bin/ostrikctl set-local-policy --file - --expected-version " + std::to_string(expected_version));
  runner::RunResult run = runner::run_in_distro(std::move(command), wsl::Limits().agent_write, runner::kReplyCap,
                                                std::string(policy_json));
  if (!run.ok) return Error<WslPolicyWriteResult>(run.error);
  Outcome<WslPolicyWriteResult> out;
  // ok here only means the command ran and produced output; the value's kind tells what the agent
  // did.
  out.ok = true;
  out.value = ReadWriteRun(run.output);
  // Even an applied write is replaced by kWriteChanged when the registration changed during it.
  if (!StillNamed(guid, name.value)) return Error<WslPolicyWriteResult>(kWriteChanged);
  return out;
}

}  // namespace keelstone::ui::wsl_policy
