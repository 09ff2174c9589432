#pragma once

// The parts of the WSL event sync engine that other modules share.

#include <string>
#include <string_view>

namespace keelstone::ui::sync_engine {

// The message of a failed in-distribution command, from its standard error: the "error" member
// of a JSON object (a non-text one as compact JSON), the whole trimmed text of an object with
// "ok": false and no "error", else the bytes as wsl::decode_output reads them.
std::string reply_error(std::string_view stderr_bytes);

}  // namespace keelstone::ui::sync_engine
