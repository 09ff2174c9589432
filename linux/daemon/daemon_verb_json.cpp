/*
 * Shared helpers for the daemon's JSON verbs: request parsing that skips a UTF-8 byte order mark,
 * two checks on a parsed tree (nesting depth and the first ill-formed UTF-8 string), string
 * escaping, UTC timestamps, and compact or error replies. Parsing uses RapidJSON's iterative mode,
 * and both tree walks keep their own stack, so deeply nested input never deepens the call stack.
 */
#include "linux/daemon/daemon_verb_json.h"

#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/platform_posix.h"
#include "core/utf8_text.h"

namespace keelstone::daemon_json {

bool ParseRequest(const std::string& raw, rapidjson::Document& doc) {
  const char* begin = raw.c_str();
  // Each byte is read only if the one before matched, so a string shorter than three bytes stops
  // at its terminating NUL.
  if (static_cast<unsigned char>(begin[0]) == 0xEF && static_cast<unsigned char>(begin[1]) == 0xBB &&
      static_cast<unsigned char>(begin[2]) == 0xBF) {
    begin += 3;
  }
  // Iterative parsing keeps deeply nested input from recursing in the parser.
  doc.Parse<rapidjson::kParseIterativeFlag>(begin);
  return !doc.HasParseError();
}

bool ParseRequestObject(const std::string& raw, rapidjson::Document& doc) {
  return ParseRequest(raw, doc) && doc.IsObject();
}

// Returns the depth of the deepest container, 0 for a scalar, or limit + 1 once that is exceeded.
// For {"a":[1,{}]} the object is 1, the array 2 and the inner object 3, so the result is 3; with
// limit 2 it is also 3.
unsigned ValueDepth(const rapidjson::Value& value, unsigned limit) {
  // Explicit stack of (container, depth of that container).
  std::vector<std::pair<const rapidjson::Value*, unsigned>> pending;
  unsigned deepest = 0;
  if (value.IsObject() || value.IsArray()) pending.emplace_back(&value, 1);
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > deepest) deepest = depth;
    // Stops as soon as the limit is passed, so an oversized document is not walked to the end.
    if (deepest > limit) return limit + 1;
    if (node->IsArray()) {
      for (const auto& child : node->GetArray()) {
        if (child.IsObject() || child.IsArray()) pending.emplace_back(&child, depth + 1);
      }
    } else {
      for (const auto& member : node->GetObject()) {
        if (member.value.IsObject() || member.value.IsArray()) pending.emplace_back(&member.value, depth + 1);
      }
    }
  }
  return deepest;
}

// Paths are built as root + ".name" or root + "[i]": with root "params" and a bad second string in
// {"x":["ok",...]}, where is set to "params.x[1]". where is written only when true is returned.
bool FindIllFormedUtf8(const rapidjson::Value& value, const std::string& root, std::string* where) {
  // Explicit stack of (value, its path); children are pushed in reverse so that the first
  // problem in document order is the one reported.
  std::vector<std::pair<const rapidjson::Value*, std::string>> pending;
  pending.emplace_back(&value, root);
  while (!pending.empty()) {
    const rapidjson::Value* node = pending.back().first;
    const std::string path = std::move(pending.back().second);
    pending.pop_back();
    if (node->IsString()) {
      if (!IsWellFormedUtf8(std::string_view(node->GetString(), node->GetStringLength()))) {
        *where = path;
        return true;
      }
    } else if (node->IsArray()) {
      for (rapidjson::SizeType i = node->Size(); i > 0; --i) {
        pending.emplace_back(&(*node)[i - 1], path + "[" + std::to_string(i - 1) + "]");
      }
    } else if (node->IsObject()) {
      for (auto member = node->MemberEnd(); member != node->MemberBegin();) {
        --member;
        const std::string_view name(member->name.GetString(), member->name.GetStringLength());
        if (!IsWellFormedUtf8(name)) {
          // The bad name itself is pushed, so it is reported as "<path> member name" and its value
          // is never visited.
          pending.emplace_back(&member->name, path + " member name");
        } else {
          pending.emplace_back(&member->value, path + "." + std::string(name));
        }
      }
    }
  }
  return false;
}

// Only double quote, backslash and control bytes below 0x20 are escaped; all other bytes,
// non-ASCII included, pass through unchanged.
std::string JsonEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          static const char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0x0F];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string UtcAt(int64_t unix_seconds) {
  char buffer[32];
  // A timestamp that cannot be formatted falls back to the epoch string rather than failing.
  if (!FormatTimeUTC(unix_seconds, buffer, sizeof buffer)) return "1970-01-01T00:00:00Z";
  return buffer;
}

std::string UtcNow() { return UtcAt(static_cast<int64_t>(time(nullptr))); }

// code must be NUL-terminated, while message is written with its length, so bytes after an
// embedded NUL are kept.
std::string ErrorReply(const char* code, const std::string& message) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("ok");
  writer.Bool(false);
  writer.Key("code");
  writer.String(code);
  writer.Key("error");
  writer.String(message.data(), static_cast<rapidjson::SizeType>(message.size()));
  writer.EndObject();
  // Messages may quote single bytes of a caller's text; the reply stays readable JSON.
  return ToWellFormedUtf8(std::string_view(buffer.GetString(), buffer.GetSize()));
}

// Writes with no whitespace, one line for the whole value.
std::string Compact(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace keelstone::daemon_json
