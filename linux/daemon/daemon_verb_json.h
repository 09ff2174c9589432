#pragma once

// Small JSON helpers shared by the daemon's control-verb handlers.

#include <cstdint>
#include <string>

#include <rapidjson/document.h>

namespace keelstone::daemon_json {

// Parses one request text: a leading UTF-8 byte-order mark is skipped, the text ends at its
// first NUL byte, anything but blanks after the value fails. The parser keeps nesting off the
// call stack, so a request of a megabyte of '[' parses without deep recursion; the document's
// pool allocator frees it without recursion either. False on a parse error.
bool ParseRequest(const std::string& raw, rapidjson::Document& doc);
// ParseRequest, and the root is an object.
bool ParseRequestObject(const std::string& raw, rapidjson::Document& doc);

// Nesting depth of a value (a scalar is 0, "[]" is 1), counted without recursion; stops counting
// once `limit` is passed and then returns limit + 1.
unsigned ValueDepth(const rapidjson::Value& value, unsigned limit);

// Looks for a string, or a member name, that is not well-formed UTF-8 anywhere inside `value`
// (walked in document order without recursion). On finding one, `where` names it as a path
// from `root`, such as "policy.file_rules[2].path", and the result is true.
bool FindIllFormedUtf8(const rapidjson::Value& value, const std::string& root, std::string* where);

// Texts as the status and diagnostics replies write them: the five short escapes, '"' and '\\'
// escaped, other bytes below 0x20 as \u00xx (lower-case hex), every other byte copied.
std::string JsonEscape(const std::string& text);

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string UtcNow();
std::string UtcAt(int64_t unix_seconds);

// {"ok":false,"code":"<code>","error":"<message>"} written compactly with the JSON writer.
std::string ErrorReply(const char* code, const std::string& message);

// A value written compactly.
std::string Compact(const rapidjson::Value& value);

}  // namespace keelstone::daemon_json
