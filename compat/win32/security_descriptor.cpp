/*
 * Translates between Windows security descriptors and the Unix permissions of files. An SDDL
 * string is parsed into a SecurityModel of read/write/execute bits for system, owner and everyone,
 * and handed out as a LocalAlloc'd DescriptorBlock. GetSecurityDescriptorDacl returns the block's
 * marked ACL, and SetNamedSecurityInfoW follows that ACL back to the model. The model is applied
 * as a chmod mode, and a protected DACL also strips the POSIX ACL attributes. In the other
 * direction, GetSecurityInfo and GetNamedSecurityInfoW build an owner SID and a binary DACL from a
 * file's mode and POSIX access ACL, which GetAclInformation and GetAce can then walk.
 */
#include "compat/win32/security_descriptor.h"

#include <aclapi.h>
#include <sddl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "compat/win32/fault_injection.h"
#include "compat/win32/object_security.h"
#include "compat/win32/file_object.h"
#include "compat/win32/identity.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/text.h"

namespace keelstone::win32 {

namespace {

// Identifies a DescriptorBlock: ModelFromDescriptor accepts a block only when its first word
// matches.
constexpr uint32_t kDescriptorMagic = 0x4453534B;  // "KSSD"
// Marks the ACL inside a DescriptorBlock (a binary ACL has zero in this padding word), so that an
// ACL is told apart before anything around it is read.
constexpr WORD kModelAclMark = 0x4B53;

// What ConvertStringSecurityDescriptorToSecurityDescriptorW hands out. GetSecurityDescriptorDacl
// points into it at `dacl`, which is how SetNamedSecurityInfoW finds the model again.
struct DescriptorBlock {
  uint32_t magic;
  // An ACL header with no entries. Its Sbz2 carries kModelAclMark, so ModelFromAcl can step back
  // from it to the block.
  ACL dacl;
  // The parsed SDDL, which ModelFromDescriptor and ModelFromAcl answer.
  SecurityModel model;
};

// The Unix read, write and execute bit values, so a model's rights form one 3-bit permission
// group.
constexpr uint8_t kR = 4, kW = 2, kX = 1;

}  // namespace

// GENERIC_ALL, or all nine low specific rights together (the specific part of FILE_ALL_ACCESS),
// grants rwx. Otherwise each bit maps alone, so FILE_READ_DATA|FILE_EXECUTE gives r-x.
uint8_t RightsFromMask(DWORD mask) {
  uint8_t bits = 0;
  if ((mask & GENERIC_ALL) || (mask & 0x1FF) == 0x1FF) bits |= kR | kW | kX;
  if (mask & (GENERIC_READ | FILE_READ_DATA)) bits |= kR;
  if (mask & (GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA)) bits |= kW;
  if (mask & (GENERIC_EXECUTE | FILE_EXECUTE)) bits |= kX;
  return bits;
}

namespace {

// *creates_instances: the rights include FILE_CREATE_PIPE_INSTANCE (FILE_APPEND_DATA's bit, part
// of GENERIC_WRITE and of every "all" right).
bool RightsFromText(std::string_view text, uint8_t* bits, bool* creates_instances) {
  *bits = 0;
  *creates_instances = false;
  // A hex mask must be entirely hex after "0x", or it fails. "0x1F01FF" (FILE_ALL_ACCESS) gives
  // rwx and, since it has FILE_APPEND_DATA's bit, also creates pipe instances.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    char* end = nullptr;
    std::string digits(text.substr(2));
    unsigned long mask = std::strtoul(digits.c_str(), &end, 16);
    if (end == nullptr || *end != '\0') return false;
    *bits = RightsFromMask(static_cast<DWORD>(mask));
    *creates_instances = (mask & (GENERIC_ALL | GENERIC_WRITE | FILE_APPEND_DATA)) != 0;
    return true;
  }
  // Otherwise the rights are two-letter codes run together: "GRGW" gives rw- and creates pipe
  // instances. An empty field or an odd length fails.
  if (text.size() % 2 != 0 || text.empty()) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    std::string_view r = text.substr(i, 2);
    if (r == "GA" || r == "FA" || r == "KA") {
      *bits |= kR | kW | kX;
      *creates_instances = true;
    } else if (r == "GR" || r == "FR" || r == "KR") {
      *bits |= kR;
    } else if (r == "GW" || r == "FW" || r == "KW") {
      *bits |= kW;
      *creates_instances = true;
    } else if (r == "GX" || r == "FX" || r == "KX") {
      *bits |= kX;
    } else if (r == "RC" || r == "SD" || r == "WD" || r == "WO") {
      // Rights on the descriptor itself: nothing in the mode.
    } else {
      return false;
    }
  }
  return true;
}

// Parses one "(type;flags;rights;object;inherit;trustee)" entry into the model.
bool ParseAce(std::string_view ace, SecurityModel* model) {
  std::string_view fields[6];
  size_t n = 0, start = 0;
  // The loop runs one past the end so the last field is taken, and a seventh field fails early.
  // "A;;GA;;;SY" splits into six fields with empty flags, object and inherit.
  for (size_t i = 0; i <= ace.size(); ++i) {
    if (i == ace.size() || ace[i] == ';') {
      if (n == 6) return false;
      fields[n++] = ace.substr(start, i - start);
      start = i + 1;
    }
  }
  if (n != 6) return false;
  uint8_t bits;
  bool creates_instances;
  // Rights are parsed before the type is checked, so even a deny entry with unknown rights fails
  // the whole string.
  if (!RightsFromText(fields[2], &bits, &creates_instances)) return false;
  std::string_view type = fields[0];
  if (type == "D") return true;  // deny entries grant nothing; the modes only grant
  if (type != "A") return false;
  std::string_view trustee = fields[5];
  // Trustees fall into three groups: SYSTEM and Administrators, owner and creator owner, and
  // everyone-like groups. Any other alias or SID fails, and ParseSddl then reports
  // ERROR_INVALID_ACL.
  if (trustee == "SY" || trustee == "BA" || trustee == "S-1-5-18" || trustee == "S-1-5-32-544") {
    model->system_rights |= bits;
  } else if (trustee == "OW" || trustee == "CO") {
    model->owner_rights |= bits;
  } else if (trustee == "WD" || trustee == "AU" || trustee == "BU" || trustee == "S-1-1-0") {
    model->everyone_rights |= bits;
    model->everyone_creates_pipe_instances |= creates_instances;
  } else {
    return false;
  }
  return true;
}

}  // namespace

// The model is reset and the error preset to ERROR_INVALID_PARAMETER, so every failure reports
// that except a bad entry. For example, "D:P(A;;GA;;;SY)(A;;GR;;;WD)" gives a present, protected
// DACL with system rwx and everyone r.
bool ParseSddl(std::string_view sddl, SecurityModel* model, DWORD* error) {
  *model = SecurityModel();
  *error = ERROR_INVALID_PARAMETER;
  size_t i = 0;
  while (i < sddl.size()) {
    if (i + 1 >= sddl.size() || sddl[i + 1] != ':') return false;
    char part = sddl[i];
    i += 2;
    // Skips the value up to the next "D:", "S:" or "G:", so "O:BAG:SY" passes over both parts. An
    // owner SID such as S-1-5-18 does not stop the skip, because its S is followed by '-'.
    if (part == 'O' || part == 'G') {
      // Owner and group are kept as they are: the layer never changes owners from a descriptor.
      while (i < sddl.size() && !(i + 1 < sddl.size() && sddl[i + 1] == ':' &&
                                  (sddl[i] == 'D' || sddl[i] == 'S' || sddl[i] == 'G'))) {
        ++i;
      }
      continue;
    }
    // Any part but O, G and D fails, including an "S:" audit list.
    if (part != 'D') return false;
    model->dacl_present = true;
    // P marks the DACL protected; AI and AR are accepted and ignored.
    while (i < sddl.size() && sddl[i] != '(') {
      if (sddl[i] == 'P') {
        model->dacl_protected = true;
        ++i;
      } else if (sddl.compare(i, 2, "AI") == 0 || sddl.compare(i, 2, "AR") == 0) {
        i += 2;
      } else if (sddl[i] == 'S' && i + 1 < sddl.size() && sddl[i + 1] == ':') {
        return false;  // audit lists are not modelled
      } else {
        return false;
      }
    }
    while (i < sddl.size() && sddl[i] == '(') {
      size_t close = sddl.find(')', i);
      if (close == std::string_view::npos) return false;
      if (!ParseAce(sddl.substr(i + 1, close - i - 1), model)) {
        *error = ERROR_INVALID_ACL;
        return false;
      }
      i = close + 1;
    }
    // Text after the last entry fails, so the DACL must be the final part of the string.
    if (i < sddl.size()) return false;
  }
  // A DACL is required: a string with only an owner or group, such as "O:BA", fails.
  if (!model->dacl_present) return false;
  *error = ERROR_SUCCESS;
  return true;
}

// Directories get execute whenever any right is given, so they stay traversable; files never get
// execute. The owner's bits combine owner, everyone and, when root owns the object, system rights;
// group and other both get everyone's. Example with system rwx and everyone r: a file owned by uid
// 1000 gets 0444, the same file owned by root gets 0644, and a folder owned by uid 1000 gets 0555.
unsigned ModeForModel(const SecurityModel& m, bool is_directory, uint32_t owner_uid) {
  auto adjust = [&](uint8_t bits) -> unsigned {
    if (is_directory) return bits ? (bits | kX) : 0;
    return bits & (kR | kW);
  };
  unsigned owner = adjust(m.owner_rights | m.everyone_rights | (owner_uid == 0 ? m.system_rights : 0));
  unsigned everyone = adjust(m.everyone_rights);
  return (owner << 6) | (everyone << 3) | everyone;
}

DWORD ApplySecurityModel(const std::string& native, const SecurityModel& model) {
  struct stat st;
  if (lstat(native.c_str(), &st) != 0) return Win32ErrorFromErrno(errno, native);
  if (S_ISLNK(st.st_mode)) return ERROR_ACCESS_DENIED;  // never through a reparse point
  unsigned mode = ModeForModel(model, S_ISDIR(st.st_mode), st.st_uid);
  if (chmod(native.c_str(), mode) != 0) return Win32ErrorFromErrno(errno, native);
  // A protected DACL removes the POSIX access and default ACLs, so no entry outside the model adds
  // rights. A file without these ACLs, or a file system without ACL support, is not an error.
  if (model.dacl_protected) {
    for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
      if (removexattr(native.c_str(), name) != 0 && errno != ENODATA && errno != ENOTSUP &&
          errno != EOPNOTSUPP) {
        return Win32ErrorFromErrno(errno, native);
      }
    }
  }
  return ERROR_SUCCESS;
}

// Recognizes only blocks this file made, by the magic word at the pointer.
const SecurityModel* ModelFromDescriptor(const void* descriptor) {
  const auto* block = static_cast<const DescriptorBlock*>(descriptor);
  if (block == nullptr || block->magic != kDescriptorMagic) return nullptr;
  return &block->model;
}

// Tries this file's own block first, then an absolute SECURITY_DESCRIPTOR. False with *error still
// ERROR_SUCCESS means the descriptor gives no DACL and default security applies. False with
// another error means a binary DACL that could not be converted.
bool DescriptorModel(const void* descriptor, uint32_t owner_uid, SecurityModel* out, DWORD* error) {
  *error = ERROR_SUCCESS;
  if (const SecurityModel* model = ModelFromDescriptor(descriptor)) {
    *out = *model;
    return true;
  }
  if (!IsAbsoluteDescriptor(descriptor)) return false;
  const auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(descriptor);
  if (!(sd->Control & SE_DACL_PRESENT)) return false;  // no DACL: the default security
  *out = SecurityModel();
  if (sd->Dacl == nullptr) {
    out->everyone_rights = 7;  // a null DACL grants everyone everything
    return true;
  }
  *error = ModelFromBinaryAcl(sd->Dacl, owner_uid, out);
  out->dacl_present = true;
  // A DACL given at creation is the object's whole DACL: nothing is inherited from the folder,
  // so POSIX ACL entries that a default ACL would add are dropped.
  out->dacl_protected = true;
  return *error == ERROR_SUCCESS;
}

const SecurityModel* ModelFromAcl(const ACL* acl) {
  // The mark is checked before stepping back offsetof(DescriptorBlock, dacl) bytes to the
  // enclosing block, whose magic is then confirmed. ACLs built by BuildDacl carry zero there, so
  // they are never taken for a block.
  if (acl == nullptr || acl->Sbz2 != kModelAclMark) return nullptr;
  const auto* block = reinterpret_cast<const DescriptorBlock*>(
      reinterpret_cast<const char*>(acl) - offsetof(DescriptorBlock, dacl));
  return ModelFromDescriptor(block);
}

}  // namespace keelstone::win32

using keelstone::win32::DescriptorBlock;

extern "C" BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(
    LPCWSTR StringSecurityDescriptor, DWORD StringSDRevision,
    PSECURITY_DESCRIPTOR* SecurityDescriptor, PULONG SecurityDescriptorSize) {
  if (keelstone::win32::FailInjected("ConvertStringSecurityDescriptorToSecurityDescriptorW")) {
    return FALSE;
  }
  // Only SDDL revision 1 is accepted.
  if (StringSecurityDescriptor == nullptr || SecurityDescriptor == nullptr ||
      StringSDRevision != SDDL_REVISION_1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  keelstone::win32::SecurityModel model;
  DWORD error;
  if (!keelstone::win32::ParseSddl(keelstone::win32::ToUtf8(StringSecurityDescriptor), &model,
                                   &error)) {
    SetLastError(error);
    return FALSE;
  }
  // LPTR zeroes the block, and the caller frees it with LocalFree. AceCount stays 0, so the
  // embedded ACL walks as an empty list.
  void* memory = LocalAlloc(LPTR, sizeof(DescriptorBlock));
  if (memory == nullptr) return FALSE;
  auto* block = new (memory) DescriptorBlock();
  block->magic = keelstone::win32::kDescriptorMagic;
  // Revision 2 with an AclSize of just the header makes GetAclInformation report no entries and no
  // free bytes for this ACL.
  block->dacl.AclRevision = 2;
  block->dacl.AclSize = sizeof(ACL);
  block->dacl.Sbz2 = keelstone::win32::kModelAclMark;
  block->model = model;
  *SecurityDescriptor = block;
  if (SecurityDescriptorSize != nullptr) *SecurityDescriptorSize = sizeof(DescriptorBlock);
  return TRUE;
}

extern "C" BOOL WINAPI GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                                 LPBOOL lpbDaclPresent, PACL* pDacl,
                                                 LPBOOL lpbDaclDefaulted) {
  // An absolute descriptor is answered from its own fields and needs all three out pointers.
  // Anything else must be a block from ConvertStringSecurityDescriptorToSecurityDescriptorW.
  if (keelstone::win32::IsAbsoluteDescriptor(pSecurityDescriptor) && lpbDaclPresent != nullptr &&
      pDacl != nullptr && lpbDaclDefaulted != nullptr) {
    const auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
    *lpbDaclPresent = (sd->Control & SE_DACL_PRESENT) ? TRUE : FALSE;
    *pDacl = (sd->Control & SE_DACL_PRESENT) ? sd->Dacl : nullptr;
    *lpbDaclDefaulted = (sd->Control & SE_DACL_DEFAULTED) ? TRUE : FALSE;
    return TRUE;
  }
  // The DACL handed back is the block's marked ACL, so passing it on to SetNamedSecurityInfoW
  // finds the model again.
  auto* block = static_cast<DescriptorBlock*>(pSecurityDescriptor);
  if (keelstone::win32::ModelFromDescriptor(block) == nullptr || lpbDaclPresent == nullptr ||
      pDacl == nullptr || lpbDaclDefaulted == nullptr) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  *lpbDaclPresent = block->model.dacl_present ? TRUE : FALSE;
  *pDacl = block->model.dacl_present ? &block->dacl : nullptr;
  *lpbDaclDefaulted = FALSE;
  return TRUE;
}

// Only file objects are handled, and the group and SACL arguments are ignored. The owner is
// changed first, so the DACL step's lstat sees the new owner when it decides whether system rights
// reach the owner bits.
extern "C" DWORD WINAPI SetNamedSecurityInfoW(LPWSTR pObjectName, SE_OBJECT_TYPE ObjectType,
                                              SECURITY_INFORMATION SecurityInfo, PSID psidOwner,
                                              PSID psidGroup, PACL pDacl, PACL pSacl) {
  DWORD injected;
  if (keelstone::win32::TakeInjectedFailure("SetNamedSecurityInfoW", &injected)) return injected;
  if (pObjectName == nullptr || ObjectType != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
  auto path = keelstone::win32::ResolvePath(pObjectName);
  if (path.kind != keelstone::win32::PathKind::kFile) return ERROR_INVALID_NAME;
  if (SecurityInfo & OWNER_SECURITY_INFORMATION) {
    uint32_t uid;
    if (!keelstone::win32::UidFromSid(psidOwner, &uid)) return ERROR_INVALID_SID;
    // lchown changes a symbolic link itself rather than its target; a gid of -1 leaves the group
    // as it is.
    if (lchown(path.native.c_str(), uid, static_cast<gid_t>(-1)) != 0) {
      return keelstone::win32::Win32ErrorFromErrno(errno, path.native);
    }
  }
  if (SecurityInfo & DACL_SECURITY_INFORMATION) {
    keelstone::win32::SecurityModel model;
    // A null DACL gives everyone rwx: mode 0666 on a file and 0777 on a folder.
    if (pDacl == nullptr) {
      model.dacl_present = false;  // a null DACL grants everyone everything
      model.everyone_rights = 7;
    } else if (const auto* found = keelstone::win32::ModelFromAcl(pDacl)) {
      model = *found;
    } else {
      // A binary ACL is converted with the object's current owner uid.
      struct stat st;
      if (lstat(path.native.c_str(), &st) != 0) return keelstone::win32::Win32ErrorFromErrno(errno, path.native);
      DWORD error = keelstone::win32::ModelFromBinaryAcl(pDacl, st.st_uid, &model);
      if (error != ERROR_SUCCESS) return error;
    }
    // Protection comes only from PROTECTED_DACL_SECURITY_INFORMATION, replacing any P flag a
    // parsed model carried.
    model.dacl_protected = (SecurityInfo & PROTECTED_DACL_SECURITY_INFORMATION) != 0;
    return keelstone::win32::ApplySecurityModel(path.native, model);
  }
  return ERROR_SUCCESS;
}

namespace keelstone::win32 {
namespace {

// POSIX ACL entries as the kernel keeps them in "system.posix_acl_access".
constexpr uint32_t kPosixAclVersion = 2;
// Entry tags of the kernel's access ACL attribute, which is a 4-byte version followed by 8-byte
// entries of tag, permission and id.
constexpr uint16_t kAclUserObj = 0x01, kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08,
                   kAclMask = 0x10, kAclOther = 0x20;

// The file rights that read, write and execute bits stand for.
DWORD RightsForBits(unsigned bits) {
  // Full rwx maps to FILE_ALL_ACCESS; otherwise each bit adds its matching generic file rights.
  if ((bits & 7) == 7) return FILE_ALL_ACCESS;
  DWORD mask = 0;
  if (bits & kR) mask |= FILE_GENERIC_READ;
  if (bits & kW) mask |= FILE_GENERIC_WRITE;
  if (bits & kX) mask |= FILE_GENERIC_EXECUTE;
  return mask;
}

// The SID of a Unix group: the root group is the machine's Administrators.
SidBytes SidForGid(uint32_t gid) { return gid == 0 ? MakeSid(5, {32, 544}) : MakeSid(22, {2, gid}); }

// A SID and the rwx bits it holds; BuildDacl turns each one into an access-allowed entry.
struct Grant {
  SidBytes sid;
  unsigned bits;
};

// Who holds which bits of an object, from its mode and (when it has one) its POSIX ACL; named
// entries and the owning group are limited by the ACL's mask, as the kernel limits them.
std::vector<Grant> GrantsOf(const struct stat& st, const std::string& acl_bytes) {
  std::vector<Grant> grants;
  const unsigned mode = st.st_mode & 0777;
  // The owner's bits always come from the mode.
  grants.push_back({SidForUid(st.st_uid), (mode >> 6) & 7});
  // The attribute counts as an ACL only when its length is a 4-byte header plus whole 8-byte
  // entries and its version is 2. Otherwise the mode's group bits stand for the owning group.
  bool have_acl = acl_bytes.size() >= 4 && (acl_bytes.size() - 4) % 8 == 0;
  if (have_acl) {
    uint32_t version;
    std::memcpy(&version, acl_bytes.data(), 4);
    have_acl = version == kPosixAclVersion;
  }
  if (!have_acl) {
    grants.push_back({SidForGid(st.st_gid), (mode >> 3) & 7});
  } else {
    unsigned mask = 7;
    // The mask is found in a first pass because it may follow the entries it limits; with no mask
    // entry nothing is limited. A mask of r-x and a named user with rwx yields r-x for that user.
    for (size_t at = 4; at < acl_bytes.size(); at += 8) {
      uint16_t tag, perm;
      std::memcpy(&tag, acl_bytes.data() + at, 2);
      std::memcpy(&perm, acl_bytes.data() + at + 2, 2);
      if (tag == kAclMask) mask = perm & 7;
    }
    for (size_t at = 4; at < acl_bytes.size(); at += 8) {
      uint16_t tag, perm;
      uint32_t id;
      std::memcpy(&tag, acl_bytes.data() + at, 2);
      std::memcpy(&perm, acl_bytes.data() + at + 2, 2);
      std::memcpy(&id, acl_bytes.data() + at + 4, 4);
      if (tag == kAclUser) grants.push_back({SidForUid(id), perm & mask & 7u});
      // With an ACL, the owning group's bits come from its group entry, not from the mode.
      if (tag == kAclGroupObj) grants.push_back({SidForGid(st.st_gid), perm & mask & 7u});
      if (tag == kAclGroup) grants.push_back({SidForGid(id), perm & mask & 7u});
      (void)kAclUserObj;  // the owner's bits are the mode's
    }
  }
  grants.push_back({MakeSid(1, {0}), mode & 7});  // Everyone
  return grants;
}

// The DACL in its documented layout: the ACL header, then one access-allowed entry a grant.
std::vector<uint8_t> BuildDacl(const std::vector<Grant>& grants) {
  std::vector<uint8_t> acl(sizeof(ACL));
  WORD count = 0;
  for (const Grant& grant : grants) {
    // A grant with no bits gets no entry at all.
    if (grant.bits == 0) continue;
    // Each entry is the ACE header, the access mask and the SID, so its size is the offset of
    // SidStart plus the SID's length.
    const size_t size = offsetof(ACCESS_ALLOWED_ACE, SidStart) + grant.sid.size();
    const size_t at = acl.size();
    acl.resize(at + size);
    ACE_HEADER header{ACCESS_ALLOWED_ACE_TYPE, 0, static_cast<WORD>(size)};
    std::memcpy(acl.data() + at, &header, sizeof(header));
    const DWORD mask = RightsForBits(grant.bits);
    std::memcpy(acl.data() + at + offsetof(ACCESS_ALLOWED_ACE, Mask), &mask, 4);
    std::memcpy(acl.data() + at + offsetof(ACCESS_ALLOWED_ACE, SidStart), grant.sid.data(), grant.sid.size());
    ++count;
  }
  // The header is written last, once the total size and entry count are known. Its Sbz2 is 0, so
  // ModelFromAcl never mistakes this ACL for a marked one.
  ACL head{ACL_REVISION, 0, static_cast<WORD>(acl.size()), count, 0};
  std::memcpy(acl.data(), &head, sizeof(head));
  return acl;
}

std::string PosixAclOf(int fd, const std::string& native) {
  char buffer[4096];
  // The ACL is read through fd when one is given, otherwise through the path. Any failure or
  // absent ACL gives an empty string, which GrantsOf treats as mode-only.
  const ssize_t n = fd >= 0 ? fgetxattr(fd, "system.posix_acl_access", buffer, sizeof buffer)
                            : getxattr(native.c_str(), "system.posix_acl_access", buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Answers the requested parts of a file object's security in one LocalAlloc block: the owner SID
// first (so that a request for the owner alone gets a block that is the SID), then the DACL.
DWORD AnswerFileSecurity(const struct stat& st, const std::string& acl_bytes, SECURITY_INFORMATION info,
                         bool null_dacl, PSID* owner, PACL* dacl, PSECURITY_DESCRIPTOR* descriptor) {
  const SidBytes owner_sid = SidForUid(static_cast<uint32_t>(st.st_uid));
  std::vector<uint8_t> acl;
  // The DACL is built only when it is asked for and not forced null.
  if ((info & DACL_SECURITY_INFORMATION) && !null_dacl) acl = BuildDacl(GrantsOf(st, acl_bytes));
  // The DACL starts at the next multiple of 8 after the SID, so a 20-byte SID puts it at offset
  // 24. LMEM_ZEROINIT keeps the padding zero.
  const size_t acl_at = (owner_sid.size() + 7) & ~size_t{7};
  auto* block = static_cast<uint8_t*>(LocalAlloc(LMEM_FIXED | LMEM_ZEROINIT, acl_at + acl.size()));
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::memcpy(block, owner_sid.data(), owner_sid.size());
  if (!acl.empty()) std::memcpy(block + acl_at, acl.data(), acl.size());
  *descriptor = block;
  // Both returned pointers point into the one block, so the caller frees only the descriptor with
  // LocalFree.
  if (owner != nullptr && (info & OWNER_SECURITY_INFORMATION)) *owner = block;
  if (dacl != nullptr && (info & DACL_SECURITY_INFORMATION)) {
    *dacl = acl.empty() ? nullptr : reinterpret_cast<PACL>(block + acl_at);
  }
  return ERROR_SUCCESS;
}

// The only parts file objects answer; any other bit in SecurityInfo gives ERROR_NOT_SUPPORTED.
constexpr SECURITY_INFORMATION kFileParts = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

}  // namespace
}  // namespace keelstone::win32

extern "C" DWORD WINAPI GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE ObjectType,
                                        SECURITY_INFORMATION SecurityInfo, PSID* ppsidOwner,
                                        PSID* ppsidGroup, PACL* ppDacl, PACL* ppSacl,
                                        PSECURITY_DESCRIPTOR* ppSecurityDescriptor) {
  DWORD injected;
  if (keelstone::win32::TakeInjectedFailure("GetSecurityInfo", &injected)) return injected;
  // The group, DACL and SACL pointers are cleared before anything else, so they are null on every
  // failing return.
  if (ppsidGroup != nullptr) *ppsidGroup = nullptr;
  if (ppDacl != nullptr) *ppDacl = nullptr;
  if (ppSacl != nullptr) *ppSacl = nullptr;
  // Owners of files, folders and named pipes (the serving account), and DACLs of files and folders.
  uint32_t uid = 0;
  DWORD pipe_error = ERROR_SUCCESS;
  // PipeOwnerUid answering true means the handle is a named pipe. Only a request for the owner
  // alone, with somewhere to put it, is served, and pipe_error is reported only after those
  // checks.
  if (keelstone::win32::PipeOwnerUid(handle, &uid, &pipe_error)) {
    if (ObjectType != SE_KERNEL_OBJECT && ObjectType != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
    if (SecurityInfo != OWNER_SECURITY_INFORMATION || ppsidOwner == nullptr || ppSecurityDescriptor == nullptr) {
      return ERROR_NOT_SUPPORTED;
    }
    if (pipe_error != ERROR_SUCCESS) return pipe_error;
    const keelstone::win32::SidBytes sid = keelstone::win32::SidForUid(uid);
    // The descriptor is a block of the owner SID alone, freed by the caller with LocalFree.
    void* block = LocalAlloc(LMEM_FIXED, sid.size());
    if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    std::memcpy(block, sid.data(), sid.size());
    *ppSecurityDescriptor = block;
    *ppsidOwner = block;
    return ERROR_SUCCESS;
  }
  if (ObjectType != SE_FILE_OBJECT || SecurityInfo == 0 || (SecurityInfo & ~keelstone::win32::kFileParts) != 0) {
    return ERROR_NOT_SUPPORTED;
  }
  if (ppSecurityDescriptor == nullptr) return ERROR_INVALID_PARAMETER;
  *ppSecurityDescriptor = nullptr;
  if (ppsidOwner != nullptr) *ppsidOwner = nullptr;
  auto file = keelstone::win32::LookupHandleAs<keelstone::win32::FileObject>(
      handle, keelstone::win32::HandleKind::kFile);
  if (!file) return ERROR_INVALID_HANDLE;
  struct stat st;
  if (fstat(file->fd(), &st) != 0) return keelstone::win32::Win32ErrorFromErrno(errno);
  // The injected-failure hook acts as a switch here: when it fires, a requested DACL is answered
  // as null. Its code is not used.
  DWORD null_dacl = 0;
  const bool no_dacl = keelstone::win32::TakeInjectedFailure("GetSecurityInfo NullDacl", &null_dacl);
  // A descriptor opened as a reparse point itself cannot read attributes through it.
  std::string acl_bytes;
  if (SecurityInfo & DACL_SECURITY_INFORMATION) {
    acl_bytes = S_ISLNK(st.st_mode) ? std::string() : keelstone::win32::PosixAclOf(file->fd(), std::string());
  }
  return keelstone::win32::AnswerFileSecurity(st, acl_bytes, SecurityInfo, no_dacl, ppsidOwner, ppDacl,
                                              ppSecurityDescriptor);
}

extern "C" DWORD WINAPI GetNamedSecurityInfoW(LPCWSTR pObjectName, SE_OBJECT_TYPE ObjectType,
                                              SECURITY_INFORMATION SecurityInfo, PSID* ppsidOwner,
                                              PSID* ppsidGroup, PACL* ppDacl, PACL* ppSacl,
                                              PSECURITY_DESCRIPTOR* ppSecurityDescriptor) {
  DWORD injected;
  if (keelstone::win32::TakeInjectedFailure("GetNamedSecurityInfoW", &injected)) return injected;
  if (ppsidGroup != nullptr) *ppsidGroup = nullptr;
  if (ppDacl != nullptr) *ppDacl = nullptr;
  if (ppSacl != nullptr) *ppSacl = nullptr;
  if (pObjectName == nullptr || ppSecurityDescriptor == nullptr) return ERROR_INVALID_PARAMETER;
  if (ObjectType != SE_FILE_OBJECT || SecurityInfo == 0 || (SecurityInfo & ~keelstone::win32::kFileParts) != 0) {
    return ERROR_NOT_SUPPORTED;
  }
  *ppSecurityDescriptor = nullptr;
  if (ppsidOwner != nullptr) *ppsidOwner = nullptr;
  const auto path = keelstone::win32::ResolvePath(pObjectName);
  if (path.kind != keelstone::win32::PathKind::kFile) return ERROR_INVALID_NAME;
  struct stat st;
  // stat follows symbolic links, so a named link reports its target's owner and permissions.
  if (stat(path.native.c_str(), &st) != 0) return keelstone::win32::Win32ErrorFromErrno(errno, path.native);
  DWORD null_dacl = 0;
  const bool no_dacl = keelstone::win32::TakeInjectedFailure("GetNamedSecurityInfoW NullDacl", &null_dacl);
  std::string acl_bytes;
  if (SecurityInfo & DACL_SECURITY_INFORMATION) acl_bytes = keelstone::win32::PosixAclOf(-1, path.native);
  return keelstone::win32::AnswerFileSecurity(st, acl_bytes, SecurityInfo, no_dacl, ppsidOwner, ppDacl,
                                              ppSecurityDescriptor);
}

namespace {

// The bytes the entries of an ACL take, walking them; false when an entry is malformed.
bool AclBytesInUse(const ACL* acl, DWORD* used) {
  // Revisions 2 and 4 are accepted. Each of the AceCount entries must hold at least a header and
  // end within AclSize, so the walk always advances and never leaves the ACL. The used count is
  // the header plus all entries.
  if (acl == nullptr || (acl->AclRevision != ACL_REVISION && acl->AclRevision != ACL_REVISION_DS) ||
      acl->AclSize < sizeof(ACL)) {
    return false;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(acl);
  size_t at = sizeof(ACL);
  for (WORD i = 0; i < acl->AceCount; ++i) {
    if (at + sizeof(ACE_HEADER) > acl->AclSize) return false;
    ACE_HEADER header;
    std::memcpy(&header, bytes + at, sizeof(header));
    if (header.AceSize < sizeof(ACE_HEADER) || at + header.AceSize > acl->AclSize) return false;
    at += header.AceSize;
  }
  *used = static_cast<DWORD>(at);
  return true;
}

}  // namespace

extern "C" BOOL WINAPI GetAclInformation(PACL pAcl, LPVOID pAclInformation, DWORD nAclInformationLength,
                                         ACL_INFORMATION_CLASS dwAclInformationClass) {
  if (keelstone::win32::FailInjected("GetAclInformation")) return FALSE;
  DWORD used = 0;
  if (pAclInformation == nullptr || dwAclInformationClass != AclSizeInformation ||
      nAclInformationLength < sizeof(ACL_SIZE_INFORMATION)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!AclBytesInUse(pAcl, &used)) {
    SetLastError(ERROR_INVALID_ACL);
    return FALSE;
  }
  // Free bytes are what AclSize holds beyond the entries; an ACL from BuildDacl has none.
  ACL_SIZE_INFORMATION info{pAcl->AceCount, used, static_cast<DWORD>(pAcl->AclSize - used)};
  std::memcpy(pAclInformation, &info, sizeof(info));
  return TRUE;
}

extern "C" BOOL WINAPI GetAce(PACL pAcl, DWORD dwAceIndex, LPVOID* pAce) {
  if (keelstone::win32::FailInjected("GetAce")) return FALSE;
  DWORD used = 0;
  // The whole ACL is checked first, so the walk below can trust every AceSize.
  if (pAce == nullptr || !AclBytesInUse(pAcl, &used) || dwAceIndex >= pAcl->AceCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The answer points into the caller's ACL rather than at a copy.
  auto* bytes = reinterpret_cast<uint8_t*>(pAcl);
  size_t at = sizeof(ACL);
  for (DWORD i = 0; i < dwAceIndex; ++i) {
    ACE_HEADER header;
    std::memcpy(&header, bytes + at, sizeof(header));
    at += header.AceSize;
  }
  *pAce = bytes + at;
  return TRUE;
}
