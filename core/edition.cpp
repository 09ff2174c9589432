/*
 * Reads and prints the installation edition. The empty text counts as fleet, so a configuration
 * with no "edition" key behaves as fleet.
 */
#include "core/edition.h"

#include <cctype>

namespace keelstone {

bool ParseEdition(const std::string& text, Edition& edition, std::string& error) {
  std::string lower;
  lower.reserve(text.size());
  // Lower-casing first makes "Solo" and "SOLO" match. Each byte is cast to unsigned char before
  // tolower.
  for (const char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower.empty() || lower == "fleet") {
    edition = Edition::Fleet;
    return true;
  }
  if (lower == "solo") {
    edition = Edition::Solo;
    return true;
  }
  // The message quotes the text as given, not the lower-cased copy.
  error = "unknown edition value: " + text + " (expected: fleet, solo)";
  return false;
}

const char* EditionToString(Edition edition) {
  switch (edition) {
    case Edition::Fleet:
      return "fleet";
    case Edition::Solo:
      return "solo";
  }
  return "unknown";
}

bool ParseEditionFromConfMap(const std::map<std::string, std::string>& conf, Edition& edition,
                             std::string& error) {
  const auto it = conf.find("edition");
  return ParseEdition(it == conf.end() ? std::string() : it->second, edition, error);
}

}  // namespace keelstone
