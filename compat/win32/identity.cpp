/*
 * Maps Unix uids to binary SIDs and integrity levels, and maps SIDs back to uids. It also builds,
 * checks, prints and parses the binary SID layout: a revision byte, a sub-authority count, a
 * six-byte big-endian authority, then each 32-bit sub-authority in host byte order. SidForUid and
 * UidFromSid look in the prefix's accounts table before using the fixed LocalSystem and Unix-user
 * forms, and both lookups go through the string form. A process's integrity depends on its uid and
 * on ProcessIsService, which checks the service channel for this process and /proc environ for any
 * other.
 */
#include "compat/win32/identity.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "compat/win32/machine_facts.h"
#include "compat/win32/service_channel.h"

namespace keelstone::win32 {

SidBytes MakeSid(uint64_t authority, std::initializer_list<DWORD> sub_authorities) {
  // Example: MakeSid(5, {18}) gives 12 bytes: 1, then 1, then five zero bytes and 5, then 18 as
  // four bytes; SidToString prints it as S-1-5-18.
  SidBytes sid(8 + 4 * sub_authorities.size());
  sid[0] = SID_REVISION;
  sid[1] = static_cast<uint8_t>(sub_authorities.size());
  for (int i = 0; i < 6; ++i) sid[2 + i] = static_cast<uint8_t>(authority >> (8 * (5 - i)));
  size_t off = 8;
  for (DWORD s : sub_authorities) {
    std::memcpy(&sid[off], &s, 4);
    off += 4;
  }
  return sid;
}

SidBytes SidForUid(uint32_t uid) {
  // uid 0 answers LocalSystem before the accounts table is read, so no table entry can give root
  // another SID.
  if (uid == 0) return MakeSid(5, {18});
  if (auto account = AccountOfUid(uid)) {
    SidBytes sid;
    if (SidFromString(account->sid, &sid)) return sid;
  }
  // Reached both for a uid the table lacks and for an entry whose SID text does not parse.
  return MakeSid(22, {1, uid});
}

std::string SidStringForUid(uint32_t uid) {
  SidBytes sid = SidForUid(uid);
  return SidToString(sid.data());
}

bool ProcessIsService(pid_t pid) {
  if (pid <= 0) return false;
  // For this process the open service channel decides, which also covers a manager running its
  // service in-process.
  if (pid == getpid()) return ServiceProgramChannel() >= 0;
  // Another process: the manager hands its channel over in the environment.
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string entry;
  // environ holds NUL-separated NAME=VALUE entries; a file that cannot be opened (process gone, no
  // access) reads as empty and answers false.
  while (std::getline(in, entry, '\0')) {
    if (entry.rfind("OSTRIK_WIN_SCM_FD=", 0) == 0) return true;
  }
  return false;
}

DWORD IntegrityRidForProcess(pid_t pid, uint32_t uid) {
  // Any non-root uid is medium whatever the pid; for root, pid 0 counts as no service and so gets
  // high.
  if (uid != 0) return SECURITY_MANDATORY_MEDIUM_RID;
  return ProcessIsService(pid) ? SECURITY_MANDATORY_SYSTEM_RID : SECURITY_MANDATORY_HIGH_RID;
}

SidBytes IntegritySid(DWORD rid) { return MakeSid(16, {rid}); }

bool SidLooksValid(const void* sid) {
  if (sid == nullptr) return false;
  const auto* b = static_cast<const uint8_t*>(sid);
  // Only the first two bytes are read; a caller going on to SidLength still needs that many
  // readable bytes.
  return b[0] == SID_REVISION && b[1] <= SID_MAX_SUB_AUTHORITIES;
}

size_t SidLength(const void* sid) { return 8 + 4 * static_cast<const uint8_t*>(sid)[1]; }

std::string SidToString(const void* sid) {
  const auto* b = static_cast<const uint8_t*>(sid);
  uint64_t authority = 0;
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | b[2 + i];
  std::string out = "S-1-" + std::to_string(authority);
  for (int i = 0; i < b[1]; ++i) {
    DWORD s;
    std::memcpy(&s, b + 8 + 4 * i, 4);
    out += "-" + std::to_string(s);
  }
  return out;
}

bool SidFromString(std::string_view text, SidBytes* out) {
  if (text.size() < 4 || (text.substr(0, 4) != "S-1-" && text.substr(0, 4) != "s-1-")) return false;
  std::vector<uint64_t> numbers;
  size_t i = 4;
  // The <= lets the last number end at the text's end; a trailing dash leaves j == i and fails.
  // Example: S-1-22-1-1000 gives numbers 22, 1, 1000 and a 16-byte SID.
  while (i <= text.size()) {
    size_t j = text.find('-', i);
    if (j == std::string_view::npos) j = text.size();
    if (j == i || j - i > 20) return false;
    uint64_t v = 0;
    for (size_t k = i; k < j; ++k) {
      if (text[k] < '0' || text[k] > '9') return false;
      v = v * 10 + static_cast<uint64_t>(text[k] - '0');
    }
    numbers.push_back(v);
    i = j + 1;
  }
  // The first number is the authority and must fit six bytes; up to SID_MAX_SUB_AUTHORITIES
  // sub-authorities may follow it.
  if (numbers.empty() || numbers.size() > 1 + SID_MAX_SUB_AUTHORITIES ||
      numbers[0] > 0xFFFFFFFFFFFFULL) {
    return false;
  }
  SidBytes sid(8 + 4 * (numbers.size() - 1));
  sid[0] = SID_REVISION;
  sid[1] = static_cast<uint8_t>(numbers.size() - 1);
  for (int k = 0; k < 6; ++k) sid[2 + k] = static_cast<uint8_t>(numbers[0] >> (8 * (5 - k)));
  for (size_t k = 1; k < numbers.size(); ++k) {
    // Checked while writing, but *out is assigned only after the loop, so a failed parse leaves it
    // as it was.
    if (numbers[k] > 0xFFFFFFFFULL) return false;
    DWORD s = static_cast<DWORD>(numbers[k]);
    std::memcpy(&sid[8 + 4 * (k - 1)], &s, 4);
  }
  *out = std::move(sid);
  return true;
}

bool UidFromSid(const void* sid, uint32_t* uid) {
  if (!SidLooksValid(sid)) return false;
  std::string text = SidToString(sid);
  // A table entry that maps to uid 0 is passed over, so uid 0 comes only from S-1-5-18 below.
  if (auto account = AccountOfSid(text); account && account->uid != 0) {
    *uid = account->uid;
    return true;
  }
  if (text == "S-1-5-18") {
    *uid = 0;
    return true;
  }
  const std::string prefix = "S-1-22-1-";
  // Unix-user form: the digits after S-1-22-1- are the uid.
  if (text.compare(0, prefix.size(), prefix) == 0) {
    *uid = static_cast<uint32_t>(std::stoul(text.substr(prefix.size())));
    return true;
  }
  return false;
}

}  // namespace keelstone::win32
