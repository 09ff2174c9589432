#include "ui/wsl/text.h"

#include <cstdint>

namespace keelstone::ui::wsl::text {
namespace {

constexpr uint32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at `pos`: the code point and its length, or U+FFFD with the length
// of the invalid part (at least one byte).
uint32_t NextUtf8(std::string_view s, size_t pos, size_t* length, bool* valid) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(pos);
  *valid = true;
  *length = 1;
  if (lead < 0x80) return lead;
  size_t need = 0;
  unsigned char low = 0x80, high = 0xBF;
  uint32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    *valid = false;
    return kReplacement;
  }
  for (size_t i = 1; i <= need; ++i) {
    if (pos + i >= s.size() || b(pos + i) < low || b(pos + i) > high) {
      *valid = false;
      *length = i;
      return kReplacement;
    }
    cp = (cp << 6) | (b(pos + i) & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  *length = need + 1;
  return cp;
}

bool IsWhite(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The code point that ends just before `end` and where it starts.
uint32_t PreviousCodePoint(std::string_view s, size_t end, size_t* start) {
  size_t p = end - 1;
  while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80 && end - p < 4) --p;
  size_t length = 0;
  bool valid = false;
  uint32_t cp = NextUtf8(s, p, &length, &valid);
  if (!valid || p + length != end) {
    *start = end - 1;
    return kReplacement;
  }
  *start = p;
  return cp;
}

}  // namespace

std::string Utf16LeToUtf8(std::string_view bytes) {
  std::string out;
  const size_t units = bytes.size() / 2;
  const auto unit = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i])) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8);
  };
  for (size_t i = 0; i < units; ++i) {
    const uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      AppendUtf8(&out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      AppendUtf8(&out, kReplacement);
    } else {
      AppendUtf8(&out, u);
    }
  }
  return out;
}

std::string Utf8Lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t length = 0;
    bool valid = false;
    const uint32_t cp = NextUtf8(bytes, pos, &length, &valid);
    if (valid) {
      out.append(bytes.substr(pos, length));
    } else {
      AppendUtf8(&out, cp);
    }
    pos += length;
  }
  return out;
}

bool IsValidUtf8(std::string_view bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t length = 0;
    bool valid = false;
    NextUtf8(bytes, pos, &length, &valid);
    if (!valid) return false;
    pos += length;
  }
  return true;
}

std::wstring Widen(std::string_view utf8) {
  std::wstring out;
  size_t pos = 0;
  while (pos < utf8.size()) {
    size_t length = 0;
    bool valid = false;
    const uint32_t cp = NextUtf8(utf8, pos, &length, &valid);
    pos += length;
    if constexpr (sizeof(wchar_t) == 2) {
      if (cp >= 0x10000) {
        out.push_back(static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10)));
        out.push_back(static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        continue;
      }
    }
    out.push_back(static_cast<wchar_t>(cp));
  }
  return out;
}

std::string Narrow(std::wstring_view wide) {
  std::string out;
  for (size_t i = 0; i < wide.size(); ++i) {
    const uint32_t u = static_cast<uint32_t>(wide[i]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < wide.size() && static_cast<uint32_t>(wide[i + 1]) >= 0xDC00 &&
        static_cast<uint32_t>(wide[i + 1]) <= 0xDFFF) {
      AppendUtf8(&out, 0x10000 + ((u - 0xD800) << 10) + (static_cast<uint32_t>(wide[i + 1]) - 0xDC00));
      ++i;
    } else if ((u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF) {
      AppendUtf8(&out, kReplacement);
    } else {
      AppendUtf8(&out, u);
    }
  }
  return out;
}

bool IsValidWide(std::wstring_view wide) {
  for (size_t i = 0; i < wide.size(); ++i) {
    const uint32_t u = static_cast<uint32_t>(wide[i]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < wide.size() && static_cast<uint32_t>(wide[i + 1]) >= 0xDC00 &&
        static_cast<uint32_t>(wide[i + 1]) <= 0xDFFF) {
      ++i;
    } else if ((u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF) {
      return false;
    }
  }
  return true;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    size_t stop = end;
    if (stop > start && text[stop - 1] == '\r') --stop;
    lines.push_back(text.substr(start, stop - start));
    start = end + 1;
  }
  return lines;
}

std::string_view TrimWhitespace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t length = 0;
    bool valid = false;
    const uint32_t cp = NextUtf8(text, begin, &length, &valid);
    if (!valid || !IsWhite(cp)) break;
    begin += length;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = 0;
    const uint32_t cp = PreviousCodePoint(text, end, &start);
    if (!IsWhite(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t pos = 0, word_start = std::string_view::npos;
  while (pos < text.size()) {
    size_t length = 0;
    bool valid = false;
    const uint32_t cp = NextUtf8(text, pos, &length, &valid);
    const bool white = valid && IsWhite(cp);
    if (white && word_start != std::string_view::npos) {
      words.push_back(text.substr(word_start, pos - word_start));
      word_start = std::string_view::npos;
    } else if (!white && word_start == std::string_view::npos) {
      word_start = pos;
    }
    pos += length;
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

}  // namespace keelstone::ui::wsl::text
