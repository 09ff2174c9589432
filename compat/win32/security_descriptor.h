#pragma once

// Security descriptors as the product writes them in SDDL, mapped onto Unix owners and modes.
// Trustees: SY (LocalSystem) and BA (Administrators) are root; OW is the object's owner; WD
// (Everyone), AU and BU are every user. Allowed rights become read/write/execute bits: a folder
// also gets execute (traverse) for any right, a file never does. A protected DACL also removes
// the POSIX ACL entries, so nothing is inherited from elsewhere.

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace keelstone::win32 {

struct SecurityModel {
  bool dacl_present = false;
  bool dacl_protected = false;
  uint8_t system_rights = 0;    // rwx bits granted to root
  uint8_t owner_rights = 0;     // rwx bits granted to the owner
  uint8_t everyone_rights = 0;  // rwx bits granted to every user
  // Every user holds FILE_CREATE_PIPE_INSTANCE (GENERIC_WRITE includes it): on a pipe, anyone
  // may add instances of their own.
  bool everyone_creates_pipe_instances = false;
};

// Parses an SDDL text; false (with a Win32 error in *error) for texts outside what is modelled.
bool ParseSddl(std::string_view sddl, SecurityModel* model, DWORD* error);
// The mode a model gives an object of that type and owner.
unsigned ModeForModel(const SecurityModel& model, bool is_directory, uint32_t owner_uid);
// Applies the model to an existing path (chmod; protected: drop the POSIX ACLs). Win32 error.
DWORD ApplySecurityModel(const std::string& native, const SecurityModel& model);
// The model inside a descriptor made by ConvertStringSecurityDescriptorToSecurityDescriptorW, or
// inside the ACL that GetSecurityDescriptorDacl returned from one; null for anything else.
const SecurityModel* ModelFromDescriptor(const void* descriptor);
const SecurityModel* ModelFromAcl(const ACL* acl);

}  // namespace keelstone::win32
