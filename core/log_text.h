#pragma once

#include <string>
#include <string_view>

namespace keelstone {

// A text from outside (a caller's request, a server's document) made safe for one log line:
// every byte outside printable ASCII (0x20..0x7E) becomes '?', so a newline cannot forge a line
// and no escape sequence reaches a terminal that shows the log.
std::string LogText(std::string_view text);

}  // namespace keelstone
