// The refusal reasons of the verified policy-file read. The verification itself (integrity
// level, reparse point, access lists, size and hash) is not built into this tool yet: until it
// is, every --file request is refused before the pipe is opened, so no unverified file content
// can ever reach the service.
#include "ctl/policy_file_verify.h"

namespace keelstone::ctl {

int VerifyPolicyFileElevated(const std::wstring& path, const std::string& expected_hash, std::string* body) {
  (void)path;
  (void)expected_hash;
  body->clear();
  return -1;
}

const char* PolicyFileRefusalReason(int code) {
  switch (code) {
    case 1:
      return "internal: bad verify args";
    case 2:
      return "not running elevated (HIGH integrity required)";
    case 3:
    case 8:
      return "could not open/read policy file";
    case 4:
      return "policy file is a reparse point (symlink/junction); refused";
    case 5:
    case 6:
      return "policy file/dir DACL is not caller-exclusive; refused";
    case 7:
      return "policy file exceeds 1 MiB";
    case 9:
      return "policy file content does not match --expected-hash; refused";
    default:
      return "unknown verify error";
  }
}

}  // namespace keelstone::ctl
