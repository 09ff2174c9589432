/*
 * Encodes and decodes standard Base64. Encode turns each 3 bytes into 4 characters and pads the
 * last group. Decode feeds 6 bits per character into an accumulator and emits a byte whenever 8
 * bits are pending. At the end it checks that the bits left over match the number of padding
 * characters.
 */
#include "core/base64.h"

#include <array>
#include <cstdint>

namespace base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t kInvalid = -1;

const std::array<int8_t, 256>& DecodeTable() {
  // A function-local static is initialised once, thread-safely.
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    // Every byte outside the alphabet, '=' included, maps to kInvalid; Decode handles '=' and
    // blanks before it looks up the table.
    t.fill(kInvalid);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  return table;
}

}  // namespace

std::string Encode(const std::string& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  // One leftover byte yields 2 characters and "==", two leftover bytes yield 3 characters and "=":
  // "M" encodes as "TQ==".
  if (rest == 1) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

bool Decode(const std::string& text, std::string& out) {
  out.clear();
  const auto& table = DecodeTable();
  uint32_t accumulator = 0;
  int pending_bits = 0;
  int padding = 0;
  for (unsigned char c : text) {
    if (c == ' ' || c == '\n' || c == '\r') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    // Any data after padding fails, so "TQ==TQ==" is refused, while blanks after the padding are
    // still skipped.
    if (padding > 0) return false;
    const int8_t value = table[c];
    if (value == kInvalid) return false;
    accumulator = (accumulator << 6) | static_cast<uint32_t>(value);
    pending_bits += 6;
    if (pending_bits >= 8) {
      pending_bits -= 8;
      out += static_cast<char>((accumulator >> pending_bits) & 0xFF);
    }
  }
  // Leftover bits fix the padding. "TQ==" leaves 4 bits after one byte and needs exactly two '='.
  // Three characters leave 2 bits and need one. Six leftover bits mean a lone character and always
  // fail.
  switch (pending_bits) {
    case 0: return padding == 0;
    case 2: return padding == 1;
    case 4: return padding == 2;
    default: return false;
  }
}

}  // namespace base64
