/*
 * Answers installer questions through Windows APIs. It hashes a file with CNG SHA-256, checks
 * Authenticode through WinVerifyTrust and reads the embedded signer's common name through
 * CryptoAPI. It reads version strings from a file's version resource or, for installer packages,
 * from msi.dll loaded at call time, and reads the Session Manager's pending rename list and a
 * marker key. The functions share no state and each opens and releases its own handles;
 * FileSha256Hex builds on HashFileSha256 and SignerCommonNameMatches builds on SignerCommonName.
 * Failures come back as an empty string, an empty vector or false.
 */
#include "service/host/installer_file_checks.h"

#include <bcrypt.h>
#include <msi.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <winver.h>

#include <cstdio>
#include <cwchar>
#include <memory>

#include "service/host/dotted_version.h"

namespace keelstone::windows {
namespace {

// Bytes asked for per ReadFile call while hashing; one heap buffer of this size is reused for the
// whole file.
constexpr DWORD kHashChunk = 65536;

// Converts `length` UTF-16 units, which need no terminator, in two passes: the first call with a
// null buffer returns the byte count, and the second fills a string of exactly that size. A zero
// or negative length, or a failed size query, gives an empty string.
std::string ToUtf8(const wchar_t* text, int length) {
  if (length <= 0) return std::string();
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::string();
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), bytes, nullptr, nullptr);
  return out;
}

// A space or a code in 9..13 (tab, line feed, vertical tab, form feed, carriage return), the same
// set the C locale's isspace accepts.
bool IsBlank(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// Cuts blanks from both ends, so "  Signer\t" becomes "Signer"; an all-blank or empty text gives
// an empty string.
std::string Trimmed(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// ASCII-only lowering: other characters pass unchanged, so comparisons built on these ignore case
// only for A to Z.
wchar_t LowerW(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares exactly the first n units of each, without stopping at a NUL, so the caller must make
// sure both hold at least n units.
bool EqualsIgnoringCase(const wchar_t* a, const wchar_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (LowerW(a[i]) != LowerW(b[i])) return false;
  }
  return true;
}

// The Windows Installer entry points, looked up in msi.dll by their exported names.
using MsiOpenPackageExFn = UINT(WINAPI*)(LPCWSTR, DWORD, MSIHANDLE*);
using MsiGetProductPropertyFn = UINT(WINAPI*)(MSIHANDLE, LPCWSTR, LPWSTR, LPDWORD);
using MsiCloseHandleFn = UINT(WINAPI*)(MSIHANDLE);
using MsiEnumRelatedProductsFn = UINT(WINAPI*)(LPCWSTR, DWORD, DWORD, LPWSTR);
using MsiGetProductInfoExFn = UINT(WINAPI*)(LPCWSTR, LPCWSTR, MSIINSTALLCONTEXT, LPCWSTR, LPWSTR, LPDWORD);

// Casts through a plain function-pointer type to turn GetProcAddress's result into the wanted
// signature; a missing export gives nullptr, which callers test.
template <class F>
F MsiEntry(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// Deleter for the Library handle, so a loaded msi.dll is freed on every return path; a null module
// is skipped.
struct LibraryCloser {
  void operator()(HMODULE module) const {
    if (module != nullptr) FreeLibrary(module);
  }
};
using Library = std::unique_ptr<std::remove_pointer_t<HMODULE>, LibraryCloser>;

}  // namespace

// Hashes from the handle's current position to end of file, so a handle already read from hashes
// only the rest; out32 must hold 32 bytes. The hash object is destroyed before its algorithm
// provider is closed, as CNG requires.
bool HashFileSha256(HANDLE file, uint8_t* out32) {
  if (file == nullptr || file == INVALID_HANDLE_VALUE || out32 == nullptr) return false;
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return false;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
  if (ok) {
    // On the heap rather than the stack because of its 64 KiB size.
    std::unique_ptr<BYTE[]> buffer(new BYTE[kHashChunk]);
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(file, buffer.get(), kHashChunk, &got, nullptr)) {
        ok = false;
        break;
      }
      // A successful synchronous ReadFile that returns zero bytes marks end of file.
      if (got == 0) break;
      if (!BCRYPT_SUCCESS(BCryptHashData(hash, buffer.get(), got, 0))) {
        ok = false;
        break;
      }
    }
    // The digest is finished, and out32 written, only when every read and every hash step
    // succeeded.
    if (ok) ok = BCRYPT_SUCCESS(BCryptFinishHash(hash, out32, 32, 0));
  }
  if (hash != nullptr) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return ok;
}

std::string FileSha256Hex(const std::wstring& path) {
  if (path.empty()) return std::string();
  // FILE_SHARE_READ lets other readers in but refuses writers while the hash runs, and opening
  // fails if another handle already has the file open for writing.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::string();
  uint8_t digest[32];
  const bool ok = HashFileSha256(file, digest);
  CloseHandle(file);
  if (!ok) return std::string();
  // Each byte becomes two lower-case digits, high nibble first: 0xA7 becomes "a7", so 32 bytes
  // give 64 characters.
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Only a zero result counts as verified. The second WinVerifyTrust call, with
// WTD_STATEACTION_CLOSE, releases the state the first call left in data.hWVTStateData, and it runs
// whatever the first call returned.
bool AuthenticodeVerifies(const std::wstring& path) {
  if (path.empty()) return false;
  WINTRUST_FILE_INFO file_info = {};
  file_info.cbStruct = sizeof(file_info);
  file_info.pcwszFilePath = path.c_str();
  WINTRUST_DATA data = {};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file_info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = 0;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG result = WinVerifyTrust(nullptr, &action, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(nullptr, &action, &data);
  return result == 0;
}

// Opens the file's embedded PKCS#7 signature, takes the first signer's issuer and serial number
// from the message, and looks up the matching certificate in the signature's own store before
// reading its subject common name.
std::wstring SignerCommonName(const std::wstring& path) {
  if (path.empty()) return std::wstring();
  HCERTSTORE store = nullptr;
  HCRYPTMSG message = nullptr;
  DWORD encoding = 0;
  DWORD content_type = 0;
  DWORD format_type = 0;
  if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                        CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &content_type, &format_type, &store, &message,
                        nullptr)) {
    return std::wstring();
  }
  std::wstring name;
  DWORD info_size = 0;
  // Size-query pattern: a call with a null buffer reports the bytes needed for the signer's
  // CERT_INFO, which the second call fills.
  if (CryptMsgGetParam(message, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &info_size) && info_size > 0) {
    std::unique_ptr<BYTE[]> info_bytes(new BYTE[info_size]);
    auto* info = reinterpret_cast<PCERT_INFO>(info_bytes.get());
    if (CryptMsgGetParam(message, CMSG_SIGNER_CERT_INFO_PARAM, 0, info, &info_size)) {
      // CERT_FIND_SUBJECT_CERT matches on Issuer and SerialNumber only, so a zeroed CERT_INFO that
      // carries just those two fields is enough as the query.
      CERT_INFO query = {};
      query.Issuer = info->Issuer;
      query.SerialNumber = info->SerialNumber;
      PCCERT_CONTEXT certificate = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                              CERT_FIND_SUBJECT_CERT, &query, nullptr);
      if (certificate != nullptr) {
        char oid[] = szOID_COMMON_NAME;
        // The returned length counts the terminating NUL, so 1 means the certificate has no common
        // name; only a length above 1 is read.
        const DWORD length = CertGetNameStringW(certificate, CERT_NAME_ATTR_TYPE, 0, oid, nullptr, 0);
        if (length > 1) {
          std::wstring buffer(length, L'\0');
          CertGetNameStringW(certificate, CERT_NAME_ATTR_TYPE, 0, oid, buffer.data(), length);
          // Drops the terminator; the assignment through c_str() also stops at any NUL inside the
          // name.
          buffer.resize(length - 1);
          name = buffer.c_str();
        }
        CertFreeCertificateContext(certificate);
      }
    }
  }
  // Store and message are released only after the certificate context taken from the store has
  // been freed.
  if (store != nullptr) CertCloseStore(store, 0);
  if (message != nullptr) CryptMsgClose(message);
  return name;
}

// Compares UTF-8 bytes with only ASCII letters folded, so other bytes must match exactly. For
// example, expected " Example Signer " matches a signer named "EXAMPLE SIGNER".
bool SignerCommonNameMatches(const std::wstring& path, const std::string& expected) {
  const std::string want = Trimmed(expected);
  if (want.empty()) return false;
  const std::wstring signer = SignerCommonName(path);
  const std::string have = Trimmed(ToUtf8(signer.c_str(), static_cast<int>(signer.size())));
  // The equal-size test keeps the loop's index inside `want`.
  if (have.empty() || have.size() != want.size()) return false;
  for (size_t i = 0; i < have.size(); ++i) {
    if (Lower(have[i]) != Lower(want[i])) return false;
  }
  return true;
}

// Loads the whole version block, reads the first language and code page pair from
// \VarFileInfo\Translation, and asks for \StringFileInfo\<language><code page>\<name>. For
// example, pair 0x0409 and 0x04b0 gives \StringFileInfo\040904b0\ProductVersion.
std::string VersionResourceString(const std::wstring& path, const wchar_t* name) {
  if (path.empty() || name == nullptr) return std::string();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return std::string();
  std::unique_ptr<BYTE[]> block(new BYTE[size]);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, block.get())) return std::string();
  void* translation = nullptr;
  UINT translation_size = 0;
  // One translation entry is two WORDs, 4 bytes; anything shorter means there is no pair to read.
  if (!VerQueryValueW(block.get(), L"\\VarFileInfo\\Translation", &translation, &translation_size) ||
      translation == nullptr || translation_size < 4) {
    return std::string();
  }
  const WORD* pair = static_cast<const WORD*>(translation);
  wchar_t query[160];
  // %04x writes lower-case hex; swprintf returns a negative value when the text does not fit in
  // 160 characters.
  if (swprintf(query, 160, L"\\StringFileInfo\\%04x%04x\\%ls", pair[0], pair[1], name) < 0) return std::string();
  void* value = nullptr;
  UINT value_chars = 0;
  if (!VerQueryValueW(block.get(), query, &value, &value_chars) || value == nullptr || value_chars == 0) {
    return std::string();
  }
  const auto* text = static_cast<const wchar_t*>(value);
  // For string values, the length comes back in characters and may include the terminator, so
  // trailing NULs are stripped before converting.
  size_t length = value_chars;
  while (length > 0 && text[length - 1] == L'\0') --length;
  return ToUtf8(text, static_cast<int>(length));
}

// The ProductVersion string of an executable's version resource, read under its first translation.
std::string FileProductVersion(const std::wstring& path) { return VersionResourceString(path, L"ProductVersion"); }

// Opens the package through msi.dll entry points looked up at run time, with
// MSIOPENPACKAGEFLAGS_IGNOREMACHINESTATE, and reads its ProductVersion property.
std::string MsiPackageProductVersion(const std::wstring& path) {
  if (path.empty()) return std::string();
  std::wstring full = path;
  wchar_t buffer[MAX_PATH * 4];
  const DWORD n = GetFullPathNameW(path.c_str(), MAX_PATH * 4, buffer, nullptr);
  // If the full-path conversion fails or needs a bigger buffer, the path is passed on as given.
  if (n > 0 && n < MAX_PATH * 4) full.assign(buffer, n);
  Library msi(LoadLibraryW(L"msi.dll"));
  if (!msi) return std::string();
  auto open = MsiEntry<MsiOpenPackageExFn>(msi.get(), "MsiOpenPackageExW");
  auto property = MsiEntry<MsiGetProductPropertyFn>(msi.get(), "MsiGetProductPropertyW");
  auto close = MsiEntry<MsiCloseHandleFn>(msi.get(), "MsiCloseHandle");
  if (open == nullptr || property == nullptr || close == nullptr) return std::string();
  MSIHANDLE package = 0;
  if (open(full.c_str(), MSIOPENPACKAGEFLAGS_IGNOREMACHINESTATE, &package) != ERROR_SUCCESS) return std::string();
  std::string out;
  wchar_t empty[1] = {L'\0'};
  DWORD length = 0;
  // A query with zero capacity returns ERROR_MORE_DATA and the length without its terminator. Any
  // other result, including success for an empty value, leaves the answer empty; the second call
  // gets length + 1.
  if (property(package, L"ProductVersion", empty, &length) == ERROR_MORE_DATA) {
    std::wstring value(static_cast<size_t>(length) + 1, L'\0');
    DWORD capacity = length + 1;
    if (property(package, L"ProductVersion", value.data(), &capacity) == ERROR_SUCCESS) {
      out = ToUtf8(value.c_str(), static_cast<int>(std::wcslen(value.c_str())));
    }
  }
  // The package handle is closed here, before the Library destructor unloads msi.dll at return.
  close(package);
  return out;
}

// Takes index 0 of the products sharing the upgrade code, which is the first related product, and
// reads its per-machine VersionString into a 64-unit buffer.
std::string InstalledPackageVersion(const std::wstring& upgrade_code) {
  if (upgrade_code.empty()) return std::string();
  Library msi(LoadLibraryW(L"msi.dll"));
  if (!msi) return std::string();
  auto related = MsiEntry<MsiEnumRelatedProductsFn>(msi.get(), "MsiEnumRelatedProductsW");
  auto info = MsiEntry<MsiGetProductInfoExFn>(msi.get(), "MsiGetProductInfoExW");
  if (related == nullptr || info == nullptr) return std::string();
  // A product code is a 38-character braced GUID string, plus the terminator.
  wchar_t product[39] = {};
  if (related(upgrade_code.c_str(), 0, 0, product) != ERROR_SUCCESS) return std::string();
  wchar_t version[64] = {};
  DWORD capacity = 64;
  if (info(product, nullptr, MSIINSTALLCONTEXT_MACHINE, L"VersionString", version, &capacity) != ERROR_SUCCESS) {
    return std::string();
  }
  std::string out;
  // Narrows each UTF-16 unit to a char by truncation, which keeps ASCII text intact.
  for (size_t i = 0; i < 64 && version[i] != L'\0'; ++i) out.push_back(static_cast<char>(version[i]));
  return out;
}

// Tries ".msi", then ".exe". The name must be strictly longer than prefix plus suffix, so the
// candidate is never empty. For example, prefix "pkg-" and name "PKG-1.2.3.MSI" give "1.2.3",
// returned only if ParseDottedVersion accepts it.
std::string ExtractFileVersion(const std::wstring& name, const std::wstring& prefix) {
  for (const wchar_t* suffix : {L".msi", L".exe"}) {
    const size_t s = std::wcslen(suffix);
    if (name.size() <= prefix.size() + s) continue;
    if (!EqualsIgnoringCase(name.c_str(), prefix.c_str(), prefix.size())) continue;
    if (!EqualsIgnoringCase(name.c_str() + name.size() - s, suffix, s)) continue;
    std::string candidate;
    // Narrowing by truncation, as in InstalledPackageVersion.
    for (size_t i = prefix.size(); i < name.size() - s; ++i) candidate.push_back(static_cast<char>(name[i]));
    DottedVersion parsed;
    if (ParseDottedVersion(candidate, parsed)) return candidate;
  }
  return std::string();
}

// Reads the REG_MULTI_SZ value into a buffer with two zero units beyond the reported size, so the
// parse always finds a terminator even when the stored data lacks its closing NULs.
std::vector<std::wstring> ReadPendingFileRenames() {
  std::vector<std::wstring> entries;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return entries;
  }
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, kPendingRenamesValue, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_MULTI_SZ || size <= 2) {
    RegCloseKey(key);
    return entries;
  }
  std::vector<wchar_t> data(size / sizeof(wchar_t) + 2, L'\0');
  // The second read is capped at the first reported capacity, which keeps the two guard units
  // zero.
  DWORD read = static_cast<DWORD>((data.size() - 2) * sizeof(wchar_t));
  const LSTATUS rc = RegQueryValueExW(key, kPendingRenamesValue, nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                                      &read);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_MULTI_SZ) return entries;
  // Source and target alternate; an empty target means "delete the source". The list ends at
  // the empty entry that the two closing NULs make.
  const size_t units = read / sizeof(wchar_t);
  size_t at = 0;
  while (at < units) {
    const size_t begin = at;
    while (at < units && data[at] != L'\0') ++at;
    // An empty entry ends the list only when the next unit is also NUL or the data ends; otherwise
    // it is an empty target and is kept. For example, A\0\0B\0C\0\0 gives "A", "", "B", "C".
    if (at == begin && (at + 1 >= units || data[at + 1] == L'\0')) break;
    entries.emplace_back(data.data() + begin, at - begin);
    ++at;
  }
  return entries;
}

// Lowers ASCII letters, then looks for any entry holding the drivers-folder fragment anywhere and
// ending in ".sys"; source and target entries are tested alike.
bool HasPendingDriverRename(const std::vector<std::wstring>& entries) {
  for (const std::wstring& entry : entries) {
    std::wstring lower = entry;
    for (wchar_t& c : lower) c = LowerW(c);
    if (lower.find(L"\\drivers\\ostrik") != std::wstring::npos && lower.size() >= 4 &&
        lower.compare(lower.size() - 4, 4, L".sys") == 0) {
      return true;
    }
  }
  return false;
}

// Only whether the key exists matters. It is opened in the 64-bit view so a 32-bit build sees the
// same key, and it is closed at once.
bool IsDriverSwapPending() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDriverSwapMarkerKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(key);
  return true;
}

}  // namespace keelstone::windows
