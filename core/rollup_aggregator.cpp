#include "core/rollup_aggregator.h"

#include <cstring>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/json_read.h"

namespace keelstone {
namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

void WriteString(JsonWriter& w, const std::string& s) {
  w.String(s.c_str(), static_cast<rapidjson::SizeType>(std::strlen(s.c_str())));
}

// The stored exemplar list goes out as stored. A text that is not a JSON array (a damaged row)
// would make the whole body unreadable and hold up every rollup behind it, so it goes out as [].
void WriteExemplars(JsonWriter& w, const std::string& text) {
  rapidjson::Document doc;
  if (text.empty() || !ParseJsonStrict(doc, text.c_str(), text.size()) || !doc.IsArray()) {
    w.StartArray();
    w.EndArray();
    return;
  }
  w.RawValue(text.data(), text.size(), rapidjson::kArrayType);
}

void WriteRollupObject(JsonWriter& w, const RollupRecord& r) {
  w.StartObject();
  w.Key("rollup_uid");
  WriteString(w, r.rollup_uid);
  w.Key("window_start");
  WriteString(w, r.window_start);
  w.Key("window_end");
  WriteString(w, r.window_end);
  w.Key("event_type");
  WriteString(w, r.event_type);
  w.Key("action");
  WriteString(w, r.action);
  w.Key("source");
  WriteString(w, r.source);
  w.Key("matched_rule_id");
  WriteString(w, r.matched_rule_id);
  w.Key("path_bucket");
  WriteString(w, r.path_bucket);
  w.Key("count");
  w.Int64(r.count);
  w.Key("first_seen");
  WriteString(w, r.first_seen);
  w.Key("last_seen");
  WriteString(w, r.last_seen);
  w.Key("dropped_raw_count");
  w.Int64(r.dropped_raw_count);
  w.Key("exemplar_event_uids");
  WriteExemplars(w, r.exemplar_event_uids);
  w.EndObject();
}

}  // namespace

std::string SerializeRollupBatchLimited(const char* device_uid, const RollupRecord* rollups,
                                        int32_t count, size_t max_bytes, int32_t* written) {
  std::string body;
  {
    rapidjson::StringBuffer head;
    JsonWriter w(head);
    w.StartObject();
    w.Key("device_uid");
    w.String(device_uid == nullptr ? "" : device_uid);
    // The writer is left open; only the text so far is taken.
    body.assign(head.GetString(), head.GetSize());
  }
  body += ",\"rollups\":[";

  int32_t included = 0;
  for (int32_t i = 0; i < count && rollups != nullptr; ++i) {
    // Measured in a buffer of its own, so nothing has to be taken back out of the body.
    rapidjson::StringBuffer one;
    JsonWriter w(one);
    WriteRollupObject(w, rollups[i]);
    const size_t length = one.GetSize();
    if (body.size() + length + 2 > max_bytes && included > 0) break;
    if (included > 0) body += ',';
    body.append(one.GetString(), length);
    ++included;
  }
  body += "]}";
  if (written != nullptr) *written = included;
  return body;
}

}  // namespace keelstone
