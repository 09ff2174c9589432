#pragma once

// The elevated read of a policy file for set-local-policy --file: the file is read only after it
// passed every check, and its bytes become the request body.

#include <string>

namespace keelstone::ctl {

// 0 with the verified bytes in *body, or a refusal code from 1 to 9 (body cleared).
int VerifyPolicyFileElevated(const std::wstring& path, const std::string& expected_hash, std::string* body);

// The reason printed for a refusal code.
const char* PolicyFileRefusalReason(int code);

}  // namespace keelstone::ctl
