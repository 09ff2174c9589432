/*
 * Converts a RuleLibraryState to and from its compact JSON file text with rapidjson, and keeps the
 * recent job outcomes bounded. Serialize writes every member in a fixed order. Parse fills a fresh
 * local state, type-checking each member that is present, and moves it into the caller's state
 * only after every member has passed, so a failed parse leaves the caller untouched. A member
 * absent from the file takes the default of a new RuleLibraryState. Append and Trim keep the
 * newest kMaxRecentResults entries, and FindRecentResult searches from the newest entry back.
 */
#include "service/rulelib/rule_library_state.h"

#include <utility>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace keelstone::rule_library {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Passes the explicit length, so a string holding a NUL byte is written whole (escaped) instead of
// being cut at the first NUL.
void WriteString(Writer& writer, const std::string& text) {
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

void WriteKeyString(Writer& writer, const char* key, const std::string& text) {
  writer.Key(key);
  WriteString(writer, text);
}

// Stores the message and returns false, so every refusal can be a one-line `return Fail(...)`.
bool Fail(std::string& error, std::string message) {
  error = std::move(message);
  return false;
}

// Uses the stored length rather than the C string, so a value whose escapes decode to a NUL byte
// is not cut short.
std::string Text(const rapidjson::Value& value) {
  return std::string(value.GetString(), value.GetStringLength());
}

// Absent keeps `out` as it is; a string is taken; anything else is refused.
bool ReadOptionalString(const rapidjson::Value& object, const char* key, std::string& out,
                        std::string& error) {
  const auto it = object.FindMember(key);
  if (it == object.MemberEnd()) return true;
  if (!it->value.IsString()) return Fail(error, std::string("'") + key + "' must be a string");
  out = Text(it->value);
  return true;
}

// Absent keeps `add` unused; an array of strings feeds every element to `add` in order.
template <typename Add>
bool ReadStringArray(const rapidjson::Value& object, const char* key, Add add,
                     std::string& error) {
  const auto it = object.FindMember(key);
  if (it == object.MemberEnd()) return true;
  if (!it->value.IsArray()) return Fail(error, std::string("'") + key + "' must be an array");
  // The first non-string element stops the read. Elements already passed to `add` stay added, but
  // Parse keeps its local state only on full success.
  for (const auto& element : it->value.GetArray()) {
    if (!element.IsString()) return Fail(error, std::string("'") + key + "' must hold strings");
    add(Text(element));
  }
  return true;
}

// Every member is optional, so `{}` yields a default entry (ok false, empty strings). A member
// that is present with the wrong type fails the whole parse.
bool ReadResult(const rapidjson::Value& object, ResultEntry& entry, std::string& error) {
  if (!object.IsObject()) return Fail(error, "'recent_results' must hold objects");
  if (!ReadOptionalString(object, "request_id", entry.request_id, error) ||
      !ReadOptionalString(object, "action", entry.action, error) ||
      !ReadOptionalString(object, "reason", entry.reason, error) ||
      !ReadOptionalString(object, "at", entry.at, error)) {
    return false;
  }
  const auto ok = object.FindMember("ok");
  if (ok != object.MemberEnd()) {
    if (!ok->value.IsBool()) return Fail(error, "'ok' must be a boolean");
    entry.ok = ok->value.GetBool();
  }
  return true;
}

}  // namespace

std::string SerializeRuleLibraryState(const RuleLibraryState& state) {
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  writer.StartObject();
  writer.Key("mode");
  writer.String(RuleLibraryModeName(state.mode));
  WriteKeyString(writer, "fetched_at", state.fetched_at);
  WriteKeyString(writer, "catalog_raw", state.catalog_raw);
  writer.Key("processed");
  writer.StartArray();
  // std::set iterates in sorted order, so the processed keys are written sorted whatever order
  // they were inserted in.
  for (const std::string& key : state.processed) WriteString(writer, key);
  writer.EndArray();
  writer.Key("recent_results");
  writer.StartArray();
  for (const ResultEntry& entry : state.recent_results) {
    writer.StartObject();
    WriteKeyString(writer, "request_id", entry.request_id);
    WriteKeyString(writer, "action", entry.action);
    writer.Key("ok");
    writer.Bool(entry.ok);
    WriteKeyString(writer, "reason", entry.reason);
    WriteKeyString(writer, "at", entry.at);
    writer.EndObject();
  }
  writer.EndArray();
  writer.Key("unseen_added");
  writer.StartArray();
  for (const std::string& label : state.unseen_added) WriteString(writer, label);
  writer.EndArray();
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

bool ParseRuleLibraryState(const std::string& text, RuleLibraryState& state, std::string& error) {
  rapidjson::Document doc;
  // The length-taking parse reads through rapidjson's UTF-8 input stream, which skips a leading
  // byte-order mark. Iterative, so a hand-edited file that nests absurdly deep is refused with a
  // message instead of exhausting the stack.
  doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  // One fixed message, whatever the parser's error code was.
  if (doc.HasParseError()) return Fail(error, "rule library state is not valid JSON");
  const rapidjson::Value& root = doc;
  if (!root.IsObject()) return Fail(error, "rule library state must be an object");

  // A fresh state means members missing from the file take defaults (mode add_on, empty lists),
  // not the values the caller held before.
  RuleLibraryState read;
  const auto mode = root.FindMember("mode");
  if (mode != root.MemberEnd()) {
    // The type check comes first, so Text is only called on a string.
    if (!mode->value.IsString() || !ParseRuleLibraryMode(Text(mode->value), read.mode)) {
      return Fail(error, "'mode' must be add_on, add_off or ignore");
    }
  }
  if (!ReadOptionalString(root, "fetched_at", read.fetched_at, error) ||
      !ReadOptionalString(root, "catalog_raw", read.catalog_raw, error)) {
    return false;
  }
  // Inserting into a set silently merges duplicate keys in the file.
  if (!ReadStringArray(
          root, "processed", [&](std::string key) { read.processed.insert(std::move(key)); },
          error)) {
    return false;
  }
  const auto results = root.FindMember("recent_results");
  if (results != root.MemberEnd()) {
    if (!results->value.IsArray()) return Fail(error, "'recent_results' must be an array");
    for (const auto& element : results->value.GetArray()) {
      ResultEntry entry;
      if (!ReadResult(element, entry, error)) return false;
      read.recent_results.push_back(std::move(entry));
    }
    // Trims after all entries are read. For example, a file with 20 results keeps results 5
    // through 20, the newest 16 in file order.
    TrimRecentResults(read.recent_results);
  }
  if (!ReadStringArray(
          root, "unseen_added",
          [&](std::string label) { read.unseen_added.push_back(std::move(label)); }, error)) {
    return false;
  }
  // Reached only when every member passed, so `state` is replaced as a whole.
  state = std::move(read);
  return true;
}

void AppendRecentResult(RuleLibraryState& state, ResultEntry entry) {
  state.recent_results.push_back(std::move(entry));
  TrimRecentResults(state.recent_results);
}

// Example: with 17 entries, 17 - 16 = 1, so the single oldest entry is erased and the other 16
// keep their order.
void TrimRecentResults(std::vector<ResultEntry>& results) {
  if (results.size() <= kMaxRecentResults) return;
  // The subtraction cannot wrap, because the early return above guarantees size >
  // kMaxRecentResults.
  results.erase(results.begin(),
                results.begin() + static_cast<std::ptrdiff_t>(results.size() - kMaxRecentResults));
}

const ResultEntry* FindRecentResult(const RuleLibraryState& state, const std::string& request_id) {
  // An empty id returns null, so entries stored without a request_id are never matched.
  if (request_id.empty()) return nullptr;
  // Walks from the back, so when the same id appears more than once the newest entry wins.
  for (auto it = state.recent_results.rbegin(); it != state.recent_results.rend(); ++it) {
    if (it->request_id == request_id) return &*it;
  }
  return nullptr;
}

}  // namespace keelstone::rule_library
