#pragma once

#include <string>
#include <string_view>

namespace keelstone {

// RFC 3629 well-formedness: no stray continuation bytes, no truncated, overlong or surrogate
// sequences, nothing above U+10FFFF.
bool IsWellFormedUtf8(std::string_view text);
// The offset of the first byte that starts no well-formed sequence, or std::string_view::npos.
size_t FirstInvalidUtf8(std::string_view text);

// `text` with every byte that does not belong to a well-formed sequence replaced by U+FFFD.
// Bytes below 0x80 are never changed, so the result of a JSON text keeps its structure and is
// readable by a strict client even when a stored string in it was not UTF-8.
std::string ToWellFormedUtf8(std::string_view text);

}  // namespace keelstone
