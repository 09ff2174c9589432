#pragma once

// JSON as the desktop program holds it: texts from outside parsed iteratively within core's depth
// bound with the reader's reason on failure; values written compactly with object members in
// ascending byte order of their names (of a repeated name the last wins), without recursion;
// integer classes that never take a fraction (1.0 is not an integer); and a writer for records of
// a fixed type, whose members keep the order their type lists.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace keelstone::ui::json {

// The members of an object, for range-for (the Windows headers take the name GetObject).
struct MemberRange {
  rapidjson::Value::ConstMemberIterator first, last;
  rapidjson::Value::ConstMemberIterator begin() const { return first; }
  rapidjson::Value::ConstMemberIterator end() const { return last; }
};
inline MemberRange Members(const rapidjson::Value& object) { return {object.MemberBegin(), object.MemberEnd()}; }

// Exactly one JSON value with blanks around it; false with the reader's reason otherwise.
bool Parse(std::string_view text, rapidjson::Document* doc, std::string* reason);

// Compact text of `value`, members sorted; false with the writer's message when a value cannot be
// written (a number that is not finite).
bool Write(const rapidjson::Value& value, std::string* out, std::string* message);
// The same where the value is known to be writable (it came from Parse, or holds no doubles):
// a failure gives the text null.
std::string WriteCompact(const rapidjson::Value& value);

// `text` as a JSON string.
std::string Quote(std::string_view text);

// Integer classes: the JSON integer fits the type; fractions, exponents of doubles and other kinds
// do not count.
bool IsInteger(const rapidjson::Value& v);
std::optional<int64_t> AsInt64(const rapidjson::Value& v);
std::optional<uint64_t> AsUint64(const rapidjson::Value& v);

// What a value is, for the reasons of argument extraction: null, boolean `true`, integer `5`,
// floating point `2.5`, string "x", sequence, map.
std::string Describe(const rapidjson::Value& v);

// Builds one JSON object member by member, in the order of the calls.
class RecordWriter {
 public:
  RecordWriter();
  RecordWriter& Field(std::string_view name, std::string_view text);
  RecordWriter& Field(std::string_view name, const char* text) { return Field(name, std::string_view(text)); }
  RecordWriter& Field(std::string_view name, int64_t number);
  RecordWriter& Field(std::string_view name, bool flag);
  RecordWriter& Null(std::string_view name);
  // A member whose value is JSON text already written (a record or a sorted value).
  RecordWriter& RawField(std::string_view name, std::string_view json_text);
  std::string Finish();

 private:
  void Name(std::string_view name);
  std::string out_;
  bool first_ = true;
};

}  // namespace keelstone::ui::json
