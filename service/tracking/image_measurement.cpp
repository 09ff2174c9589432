/*
 * Measures one executable for the drivers. The path is normalized, UNC and device paths are
 * refused, and the file is opened for reading. Its size, last write time, volume serial and
 * 128-bit file id are read first. WinVerifyTrust then runs the generic Authenticode check with no
 * UI, no revocation check and cache-only URL retrieval, and its code is mapped to one of four
 * trust states. On success, the signing certificate's subject and SHA-1 thumbprint come from the
 * verification state, which a second WinVerifyTrust call with the close action releases.
 */
#include "service/tracking/image_measurement.h"

#include <softpub.h>
#include <wintrust.h>

#include <cstring>
#include <vector>

#include "service/host/program_data.h"

namespace keelstone::windows {

namespace {

// Reversed X.500 text puts the most specific part first, as in "CN=..., O=...". Both
// CertNameToStrW calls must pass the same flags, because the first call sizes the buffer for the
// second.
constexpr DWORD kSubjectNameType = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;

bool StartsWithNoCase(const std::wstring& text, const wchar_t* prefix) {
  for (size_t i = 0; prefix[i] != 0; ++i) {
    if (i >= text.size()) return false;
    wchar_t a = text[i];
    wchar_t b = prefix[i];
    if (a >= L'a' && a <= L'z') a = static_cast<wchar_t>(a - L'a' + L'A');
    if (b >= L'a' && b <= L'z') b = static_cast<wchar_t>(b - L'a' + L'A');
    if (a != b) return false;
  }
  return true;
}

// Drive paths and "\\?\" paths are measured; UNC and device paths are not (reading them could
// stall the worker on the network or a device).
bool IsMeasuredPath(const std::wstring& path) {
  // This check must come before the next one, because "\\?\UNC\" also begins with "\\?\" and would
  // otherwise be accepted. Only this check ignores case; the two below compare exactly.
  if (StartsWithNoCase(path, L"\\\\?\\UNC\\")) return false;
  if (path.compare(0, 4, L"\\\\?\\") == 0) return true;
  // Any other path that starts with two backslashes (a UNC share or a "\\.\" device) is refused.
  // Drive paths and everything else pass.
  return path.compare(0, 2, L"\\\\") != 0;
}

// Joins the two 32-bit halves of a FILETIME. For example, high 1 and low 2 give 0x100000002.
uint64_t FileTimeValue(const FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// All three queries must succeed before any field is written. If one fails, identity_valid stays
// false and every identity field stays zero, but the caller still goes on to the trust check.
void ReadIdentity(HANDLE file, MeasuredImageFacts& facts) {
  LARGE_INTEGER size;
  FILETIME created, accessed, written;
  FILE_ID_INFO id;
  if (!GetFileSizeEx(file, &size)) return;
  if (!GetFileTime(file, &created, &accessed, &written)) return;
  if (!GetFileInformationByHandleEx(file, FileIdInfo, &id, sizeof id)) return;
  facts.file_size = static_cast<uint64_t>(size.QuadPart);
  facts.last_write_time = FileTimeValue(written);
  facts.volume_serial_number = id.VolumeSerialNumber;
  // The copy relies on the 128-bit FILE_ID_128 identifier being exactly as large as file_id.
  static_assert(sizeof id.FileId.Identifier == sizeof facts.file_id);
  std::memcpy(facts.file_id, id.FileId.Identifier, sizeof facts.file_id);
  facts.identity_valid = true;
}

// Certificate and signature faults are reported as invalid. TRUST_E_NOSIGNATURE means unsigned
// only when GetLastError names one of the three listed reasons; otherwise it counts as
// undetermined. Every unlisted code is also undetermined, which the worker retries.
uint8_t StatusForTrustCode(LONG code, DWORD last_error) {
  switch (static_cast<uint32_t>(code)) {
    case 0x80096003u:  // TRUST_E_COUNTER_SIGNER
    case 0x80096004u:  // TRUST_E_CERT_SIGNATURE
    case 0x80096005u:  // TRUST_E_TIME_STAMP
    case 0x80096010u:  // TRUST_E_BAD_DIGEST
    case 0x800B0101u:  // CERT_E_EXPIRED
    case 0x800B0109u:  // CERT_E_UNTRUSTEDROOT
    case 0x800B010Au:  // CERT_E_CHAINING
    case 0x800B010Cu:  // CERT_E_REVOKED
      return kTrustInvalid;
    case 0x800B0100u:  // TRUST_E_NOSIGNATURE
      switch (last_error) {
        case 0x800B0100u:  // TRUST_E_NOSIGNATURE
        case 0x800B0003u:  // TRUST_E_SUBJECT_FORM_UNKNOWN
        case 0x800B0001u:  // TRUST_E_PROVIDER_UNKNOWN
          return kTrustUnsigned;
        default:
          return kTrustUndetermined;
      }
    default:
      return kTrustUndetermined;
  }
}

}  // namespace

std::wstring NormalizeImagePath(const std::wstring& path) {
  if (path.compare(0, 4, L"\\??\\") == 0) return L"\\\\?\\" + path.substr(4);
  return path;
}

// The first call returns the needed size including the NUL, so 1 means an empty name. The written
// count minus 1 drops that NUL before the UTF-8 conversion. A UTF-8 result of one byte or less is
// treated as no subject.
std::string CertSubjectString(PCCERT_CONTEXT certificate) {
  if (certificate == nullptr || certificate->pCertInfo == nullptr) return {};
  CERT_NAME_BLOB* subject = &certificate->pCertInfo->Subject;
  const DWORD needed = CertNameToStrW(X509_ASN_ENCODING, subject, kSubjectNameType, nullptr, 0);
  if (needed <= 1) return {};
  std::vector<WCHAR> text(needed);
  const DWORD written = CertNameToStrW(X509_ASN_ENCODING, subject, kSubjectNameType, text.data(), needed);
  if (written <= 1) return {};
  std::string utf8 = WideToUtf8(std::wstring(text.data(), written - 1));
  if (utf8.size() <= 1) return {};
  return utf8;
}

// Takes signer 0 and certificate 0 of its chain, which is the signing certificate itself. The
// SHA-1 hash property must be exactly 20 bytes and becomes 40 upper-case hex digits, high nibble
// first; for example, byte 0xA7 gives "A7".
std::optional<SignerInfo> ReadSignerInfo(HANDLE state_data) {
  CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(state_data);
  if (provider == nullptr || provider->csSigners < 1) return std::nullopt;
  CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
  if (signer == nullptr || signer->csCertChain < 1 || signer->pasCertChain == nullptr) return std::nullopt;
  CRYPT_PROVIDER_CERT* cert = WTHelperGetProvCertFromChain(signer, 0);
  if (cert == nullptr || cert->pCert == nullptr) return std::nullopt;
  SignerInfo info;
  info.subject = CertSubjectString(cert->pCert);
  BYTE hash[20];
  DWORD hash_size = sizeof hash;
  if (CertGetCertificateContextProperty(cert->pCert, CERT_SHA1_HASH_PROP_ID, hash, &hash_size) &&
      hash_size == sizeof hash) {
    static const char kHex[] = "0123456789ABCDEF";
    for (BYTE b : hash) {
      info.thumbprint.push_back(kHex[b >> 4]);
      info.thumbprint.push_back(kHex[b & 0xf]);
    }
  }
  // A signer with a subject but no thumbprint, or the reverse, yields nothing, so the caller
  // leaves the image undetermined.
  if (info.subject.empty() || info.thumbprint.empty()) return std::nullopt;
  return info;
}

MeasuredImageFacts MeasureImageFile(const std::wstring& image_path) {
  MeasuredImageFacts facts;
  // An empty, refused or unopenable path returns the defaults: undetermined, trust_code 0 and no
  // identity.
  if (image_path.empty()) return facts;
  const std::wstring path = NormalizeImagePath(image_path);
  if (!IsMeasuredPath(path)) return facts;
  // With only FILE_SHARE_READ, the open fails while another handle holds write access, and the
  // facts then stay undetermined.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return facts;
  ReadIdentity(file, facts);

  WINTRUST_FILE_INFO file_info{};
  file_info.cbStruct = sizeof file_info;
  file_info.pcwszFilePath = path.c_str();
  // Passing the handle makes the signature check read the same open file whose identity was just
  // recorded.
  file_info.hFile = file;
  file_info.pgKnownSubject = nullptr;
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file_info;
  // The verify action keeps state in hWVTStateData for ReadSignerInfo. That state must be released
  // by the close call below.
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG code = WinVerifyTrust(nullptr, &action, &data);
  // GetLastError is read at once, before any other call can replace the value StatusForTrustCode
  // relies on.
  const DWORD last_error = GetLastError();
  facts.trust_code = static_cast<int32_t>(code);
  // If the code is 0 but the signer cannot be read, the status stays undetermined even though
  // trust_code records success.
  if (code == 0) {
    if (std::optional<SignerInfo> signer = ReadSignerInfo(data.hWVTStateData)) {
      facts.trust_status = kTrustSigned;
      facts.signer_subject = std::move(signer->subject);
      facts.signer_thumbprint = std::move(signer->thumbprint);
    }
  } else {
    facts.trust_status = StatusForTrustCode(code, last_error);
  }
  // The close runs after both success and failure, so the verification state never outlives this
  // call.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(nullptr, &action, &data);
  CloseHandle(file);
  return facts;
}

}  // namespace keelstone::windows
