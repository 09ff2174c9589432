#pragma once

// Distributions by their registration: WSL keeps one key per registration under the user's Lxss
// key, named by a GUID that outlives renames. The desktop program names a distribution by that
// key name; this module reads the registrations and maps names to them. It never starts wsl.exe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keelstone::ui::wsl_identity {

struct DistroIdentity {
  std::string guid;  // "{...}", 38 characters, in the case the registry gives it
  std::string name;  // DistributionName, not empty
};

struct LxssEnumeration {
  std::vector<DistroIdentity> identities;  // in enumeration order
  std::vector<std::string> unnamed_keys;   // registrations whose name cannot be read
};

struct EnumerateResult {
  bool ok = false;
  LxssEnumeration value;
  std::string error;
};

// Reads the registrations anew (blocking).
EnumerateResult enumerate();
// The guid of the one identity named `name` (ASCII case ignored); none when no or several match.
std::optional<std::string> guid_for_name(const std::vector<DistroIdentity>& identities, std::string_view name);
// The store form: braces dropped, ASCII letters lower-cased.
std::string guid_from_key_name(std::string_view key);
// A registration key name: "{8-4-4-4-12}" of hexadecimal digits.
bool IsGuidKeyName(std::string_view name);

}  // namespace keelstone::ui::wsl_identity
