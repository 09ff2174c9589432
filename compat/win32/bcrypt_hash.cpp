// BCrypt hashing over OpenSSL: the SHA-256 provider. Results are NTSTATUS values; a failure
// injected for one of these functions is returned as the NTSTATUS the test chose.
#include <bcrypt.h>
#include <openssl/evp.h>

#include <cstring>

#include "compat/win32/fault_injection.h"
#include "compat/win32/handle_table.h"
#include "compat/win32/text.h"

namespace {

// Each failure path below returns one of these codes; an injected failure can instead return any
// value the test stored.
constexpr NTSTATUS kSuccess = 0;
constexpr NTSTATUS kInvalidHandle = static_cast<NTSTATUS>(0xC0000008);
constexpr NTSTATUS kInvalidParameter = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS kNoMemory = static_cast<NTSTATUS>(0xC0000017);
constexpr NTSTATUS kBufferTooSmall = static_cast<NTSTATUS>(0xC0000023);
constexpr NTSTATUS kNotSupported = static_cast<NTSTATUS>(0xC00000BB);
constexpr NTSTATUS kNotFound = static_cast<NTSTATUS>(0xC0000225);
// BCryptCreateHash rejects a caller buffer smaller than this, but the hash state itself lives in
// HashObject's OpenSSL context, so the buffer is only size-checked.
constexpr ULONG kObjectLength = 312;  // what the provider asks callers to reserve per hash
// SHA-256 output size in bytes; BCryptFinishHash and BCryptHash demand an output buffer of exactly
// this length, so a larger buffer fails too.
constexpr ULONG kDigestLength = 32;

// Holds no state. Its handle only shows that a provider was opened, and its kind is what
// BCryptGetProperty, BCryptCreateHash and BCryptHash check.
class AlgorithmObject : public keelstone::win32::HandleObject {
 public:
  keelstone::win32::HandleKind Kind() const override { return keelstone::win32::HandleKind::kHashAlgorithm; }
};

// One running SHA-256 computation reached through the handle table; its OpenSSL context is freed
// when the object is destroyed.
class HashObject : public keelstone::win32::HandleObject {
 public:
  // EVP_MD_CTX_new can return null; BCryptCreateHash checks ctx before the object gets a handle.
  HashObject() : ctx(EVP_MD_CTX_new()) {}
  ~HashObject() override { EVP_MD_CTX_free(ctx); }
  keelstone::win32::HandleKind Kind() const override { return keelstone::win32::HandleKind::kHash; }
  EVP_MD_CTX* ctx;
  // Set by BCryptFinishHash; after that, BCryptHashData and BCryptFinishHash report an invalid
  // handle, and only BCryptDestroyHash still succeeds.
  bool finished = false;
};

// If a failure was queued for `name`, the stored DWORD becomes the NTSTATUS. Each caller returns
// it before checking any argument.
bool Injected(const char* name, NTSTATUS* status) {
  DWORD value;
  if (!keelstone::win32::TakeInjectedFailure(name, &value)) return false;
  *status = static_cast<NTSTATUS>(value);
  return true;
}

// BCrypt handle types are void pointers, and the shared handle table is keyed by HANDLE.
HANDLE AsHandle(PVOID p) { return static_cast<HANDLE>(p); }

}  // namespace

extern "C" NTSTATUS WINAPI BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm,
                                                       LPCWSTR pszAlgId, LPCWSTR pszImplementation,
                                                       ULONG dwFlags) {
  NTSTATUS status;
  if (Injected("BCryptOpenAlgorithmProvider", &status)) return status;
  // Any nonzero dwFlags is rejected rather than ignored, including a request for a keyed provider.
  if (phAlgorithm == nullptr || pszAlgId == nullptr || dwFlags != 0) return kInvalidParameter;
  // The id is compared after AsciiLower against lowercase sha256, so SHA-256 is the only algorithm
  // offered.
  if (keelstone::win32::AsciiLower(pszAlgId) != L"sha256") return kNotFound;
  // A null implementation means the default; a named one must equal the primitive provider string
  // exactly.
  if (pszImplementation != nullptr && std::wstring(pszImplementation) != MS_PRIMITIVE_PROVIDER) {
    return kNotFound;
  }
  *phAlgorithm = keelstone::win32::InsertHandle(std::make_shared<AlgorithmObject>());
  return kSuccess;
}

extern "C" NTSTATUS WINAPI BCryptGetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty,
                                             PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult,
                                             ULONG) {
  NTSTATUS status;
  if (Injected("BCryptGetProperty", &status)) return status;
  // Properties are answered only on algorithm handles; a hash handle fails here.
  if (!keelstone::win32::LookupHandleOfKind(AsHandle(hObject), keelstone::win32::HandleKind::kHashAlgorithm)) {
    return kInvalidHandle;
  }
  if (pszProperty == nullptr || pcbResult == nullptr) return kInvalidParameter;
  ULONG value;
  std::wstring name = pszProperty;
  // Both properties are ULONGs; the object length query answers 312 and sets *pcbResult to
  // sizeof(ULONG).
  if (name == BCRYPT_OBJECT_LENGTH) {
    value = kObjectLength;
  } else if (name == BCRYPT_HASH_LENGTH) {
    value = kDigestLength;
  } else {
    return kNotSupported;
  }
  *pcbResult = sizeof(ULONG);
  // A null output buffer is a size query and succeeds whatever cbOutput is.
  if (pbOutput == nullptr) return kSuccess;
  if (cbOutput < sizeof(ULONG)) return kBufferTooSmall;
  std::memcpy(pbOutput, &value, sizeof(ULONG));
  return kSuccess;
}

extern "C" NTSTATUS WINAPI BCryptCreateHash(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_HASH_HANDLE* phHash,
                                            PUCHAR pbHashObject, ULONG cbHashObject, PUCHAR pbSecret,
                                            ULONG cbSecret, ULONG dwFlags) {
  NTSTATUS status;
  if (Injected("BCryptCreateHash", &status)) return status;
  if (!keelstone::win32::LookupHandleOfKind(AsHandle(hAlgorithm), keelstone::win32::HandleKind::kHashAlgorithm)) {
    return kInvalidHandle;
  }
  if (phHash == nullptr || dwFlags != 0) return kInvalidParameter;
  if (pbSecret != nullptr || cbSecret != 0) return kNotSupported;  // keyed hashing is not used
  // A null object buffer is accepted; a non-null one only has its size checked.
  if (pbHashObject != nullptr && cbHashObject < kObjectLength) return kBufferTooSmall;
  auto hash = std::make_shared<HashObject>();
  // A failure to allocate the context and a failure to initialise it are both reported as out of
  // memory. No handle is created, and the shared_ptr frees the object.
  if (hash->ctx == nullptr || EVP_DigestInit_ex(hash->ctx, EVP_sha256(), nullptr) != 1) return kNoMemory;
  *phHash = keelstone::win32::InsertHandle(hash);
  return kSuccess;
}

extern "C" NTSTATUS WINAPI BCryptHashData(BCRYPT_HASH_HANDLE hHash, PUCHAR pbInput, ULONG cbInput,
                                          ULONG) {
  NTSTATUS status;
  if (Injected("BCryptHashData", &status)) return status;
  // A failed lookup and a finished hash both count as an invalid handle.
  auto hash = keelstone::win32::LookupHandleAs<HashObject>(AsHandle(hHash), keelstone::win32::HandleKind::kHash);
  if (!hash || hash->finished) return kInvalidHandle;
  // Null input is allowed only with zero length; a zero-length call skips OpenSSL and leaves the
  // running digest unchanged.
  if (pbInput == nullptr && cbInput != 0) return kInvalidParameter;
  if (cbInput != 0 && EVP_DigestUpdate(hash->ctx, pbInput, cbInput) != 1) return kInvalidParameter;
  return kSuccess;
}

extern "C" NTSTATUS WINAPI BCryptFinishHash(BCRYPT_HASH_HANDLE hHash, PUCHAR pbOutput, ULONG cbOutput,
                                            ULONG) {
  NTSTATUS status;
  if (Injected("BCryptFinishHash", &status)) return status;
  auto hash = keelstone::win32::LookupHandleAs<HashObject>(AsHandle(hHash), keelstone::win32::HandleKind::kHash);
  if (!hash || hash->finished) return kInvalidHandle;
  if (pbOutput == nullptr || cbOutput != kDigestLength) return kInvalidParameter;
  unsigned int n = 0;
  // n must also equal 32, so only a full SHA-256 digest counts as success.
  if (EVP_DigestFinal_ex(hash->ctx, pbOutput, &n) != 1 || n != kDigestLength) return kInvalidParameter;
  hash->finished = true;
  return kSuccess;
}

extern "C" NTSTATUS WINAPI BCryptDestroyHash(BCRYPT_HASH_HANDLE hHash) {
  // Only the kind is checked, so finished and unfinished hashes can both be destroyed; the context
  // goes with the HashObject.
  if (!keelstone::win32::LookupHandleOfKind(AsHandle(hHash), keelstone::win32::HandleKind::kHash)) {
    return kInvalidHandle;
  }
  keelstone::win32::RemoveHandle(AsHandle(hHash));
  return kSuccess;
}

// Hashes created from this provider hold no reference to it, so they stay usable after it is
// closed.
extern "C" NTSTATUS WINAPI BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG) {
  if (!keelstone::win32::LookupHandleOfKind(AsHandle(hAlgorithm), keelstone::win32::HandleKind::kHashAlgorithm)) {
    return kInvalidHandle;
  }
  keelstone::win32::RemoveHandle(AsHandle(hAlgorithm));
  return kSuccess;
}

extern "C" NTSTATUS WINAPI BCryptHash(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbSecret, ULONG cbSecret, PUCHAR pbInput,
                                      ULONG cbInput, PUCHAR pbOutput, ULONG cbOutput) {
  NTSTATUS status;
  if (Injected("BCryptHash", &status)) return status;
  // The predefined SHA-256 pseudo-handle works without opening a provider; any other value must be
  // a live algorithm handle.
  const bool pseudo = hAlgorithm == BCRYPT_SHA256_ALG_HANDLE;
  if (!pseudo && !keelstone::win32::LookupHandleOfKind(AsHandle(hAlgorithm), keelstone::win32::HandleKind::kHashAlgorithm)) {
    return kInvalidHandle;
  }
  if (pbSecret != nullptr || cbSecret != 0) return kNotSupported;  // keyed hashes are not modelled
  // Same input rule as BCryptHashData: null input needs zero length.
  if ((pbInput == nullptr && cbInput != 0) || pbOutput == nullptr) return kInvalidParameter;
  if (cbOutput != kDigestLength) return kInvalidParameter;
  unsigned int written = 0;
  // When pbInput is null, cbInput is zero, so a non-null empty literal is passed and the result is
  // the digest of empty input.
  if (EVP_Digest(pbInput == nullptr ? "" : static_cast<const void*>(pbInput), cbInput, pbOutput, &written,
                 EVP_sha256(), nullptr) != 1) {
    // Every OpenSSL failure here is mapped to out of memory.
    return kNoMemory;
  }
  return kSuccess;
}
