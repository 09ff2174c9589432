#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace keelstone {

// A compiled segment glob. "*" and "?" stay inside one path segment, a run of two or more "*"
// crosses segments, every other byte (including "/") is itself. No escapes, no classes, no case
// folding; a match must consume the whole text.
struct SegGlobPattern {
  struct Token {
    enum Kind : uint8_t {
      kLiteral = 0,       // exactly `ch`
      kAnyChar = 1,       // one byte other than "/"
      kStar = 2,          // any run of bytes other than "/"
      kDoubleStar = 3,    // any run of bytes
      kSegmentStart = 4,  // no byte: at the start of the text or right after a "/"
    };
    uint8_t kind = kLiteral;
    char ch = 0;  // for kLiteral only

    bool operator==(const Token&) const = default;
  };

  std::vector<Token> tokens;

  bool operator==(const SegGlobPattern&) const = default;
};

static_assert(sizeof(SegGlobPattern::Token) == 2, "a token is two bytes");

SegGlobPattern CompileSegGlob(std::string_view pattern);

// Matches without allocating; time is bounded by pattern length times text length.
bool SegGlobMatch(const SegGlobPattern& pattern, std::string_view text);

// One-off form: compiles `pattern` and matches it.
bool SegGlobMatch(std::string_view pattern, std::string_view text);

}  // namespace keelstone
