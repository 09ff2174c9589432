#include "linux/daemon/daemon_verb_json.h"

#include <ctime>
#include <utility>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/platform_posix.h"

namespace keelstone::daemon_json {

bool ParseRequest(const std::string& raw, rapidjson::Document& doc) {
  const char* begin = raw.c_str();
  if (static_cast<unsigned char>(begin[0]) == 0xEF && static_cast<unsigned char>(begin[1]) == 0xBB &&
      static_cast<unsigned char>(begin[2]) == 0xBF) {
    begin += 3;
  }
  doc.Parse<rapidjson::kParseIterativeFlag>(begin);
  return !doc.HasParseError();
}

bool ParseRequestObject(const std::string& raw, rapidjson::Document& doc) {
  return ParseRequest(raw, doc) && doc.IsObject();
}

unsigned ValueDepth(const rapidjson::Value& value, unsigned limit) {
  // Explicit stack of (container, depth of that container).
  std::vector<std::pair<const rapidjson::Value*, unsigned>> pending;
  unsigned deepest = 0;
  if (value.IsObject() || value.IsArray()) pending.emplace_back(&value, 1);
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > deepest) deepest = depth;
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
  if (!FormatTimeUTC(unix_seconds, buffer, sizeof buffer)) return "1970-01-01T00:00:00Z";
  return buffer;
}

std::string UtcNow() { return UtcAt(static_cast<int64_t>(time(nullptr))); }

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
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string Compact(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace keelstone::daemon_json
