// Binary access control lists and absolute security descriptors: building them (InitializeAcl,
// AddAccessAllowedAce, InitializeSecurityDescriptor, SetSecurityDescriptorDacl) and their meaning
// as Unix owners and modes. Reading a file's DACL back is the security descriptor's part.
#include <aclapi.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "compat/win32/fault_injection.h"
#include "compat/win32/identity.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/security_descriptor.h"

namespace keelstone::win32 {
namespace {

// This is the size of the header and mask ahead of the SID, and every allowed entry starts with
// it.
constexpr DWORD kAllowedAceFixed = offsetof(ACCESS_ALLOWED_ACE, SidStart);

// Both ACL revisions are accepted. The size must at least cover the header itself.
bool ValidAclHeader(const ACL* acl) {
  return acl != nullptr && (acl->AclRevision == ACL_REVISION || acl->AclRevision == ACL_REVISION_DS) &&
         acl->AclSize >= sizeof(ACL);
}

// The entries of a list in order; false when one runs past the list's size.
bool Entries(const ACL* acl, std::vector<const ACE_HEADER*>* out, DWORD* used) {
  const auto* base = reinterpret_cast<const uint8_t*>(acl);
  DWORD offset = sizeof(ACL);
  // Example: an 8-byte header followed by entries of 20 and 24 bytes leaves used at 52, which is
  // where AddAccessAllowedAce appends. An AceSize below the header size is rejected, since an
  // entry of size 0 would never advance the offset.
  for (WORD i = 0; i < acl->AceCount; ++i) {
    if (offset + sizeof(ACE_HEADER) > acl->AclSize) return false;
    const auto* header = reinterpret_cast<const ACE_HEADER*>(base + offset);
    if (header->AceSize < sizeof(ACE_HEADER) || offset + header->AceSize > acl->AclSize) return false;
    out->push_back(header);
    offset += header->AceSize;
  }
  *used = offset;
  return true;
}

bool IsSystemOrAdministrators(const void* sid) {
  const std::string text = SidToString(sid);
  return text == "S-1-5-18" || text == "S-1-5-32-544";
}

}  // namespace

bool IsAbsoluteDescriptor(const void* descriptor) {
  // Descriptors the model already knows (ModelFromDescriptor) are not binary ones, and
  // self-relative descriptors are refused. Only a zeroed, revision-set absolute layout qualifies.
  if (descriptor == nullptr || ModelFromDescriptor(descriptor) != nullptr) return false;
  const auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(descriptor);
  return sd->Revision == SECURITY_DESCRIPTOR_REVISION && (sd->Control & SE_SELF_RELATIVE) == 0;
}

DWORD ModelFromBinaryAcl(const ACL* acl, uint32_t owner_uid, SecurityModel* model) {
  if (!ValidAclHeader(acl)) return ERROR_INVALID_ACL;
  std::vector<const ACE_HEADER*> entries;
  DWORD used = 0;
  if (!Entries(acl, &entries, &used)) return ERROR_INVALID_ACL;
  for (const ACE_HEADER* header : entries) {
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;  // the modes only grant
    // The extra 8 bytes are the smallest SID: revision, count and a 6-byte authority with no
    // sub-authorities.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || header->AceSize < kAllowedAceFixed + 8) {
      return ERROR_NOT_SUPPORTED;
    }
    const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
    const void* sid = &ace->SidStart;
    // The SID's own length, read from its sub-authority count, must fit inside the entry's
    // declared size.
    if (!SidLooksValid(sid) || kAllowedAceFixed + SidLength(sid) > header->AceSize) return ERROR_INVALID_ACL;
    const uint8_t bits = RightsFromMask(ace->Mask);
    uint32_t uid = 0;
    // Each allowed SID must be SYSTEM or Administrators, Everyone, or the file's owner uid, and
    // the rights of all its entries OR together. Any other SID makes the whole list unsupported.
    if (IsSystemOrAdministrators(sid)) {
      model->system_rights |= bits;
    } else if (SidToString(sid) == "S-1-1-0") {
      model->everyone_rights |= bits;
    } else if (UidFromSid(sid, &uid) && uid == owner_uid) {
      model->owner_rights |= bits;
    } else {
      return ERROR_NOT_SUPPORTED;
    }
  }
  // Set only when every entry was accepted. An empty list still marks a DACL present, with no
  // rights added.
  model->dacl_present = true;
  return ERROR_SUCCESS;
}

}  // namespace keelstone::win32

using namespace keelstone::win32;

extern "C" BOOL WINAPI InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision) {
  if (FailInjected("InitializeAcl")) return FALSE;
  if (pAcl == nullptr || nAclLength < sizeof(ACL) || nAclLength > 0xFFFF ||
      (dwAclRevision != ACL_REVISION && dwAclRevision != ACL_REVISION_DS)) {
    // A non-null buffer shorter than the header gets ERROR_INSUFFICIENT_BUFFER. Every other
    // rejection, including a null pointer, gets ERROR_INVALID_PARAMETER.
    SetLastError(pAcl != nullptr && nAclLength < sizeof(ACL) ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::memset(pAcl, 0, sizeof(ACL));
  pAcl->AclRevision = static_cast<BYTE>(dwAclRevision);
  // The size is rounded down to a multiple of 4, so a length of 103 records 100.
  pAcl->AclSize = static_cast<WORD>(nAclLength & ~3u);
  return TRUE;
}

extern "C" BOOL WINAPI AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid) {
  if (FailInjected("AddAccessAllowedAce")) return FALSE;
  // An entry revision newer than the list's own revision is refused.
  if (!ValidAclHeader(pAcl) || dwAceRevision > pAcl->AclRevision) {
    SetLastError(ERROR_INVALID_ACL);
    return FALSE;
  }
  if (!SidLooksValid(pSid)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  std::vector<const ACE_HEADER*> entries;
  DWORD used = 0;
  if (!Entries(pAcl, &entries, &used)) {
    SetLastError(ERROR_INVALID_ACL);
    return FALSE;
  }
  const DWORD sid_length = static_cast<DWORD>(SidLength(pSid));
  const DWORD size = kAllowedAceFixed + sid_length;
  // Example: Administrators has a 16-byte SID, so the entry takes 8 + 16 = 24 bytes. After an
  // 8-byte header with no entries, the list needs an AclSize of at least 32.
  if (used + size > pAcl->AclSize) {
    SetLastError(ERROR_ALLOTTED_SPACE_EXCEEDED);
    return FALSE;
  }
  auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(reinterpret_cast<uint8_t*>(pAcl) + used);
  ace->Header.AceType = ACCESS_ALLOWED_ACE_TYPE;
  ace->Header.AceFlags = 0;
  ace->Header.AceSize = static_cast<WORD>(size);
  ace->Mask = AccessMask;
  std::memcpy(&ace->SidStart, pSid, sid_length);
  // The count is raised only after the entry is fully written, so that Entries sees it whole.
  ++pAcl->AceCount;
  return TRUE;
}

extern "C" BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision) {
  if (FailInjected("InitializeSecurityDescriptor")) return FALSE;
  if (pSecurityDescriptor == nullptr || dwRevision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The whole structure is zeroed, so a fresh descriptor has no owner, group or DACL and is
  // absolute.
  std::memset(pSecurityDescriptor, 0, sizeof(SECURITY_DESCRIPTOR));
  static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor)->Revision = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

extern "C" BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent,
                                                 PACL pDacl, BOOL bDaclDefaulted) {
  if (FailInjected("SetSecurityDescriptorDacl")) return FALSE;
  if (!IsAbsoluteDescriptor(pSecurityDescriptor)) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
  // Both flags and the pointer are cleared first, so passing bDaclPresent FALSE leaves no DACL.
  // The defaulted flag is recorded only with a present DACL. The ACL is referenced, not copied.
  sd->Control &= static_cast<WORD>(~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
  sd->Dacl = nullptr;
  if (bDaclPresent) {
    sd->Control |= SE_DACL_PRESENT;
    sd->Dacl = pDacl;
    if (bDaclDefaulted) sd->Control |= SE_DACL_DEFAULTED;
  }
  return TRUE;
}

