// WinVerifyTrust for PE images over OpenSSL: the certificate table of the image, the Authenticode
// digest of the image compared with the one the signature carries, the signer's signature, and
// the signer's chain to the machine's trusted roots (<machine prefix>/trust/roots.pem). The
// verification state keeps the signer's chain for the WTHelper functions until CLOSE.
#include <softpub.h>
#include <wintrust.h>
#include <windows.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "compat/win32/file_object.h"
#include "compat/win32/handle_table.h"
#include "compat/win32/machine_prefix.h"

namespace {

constexpr LONG kInvalidArgument = static_cast<LONG>(0x80070057);
constexpr DWORD kFileError = 0x80092003;        // CRYPT_E_FILE_ERROR
constexpr LONG kAsn1BadTag = static_cast<LONG>(0x8009310B);  // CRYPT_E_ASN1_BADTAG
// This is 512 MiB. ReadImage gives up and returns nothing once it has read more than this.
constexpr size_t kLargestImage = 512u << 20;
constexpr const char* kIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// One certificate as a CERT_CONTEXT, with the bytes it points into.
struct HeldCertificate {
  // The info blobs and context point into these vectors. Holders live behind unique_ptr, so those
  // addresses survive growth of the vectors that own them.
  std::vector<BYTE> der;
  std::vector<BYTE> subject;
  std::vector<BYTE> issuer;
  CERT_INFO info{};
  CERT_CONTEXT context{};
};

// Data points at signer, and signer points into chain. The state lives from a
// WTD_STATEACTION_VERIFY call until WTD_STATEACTION_CLOSE, and it is registered in States() so the
// helpers can reject stale handles.
struct TrustState {
  CRYPT_PROVIDER_DATA data{};
  CRYPT_PROVIDER_SGNR signer{};
  std::vector<CRYPT_PROVIDER_CERT> chain;
  std::vector<std::unique_ptr<HeldCertificate>> certificates;
};

std::mutex g_states_mutex;
std::set<TrustState*>& States() {
  static auto* states = new std::set<TrustState*>();
  return *states;
}

// Yields an empty vector when the name cannot be encoded.
std::vector<BYTE> NameDer(const X509_NAME* name) {
  unsigned char* der = nullptr;
  const int n = i2d_X509_NAME(name, &der);
  std::vector<BYTE> out;
  if (n > 0) out.assign(der, der + n);
  OPENSSL_free(der);
  return out;
}

std::unique_ptr<HeldCertificate> Hold(X509* certificate) {
  auto held = std::make_unique<HeldCertificate>();
  unsigned char* der = nullptr;
  const int n = i2d_X509(certificate, &der);
  if (n <= 0) return nullptr;
  held->der.assign(der, der + n);
  OPENSSL_free(der);
  held->subject = NameDer(X509_get_subject_name(certificate));
  held->issuer = NameDer(X509_get_issuer_name(certificate));
  // X509_get_version is zero-based, so a v3 certificate records 2.
  held->info.dwVersion = static_cast<DWORD>(X509_get_version(certificate));
  held->info.Subject = {static_cast<DWORD>(held->subject.size()), held->subject.data()};
  held->info.Issuer = {static_cast<DWORD>(held->issuer.size()), held->issuer.data()};
  held->context.dwCertEncodingType = X509_ASN_ENCODING;
  held->context.pbCertEncoded = held->der.data();
  held->context.cbCertEncoded = static_cast<DWORD>(held->der.size());
  held->context.pCertInfo = &held->info;
  return held;
}

void RecordSignerChain(TrustState& state, const std::vector<X509*>& chain) {
  for (X509* certificate : chain) {
    auto held = Hold(certificate);
    // The chain stops at the first certificate that cannot be encoded, so what is recorded is a
    // prefix of the chain.
    if (!held) break;
    state.certificates.push_back(std::move(held));
  }
  for (auto& held : state.certificates) {
    CRYPT_PROVIDER_CERT cert{};
    cert.cbStruct = sizeof cert;
    cert.pCert = &held->context;
    state.chain.push_back(cert);
  }
  state.signer.cbStruct = sizeof state.signer;
  state.signer.csCertChain = static_cast<DWORD>(state.chain.size());
  // The data pointer is taken only after the last push_back, since growing chain may move its
  // storage. csSigners becomes 1 only when a chain is recorded.
  state.signer.pasCertChain = state.chain.empty() ? nullptr : state.chain.data();
  state.data.csSigners = 1;
  state.data.pasSigners = &state.signer;
}

std::optional<std::vector<uint8_t>> ReadImage(const WINTRUST_FILE_INFO& info) {
  int fd = -1;
  bool own = false;
  // An open file handle is preferred. Otherwise the path is opened, and that handle is closed
  // again before returning.
  if (info.hFile != nullptr && info.hFile != INVALID_HANDLE_VALUE) {
    auto file = keelstone::win32::LookupHandleAs<keelstone::win32::FileObject>(info.hFile,
                                                                               keelstone::win32::HandleKind::kFile);
    if (file) fd = file->fd();
  }
  HANDLE opened = INVALID_HANDLE_VALUE;
  if (fd < 0 && info.pcwszFilePath != nullptr) {
    opened = CreateFileW(info.pcwszFilePath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return std::nullopt;
    auto file = keelstone::win32::LookupHandleAs<keelstone::win32::FileObject>(opened,
                                                                               keelstone::win32::HandleKind::kFile);
    if (file) fd = file->fd();
    own = true;
  }
  std::optional<std::vector<uint8_t>> bytes;
  if (fd >= 0) {
    std::vector<uint8_t> data;
    uint8_t chunk[65536];
    off_t offset = 0;
    for (;;) {
      // pread reads from offset 0 without moving the file position of a caller's handle. Bytes
      // come back only when a zero-length read marks the end; a read error or exceeding
      // kLargestImage gives nothing.
      const ssize_t n = pread(fd, chunk, sizeof chunk, offset);
      if (n < 0) break;
      if (n == 0) {
        bytes = std::move(data);
        break;
      }
      data.insert(data.end(), chunk, chunk + n);
      offset += n;
      if (data.size() > kLargestImage) break;
    }
  }
  if (own) CloseHandle(opened);
  return bytes;
}

// Both read little-endian and do not check bounds; callers check first.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t U16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

struct PeLayout {
  size_t checksum_offset = 0;
  size_t security_entry_offset = 0;
  bool has_security_entry = false;
  uint32_t table_offset = 0;
  uint32_t table_size = 0;
};

// Where the checksum, the security directory entry and the certificate table are; nothing when
// the bytes are not a PE image.
std::optional<PeLayout> ParsePe(const std::vector<uint8_t>& image) {
  if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z') return std::nullopt;
  // The offset of the PE header is at 0x3c. The 26 bytes ensure the signature, the 20-byte file
  // header and the optional-header magic all lie inside the image.
  const size_t pe = U32(image, 0x3c);
  if (pe > image.size() || image.size() - pe < 24 + 2) return std::nullopt;
  if (std::memcmp(&image[pe], "PE\0\0", 4) != 0) return std::nullopt;
  const size_t optional_size = U16(image, pe + 20);
  const size_t opt = pe + 24;
  const uint16_t magic = U16(image, opt);
  size_t count_at = 0;
  size_t directories = 0;
  // 0x10b is PE32 and 0x20b is PE32+. Only the offsets of the directory count and table differ
  // between them; the checksum sits at opt+64 in both.
  if (magic == 0x10b) {
    count_at = opt + 92;
    directories = opt + 96;
  } else if (magic == 0x20b) {
    count_at = opt + 108;
    directories = opt + 112;
  } else {
    return std::nullopt;
  }
  if (count_at + 4 > image.size() || opt + 68 > image.size()) return std::nullopt;
  PeLayout layout;
  layout.checksum_offset = opt + 64;
  const uint32_t count = U32(image, count_at);
  // The security directory is entry 4, 8 bytes each, so for PE32 it lies at opt+96+32 = opt+128.
  // It is used only when the count and the optional header's declared size both reach it.
  const size_t entry = directories + 4 * 8;
  if (count >= 5 && entry + 8 <= opt + optional_size && entry + 8 <= image.size()) {
    layout.has_security_entry = true;
    layout.security_entry_offset = entry;
    layout.table_offset = U32(image, entry);
    layout.table_size = U32(image, entry + 4);
  }
  return layout;
}

// This takes the OID with its DER header, since d2i_ASN1_OBJECT expects the tag. An algorithm
// OpenSSL does not know yields nullptr.
const EVP_MD* DigestOf(const uint8_t* oid_der, size_t length) {
  const unsigned char* p = oid_der;
  ASN1_OBJECT* object = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(length));
  if (object == nullptr) return nullptr;
  const EVP_MD* md = EVP_get_digestbyobj(object);
  ASN1_OBJECT_free(object);
  return md;
}

// One DER element: its tag, where its content starts and how long it is.
struct Der {
  int tag = 0;
  size_t header = 0;
  size_t length = 0;
};
// Example: 30 82 01 00 is a SEQUENCE with a long-form length of 256, so header 4 and length 256.
// Lengths of more than 4 bytes, or running past available, are rejected.
std::optional<Der> ReadDer(const uint8_t* p, size_t available) {
  if (available < 2) return std::nullopt;
  Der der;
  der.tag = p[0];
  size_t length = p[1];
  size_t header = 2;
  if (length & 0x80) {
    const size_t bytes = length & 0x7f;
    if (bytes == 0 || bytes > 4 || available < 2 + bytes) return std::nullopt;
    length = 0;
    for (size_t i = 0; i < bytes; ++i) length = (length << 8) | p[2 + i];
    header += bytes;
  }
  if (length > available - header) return std::nullopt;
  der.header = header;
  der.length = length;
  return der;
}

// The signed image digest of the SpcIndirectDataContent: its algorithm and value.
struct SignedDigest {
  const EVP_MD* md = nullptr;
  std::vector<uint8_t> value;
};
std::optional<SignedDigest> ReadIndirectData(const uint8_t* content, size_t length) {
  auto outer = ReadDer(content, length);
  if (!outer || outer->tag != 0x30) return std::nullopt;
  const uint8_t* p = content + outer->header;
  size_t left = outer->length;
  // The first element is skipped whole. The walk then descends into the digest info, which holds
  // an algorithm identifier and an OCTET STRING value.
  auto data = ReadDer(p, left);  // SpcAttributeTypeAndOptionalValue
  if (!data || data->tag != 0x30) return std::nullopt;
  p += data->header + data->length;
  left -= data->header + data->length;
  auto digest_info = ReadDer(p, left);
  if (!digest_info || digest_info->tag != 0x30) return std::nullopt;
  p += digest_info->header;
  left = digest_info->length;
  auto algorithm = ReadDer(p, left);
  if (!algorithm || algorithm->tag != 0x30) return std::nullopt;
  auto oid = ReadDer(p + algorithm->header, algorithm->length);
  if (!oid || oid->tag != 0x06) return std::nullopt;
  SignedDigest result;
  result.md = DigestOf(p + algorithm->header, oid->header + oid->length);
  p += algorithm->header + algorithm->length;
  left -= algorithm->header + algorithm->length;
  auto value = ReadDer(p, left);
  // An unknown digest algorithm fails here, like a malformed element.
  if (!value || value->tag != 0x04 || result.md == nullptr) return std::nullopt;
  result.value.assign(p + value->header, p + value->header + value->length);
  return result;
}

// The Authenticode image hash: every byte before the certificate table except the checksum and
// the security directory entry.
std::vector<uint8_t> ImageDigest(const std::vector<uint8_t>& image, const PeLayout& layout, const EVP_MD* md) {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const size_t end = layout.table_offset;
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, image.data(), layout.checksum_offset);
  EVP_DigestUpdate(ctx, image.data() + layout.checksum_offset + 4,
                   layout.security_entry_offset - layout.checksum_offset - 4);
  EVP_DigestUpdate(ctx, image.data() + layout.security_entry_offset + 8, end - layout.security_entry_offset - 8);
  EVP_DigestFinal_ex(ctx, out.data(), &size);
  EVP_MD_CTX_free(ctx);
  out.resize(size);
  return out;
}

// Expired and not-yet-valid both map to CERT_E_EXPIRED, and the issuer failures map to an
// untrusted root. Any other error is CERT_E_CHAINING.
LONG ChainError(int error) {
  switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return CERT_E_EXPIRED;
    case X509_V_ERR_CERT_REVOKED:
      return CERT_E_REVOKED;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      return CERT_E_UNTRUSTEDROOT;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return TRUST_E_CERT_SIGNATURE;
    default:
      return CERT_E_CHAINING;
  }
}

LONG VerifySignature(PKCS7* p7, const uint8_t* content, size_t content_length, TrustState& state) {
  STACK_OF(X509)* signers = PKCS7_get0_signers(p7, nullptr, 0);
  if (signers == nullptr || sk_X509_num(signers) < 1) {
    sk_X509_free(signers);
    return TRUST_E_NOSIGNATURE;
  }
  // The signer certificate belongs to p7, so it stays valid after the stack holding it is freed.
  X509* signer = sk_X509_value(signers, 0);
  sk_X509_free(signers);

  // Authenticode signs the content octets of the SpcIndirectDataContent, without its header.
  auto outer = ReadDer(content, content_length);
  BIO* data = BIO_new_mem_buf(content + outer->header, static_cast<int>(outer->length));
  // NOVERIFY and NOCHAIN limit this to the signature itself. The chain is checked separately below
  // against the machine's roots file.
  const int signature_ok = PKCS7_verify(p7, nullptr, nullptr, data, nullptr, PKCS7_NOVERIFY | PKCS7_NOCHAIN);
  BIO_free(data);

  X509_STORE* store = X509_STORE_new();
  const std::string roots = keelstone::win32::TrustedRootsFile();
  // If the roots file is unreadable, the store stays empty and chaining fails with an issuer
  // error, reported as CERT_E_UNTRUSTEDROOT.
  if (access(roots.c_str(), R_OK) == 0) X509_STORE_load_file(store, roots.c_str());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  LONG result = 0;
  // The chain starts as the signer alone and is replaced by the verified chain on success, so a
  // failed chain still records the signer.
  std::vector<X509*> chain{signer};
  if (X509_STORE_CTX_init(ctx, store, signer, p7->d.sign->cert) != 1) {
    result = CERT_E_CHAINING;
  } else {
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_ANY);
    if (X509_verify_cert(ctx) == 1) {
      STACK_OF(X509)* verified = X509_STORE_CTX_get0_chain(ctx);
      chain.clear();
      for (int i = 0; i < sk_X509_num(verified); ++i) chain.push_back(sk_X509_value(verified, i));
    } else {
      result = ChainError(X509_STORE_CTX_get_error(ctx));
    }
  }
  RecordSignerChain(state, chain);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  // A bad signature outranks any chain error.
  if (signature_ok != 1) return TRUST_E_CERT_SIGNATURE;
  return result;
}

LONG Verify(const WINTRUST_DATA& request, TrustState& state) {
  if (request.dwUnionChoice != WTD_CHOICE_FILE || request.pFile == nullptr) return kInvalidArgument;
  std::optional<std::vector<uint8_t>> image = ReadImage(*request.pFile);
  if (!image) {
    const DWORD error = GetLastError();
    // A Win32 error becomes an HRESULT: error 2 gives 0x80070002. With no error set, the image is
    // reported as an unknown subject form.
    return error != 0 ? static_cast<LONG>(0x80070000u | (error & 0xffffu)) : TRUST_E_SUBJECT_FORM_UNKNOWN;
  }
  std::optional<PeLayout> layout = ParsePe(*image);
  if (!layout) {
    SetLastError(static_cast<DWORD>(TRUST_E_SUBJECT_FORM_UNKNOWN));
    return TRUST_E_SUBJECT_FORM_UNKNOWN;
  }
  if (!layout->has_security_entry || layout->table_offset == 0 || layout->table_size == 0) {
    SetLastError(static_cast<DWORD>(TRUST_E_NOSIGNATURE));
    return TRUST_E_NOSIGNATURE;
  }
  // A table outside the file, overlapping the headers, or shorter than its own first entry.
  const uint64_t table_end = static_cast<uint64_t>(layout->table_offset) + layout->table_size;
  if (table_end > image->size() || layout->table_offset < layout->security_entry_offset + 8 ||
      layout->table_size < 8) {
    SetLastError(kFileError);
    return TRUST_E_NOSIGNATURE;
  }
  // Only the first certificate entry is read. It must be a revision 0x0200 PKCS signed-data entry
  // no longer than the table; its DER starts after the 8-byte header.
  const size_t entry_length = U32(*image, layout->table_offset);
  const uint16_t revision = U16(*image, layout->table_offset + 4);
  const uint16_t type = U16(*image, layout->table_offset + 6);
  if (entry_length < 8 || entry_length > layout->table_size || revision != 0x0200 || type != 0x0002) {
    SetLastError(kFileError);
    return TRUST_E_NOSIGNATURE;
  }
  const unsigned char* der = image->data() + layout->table_offset + 8;
  PKCS7* p7 = d2i_PKCS7(nullptr, &der, static_cast<long>(entry_length - 8));
  // The signed content must be the indirect-data OID carried as a SEQUENCE, or the result is
  // kAsn1BadTag.
  if (p7 == nullptr || !PKCS7_type_is_signed(p7) || p7->d.sign == nullptr || p7->d.sign->contents == nullptr ||
      OBJ_obj2nid(p7->d.sign->contents->type) != OBJ_txt2nid(kIndirectDataOid) ||
      p7->d.sign->contents->d.other == nullptr || p7->d.sign->contents->d.other->type != V_ASN1_SEQUENCE) {
    PKCS7_free(p7);
    return kAsn1BadTag;
  }
  const ASN1_STRING* sequence = p7->d.sign->contents->d.other->value.sequence;
  const uint8_t* content = ASN1_STRING_get0_data(sequence);
  const size_t content_length = static_cast<size_t>(ASN1_STRING_length(sequence));
  std::optional<SignedDigest> signed_digest = ReadIndirectData(content, content_length);
  if (!signed_digest) {
    PKCS7_free(p7);
    return kAsn1BadTag;
  }
  LONG result = 0;
  // The digest is compared before the signature, so a mismatch returns TRUST_E_BAD_DIGEST without
  // recording any chain.
  if (ImageDigest(*image, *layout, signed_digest->md) != signed_digest->value) {
    result = TRUST_E_BAD_DIGEST;
  } else {
    result = VerifySignature(p7, content, content_length, state);
  }
  PKCS7_free(p7);
  return result;
}

}  // namespace

extern "C" LONG WINAPI WinVerifyTrust(HWND, GUID* pgActionID, LPVOID pWVTData) {
  static const GUID kGenericVerify = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  if (pgActionID == nullptr || !SameGuid(*pgActionID, kGenericVerify)) {
    SetLastError(static_cast<DWORD>(TRUST_E_PROVIDER_UNKNOWN));
    return TRUST_E_PROVIDER_UNKNOWN;
  }
  auto* request = static_cast<WINTRUST_DATA*>(pWVTData);
  if (request == nullptr) return kInvalidArgument;
  // Closing a null or unknown state returns 0 and does nothing. A known state is unregistered
  // under the lock and deleted after it.
  if (request->dwStateAction == WTD_STATEACTION_CLOSE) {
    auto* state = static_cast<TrustState*>(request->hWVTStateData);
    {
      std::lock_guard<std::mutex> lock(g_states_mutex);
      if (state == nullptr || States().erase(state) == 0) return 0;
    }
    delete state;
    request->hWVTStateData = nullptr;
    return 0;
  }
  auto state = std::make_unique<TrustState>();
  state->data.cbStruct = sizeof state->data;
  state->data.pWintrustData = request;
  const LONG result = Verify(*request, *state);
  state->data.dwError = static_cast<DWORD>(result);
  // Only a VERIFY action keeps the state. Other actions drop it when this returns, after the
  // result is recorded in dwError.
  if (request->dwStateAction == WTD_STATEACTION_VERIFY) {
    std::lock_guard<std::mutex> lock(g_states_mutex);
    States().insert(state.get());
    request->hWVTStateData = state.release();
  }
  return result;
}

extern "C" CRYPT_PROVIDER_DATA* WINAPI WTHelperProvDataFromStateData(HANDLE hStateData) {
  std::lock_guard<std::mutex> lock(g_states_mutex);
  auto* state = static_cast<TrustState*>(hStateData);
  // This returns nullptr for any handle not currently registered, including closed ones.
  if (state == nullptr || States().count(state) == 0) return nullptr;
  return &state->data;
}

extern "C" CRYPT_PROVIDER_SGNR* WINAPI WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* pProvData, DWORD idxSigner,
                                                                       BOOL fCounterSigner, DWORD) {
  // Counter-signers are never given. csSigners stays 0 unless verification got as far as recording
  // the signer chain.
  if (pProvData == nullptr || fCounterSigner || idxSigner >= pProvData->csSigners) return nullptr;
  return &pProvData->pasSigners[idxSigner];
}

extern "C" CRYPT_PROVIDER_CERT* WINAPI WTHelperGetProvCertFromChain(CRYPT_PROVIDER_SGNR* pSgnr, DWORD idxCert) {
  if (pSgnr == nullptr || idxCert >= pSgnr->csCertChain) return nullptr;
  return &pSgnr->pasCertChain[idxCert];
}

// ---- The embedded signature as an object (CryptQueryObject and what reads its answer) ----
//
// One query gives a store and a message that share one object; each handle holds a reference,
// and the certificate contexts live as long as the object.

namespace {

// Serials parallel certificates index for index. A certificate that cannot be held adds to
// neither.
struct QueriedSignature {
  std::vector<std::unique_ptr<HeldCertificate>> certificates;
  std::vector<std::vector<BYTE>> serials;  // per certificate, little-endian
  std::vector<BYTE> signer_issuer;
  std::vector<BYTE> signer_serial;  // little-endian
  bool has_signer = false;
};

std::mutex g_queries_mutex;
// Each handle maps to the shared object, which is freed when its last handle closes.
std::map<void*, std::shared_ptr<QueriedSignature>>& Queries() {
  static auto* queries = new std::map<void*, std::shared_ptr<QueriedSignature>>();
  return *queries;
}

// The ASN.1 integer bytes are reversed: 01 02 becomes 02 01.
std::vector<BYTE> LittleEndianSerial(const ASN1_INTEGER* serial) {
  const unsigned char* data = ASN1_STRING_get0_data(serial);
  const int length = ASN1_STRING_length(serial);
  std::vector<BYTE> out;
  for (int i = length - 1; i >= 0; --i) out.push_back(data[i]);
  return out;
}

std::shared_ptr<QueriedSignature> LookupQuery(void* handle) {
  std::lock_guard<std::mutex> lock(g_queries_mutex);
  auto it = Queries().find(handle);
  return it == Queries().end() ? nullptr : it->second;
}

// A handle not in the map gets ERROR_INVALID_HANDLE, and nothing is freed.
BOOL CloseQueryHandle(void* handle) {
  {
    std::lock_guard<std::mutex> lock(g_queries_mutex);
    if (Queries().erase(handle) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  // The handle value itself was allocated to be unique; it goes with its entry.
  delete static_cast<char*>(handle);
  return TRUE;
}

}  // namespace

extern "C" BOOL WINAPI CryptQueryObject(DWORD dwObjectType, const void* pvObject, DWORD dwExpectedContentTypeFlags,
                                        DWORD dwExpectedFormatTypeFlags, DWORD, DWORD* pdwMsgAndCertEncodingType,
                                        DWORD* pdwContentType, DWORD* pdwFormatType, HCERTSTORE* phCertStore,
                                        HCRYPTMSG* phMsg, const void** ppvContext) {
  // Only a file path, embedded PKCS#7 content and binary format are served. pvObject is taken as a
  // wide path.
  if (dwObjectType != CERT_QUERY_OBJECT_FILE || pvObject == nullptr ||
      (dwExpectedContentTypeFlags & CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED) == 0 ||
      (dwExpectedFormatTypeFlags & CERT_QUERY_FORMAT_FLAG_BINARY) == 0) {
    SetLastError(static_cast<DWORD>(CRYPT_E_NO_MATCH));
    return FALSE;
  }
  WINTRUST_FILE_INFO info{};
  info.cbStruct = sizeof info;
  info.pcwszFilePath = static_cast<LPCWSTR>(pvObject);
  std::optional<std::vector<uint8_t>> image = ReadImage(info);
  if (!image) return FALSE;
  std::optional<PeLayout> layout = ParsePe(*image);
  const uint64_t table_end = layout ? static_cast<uint64_t>(layout->table_offset) + layout->table_size : 0;
  // Unlike Verify, this does not check the entry's revision or type, nor whether the table
  // overlaps the headers.
  if (!layout || !layout->has_security_entry || layout->table_offset == 0 || layout->table_size < 8 ||
      table_end > image->size()) {
    SetLastError(static_cast<DWORD>(CRYPT_E_NO_MATCH));
    return FALSE;
  }
  const size_t entry_length = U32(*image, layout->table_offset);
  if (entry_length < 8 || entry_length > layout->table_size) {
    SetLastError(static_cast<DWORD>(CRYPT_E_NO_MATCH));
    return FALSE;
  }
  const unsigned char* der = image->data() + layout->table_offset + 8;
  PKCS7* p7 = d2i_PKCS7(nullptr, &der, static_cast<long>(entry_length - 8));
  if (p7 == nullptr || !PKCS7_type_is_signed(p7) || p7->d.sign == nullptr) {
    PKCS7_free(p7);
    SetLastError(static_cast<DWORD>(CRYPT_E_NO_MATCH));
    return FALSE;
  }
  auto query = std::make_shared<QueriedSignature>();
  if (STACK_OF(X509)* certificates = p7->d.sign->cert) {
    for (int i = 0; i < sk_X509_num(certificates); ++i) {
      X509* certificate = sk_X509_value(certificates, i);
      auto held = Hold(certificate);
      if (!held) continue;
      query->serials.push_back(LittleEndianSerial(X509_get0_serialNumber(certificate)));
      query->certificates.push_back(std::move(held));
    }
  }
  // The serial blobs are pointed at only once both vectors are complete.
  for (size_t i = 0; i < query->certificates.size(); ++i) {
    HeldCertificate& held = *query->certificates[i];
    held.info.SerialNumber = {static_cast<DWORD>(query->serials[i].size()), query->serials[i].data()};
    held.context.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  }
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7);
  // The first SignerInfo's issuer and serial are kept for CryptMsgGetParam. Without
  // issuer_and_serial, has_signer stays false.
  if (signers != nullptr && sk_PKCS7_SIGNER_INFO_num(signers) > 0) {
    PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);
    if (signer->issuer_and_serial != nullptr) {
      query->signer_issuer = NameDer(signer->issuer_and_serial->issuer);
      query->signer_serial = LittleEndianSerial(signer->issuer_and_serial->serial);
      query->has_signer = true;
    }
  }
  PKCS7_free(p7);
  // Two distinct handle values that name the one object.
  auto* store = new char;
  auto* message = new char;
  {
    std::lock_guard<std::mutex> lock(g_queries_mutex);
    Queries()[store] = query;
    Queries()[message] = query;
  }
  if (pdwMsgAndCertEncodingType) *pdwMsgAndCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  if (pdwContentType) *pdwContentType = CERT_QUERY_CONTENT_PKCS7_SIGNED_EMBED;
  if (pdwFormatType) *pdwFormatType = CERT_QUERY_FORMAT_BINARY;
  if (ppvContext) *ppvContext = nullptr;
  // A handle not asked for is closed at once, so the object's life rests only on the returned
  // handles.
  if (phCertStore) {
    *phCertStore = store;
  } else {
    CloseQueryHandle(store);
  }
  if (phMsg) {
    *phMsg = message;
  } else {
    CloseQueryHandle(message);
  }
  return TRUE;
}

extern "C" BOOL WINAPI CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData,
                                        DWORD* pcbData) {
  std::shared_ptr<QueriedSignature> query = LookupQuery(hCryptMsg);
  if (!query || pcbData == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (dwParamType != CMSG_SIGNER_CERT_INFO_PARAM || dwIndex != 0 || !query->has_signer) {
    SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return FALSE;
  }
  // Example: a 50-byte issuer and a 16-byte serial need sizeof(CERT_INFO) + 66. The blobs point
  // into the caller's buffer after the structure.
  const size_t needed = sizeof(CERT_INFO) + query->signer_issuer.size() + query->signer_serial.size();
  // A null buffer is a size query that succeeds.
  if (pvData == nullptr) {
    *pcbData = static_cast<DWORD>(needed);
    return TRUE;
  }
  if (*pcbData < needed) {
    *pcbData = static_cast<DWORD>(needed);
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  auto* info = static_cast<CERT_INFO*>(pvData);
  *info = CERT_INFO{};
  BYTE* tail = static_cast<BYTE*>(pvData) + sizeof(CERT_INFO);
  std::memcpy(tail, query->signer_issuer.data(), query->signer_issuer.size());
  info->Issuer = {static_cast<DWORD>(query->signer_issuer.size()), tail};
  tail += query->signer_issuer.size();
  std::memcpy(tail, query->signer_serial.data(), query->signer_serial.size());
  info->SerialNumber = {static_cast<DWORD>(query->signer_serial.size()), tail};
  *pcbData = static_cast<DWORD>(needed);
  return TRUE;
}

extern "C" BOOL WINAPI CryptMsgClose(HCRYPTMSG hCryptMsg) {
  if (hCryptMsg == nullptr) return TRUE;
  return CloseQueryHandle(hCryptMsg);
}

extern "C" BOOL WINAPI CertCloseStore(HCERTSTORE hCertStore, DWORD) {
  if (hCertStore == nullptr) return TRUE;
  return CloseQueryHandle(hCertStore);
}

extern "C" PCCERT_CONTEXT WINAPI CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD, DWORD, DWORD dwFindType,
                                                            const void* pvFindPara, PCCERT_CONTEXT) {
  std::shared_ptr<QueriedSignature> query = LookupQuery(hCertStore);
  // Only CERT_FIND_SUBJECT_CERT is served. A live handle with another type gets CRYPT_E_NOT_FOUND;
  // a dead handle gets ERROR_INVALID_HANDLE.
  if (!query || dwFindType != CERT_FIND_SUBJECT_CERT || pvFindPara == nullptr) {
    SetLastError(query ? static_cast<DWORD>(CRYPT_E_NOT_FOUND) : ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const auto* want = static_cast<const CERT_INFO*>(pvFindPara);
  auto same = [](const CRYPT_INTEGER_BLOB& a, const CRYPT_INTEGER_BLOB& b) {
    return a.cbData == b.cbData && (a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
  };
  // Issuer and serial must match byte for byte. Both hold little-endian serials, so
  // CryptMsgGetParam's output matches directly. The first match is returned; the previous-context
  // argument is not used.
  for (auto& held : query->certificates) {
    if (same(held->info.Issuer, want->Issuer) && same(held->info.SerialNumber, want->SerialNumber)) {
      held->context.hCertStore = hCertStore;
      return &held->context;
    }
  }
  SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
  return nullptr;
}

// Contexts belong to the object of their query, which their store's handle keeps.
extern "C" BOOL WINAPI CertFreeCertificateContext(PCCERT_CONTEXT) { return TRUE; }

extern "C" DWORD WINAPI CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD, void* pvTypePara,
                                           LPWSTR pszNameString, DWORD cchNameString) {
  std::wstring name;
  if (pCertContext != nullptr && pCertContext->pbCertEncoded != nullptr && dwType == CERT_NAME_ATTR_TYPE &&
      pvTypePara != nullptr) {
    const unsigned char* der = pCertContext->pbCertEncoded;
    X509* certificate = d2i_X509(nullptr, &der, static_cast<long>(pCertContext->cbCertEncoded));
    // With no_name set to 1, OBJ_txt2obj accepts only a dotted numeric OID. Only the first
    // matching subject attribute is read.
    ASN1_OBJECT* oid = OBJ_txt2obj(static_cast<const char*>(pvTypePara), 1);
    if (certificate != nullptr && oid != nullptr) {
      const X509_NAME* subject = X509_get_subject_name(certificate);
      const int index = X509_NAME_get_index_by_OBJ(subject, oid, -1);
      if (index >= 0) {
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
        if (length > 0) {
          const int n = MultiByteToWideChar(CP_UTF8, 0, reinterpret_cast<const char*>(utf8), length, nullptr, 0);
          name.resize(n > 0 ? static_cast<size_t>(n) : 0);
          if (n > 0) {
            MultiByteToWideChar(CP_UTF8, 0, reinterpret_cast<const char*>(utf8), length, name.data(), n);
          }
        }
        OPENSSL_free(utf8);
      }
    }
    ASN1_OBJECT_free(oid);
    X509_free(certificate);
  }
  // With no name found, the result is an empty string and a count of 1.
  const DWORD needed = static_cast<DWORD>(name.size() + 1);
  if (pszNameString == nullptr || cchNameString == 0) return needed;
  // The result is truncated to fit: a 7-character name with cchNameString 4 copies 3 characters
  // plus the NUL and returns 4.
  const DWORD copy = needed <= cchNameString ? needed - 1 : cchNameString - 1;
  std::memcpy(pszNameString, name.data(), copy * sizeof(WCHAR));
  pszNameString[copy] = 0;
  return copy + 1;
}
