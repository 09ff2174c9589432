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

#include "compat/win32/fault_injection.h"
#include "compat/win32/object_security.h"
#include "compat/win32/file_object.h"
#include "compat/win32/identity.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/text.h"

namespace keelstone::win32 {

namespace {

constexpr uint32_t kDescriptorMagic = 0x4453534B;  // "KSSD"
// Marks the ACL inside a DescriptorBlock (a binary ACL has zero in this padding word), so that an
// ACL is told apart before anything around it is read.
constexpr WORD kModelAclMark = 0x4B53;

// What ConvertStringSecurityDescriptorToSecurityDescriptorW hands out. GetSecurityDescriptorDacl
// points into it at `dacl`, which is how SetNamedSecurityInfoW finds the model again.
struct DescriptorBlock {
  uint32_t magic;
  ACL dacl;
  SecurityModel model;
};

constexpr uint8_t kR = 4, kW = 2, kX = 1;

}  // namespace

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
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    char* end = nullptr;
    std::string digits(text.substr(2));
    unsigned long mask = std::strtoul(digits.c_str(), &end, 16);
    if (end == nullptr || *end != '\0') return false;
    *bits = RightsFromMask(static_cast<DWORD>(mask));
    *creates_instances = (mask & (GENERIC_ALL | GENERIC_WRITE | FILE_APPEND_DATA)) != 0;
    return true;
  }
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
  if (!RightsFromText(fields[2], &bits, &creates_instances)) return false;
  std::string_view type = fields[0];
  if (type == "D") return true;  // deny entries grant nothing; the modes only grant
  if (type != "A") return false;
  std::string_view trustee = fields[5];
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

bool ParseSddl(std::string_view sddl, SecurityModel* model, DWORD* error) {
  *model = SecurityModel();
  *error = ERROR_INVALID_PARAMETER;
  size_t i = 0;
  while (i < sddl.size()) {
    if (i + 1 >= sddl.size() || sddl[i + 1] != ':') return false;
    char part = sddl[i];
    i += 2;
    if (part == 'O' || part == 'G') {
      // Owner and group are kept as they are: the layer never changes owners from a descriptor.
      while (i < sddl.size() && !(i + 1 < sddl.size() && sddl[i + 1] == ':' &&
                                  (sddl[i] == 'D' || sddl[i] == 'S' || sddl[i] == 'G'))) {
        ++i;
      }
      continue;
    }
    if (part != 'D') return false;
    model->dacl_present = true;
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
    if (i < sddl.size()) return false;
  }
  if (!model->dacl_present) return false;
  *error = ERROR_SUCCESS;
  return true;
}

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

const SecurityModel* ModelFromDescriptor(const void* descriptor) {
  const auto* block = static_cast<const DescriptorBlock*>(descriptor);
  if (block == nullptr || block->magic != kDescriptorMagic) return nullptr;
  return &block->model;
}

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
  void* memory = LocalAlloc(LPTR, sizeof(DescriptorBlock));
  if (memory == nullptr) return FALSE;
  auto* block = new (memory) DescriptorBlock();
  block->magic = keelstone::win32::kDescriptorMagic;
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
  if (keelstone::win32::IsAbsoluteDescriptor(pSecurityDescriptor) && lpbDaclPresent != nullptr &&
      pDacl != nullptr && lpbDaclDefaulted != nullptr) {
    const auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
    *lpbDaclPresent = (sd->Control & SE_DACL_PRESENT) ? TRUE : FALSE;
    *pDacl = (sd->Control & SE_DACL_PRESENT) ? sd->Dacl : nullptr;
    *lpbDaclDefaulted = (sd->Control & SE_DACL_DEFAULTED) ? TRUE : FALSE;
    return TRUE;
  }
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
    if (lchown(path.native.c_str(), uid, static_cast<gid_t>(-1)) != 0) {
      return keelstone::win32::Win32ErrorFromErrno(errno, path.native);
    }
  }
  if (SecurityInfo & DACL_SECURITY_INFORMATION) {
    keelstone::win32::SecurityModel model;
    if (pDacl == nullptr) {
      model.dacl_present = false;  // a null DACL grants everyone everything
      model.everyone_rights = 7;
    } else if (const auto* found = keelstone::win32::ModelFromAcl(pDacl)) {
      model = *found;
    } else {
      struct stat st;
      if (lstat(path.native.c_str(), &st) != 0) return keelstone::win32::Win32ErrorFromErrno(errno, path.native);
      DWORD error = keelstone::win32::ModelFromBinaryAcl(pDacl, st.st_uid, &model);
      if (error != ERROR_SUCCESS) return error;
    }
    model.dacl_protected = (SecurityInfo & PROTECTED_DACL_SECURITY_INFORMATION) != 0;
    return keelstone::win32::ApplySecurityModel(path.native, model);
  }
  return ERROR_SUCCESS;
}

extern "C" DWORD WINAPI GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE ObjectType,
                                        SECURITY_INFORMATION SecurityInfo, PSID* ppsidOwner,
                                        PSID* ppsidGroup, PACL* ppDacl, PACL* ppSacl,
                                        PSECURITY_DESCRIPTOR* ppSecurityDescriptor) {
  DWORD injected;
  if (keelstone::win32::TakeInjectedFailure("GetSecurityInfo", &injected)) return injected;
  if (ppsidGroup != nullptr) *ppsidGroup = nullptr;
  if (ppDacl != nullptr) *ppDacl = nullptr;
  if (ppSacl != nullptr) *ppSacl = nullptr;
  // Only owners are modelled: of files and folders, and of named pipes (the serving account).
  uint32_t uid = 0;
  DWORD pipe_error = ERROR_SUCCESS;
  if (keelstone::win32::PipeOwnerUid(handle, &uid, &pipe_error)) {
    if (ObjectType != SE_KERNEL_OBJECT && ObjectType != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
    if (SecurityInfo != OWNER_SECURITY_INFORMATION || ppsidOwner == nullptr || ppSecurityDescriptor == nullptr) {
      return ERROR_NOT_SUPPORTED;
    }
    if (pipe_error != ERROR_SUCCESS) return pipe_error;
  } else {
    if (ObjectType != SE_FILE_OBJECT || SecurityInfo != OWNER_SECURITY_INFORMATION) {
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
    uid = static_cast<uint32_t>(st.st_uid);
  }
  const keelstone::win32::SidBytes sid = keelstone::win32::SidForUid(uid);
  // The descriptor is a block of the owner SID alone, freed by the caller with LocalFree.
  void* block = LocalAlloc(LMEM_FIXED, sid.size());
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::memcpy(block, sid.data(), sid.size());
  *ppSecurityDescriptor = block;
  if (ppsidOwner != nullptr) *ppsidOwner = block;
  return ERROR_SUCCESS;
}
