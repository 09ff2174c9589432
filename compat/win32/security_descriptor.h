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

// Binary descriptors and ACLs (access_lists.cpp). The rwx bits a file access mask grants.
uint8_t RightsFromMask(DWORD mask);
// True for a SECURITY_DESCRIPTOR that InitializeSecurityDescriptor filled.
bool IsAbsoluteDescriptor(const void* descriptor);
// The model of a binary ACL on an object owned by `owner_uid`: allowed entries of LocalSystem or
// Administrators, of the owner's SID and of Everyone; deny entries grant nothing. Any other
// entry cannot be a Unix mode (ERROR_NOT_SUPPORTED); a malformed list gives ERROR_INVALID_ACL.
DWORD ModelFromBinaryAcl(const ACL* acl, uint32_t owner_uid, SecurityModel* model);
// The model of either kind of descriptor for an object the caller is about to create or change;
// false when the descriptor sets no DACL or cannot be modelled (*error then says which).
bool DescriptorModel(const void* descriptor, uint32_t owner_uid, SecurityModel* out, DWORD* error);

}  // namespace keelstone::win32
