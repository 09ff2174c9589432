#pragma once

#include <string>

namespace keelstone::rule_library {

// Checks that `text` is one JSON value of the plain grammar (no comments, trailing commas, NaN,
// or byte-order mark; no NUL byte anywhere) in which no object names a key twice, at any depth
// and after unescaping. The check costs no call stack per nesting level. False with one message:
// "JSON contains a NUL byte", "duplicate key '<key>'" or "JSON parse error: <parser's text>".
bool ParseStrictJson(const std::string& text, std::string& error);

}  // namespace keelstone::rule_library
