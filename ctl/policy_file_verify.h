#pragma once

// The elevated read of a policy file for set-local-policy --file: the file is read only after it
// passed every check (high integrity, no reparse point, access lists of file and folder that
// grant nobody but the caller, at most 1 MiB, the expected SHA-256), and its bytes become the
// request body.

#include <windows.h>

#include <string>

namespace keelstone::ctl {

// Replaces the token's integrity check (step 2) in tests of the steps after it.
using IntegrityPredicate = bool (*)();

// 0 with the verified bytes in *body, or a refusal code from 1 to 9 (body cleared first and
// filled only on 0).
int VerifyPolicyFileElevated(const std::wstring& path, const std::string& expected_hash, std::string* body,
                             IntegrityPredicate is_high_integrity = nullptr);

// The reason printed for a refusal code.
const char* PolicyFileRefusalReason(int code);

// The rights that count as a grant: every specific and standard file right, GENERIC_WRITE and
// GENERIC_ALL.
inline constexpr DWORD kGrantingRights = 0x501F01FF;

// The access-list test: 0 when no entry may grant a right to anyone but `caller`; 6 for a null
// list or an entry that may; 5 when the list or an entry cannot be read.
int CheckCallerExclusiveDacl(PACL dacl, PSID caller);

// True when the process token's integrity level is high (0x3000) or above; false on any failure.
bool ProcessRunsAtHighIntegrity();

}  // namespace keelstone::ctl
