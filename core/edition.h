#pragma once

#include <map>
#include <string>

namespace keelstone {

// Which kind of installation this is: enrolled with an organisation's management server (fleet)
// or running alone without one (solo). The numeric values are persisted and compared elsewhere.
enum class Edition : int { Fleet = 0, Solo = 1 };

// Case-insensitive; the empty text and "fleet" give fleet, "solo" gives solo. Any other text
// fails with the reason in `error` and leaves `edition` as it was.
bool ParseEdition(const std::string& text, Edition& edition, std::string& error);

// "fleet", "solo", or "unknown" for a value outside the enumeration.
const char* EditionToString(Edition edition);

// ParseEdition on the map's "edition" value, or on the empty text when the key is absent.
bool ParseEditionFromConfMap(const std::map<std::string, std::string>& conf, Edition& edition,
                             std::string& error);

}  // namespace keelstone
