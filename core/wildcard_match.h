#pragma once

namespace keelstone {

// Flat wildcard: "*" is any run of bytes and "?" any one byte, "/" included. Bytes compare
// exactly (no case folding, despite the name). The whole text must match. False when either
// argument is null. Time is bounded by pattern length times text length.
bool WildcardMatchI(const char* pattern, const char* text);

}  // namespace keelstone
