#pragma once

#include <string>
#include <string_view>

namespace keelstone {

// Appends `text` as a JSON string, escaped as the compact documents of this system are written:
// quotation mark and backslash with a backslash, control bytes as \b \t \n \f \r or \u00XX
// (upper-case hex), every other byte unchanged (texts are byte strings, not judged as UTF-8).
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace keelstone
