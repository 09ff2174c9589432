// Certificate names as CryptoAPI renders them, and the SHA-1 property of a certificate, over
// OpenSSL.
#include <wincrypt.h>
#include <windows.h>

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "compat/win32/text.h"

namespace {

// The keys CryptoAPI writes for the attribute types it knows; others appear as "OID.<dotted>".
const std::map<std::string, std::string>& X500Keys() {
  // The map is allocated once and never freed, so it stays valid during static destruction. Keys
  // are dotted strings as produced by DottedOid.
  static const auto* keys = new std::map<std::string, std::string>{
      {"2.5.4.3", "CN"},       {"2.5.4.4", "SN"},  {"2.5.4.5", "SERIALNUMBER"},
      {"2.5.4.6", "C"},        {"2.5.4.7", "L"},   {"2.5.4.8", "S"},
      {"2.5.4.9", "STREET"},   {"2.5.4.10", "O"},  {"2.5.4.11", "OU"},
      {"2.5.4.12", "T"},       {"2.5.4.42", "G"},  {"2.5.4.43", "I"},
      {"2.5.4.17", "PostalCode"}, {"2.5.4.13", "Description"},
      {"1.2.840.113549.1.9.1", "E"}, {"0.9.2342.19200300.100.1.25", "DC"},
  };
  return *keys;
}

std::string DottedOid(const ASN1_OBJECT* object) {
  char buffer[128];
  // The final argument 1 asks for numeric dotted form. A failed or buffer-filling conversion gives
  // an empty string, which matches no key and renders as "OID.".
  int n = OBJ_obj2txt(buffer, sizeof buffer, object, 1);
  return n > 0 && static_cast<size_t>(n) < sizeof buffer ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

bool NeedsQuotes(const std::string& value) {
  // Empty values, values with a leading or trailing space, and values containing a separator or
  // special character are quoted.
  if (value.empty()) return true;
  if (value.front() == ' ' || value.back() == ' ') return true;
  return value.find_first_of(",+=\"\n<>#;") != std::string::npos;
}

std::string Quoted(const std::string& value) {
  std::string out = "\"";
  // Embedded quotes are doubled: a"b becomes "a""b".
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string RenderName(const X509_NAME* name, DWORD type) {
  // The low 16 bits pick the format (X500 keys, dotted OIDs, or bare values); the higher bits are
  // option flags tested below.
  const DWORD kind = type & 0xffff;
  std::vector<std::vector<const X509_NAME_ENTRY*>> rdns;
  int last_set = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    // Consecutive entries with the same set number form one multi-valued RDN. For example, sets
    // 0,1,1,2 give groups of 1, 2 and 1 entries.
    const int set = X509_NAME_ENTRY_set(entry);
    if (rdns.empty() || set != last_set) rdns.emplace_back();
    rdns.back().push_back(entry);
    last_set = set;
  }
  // Reversing changes only the order of the RDNs; values inside a multi-valued RDN keep their
  // order.
  if (type & CERT_NAME_STR_REVERSE_FLAG) std::reverse(rdns.begin(), rdns.end());
  // If both flags are set, the semicolon separator wins over CRLF; without either, RDNs are joined
  // by comma and space.
  const char* rdn_separator = (type & CERT_NAME_STR_SEMICOLON_FLAG) ? "; "
                              : (type & CERT_NAME_STR_CRLF_FLAG)    ? "\r\n"
                                                                    : ", ";
  const char* value_separator = (type & CERT_NAME_STR_NO_PLUS_FLAG) ? " " : " + ";
  std::string out;
  for (size_t r = 0; r < rdns.size(); ++r) {
    if (r != 0) out += rdn_separator;
    for (size_t v = 0; v < rdns[r].size(); ++v) {
      if (v != 0) out += value_separator;
      const X509_NAME_ENTRY* entry = rdns[r][v];
      const std::string oid = DottedOid(X509_NAME_ENTRY_get_object(entry));
      if (kind == CERT_X500_NAME_STR) {
        auto known = X500Keys().find(oid);
        out += known != X500Keys().end() ? known->second : "OID." + oid;
        out += '=';
      } else if (kind == CERT_OID_NAME_STR) {
        out += oid + "=";
      }
      unsigned char* utf8 = nullptr;
      // If conversion fails, utf8 stays null and the value is empty, so it is rendered as ""
      // unless quoting is turned off.
      const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
      std::string value = length > 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(length)) : "";
      OPENSSL_free(utf8);
      out += (!(type & CERT_NAME_STR_NO_QUOTING_FLAG) && NeedsQuotes(value)) ? Quoted(value) : value;
    }
  }
  return out;
}

}  // namespace

extern "C" DWORD WINAPI CertNameToStrW(DWORD, PCERT_NAME_BLOB pName, DWORD dwStrType, LPWSTR psz, DWORD csz) {
  std::wstring text;
  // A missing, empty or unparsable name renders as empty text, so the call still returns 1 and
  // writes only a terminator.
  if (pName != nullptr && pName->pbData != nullptr && pName->cbData > 0) {
    const unsigned char* der = pName->pbData;
    X509_NAME* name = d2i_X509_NAME(nullptr, &der, static_cast<long>(pName->cbData));
    if (name != nullptr) {
      text = keelstone::win32::ToWide(RenderName(name, dwStrType));
      X509_NAME_free(name);
    }
  }
  const DWORD needed = static_cast<DWORD>(text.size() + 1);
  // With no buffer, the result is the full length including the terminator.
  if (psz == nullptr || csz == 0) return needed;
  // Text that doesn't fit is truncated and still terminated. For example, 10 characters with csz 5
  // copies 4 and returns 5, less than the size query's 11.
  const DWORD copied = std::min<DWORD>(csz - 1, static_cast<DWORD>(text.size()));
  std::memcpy(psz, text.data(), copied * sizeof(WCHAR));
  psz[copied] = 0;
  return copied + 1;
}

extern "C" BOOL WINAPI CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData,
                                                         DWORD* pcbData) {
  if (pCertContext == nullptr || pcbData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (dwPropId != CERT_SHA1_HASH_PROP_ID) {
    SetLastError(static_cast<DWORD>(0x80092004));  // CRYPT_E_NOT_FOUND
    return FALSE;
  }
  // A null pvData is a size query and succeeds with the SHA-1 length.
  if (pvData == nullptr) {
    *pcbData = SHA_DIGEST_LENGTH;
    return TRUE;
  }
  // A short buffer gets the needed size back together with ERROR_MORE_DATA.
  if (*pcbData < SHA_DIGEST_LENGTH) {
    *pcbData = SHA_DIGEST_LENGTH;
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  // The SHA-1 is computed from the encoded certificate on every call, not read from a stored
  // property.
  SHA1(pCertContext->pbCertEncoded, pCertContext->cbCertEncoded, static_cast<unsigned char*>(pvData));
  *pcbData = SHA_DIGEST_LENGTH;
  return TRUE;
}
