#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/event_record.h"

namespace keelstone {

using EventJsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// The Windows service's redaction of one command line (secrets replaced by "[REDACTED]"); the
// Windows form of the event object passes every command line of `argv_chain` through it.
using CommandLineRedactor = std::function<std::string(const std::string&)>;

// Which form of the event object to write. The Linux daemon writes the stored text; the Windows
// service writes `argv_chain` redacted line by line.
struct EventJsonOptions {
  bool windows = false;
  CommandLineRedactor redact_command_line;  // used only when windows is set
};

// Passes each 0x01-separated command line of the chain through `redact`, keeping every separator
// and empty segment. Without a redactor the chain is returned as given.
std::string RedactArgvChain(const std::string& chain, const CommandLineRedactor& redact);

// Appends the record's event object (compact, keys in upload order) as the writer's next value.
void WriteEventObject(EventJsonWriter& writer, const EventRecord& record,
                      const EventJsonOptions& options = {});

// The report-events body {"device_uid":..., "events":[...]} over all `count` records.
std::string SerializeEventBatch(const char* device_uid, const EventRecord* records, int count,
                                const EventJsonOptions& options = {});

// Like SerializeEventBatch over the longest prefix that fits `max_bytes` (the first record is
// always included); `written`, when given, receives the number of records in the body.
std::string SerializeEventBatchLimited(const char* device_uid, const EventRecord* records, int count,
                                       size_t max_bytes, int* written,
                                       const EventJsonOptions& options = {});

// The body limit of the Linux report sender.
inline constexpr size_t kReportEventsMaxBytes = 1572864;

}  // namespace keelstone
