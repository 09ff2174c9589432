#pragma once

// Strict reading of JSON texts that come from outside (server replies, the feed, files a peer
// wrote): exactly one JSON value with only blanks (space, tab, CR, LF) around it, no comments,
// no trailing commas, no NaN.

#include <cstddef>
#include <string>

#include <rapidjson/document.h>

namespace keelstone {

// Values nested deeper than this do not parse. Writing a value back and walking it recurse once
// per level, so a reply of a few megabytes of "[" must not reach them.
inline constexpr unsigned kMaxJsonDepth = 512;

// Parses the NUL-terminated `text` into `doc`; false when it is null, does not parse, nests
// deeper than kMaxJsonDepth or holds a number beyond the range of a double.
bool ParseJsonStrict(rapidjson::Document& doc, const char* text);
// The same for `length` bytes; a NUL byte inside them fails the parse.
bool ParseJsonStrict(rapidjson::Document& doc, const char* text, size_t length);
// The same, with the reason of a failure in *reason: the reader's description and the offset.
bool ParseJsonStrict(rapidjson::Document& doc, const char* text, size_t length, std::string* reason);

}  // namespace keelstone
