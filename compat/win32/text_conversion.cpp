// MultiByteToWideChar / WideCharToMultiByte for UTF-8 (and the ANSI code page, which is UTF-8 on
// these machines). WCHAR is 32 bits here: one unit per code point. Surrogate pairs that arrive in
// two units are joined; unpaired surrogates and invalid UTF-8 become U+FFFD unless the caller
// asked for strict conversion.
#include <cstdlib>
#include <cstring>
#include <string>

#include "compat/win32/text.h"

namespace {

// Stands in for each invalid sequence unless strict conversion was asked for.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]; advances i over a maximal invalid subpart on error.
bool DecodeOne(const unsigned char* s, size_t n, size_t& i, char32_t& out) {
  unsigned char c = s[i];
  if (c < 0x80) {
    out = c;
    ++i;
    return true;
  }
  // Lead bytes C0, C1 and F5 to FF are rejected. lo and hi narrow only the first continuation
  // byte: E0 needs A0..BF (no overlong forms), ED needs 80..9F (no surrogates), F0 needs 90..BF,
  // and F4 needs 80..8F (nothing above U+10FFFF).
  size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // A bad lead byte or a stray continuation byte consumes one byte and yields one replacement.
    ++i;
    return false;
  }
  size_t j = i + 1;
  for (size_t k = 0; k < need; ++k, ++j) {
    if (j >= n) {
      // A truncated sequence consumes everything up to the end, so a trailing E2 82 gives a single
      // U+FFFD.
      i = j;
      return false;
    }
    unsigned char b = s[j];
    unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
    if (b < l || b > h) {
      // The offending byte is not consumed, so decoding resumes at it. E2 41 gives U+FFFD and then
      // 'A'.
      i = j;
      return false;
    }
    // For E2 82 AC, cp goes 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  out = cp;
  return true;
}

// Expects cp at most 0x10FFFF and not a surrogate, which EncodeAll ensures.
void EncodeOne(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes; false when strict and something was invalid.
bool DecodeAll(const unsigned char* s, size_t n, bool strict, std::wstring& out) {
  size_t i = 0;
  while (i < n) {
    char32_t cp;
    if (!DecodeOne(s, n, i, cp)) {
      if (strict) return false;
      cp = kReplacement;
    }
    // wchar_t holds a whole code point here, so nothing is split into surrogates.
    out.push_back(static_cast<wchar_t>(cp));
  }
  return true;
}

bool EncodeAll(const wchar_t* s, size_t n, bool strict, std::string& out) {
  for (size_t i = 0; i < n; ++i) {
    char32_t cp = static_cast<char32_t>(s[i]);
    // A high surrogate followed by a low one is joined. D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && static_cast<char32_t>(s[i + 1]) >= 0xDC00 &&
        static_cast<char32_t>(s[i + 1]) <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(s[i + 1]) - 0xDC00);
      ++i;
    } else if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      if (strict) return false;
      cp = kReplacement;
    }
    EncodeOne(cp, out);
  }
  return true;
}

// All three pages are converted as UTF-8.
bool SupportedCodePage(UINT page) { return page == CP_UTF8 || page == CP_ACP || page == CP_OEMCP; }

}  // namespace

extern "C" int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr,
                                          int cbMultiByte, LPWSTR lpWideCharStr,
                                          int cchWideChar) {
  // A zero length is an error, as on Windows. A negative output size is also an error, as is a
  // nonzero size with no buffer.
  if (!SupportedCodePage(CodePage) || lpMultiByteStr == nullptr || cbMultiByte == 0 ||
      cchWideChar < 0 || (cchWideChar > 0 && lpWideCharStr == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // UTF-8 takes no flag but the strict one; Windows refuses the others rather than ignoring them.
  if (CodePage == CP_UTF8 && (dwFlags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS)) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  // Length -1 includes the terminating NUL, so it is converted and counted in the result.
  size_t n = cbMultiByte < 0 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
  std::wstring out;
  if (!DecodeAll(reinterpret_cast<const unsigned char*>(lpMultiByteStr), n,
                 (dwFlags & MB_ERR_INVALID_CHARS) != 0, out)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  // An output size of 0 only asks for the needed length, and nothing is written.
  if (cchWideChar == 0) return static_cast<int>(out.size());
  // A buffer that is too small receives nothing. The output is NUL-terminated only when the
  // counted input included its NUL.
  if (out.size() > static_cast<size_t>(cchWideChar)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(lpWideCharStr, out.data(), out.size() * sizeof(wchar_t));
  return static_cast<int>(out.size());
}

extern "C" int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr,
                                          int cchWideChar, LPSTR lpMultiByteStr, int cbMultiByte,
                                          LPCCH lpDefaultChar, LPBOOL lpUsedDefaultChar) {
  // For UTF-8, passing a default character or a used-default flag is an error rather than ignored.
  if (!SupportedCodePage(CodePage) || lpWideCharStr == nullptr || cchWideChar == 0 ||
      cbMultiByte < 0 || (cbMultiByte > 0 && lpMultiByteStr == nullptr) ||
      (CodePage == CP_UTF8 && (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (CodePage == CP_UTF8 && (dwFlags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  // As above, -1 makes the count include the NUL.
  size_t n = cchWideChar < 0 ? wcslen(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
  std::string out;
  if (!EncodeAll(lpWideCharStr, n, (dwFlags & WC_ERR_INVALID_CHARS) != 0, out)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  // An output size of 0 asks for the needed byte count only.
  if (cbMultiByte == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(cbMultiByte)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(lpMultiByteStr, out.data(), out.size());
  return static_cast<int>(out.size());
}

namespace keelstone::win32 {

// Never fails: the lenient decode turns each invalid sequence into U+FFFD.
std::wstring ToWide(std::string_view utf8) {
  std::wstring out;
  DecodeAll(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size(), false, out);
  return out;
}

// Never fails: lone surrogates and out-of-range values become U+FFFD.
std::string ToUtf8(std::wstring_view wide) {
  std::string out;
  EncodeAll(wide.data(), wide.size(), false, out);
  return out;
}

std::string ToUtf8(const wchar_t* wide) {
  return wide == nullptr ? std::string() : ToUtf8(std::wstring_view(wide));
}

wchar_t* LocalWideCopy(std::wstring_view text) {
  // Fixed memory, so the returned pointer is used directly. The result is null if allocation
  // fails.
  auto* out = static_cast<wchar_t*>(LocalAlloc(LMEM_FIXED, (text.size() + 1) * sizeof(wchar_t)));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size() * sizeof(wchar_t));
  out[text.size()] = L'\0';
  return out;
}

char* LocalNarrowCopy(std::string_view text) {
  auto* out = static_cast<char*>(LocalAlloc(LMEM_FIXED, text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

// Letters outside A to Z are left as they are, so for example L'Ä' is unchanged.
std::wstring AsciiLower(std::wstring_view text) {
  std::wstring out(text);
  for (auto& c : out) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return out;
}

}  // namespace keelstone::win32
