#pragma once

#include <string>

namespace keelstone {

// Clears the way for binding a Unix socket at `path`: a socket left there by an earlier run is
// removed, nothing at all is fine, and anything else (a regular file, a link, a folder) is left
// untouched, since a mistyped path must never destroy the file it names. 0 when the path is free;
// -1 with `reason` set (and errno) otherwise.
int RemoveStaleSocket(const std::string& path, std::string* reason);

}  // namespace keelstone
