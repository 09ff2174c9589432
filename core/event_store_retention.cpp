#include "core/event_store_retention.h"

#include <rapidjson/document.h>

namespace keelstone {

bool ParseEventStoreRetentionOverride(const char* agent_settings, EventStoreRetentionOverride& out) {
  if (agent_settings == nullptr || agent_settings[0] == '\0') return false;
  rapidjson::Document doc;
  // Default flags: strict JSON, and only white space may follow the value.
  doc.Parse(agent_settings);
  if (doc.HasParseError() || !doc.IsObject()) return false;

  // FindMember returns the first member of a name. Values out of range are not clamped: they mean
  // "no override", as does a number written with a fraction or an exponent.
  int32_t days = 0;
  auto d = doc.FindMember("event_retention_days");
  if (d != doc.MemberEnd() && d->value.IsInt() && d->value.GetInt() >= 1 && d->value.GetInt() <= 365) {
    days = d->value.GetInt();
  }
  int64_t rows = 0;
  auto r = doc.FindMember("event_store_max_rows");
  if (r != doc.MemberEnd() && r->value.IsInt64() && r->value.GetInt64() >= 10000 && r->value.GetInt64() <= 500000) {
    rows = r->value.GetInt64();
  }
  out.event_retention_days = days;
  out.event_store_max_rows = rows;
  return true;
}

}  // namespace keelstone
