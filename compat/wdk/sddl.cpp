// Caller tokens and the access check of a device's SDDL text at open.
#include <cctype>
#include <map>

#include "compat/wdk/kernel_internal.h"

namespace keelstone::wdk {
namespace {

constexpr const char* kSystemSid = "S-1-5-18";
constexpr const char* kAdministratorsSid = "S-1-5-32-544";
constexpr const char* kUsersSid = "S-1-5-32-545";
constexpr const char* kEveryoneSid = "S-1-1-0";
constexpr const char* kAuthenticatedUsersSid = "S-1-5-11";

// A two-letter alias maps to its SID, and text starting with "S-" is taken as a SID unchanged.
// Anything else returns empty, which ParseDacl treats as a malformed ACE.
std::string ResolveSid(const std::string& text) {
  static const std::map<std::string, std::string> aliases = {
      {"SY", kSystemSid},        {"BA", kAdministratorsSid}, {"BU", kUsersSid},
      {"WD", kEveryoneSid},      {"AU", kAuthenticatedUsersSid}, {"LS", "S-1-5-19"},
      {"NS", "S-1-5-20"},        {"IU", "S-1-5-4"},          {"SU", "S-1-5-6"},
      {"RC", "S-1-5-12"},        {"AN", "S-1-5-7"}};
  auto it = aliases.find(text);
  if (it != aliases.end()) return it->second;
  if (text.rfind("S-", 0) == 0) return text;
  return {};
}

// Generic rights mapped the way file and device objects map them.
ACCESS_MASK MapGeneric(ACCESS_MASK mask) {
  // The four generic bits are cleared and replaced by their file-specific expansions. GENERIC_READ
  // | DELETE becomes FILE_GENERIC_READ | DELETE.
  ACCESS_MASK out = mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (mask & GENERIC_READ) out |= FILE_GENERIC_READ;
  if (mask & GENERIC_WRITE) out |= FILE_GENERIC_WRITE;
  if (mask & GENERIC_EXECUTE) out |= FILE_GENERIC_EXECUTE;
  if (mask & GENERIC_ALL) out |= FILE_ALL_ACCESS;
  return out;
}

std::optional<ACCESS_MASK> ParseRights(const std::string& text) {
  // A hex mask is mapped as well. A non-numeric or overflowing value throws from stoul and yields
  // nullopt.
  if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) {
    try {
      return MapGeneric(static_cast<ACCESS_MASK>(std::stoul(text.substr(2), nullptr, 16)));
    } catch (...) {
      return std::nullopt;
    }
  }
  static const std::map<std::string, ACCESS_MASK> codes = {
      {"GA", GENERIC_ALL},       {"GR", GENERIC_READ},      {"GW", GENERIC_WRITE},
      {"GX", GENERIC_EXECUTE},   {"FA", FILE_ALL_ACCESS},   {"FR", FILE_GENERIC_READ},
      {"FW", FILE_GENERIC_WRITE}, {"FX", FILE_GENERIC_EXECUTE}, {"SD", DELETE},
      {"RC", READ_CONTROL},      {"WD", WRITE_DAC},         {"WO", WRITE_OWNER}};
  ACCESS_MASK mask = 0;
  // Rights are concatenated two-letter codes: "GRSD" gives GENERIC_READ | DELETE before mapping.
  // An odd length or any unknown pair rejects the whole field.
  if (text.size() % 2 != 0) return std::nullopt;
  for (size_t i = 0; i < text.size(); i += 2) {
    auto it = codes.find(text.substr(i, 2));
    if (it == codes.end()) return std::nullopt;
    mask |= it->second;
  }
  return MapGeneric(mask);
}

struct Ace {
  bool allow;
  ACCESS_MASK mask;
  std::string sid;
};

// Reads the DACL of an SDDL text: "D:<flags>(<type>;<flags>;<rights>;;;<sid>)...". Other parts
// (owner, group, SACL) do not take part in the check. nullopt: no DACL (everyone allowed).
bool ParseDacl(const std::string& sddl, std::optional<std::vector<Ace>>* dacl) {
  size_t at = sddl.find("D:");
  if (at == std::string::npos) {
    *dacl = std::nullopt;
    return true;
  }
  std::vector<Ace> aces;
  size_t i = at + 2;
  // Flag characters are skipped until the first ACE or the start of another section such as "S:".
  while (i < sddl.size() && sddl[i] != '(' && !(std::isupper(static_cast<unsigned char>(sddl[i])) &&
                                              i + 1 < sddl.size() && sddl[i + 1] == ':')) {
    ++i;  // DACL flags: P, AI, AR, NO_ACCESS_CONTROL
  }
  while (i < sddl.size() && sddl[i] == '(') {
    size_t end = sddl.find(')', i);
    if (end == std::string::npos) return false;
    std::vector<std::string> fields;
    std::string field;
    for (size_t k = i + 1; k < end; ++k) {
      if (sddl[k] == ';') {
        fields.push_back(field);
        field.clear();
      } else {
        field += sddl[k];
      }
    }
    fields.push_back(field);
    // Six fields are required, but only type (0), rights (2) and SID (5) are used. A missing ')',
    // another type, bad rights or an unresolved SID makes the whole text invalid.
    if (fields.size() != 6) return false;
    if (fields[0] != "A" && fields[0] != "D") return false;
    auto mask = ParseRights(fields[2]);
    std::string sid = ResolveSid(fields[5]);
    if (!mask || sid.empty()) return false;
    aces.push_back({fields[0] == "A", *mask, sid});
    i = end + 1;
  }
  *dacl = std::move(aces);
  return true;
}

bool TokenHas(const Token& token, const std::string& sid) {
  // Matching is exact string equality against the user SID, then each group.
  if (token.user_sid == sid) return true;
  for (const auto& group : token.groups) {
    if (group == sid) return true;
  }
  return false;
}

}  // namespace

Token SystemToken() {
  return Token{kSystemSid, {kAdministratorsSid, kEveryoneSid, kAuthenticatedUsersSid}, true};
}

Token AdministratorToken() {
  return Token{"S-1-5-21-1000-1000-1000-500",
               {kAdministratorsSid, kUsersSid, kEveryoneSid, kAuthenticatedUsersSid},
               true};
}

Token UserToken(uint32_t uid) {
  return Token{"S-1-22-1-" + std::to_string(uid),
               {kUsersSid, kEveryoneSid, kAuthenticatedUsersSid},
               false};
}

// uid 0 gets the SystemToken; any other uid gets a user token carrying that number.
Token TokenForUid(uint32_t uid) { return uid == 0 ? SystemToken() : UserToken(uid); }

std::optional<ACCESS_MASK> CheckSddlAccess(const std::string& sddl, const Token& token,
                                           ACCESS_MASK desired) {
  std::optional<std::vector<Ace>> dacl;
  // Malformed SDDL fails the open like a denial.
  if (!ParseDacl(sddl, &dacl)) return std::nullopt;
  bool maximum = (desired & MAXIMUM_ALLOWED) != 0;
  ACCESS_MASK wanted = MapGeneric(desired & ~MAXIMUM_ALLOWED);
  if (!dacl) return maximum ? (FILE_ALL_ACCESS | wanted) : wanted;
  ACCESS_MASK granted = 0;
  ACCESS_MASK denied = 0;
  // ACEs are taken in order, and each bit is decided by the first matching ACE that names it. With
  // "(D;;SD;;;WD)(A;;FA;;;WD)" DELETE is denied first, so the allow grants FILE_ALL_ACCESS without
  // DELETE, and a request for DELETE fails.
  for (const Ace& ace : *dacl) {
    if (!TokenHas(token, ace.sid)) continue;
    if (ace.allow) {
      granted |= ace.mask & ~denied;
    } else {
      denied |= ace.mask & ~granted;
    }
  }
  // MAXIMUM_ALLOWED returns everything granted, provided something was granted and it covers the
  // other requested bits. Otherwise only the requested mask is returned. With an empty DACL a
  // request of zero rights still succeeds with 0.
  if (maximum) {
    if (granted == 0 || (wanted & ~granted) != 0) return std::nullopt;
    return granted;
  }
  if ((wanted & ~granted) != 0) return std::nullopt;
  return wanted;
}

}  // namespace keelstone::wdk
