#pragma once

// Checks and parsing of one DNS client answer: the query name must be a plain host name and the
// results text yields the addresses it resolved to.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "service/tracking/ip_key.h"

namespace keelstone::windows {

inline constexpr size_t kMaxQueryNameUnits = 255;
inline constexpr size_t kMaxAnswerAddresses = 32;

// 1 to 255 units, each an ASCII letter, digit, '-', '.' or '_'.
bool IsValidQueryName(std::wstring_view name);

// Splits the results text at ';', trims spaces, skips empty pieces and "type:" records, and
// parses each remaining piece as an IPv6 address (IPv4-mapped ones become IPv4 keys) or else as
// an IPv4 address; pieces that are neither are skipped. Every address found, in order.
std::vector<IpKey> ParseQueryResults(std::wstring_view results);

}  // namespace keelstone::windows
