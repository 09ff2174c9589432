#pragma once

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/event_record.h"

// One stored event as control clients see it, on the tail stream and in get_events replies:
// a compact object of 22 members in a fixed order, every member always present. Its own form,
// not the upload form (no event_uid or rollup_uid).
void WriteEventLineObject(rapidjson::Writer<rapidjson::StringBuffer>& writer, const keelstone::EventRecord& record);
