/*
 * Parses and writes JSON for the desktop program. Write walks a value with an explicit stack of
 * Frames instead of recursion: Open gathers a container's children (object members stable-sorted
 * by name bytes, earlier repeats dropped), the loop writes them one at a time and closes the
 * container when its frame runs out. WriteCompact wraps Write and gives "null" on failure. The
 * integer helpers accept only values rapidjson holds as Int64 or Uint64. RecordWriter builds
 * object text by string concatenation in call order, apart from the rapidjson writer.
 */
#include "ui/json/json.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/json_read.h"
#include "core/json_text.h"

namespace keelstone::ui::json {
namespace {

// Byte comparison over the shared prefix, the shorter name first when it is a prefix of the other:
// "ab" < "abc" < "b". memcmp compares bytes as unsigned, so non-ASCII bytes sort after ASCII.
bool NameLess(const rapidjson::Value& a, const rapidjson::Value& b) {
  const size_t la = a.GetStringLength(), lb = b.GetStringLength();
  const int c = std::memcmp(a.GetString(), b.GetString(), std::min(la, lb));
  return c < 0 || (c == 0 && la < lb);
}

bool NameEqual(const rapidjson::Value& a, const rapidjson::Value& b) {
  return a.GetStringLength() == b.GetStringLength() &&
         std::memcmp(a.GetString(), b.GetString(), a.GetStringLength()) == 0;
}

// One open container of the walk: the values still to write, in order (for an object the member
// pointers after sorting and dropping earlier repeats).
struct Frame {
  // True when items alternate name and value.
  bool object;
  std::vector<const rapidjson::Value*> items;  // arrays: elements; objects: name, value pairs
  // Index of the next item to write.
  size_t next = 0;
};

Frame Open(const rapidjson::Value& v) {
  Frame f{v.IsObject(), {}, 0};
  if (v.IsArray()) {
    for (const auto& e : v.GetArray()) f.items.push_back(&e);
    return f;
  }
  std::vector<const rapidjson::Value::Member*> members;
  for (const auto& m : Members(v)) members.push_back(&m);
  // Stable sorting keeps equal names in source order, so the last of a run is the last in the
  // object. Example: {"b":1,"a":2,"b":3} sorts to a:2, b:1, b:3 and is written as {"a":2,"b":3}.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto* a, const auto* b) { return NameLess(a->name, b->name); });
  for (size_t i = 0; i < members.size(); ++i) {
    // Of a run of equal names the last one stays.
    if (i + 1 < members.size() && NameEqual(members[i]->name, members[i + 1]->name)) continue;
    f.items.push_back(&members[i]->name);
    f.items.push_back(&members[i]->value);
  }
  return f;
}

}  // namespace

bool Parse(std::string_view text, rapidjson::Document* doc, std::string* reason) {
  return ParseJsonStrict(*doc, text.data(), text.size(), reason);
}

bool Write(const rapidjson::Value& value, std::string* out, std::string* message) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  std::vector<Frame> stack;
  // The value waiting to be written; null means the next step comes from the top frame.
  const rapidjson::Value* current = &value;
  for (;;) {
    if (current != nullptr) {
      bool ok = true;
      switch (current->GetType()) {
        case rapidjson::kNullType:
          ok = writer.Null();
          break;
        case rapidjson::kFalseType:
        case rapidjson::kTrueType:
          ok = writer.Bool(current->GetBool());
          break;
        case rapidjson::kStringType:
          ok = writer.String(current->GetString(), current->GetStringLength());
          break;
        case rapidjson::kNumberType:
          // Int64 is tried first, so only values above INT64_MAX are written through Uint64.
          if (current->IsInt64()) {
            ok = writer.Int64(current->GetInt64());
          } else if (current->IsUint64()) {
            ok = writer.Uint64(current->GetUint64());
          } else {
            // NaN and infinity make ok false without calling the writer.
            ok = std::isfinite(current->GetDouble()) && writer.Double(current->GetDouble());
          }
          break;
        case rapidjson::kObjectType:
          ok = writer.StartObject();
          stack.push_back(Open(*current));
          break;
        case rapidjson::kArrayType:
          ok = writer.StartArray();
          stack.push_back(Open(*current));
          break;
      }
      if (!ok) {
        *message = "JSON writer: a number that is not finite cannot be written";
        return false;
      }
      current = nullptr;
    }
    // An empty stack here means the root scalar or the last container is done.
    if (stack.empty()) break;
    Frame& top = stack.back();
    // The frame is exhausted: close its container and go back to the parent.
    if (top.next == top.items.size()) {
      if (top.object) {
        writer.EndObject();
      } else {
        writer.EndArray();
      }
      stack.pop_back();
      continue;
    }
    if (top.object) {
      // For objects, next advances twice per member, name then value.
      const rapidjson::Value* name = top.items[top.next++];
      writer.Key(name->GetString(), name->GetStringLength());
    }
    current = top.items[top.next++];
  }
  // out is assigned only on success; a failure leaves it untouched.
  out->assign(buffer.GetString(), buffer.GetSize());
  return true;
}

std::string WriteCompact(const rapidjson::Value& value) {
  std::string out, message;
  return Write(value, &out, &message) ? out : "null";
}

std::string Quote(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

// A value held as a double never counts, whatever its value.
bool IsInteger(const rapidjson::Value& v) { return v.IsInt64() || v.IsUint64(); }

std::optional<int64_t> AsInt64(const rapidjson::Value& v) {
  // A value only Uint64 can hold, above INT64_MAX, gives nothing here, as a negative one does in
  // AsUint64.
  if (v.IsInt64()) return v.GetInt64();
  return std::nullopt;
}

std::optional<uint64_t> AsUint64(const rapidjson::Value& v) {
  if (v.IsUint64()) return v.GetUint64();
  return std::nullopt;
}

std::string Describe(const rapidjson::Value& v) {
  if (v.IsNull()) return "null";
  if (v.IsBool()) return v.GetBool() ? "boolean `true`" : "boolean `false`";
  if (v.IsInt64()) return "integer `" + std::to_string(v.GetInt64()) + "`";
  if (v.IsUint64()) return "integer `" + std::to_string(v.GetUint64()) + "`";
  // The number text comes from WriteCompact.
  if (v.IsNumber()) return "floating point `" + WriteCompact(v) + "`";
  // The string is shown quoted as JSON.
  if (v.IsString()) return "string " + WriteCompact(v);
  if (v.IsArray()) return "sequence";
  // An object is the only kind left.
  return "map";
}

// out_ opens with the brace; Finish adds the closing one.
RecordWriter::RecordWriter() : out_("{") {}

void RecordWriter::Name(std::string_view name) {
  // A comma goes before every member but the first.
  if (!first_) out_ += ',';
  first_ = false;
  out_ += Quote(name);
  out_ += ':';
}

RecordWriter& RecordWriter::Field(std::string_view name, std::string_view text) {
  Name(name);
  out_ += Quote(text);
  return *this;
}

RecordWriter& RecordWriter::Field(std::string_view name, int64_t number) {
  Name(name);
  out_ += std::to_string(number);
  return *this;
}

RecordWriter& RecordWriter::Field(std::string_view name, bool flag) {
  Name(name);
  out_ += flag ? "true" : "false";
  return *this;
}

RecordWriter& RecordWriter::Null(std::string_view name) {
  Name(name);
  out_ += "null";
  return *this;
}

RecordWriter& RecordWriter::RawField(std::string_view name, std::string_view json_text) {
  Name(name);
  // The text is appended without any check.
  out_ += json_text;
  return *this;
}

// Returns a copy with the brace added; out_ is unchanged, so calling Finish again gives the same
// text.
std::string RecordWriter::Finish() { return out_ + "}"; }

}  // namespace keelstone::ui::json
