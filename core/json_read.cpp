#include "core/json_read.h"

#include <cmath>
#include <cstring>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace keelstone {
namespace {

// Checks nesting depth and numbers only; the document is built in a second pass once the text
// is known to be safe.
struct DepthCheck : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DepthCheck> {
  unsigned depth = 0;
  bool too_deep = false;
  bool Default() { return true; }
  // The reader turns some over-long numbers into infinity instead of failing; a writer cannot
  // write that back, so such a text does not parse.
  bool Double(double d) { return std::isfinite(d); }
  bool StartObject() {
    too_deep = ++depth > kMaxJsonDepth;
    return !too_deep;
  }
  bool EndObject(rapidjson::SizeType) {
    --depth;
    return true;
  }
  bool StartArray() {
    too_deep = ++depth > kMaxJsonDepth;
    return !too_deep;
  }
  bool EndArray(rapidjson::SizeType) {
    --depth;
    return true;
  }
};

constexpr unsigned kFlags = rapidjson::kParseIterativeFlag;

}  // namespace

bool ParseJsonStrict(rapidjson::Document& doc, const char* text) {
  if (text == nullptr) return false;
  {
    rapidjson::Reader reader;
    rapidjson::StringStream in(text);
    DepthCheck check;
    if (reader.Parse<kFlags>(in, check).IsError()) return false;
  }
  doc.Parse<kFlags>(text);
  return !doc.HasParseError();
}

bool ParseJsonStrict(rapidjson::Document& doc, const char* text, size_t length) {
  if (text == nullptr) return false;
  // The reader takes a NUL for the end of its input; in the middle of a text it is no JSON.
  if (std::memchr(text, '\0', length) != nullptr) return false;
  {
    rapidjson::Reader reader;
    rapidjson::MemoryStream in(text, length);
    DepthCheck check;
    if (reader.Parse<kFlags>(in, check).IsError()) return false;
  }
  doc.Parse<kFlags>(text, length);
  return !doc.HasParseError();
}

bool ParseJsonStrict(rapidjson::Document& doc, const char* text, size_t length, std::string* reason) {
  if (text == nullptr) text = "";
  if (const void* nul = std::memchr(text, '\0', length)) {
    *reason = "NUL byte at offset " + std::to_string(static_cast<const char*>(nul) - text);
    return false;
  }
  rapidjson::Reader reader;
  rapidjson::MemoryStream in(text, length);
  DepthCheck check;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(in, check);
  if (result.IsError()) {
    std::string what;
    if (result.Code() == rapidjson::kParseErrorTermination) {
      what = check.too_deep ? "values nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"
                            : std::string("number out of range");
    } else {
      what = rapidjson::GetParseError_En(result.Code());
      if (!what.empty() && what.back() == '.') what.pop_back();
    }
    *reason = what + " at offset " + std::to_string(result.Offset());
    return false;
  }
  doc.Parse<kFlags>(text, length);
  if (doc.HasParseError()) {
    *reason = std::string(rapidjson::GetParseError_En(doc.GetParseError())) + " at offset " +
              std::to_string(doc.GetErrorOffset());
    return false;
  }
  return true;
}

}  // namespace keelstone
