// Arbitrary bytes into the three blob validators: each answers a code and never reads outside
// the buffer (the sanitizers see to the latter), and the file validator answers the exec and
// file drivers' own codes where those drivers are built. The first byte picks the validator, so one
// corpus reaches all three.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "service/pipeline/blob_validation.h"
#include "service/pipeline/tests/driver_validators.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // An exact-size copy, so that a read one byte past the end is caught.
  const std::vector<uint8_t> blob(data + 1, data + size);
  const uint8_t* bytes = blob.empty() ? nullptr : blob.data();
  int code = 0;
  switch (data[0] % 3) {
    case 0:
      code = keelstone::windows::ValidateNetPolicyBlob(bytes, blob.size());
      if (code < 0 || code > 8) std::abort();
      if (const auto driver = keelstone::windows::test::NetDriverValidatorCode(bytes, blob.size())) {
        if (*driver != code) std::abort();
      }
      break;
    case 1:
      code = keelstone::windows::ValidateExecPolicyBlob(bytes, blob.size());
      if (code < 0 || code > 10) std::abort();
      if (const auto driver = keelstone::windows::test::ExecDriverValidatorCode(bytes, blob.size())) {
        if (*driver != code) std::abort();
      }
      break;
    default:
      code = keelstone::windows::ValidateFsPolicyBlob(bytes, blob.size());
      if (code < 0 || code > 14) std::abort();
      if (const auto driver = keelstone::windows::test::FsDriverValidatorCode(bytes, blob.size())) {
        if (*driver != code) std::abort();
      }
      break;
  }
  return 0;
}
