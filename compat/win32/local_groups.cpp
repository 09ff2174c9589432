// The members of the local Administrators group (the only local group modelled), under the name
// the prefix records, level 0 (SIDs). A test knob cuts the answer into pages of a few members,
// handed out with ERROR_MORE_DATA and a resume handle as on Windows.
#include <lm.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "compat/win32/fault_injection.h"
#include "compat/win32/identity.h"
#include "compat/win32/machine_facts.h"
#include "compat/win32/text.h"

using namespace keelstone::win32;

extern "C" NET_API_STATUS WINAPI NetLocalGroupGetMembers(LPCWSTR servername, LPCWSTR localgroupname,
                                                         DWORD level, LPBYTE* bufptr, DWORD,
                                                         LPDWORD entriesread, LPDWORD totalentries,
                                                         PDWORD_PTR resumehandle) {
  DWORD injected;
  if (TakeInjectedFailure("NetLocalGroupGetMembers", &injected)) return injected;
  if (bufptr == nullptr || entriesread == nullptr || totalentries == nullptr || localgroupname == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  *bufptr = nullptr;
  *entriesread = 0;
  *totalentries = 0;
  if (level != 0) return ERROR_INVALID_LEVEL;
  if (servername != nullptr && *servername != L'\0') return ERROR_BAD_NETPATH;
  const AdminGroup group = MachineAdminGroup();
  if (AsciiLower(group.name) != AsciiLower(localgroupname)) return NERR_GroupNotFound;
  const size_t start = resumehandle != nullptr ? *resumehandle : 0;
  const size_t total = group.members.size();
  size_t count = start < total ? total - start : 0;
  const DWORD page = LocalGroupPageSize();
  if (page != 0 && count > page) count = page;
  std::vector<SidBytes> sids;
  for (size_t i = 0; i < count; ++i) {
    SidBytes sid;
    if (!SidFromString(group.members[start + i], &sid)) sid.assign(8, 0);  // a broken record
    sids.push_back(std::move(sid));
  }
  // One block: the entries, then the SIDs they point to; freed with NetApiBufferFree.
  size_t bytes = count * sizeof(LOCALGROUP_MEMBERS_INFO_0);
  for (const SidBytes& sid : sids) bytes += sid.size();
  auto* block = static_cast<uint8_t*>(std::malloc(bytes ? bytes : 1));
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  auto* entries = reinterpret_cast<LOCALGROUP_MEMBERS_INFO_0*>(block);
  uint8_t* next = block + count * sizeof(LOCALGROUP_MEMBERS_INFO_0);
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(next, sids[i].data(), sids[i].size());
    entries[i].lgrmi0_sid = next;
    next += sids[i].size();
  }
  *bufptr = block;
  *entriesread = static_cast<DWORD>(count);
  *totalentries = static_cast<DWORD>(total);
  const bool more = start + count < total;
  if (resumehandle != nullptr) *resumehandle = more ? start + count : 0;
  return more ? ERROR_MORE_DATA : NERR_Success;
}

extern "C" NET_API_STATUS WINAPI NetApiBufferFree(LPVOID Buffer) {
  std::free(Buffer);
  return NERR_Success;
}
