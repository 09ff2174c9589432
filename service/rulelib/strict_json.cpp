/*
 * Validates JSON with rapidjson's SAX reader. The handler keeps one key set per open object, so a
 * key repeated within the same object stops the parse, while the same key in sibling or nested
 * objects is fine. The handler's flag then tells a duplicate apart from a grammar error when the
 * message is built.
 */
#include "service/rulelib/strict_json.h"

#include <set>
#include <vector>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

namespace keelstone::rule_library {
namespace {

// Stops the parse at the first key an object names twice; every other event is accepted.
class DuplicateKeyHandler
    : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DuplicateKeyHandler> {
 public:
  bool StartObject() {
    keys_.emplace_back();
    return true;
  }
  bool Key(const char* str, rapidjson::SizeType length, bool /*copy*/) {
    std::string key(str, length);
    // Inserts into the innermost object's set. A failed insert means this object already named the
    // key.
    if (keys_.empty() || keys_.back().insert(key).second) return true;
    duplicate_key_ = std::move(key);
    duplicate_ = true;
    return false;
  }
  bool EndObject(rapidjson::SizeType /*member_count*/) {
    if (!keys_.empty()) keys_.pop_back();
    return true;
  }

  bool duplicate() const { return duplicate_; }
  const std::string& duplicate_key() const { return duplicate_key_; }

 private:
  std::vector<std::set<std::string>> keys_;
  std::string duplicate_key_;
  bool duplicate_ = false;
};

}  // namespace

bool ParseStrictJson(const std::string& text, std::string& error) {
  // Checked up front because StringStream reads a NUL-terminated string and would end the text at
  // the first NUL.
  if (text.find('\0') != std::string::npos) {
    error = "JSON contains a NUL byte";
    return false;
  }
  DuplicateKeyHandler handler;
  rapidjson::Reader reader;
  rapidjson::StringStream stream(text.c_str());
  // Iterative parsing keeps nesting depth off the call stack.
  const rapidjson::ParseResult result =
      reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler);
  if (!result.IsError()) return true;
  if (handler.duplicate()) {
    error = "duplicate key '" + handler.duplicate_key() + "'";
  } else {
    error = std::string("JSON parse error: ") + rapidjson::GetParseError_En(result.Code());
  }
  return false;
}

}  // namespace keelstone::rule_library
