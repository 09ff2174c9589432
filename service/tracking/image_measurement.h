#pragma once

// What the service tells the drivers about one executable: its file identity and its Authenticode
// state (trusted with a named signer, unsigned, invalid, or undetermined).

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <optional>
#include <string>

namespace keelstone::windows {

inline constexpr uint8_t kTrustSigned = 0;
inline constexpr uint8_t kTrustUnsigned = 1;
inline constexpr uint8_t kTrustInvalid = 2;
inline constexpr uint8_t kTrustUndetermined = 3;

struct MeasuredImageFacts {
  uint8_t trust_status = kTrustUndetermined;
  std::string signer_subject;     // UTF-8, status 0 only
  std::string signer_thumbprint;  // 40 upper-case hex digits, status 0 only
  int32_t trust_code = 0;         // what WinVerifyTrust returned; 0 when not called
  uint64_t file_size = 0;
  uint64_t last_write_time = 0;
  uint64_t volume_serial_number = 0;
  uint8_t file_id[16] = {};
  bool identity_valid = false;
};

struct SignerInfo {
  std::string subject;
  std::string thumbprint;
};

// Never throws; every failure shows in the result.
MeasuredImageFacts MeasureImageFile(const std::wstring& image_path);
// "\??\" becomes "\\?\"; any other path is returned unchanged.
std::wstring NormalizeImagePath(const std::wstring& path);
// The signing certificate's subject and SHA-1 thumbprint from a verification state; nothing
// unless both are read.
std::optional<SignerInfo> ReadSignerInfo(HANDLE state_data);
// The subject as "CN=..., O=..., ..." (most specific first, values with commas quoted), UTF-8.
std::string CertSubjectString(PCCERT_CONTEXT certificate);

}  // namespace keelstone::windows
