// The decisions the guarded Windows file access makes about an object it opened: what an open's
// NT status means, whether its attributes and reparse tag are acceptable, whether its volume is a
// local one the scan trusts, and whether its owner may hold what the scan is about to read. Kept
// apart from the system calls so that every rule can be checked on its own.
#pragma once

#include <cstdint>
#include <string_view>

#include "service/aitools/file_access.h"

namespace keelstone::aitools {

struct CheckResult {
  AccessStatus status = AccessStatus::ok;
  ErrorCode code = ErrorCode::unreadable;

  bool ok() const { return status == AccessStatus::ok; }
};

enum class OwnerClass : int32_t {
  account = 0,
  system = 1,
  administrators = 2,
  trusted_installer = 3,
  other = 4,
};

inline constexpr char kSystemSid[] = "S-1-5-18";
inline constexpr char kAdministratorsSid[] = "S-1-5-32-544";
inline constexpr char kTrustedInstallerSid[] =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

struct OwnerPolicy {
  OpenKind kind = OpenKind::machine;
  bool is_final = false;    // the last directory of the opened root path
  bool below_home = false;  // strictly below the account's home folder
  bool account_is_admin = false;
};

// Outcome of the owner rules for a file: refused, or read with or without the not_owned warning.
struct FileOwnerVerdict {
  CheckResult result;
  bool warning = false;
};

// `account_sid` empty: the open has no account, so no owner is the account's.
OwnerClass ClassifyOwner(std::string_view owner_sid, std::string_view account_sid);

// `handle_returned` tells whether a successful call produced a handle.
CheckResult MapOpenStatus(uint32_t nt_status, bool handle_returned);
CheckResult CheckAttributes(uint32_t attributes, uint32_t reparse_tag, bool want_directory);
CheckResult CheckVolume(uint32_t device_type, uint32_t characteristics, std::wstring_view file_system);
CheckResult CheckDirectoryOwner(const OwnerPolicy& policy, OwnerClass owner);
FileOwnerVerdict CheckFileOwner(OpenKind kind, bool below_home, bool account_is_admin, OwnerClass owner,
                                uint32_t links);

}  // namespace keelstone::aitools
