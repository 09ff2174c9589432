#pragma once

// The one identity mapping of the simulated machine: a Unix uid gives a Windows SID and an
// integrity level. uid 0 is LocalSystem (S-1-5-18) and elevated: system integrity (0x4000) in a
// process the service control manager started (the service's own account), high integrity
// (0x3000) in any other, as an elevated administrator's tool; any other uid is the Unix-user SID
// S-1-22-1-<uid> at medium integrity, not elevated, unless the prefix's accounts table
// (machine_facts.h) gives the uid a SID of its own. A process whose real uid is U and effective
// uid 0 is an elevated run of U: its own token is U's SID at high integrity. Pipe impersonation,
// process-owner queries and the drivers' owner SIDs all use it.

#include <windows.h>

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace keelstone::win32 {

using SidBytes = std::vector<uint8_t>;

SidBytes SidForUid(uint32_t uid);
std::string SidStringForUid(uint32_t uid);
// The integrity of a process of that uid (pid 0: a process that is no service).
DWORD IntegrityRidForProcess(pid_t pid, uint32_t uid);
// True when the process was started by the service control manager (this process: also when a
// manager runs its service in-process).
bool ProcessIsService(pid_t pid);
// The mandatory-label SID S-1-16-<rid>.
SidBytes IntegritySid(DWORD rid);

// Builds a SID from its authority and sub-authorities.
SidBytes MakeSid(uint64_t authority, std::initializer_list<DWORD> sub_authorities);
// Checks the layout of a binary SID (revision 1, at most 15 sub-authorities).
bool SidLooksValid(const void* sid);
size_t SidLength(const void* sid);
// "S-1-5-18" form of a binary SID.
std::string SidToString(const void* sid);
// Parses "S-1-..." into a binary SID; false when the text is not a SID.
bool SidFromString(std::string_view text, SidBytes* out);
// The uid a SID stands for, by the mapping above; false for other SIDs.
bool UidFromSid(const void* sid, uint32_t* uid);

}  // namespace keelstone::win32
