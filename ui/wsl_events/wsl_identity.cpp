/*
 * Reads WSL's registrations from the user's Lxss registry key and turns them into name and key
 * pairs. enumerate opens each subkey whose name has the GUID shape and reads its DistributionName
 * value. Registrations with a readable name become identities, and those without one go to
 * unnamed_keys. A missing Lxss key counts as success with empty lists. guid_for_name resolves a
 * listed name to one key and refuses ambiguous matches, and guid_from_key_name gives the
 * lower-case, brace-less form used for store file names.
 */
#include "ui/wsl_events/wsl_identity.h"

#include <windows.h>

#include <vector>

#include "ui/registry_key.h"
#include "ui/wsl/text.h"

namespace keelstone::ui::wsl_identity {
namespace {

// Upper bound on the subkey index enumerate tries, so the loop ends even if ERROR_NO_MORE_ITEMS
// never arrives.
constexpr DWORD kMaxKeys = 10'000;
constexpr const wchar_t* kLxssKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Lxss";

// ASCII digits and both letter cases only; no locale is consulted.
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The DistributionName of an opened registration; empty when it cannot be read as text.
std::string DistributionName(HKEY key) {
  // The first query only fetches type and byte size. A missing value, an empty one or a non-REG_SZ
  // type gives an empty string, which enumerate files under unnamed_keys.
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, L"DistributionName", nullptr, &type, nullptr, &size) != ERROR_SUCCESS || size == 0 ||
      type != REG_SZ) {
    return std::string();
  }
  // Half the size in 16-bit units on Windows; sized by the unit this platform has.
  const size_t units = size / sizeof(WCHAR) + (size % sizeof(WCHAR) != 0 ? 1 : 0);
  // The extra zero unit gives the buffer a terminator even when the stored data has none. The scan
  // below stops at the first zero or after units characters, whichever comes first.
  std::vector<WCHAR> buffer(units + 1, 0);
  DWORD read_size = static_cast<DWORD>(units * sizeof(WCHAR));
  if (RegQueryValueExW(key, L"DistributionName", nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()),
                       &read_size) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return std::string();
  }
  size_t length = 0;
  while (length < units && buffer[length] != 0) ++length;
  return wsl::text::Narrow(std::wstring_view(buffer.data(), length));
}

}  // namespace

bool IsGuidKeyName(std::string_view name) {
  // 38 characters: two braces around 36, with dashes at offsets 9, 14, 19 and 24 counted from the
  // opening brace. Every other inner position must be a hex digit of either case.
  if (name.size() != 38 || name.front() != '{' || name.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    const bool dash_position = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash_position ? name[i] != '-' : !IsHex(name[i])) return false;
  }
  return true;
}

EnumerateResult enumerate() {
  EnumerateResult result;
  HKEY lxss = nullptr;
  const LSTATUS opened = RegOpenKeyExW(HKEY_CURRENT_USER, kLxssKey, 0, KEY_READ, &lxss);
  // No Lxss key means no distribution is registered. That is reported as ok with nothing listed,
  // not as an error.
  if (opened == ERROR_FILE_NOT_FOUND) {
    result.ok = true;
    return result;
  }
  if (opened != ERROR_SUCCESS) {
    result.error = "RegOpenKeyExW(Lxss) failed: WIN32_ERROR(" + std::to_string(opened) + ")";
    return result;
  }
  RegistryKeyCloser close_lxss(lxss);
  // The index advances on every outcome, so a subkey that fails to enumerate is skipped rather
  // than retried. Names longer than the 256-unit buffer fail and are skipped this way.
  for (DWORD index = 0; index < kMaxKeys; ++index) {
    WCHAR name_buffer[256];
    DWORD name_length = 256;
    const LSTATUS status =
        RegEnumKeyExW(lxss, index, name_buffer, &name_length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) continue;  // a longer name or a passing failure: the next one
    const std::string key_name = wsl::text::Narrow(std::wstring_view(name_buffer, name_length));
    // Subkeys that are not GUID-shaped are not registrations and are ignored entirely.
    if (!IsGuidKeyName(key_name)) continue;
    HKEY registration = nullptr;
    if (RegOpenKeyExW(lxss, std::wstring(name_buffer, name_length).c_str(), 0, KEY_QUERY_VALUE, &registration) !=
        ERROR_SUCCESS) {
      continue;
    }
    RegistryKeyCloser close_registration(registration);
    std::string name = DistributionName(registration);
    if (name.empty()) {
      result.value.unnamed_keys.push_back(key_name);
    } else {
      result.value.identities.push_back({key_name, std::move(name)});
    }
  }
  result.ok = true;
  return result;
}

// Two identities whose names differ only in ASCII case make the lookup return none, so callers
// skip that name instead of picking one of them.
std::optional<std::string> guid_for_name(const std::vector<DistroIdentity>& identities, std::string_view name) {
  const DistroIdentity* found = nullptr;
  for (const auto& identity : identities) {
    if (!wsl::text::EqualsIgnoreAsciiCase(identity.name, name)) continue;
    if (found != nullptr) return std::nullopt;
    found = &identity;
  }
  if (found == nullptr) return std::nullopt;
  return found->guid;
}

// Precondition: key is at least two characters long, normally a "{...}" key name. The first and
// last characters are dropped whatever they are.
std::string guid_from_key_name(std::string_view key) {
  return wsl::text::AsciiLower(key.substr(1, key.size() - 2));
}

}  // namespace keelstone::ui::wsl_identity
