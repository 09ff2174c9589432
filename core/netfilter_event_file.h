#pragma once

#include <string>

#include "core/event_record.h"

namespace keelstone::netfilter {

// Turns the text of one network-filter event file into an event record. On failure `record` is
// untouched and `error` holds "invalid JSON object", "missing event_type" or
// "missing or empty sysext_event_uuid"; on success `error` is untouched.
bool ParseNetfilterJson(const std::string& text, EventRecord& record, std::string& error);

// MurmurHash64A with the seed the platform's standard string hash uses; the rule id of an event
// is its low 31 bits, so ids match what the filter computed on its side.
uint64_t NetfilterRuleHash(const std::string& bytes);

}  // namespace keelstone::netfilter
