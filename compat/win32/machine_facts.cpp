/*
 * Answers questions about the simulated machine from small text files in the machine folder of the
 * prefix: drives, path attributes, program images, accounts, environment values and the
 * administrators group. Each query reads its file again, so edits show at once. Lines hold
 * tab-separated fields, with trailing carriage returns dropped. Blank and malformed lines are
 * skipped, and the first matching line wins. Drives and some environment names fall back to
 * built-in answers when no line matches. The only state kept in memory is the local group page
 * size.
 */
#include "compat/win32/machine_facts.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <string>

#include "compat/win32/machine_prefix.h"
#include "compat/win32/text.h"

namespace keelstone::win32 {

namespace {

std::vector<std::string> Lines(const char* file) {
  std::vector<std::string> lines;
  // A missing or unreadable file gives no lines.
  std::ifstream in(MachineFactsFile(file));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Splits at every tab and keeps empty fields: "a\t\tb" gives three fields, the middle one empty.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// Succeeds only when the number covers the whole text, so "12x" fails. Base 0 also takes 0x and
// leading-0 prefixes, and an out-of-range value fails through the caught exception.
bool ParseNumber(const std::string& text, int base, uint64_t* out) {
  if (text.empty()) return false;
  try {
    size_t used = 0;
    *out = std::stoull(text, &used, base);
    return used == text.size();
  } catch (...) {
    return false;
  }
}

// Atomic so tests can set it while other threads read it; 0 means no paging.
std::atomic<DWORD> local_group_page_size{0};

}  // namespace

std::string MachineFactsFolder() { return MachineRoot() + "/machine"; }

std::string MachineFactsFile(const char* name) { return MachineFactsFolder() + "/" + name; }

DriveFacts FactsOfDrive(wchar_t letter) {
  // Lower-case letters are raised; anything outside A to Z returns default facts.
  const wchar_t upper = (letter >= L'a' && letter <= L'z') ? letter - 0x20 : letter;
  DriveFacts facts;
  if (upper < L'A' || upper > L'Z') return facts;
  for (const std::string& line : Lines("drives")) {
    const std::vector<std::string> f = Fields(line);
    // Fields are letter, type in decimal, file system, device type and characteristics in any
    // base: "c\t3\tNTFS\t0x7\t0" matches C or c.
    if (f.size() != 5 || f[0].size() != 1 || (f[0][0] & ~0x20) != static_cast<char>(upper)) continue;
    uint64_t type = 0, device = 0, characteristics = 0;
    if (!ParseNumber(f[1], 10, &type) || !ParseNumber(f[3], 0, &device) ||
        !ParseNumber(f[4], 0, &characteristics)) {
      continue;
    }
    facts.drive_type = static_cast<UINT>(type);
    facts.file_system = ToWide(f[2]);
    facts.device_type = static_cast<DWORD>(device);
    facts.characteristics = static_cast<DWORD>(characteristics);
    return facts;
  }
  struct stat st;
  // With no matching line, an existing lower-case drive folder in the prefix makes the drive a
  // fixed NTFS disk; otherwise the facts keep their defaults.
  const std::string folder = MachineRoot() + "/" + std::string(1, static_cast<char>(upper | 0x20));
  if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    facts.drive_type = DRIVE_FIXED;
    facts.file_system = L"NTFS";
    facts.device_type = 7;  // FILE_DEVICE_DISK
  }
  return facts;
}

std::optional<PathFacts> FactsOfPath(std::wstring_view windows_path) {
  const std::wstring wanted = AsciiLower(windows_path);
  for (const std::string& line : Lines("path-facts")) {
    const std::vector<std::string> f = Fields(line);
    uint64_t attributes = 0, tag = 0;
    // Fields are attributes and reparse tag in hex, then the Windows path, compared
    // case-insensitively in ASCII.
    if (f.size() != 3 || !ParseNumber(f[0], 16, &attributes) || !ParseNumber(f[1], 16, &tag)) continue;
    if (AsciiLower(ToWide(f[2])) != wanted) continue;
    return PathFacts{static_cast<DWORD>(attributes), static_cast<DWORD>(tag)};
  }
  return std::nullopt;
}

std::optional<std::string> ProgramForWindowsImage(std::wstring_view windows_path) {
  const std::wstring wanted = AsciiLower(windows_path);
  for (const std::string& line : Lines("programs")) {
    const std::vector<std::string> f = Fields(line);
    // Fields are a Windows image path and the program to run for it; a line with an empty program
    // is skipped.
    if (f.size() != 2 || f[1].empty()) continue;
    if (AsciiLower(ToWide(f[0])) == wanted) return f[1];
  }
  return std::nullopt;
}

std::vector<AccountEntry> MachineAccounts() {
  std::vector<AccountEntry> accounts;
  for (const std::string& line : Lines("accounts")) {
    const std::vector<std::string> f = Fields(line);
    uint64_t uid = 0;
    // Fields are uid, SID text and account name; a uid above 32 bits skips the line.
    if (f.size() != 3 || !ParseNumber(f[0], 10, &uid) || uid > UINT32_MAX) continue;
    accounts.push_back({static_cast<uint32_t>(uid), f[1], ToWide(f[2])});
  }
  return accounts;
}

std::optional<AccountEntry> AccountOfUid(uint32_t uid) {
  // Reads the accounts file again on each call and returns the first match.
  for (AccountEntry& entry : MachineAccounts()) {
    if (entry.uid == uid) return std::move(entry);
  }
  return std::nullopt;
}

std::optional<AccountEntry> AccountOfSid(std::string_view sid) {
  for (AccountEntry& entry : MachineAccounts()) {
    if (entry.sid == sid) return std::move(entry);
  }
  return std::nullopt;
}

std::optional<std::wstring> MachineEnvironmentValue(std::wstring_view name) {
  const std::wstring wanted = AsciiLower(name);
  for (const std::string& line : Lines("environment")) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    // The name ends at the first '=', so "Path=a=b" gives the name path and the value a=b. A line
    // in the file overrides the built-in values below.
    if (AsciiLower(ToWide(line.substr(0, eq))) == wanted) return ToWide(line.substr(eq + 1));
  }
  // Names are stored in lower case because the wanted name was lowered.
  static const struct {
    const wchar_t* name;
    const wchar_t* value;
  } kDefaults[] = {
      {L"systemdrive", L"C:"},
      {L"systemroot", L"C:\\Windows"},
      {L"windir", L"C:\\Windows"},
      {L"programdata", L"C:\\ProgramData"},
      {L"allusersprofile", L"C:\\ProgramData"},
      {L"programfiles", L"C:\\Program Files"},
      {L"public", L"C:\\Users\\Public"},
  };
  for (const auto& d : kDefaults) {
    if (wanted == d.name) return std::wstring(d.value);
  }
  return std::nullopt;
}

AdminGroup MachineAdminGroup() {
  AdminGroup group;
  const std::vector<std::string> lines = Lines("admin-group");
  // A missing or empty file gives a group with an empty name and no members.
  if (lines.empty()) return group;
  group.name = ToWide(lines[0]);
  // Each line after the first is a member's SID as text.
  group.members.assign(lines.begin() + 1, lines.end());
  return group;
}

void SetLocalGroupPageSize(DWORD members) { local_group_page_size.store(members); }

DWORD LocalGroupPageSize() { return local_group_page_size.load(); }

}  // namespace keelstone::win32
