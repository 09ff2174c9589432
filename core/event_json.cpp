/*
 * Builds the JSON text of event records for upload and live publication. WriteEventObject writes
 * one record's fields in a fixed order and leaves out several optional ones when they are empty.
 * SerializeEventBatch and SerializeEventBatchLimited open a body with AppendBodyHead, append each
 * record's object as text, and close it with "]}". When the Windows option is set, the argument
 * chain passes through RedactArgvChain first.
 */
#include "core/event_json.h"

#include <cstdint>
#include <cstring>

namespace keelstone {

namespace {

// Strings are written up to their first NUL, as a C string would be.
void WriteText(EventJsonWriter& w, const std::string& s) {
  w.String(s.c_str(), static_cast<rapidjson::SizeType>(std::strlen(s.c_str())));
}

void WriteKeyText(EventJsonWriter& w, const char* key, const std::string& s) {
  w.Key(key);
  WriteText(w, s);
}

void WriteKeyTextIfNotEmpty(EventJsonWriter& w, const char* key, const std::string& s) {
  if (!s.empty()) WriteKeyText(w, key, s);
}

std::string EventObjectText(const EventRecord& record, const EventJsonOptions& options) {
  rapidjson::StringBuffer buffer;
  EventJsonWriter writer(buffer);
  WriteEventObject(writer, record, options);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Produces the text '{"device_uid":"...","events":[' with both the object and the array still
// open.
void AppendBodyHead(std::string& body, const char* device_uid) {
  rapidjson::StringBuffer buffer;
  EventJsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("device_uid");
  // A null device_uid is written as an empty string.
  writer.String(device_uid != nullptr ? device_uid : "");
  writer.Key("events");
  writer.StartArray();
  // The writer is deliberately left open: the events are appended as text below.
  body.assign(buffer.GetString(), buffer.GetSize());
}

}  // namespace

std::string RedactArgvChain(const std::string& chain, const CommandLineRedactor& redact) {
  // Without a redactor the chain is returned unchanged.
  if (!redact) return chain;
  std::string out;
  out.reserve(chain.size());
  size_t start = 0;
  while (true) {
    const size_t sep = chain.find('\x01', start);
    const std::string segment = chain.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    // Each segment between \x01 separators is redacted on its own. Empty segments are skipped but
    // their separators kept, so "a\x01\x01b" gives redact("a"), two separators, then redact("b").
    if (!segment.empty()) out += redact(segment);
    if (sep == std::string::npos) break;
    out.push_back('\x01');
    start = sep + 1;
  }
  return out;
}

void WriteEventObject(EventJsonWriter& w, const EventRecord& r, const EventJsonOptions& options) {
  w.StartObject();
  WriteKeyText(w, "event_type", r.event_type);
  WriteKeyText(w, "timestamp", r.timestamp);
  w.Key("pid");
  // pid, ppid and uid are cast to uint32_t, so a negative value is written in its unsigned form;
  // -1 becomes 4294967295.
  w.Uint(static_cast<uint32_t>(r.pid));
  w.Key("ppid");
  w.Uint(static_cast<uint32_t>(r.ppid));
  w.Key("uid");
  w.Uint(static_cast<uint32_t>(r.uid));
  WriteKeyText(w, "parent_path", r.parent_path);
  WriteKeyText(w, "target_path", r.target_path);
  w.Key("target_sha256");
  if (r.target_sha256.empty()) {
    // An empty hash is written as JSON null rather than as an empty string.
    w.Null();
  } else {
    WriteText(w, r.target_sha256);
  }
  WriteKeyTextIfNotEmpty(w, "access_mode", r.access_mode);
  w.Key("rule_id");
  w.Int(r.rule_id);
  WriteKeyText(w, "action", r.action);
  w.Key("working_mode");
  w.Int(r.working_mode);
  WriteKeyTextIfNotEmpty(w, "source", r.source);
  WriteKeyTextIfNotEmpty(w, "secondary_path", r.secondary_path);
  if (!r.argv_chain.empty()) {
    // Only the Windows form redacts; otherwise the chain is written as recorded.
    if (options.windows) {
      WriteKeyText(w, "argv_chain", RedactArgvChain(r.argv_chain, options.redact_command_line));
    } else {
      WriteKeyText(w, "argv_chain", r.argv_chain);
    }
  }
  WriteKeyTextIfNotEmpty(w, "matched_rule_id", r.matched_rule_id);
  WriteKeyTextIfNotEmpty(w, "event_uid", r.event_uid);
  WriteKeyTextIfNotEmpty(w, "rollup_uid", r.rollup_uid);
  w.EndObject();
}

std::string SerializeEventBatch(const char* device_uid, const EventRecord* records, int count,
                                const EventJsonOptions& options) {
  std::string body;
  AppendBodyHead(body, device_uid);
  // A null records pointer or a count of zero or less gives an empty events array.
  for (int i = 0; i < count && records != nullptr; ++i) {
    if (i > 0) body.push_back(',');
    body += EventObjectText(records[i], options);
  }
  body += "]}";
  return body;
}

std::string SerializeEventBatchLimited(const char* device_uid, const EventRecord* records, int count,
                                       size_t max_bytes, int* written, const EventJsonOptions& options) {
  std::string body;
  AppendBodyHead(body, device_uid);
  int included = 0;
  for (int i = 0; i < count && records != nullptr; ++i) {
    // Each object is measured on its own and appended only once it is known to fit, so the body
    // never has to be rolled back. The comma is not counted; the 2 is the closing "]}".
    std::string object = EventObjectText(records[i], options);
    // The first record is always included, even when it alone is over max_bytes, so each call
    // makes progress. Example: head 30 bytes, max 100, first object 80 gives a 112-byte body with
    // one record written.
    if (body.size() + object.size() + 2 > max_bytes && included > 0) break;
    if (included > 0) body.push_back(',');
    body += object;
    ++included;
  }
  body += "]}";
  // written is how many leading records are in the body, so the caller can continue from that
  // index.
  if (written != nullptr) *written = included;
  return body;
}

}  // namespace keelstone
