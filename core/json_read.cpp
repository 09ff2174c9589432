#include "core/json_read.h"

#include <cmath>
#include <cstring>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace keelstone {
namespace {

// Checks nesting depth and numbers only; the document is built in a second pass once the text
// is known to be safe.
struct DepthCheck : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DepthCheck> {
  unsigned depth = 0;
  bool Default() { return true; }
  // The reader turns some over-long numbers into infinity instead of failing; a writer cannot
  // write that back, so such a text does not parse.
  bool Double(double d) { return std::isfinite(d); }
  bool StartObject() { return ++depth <= kMaxJsonDepth; }
  bool EndObject(rapidjson::SizeType) {
    --depth;
    return true;
  }
  bool StartArray() { return ++depth <= kMaxJsonDepth; }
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

}  // namespace keelstone
