#pragma once

#include <string>

namespace keelstone {

// A random version-4 UUID in lower-case 8-4-4-4-12 form from /dev/urandom. False, with `out`
// cleared, when the random source cannot be opened or read in full.
bool GenerateRandomUuidV4(std::string& out);

// Exactly 36 characters: lower-case hex digits with "-" at 8, 13, 18 and 23, "4" at 14 and one of
// 8, 9, a, b at 19. A trailing newline or any upper-case digit makes it invalid.
bool IsValidInstallId(const std::string& text);

// The valid id kept in the file at `path`, or a new one written there (mode 0600, no line end).
// Empty when no valid id could be read or created.
std::string GetOrCreateInstallId(const std::string& path);

}  // namespace keelstone
