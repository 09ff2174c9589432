#include "core/seg_glob_match.h"

#include <cstddef>

namespace keelstone {

namespace {
using Token = SegGlobPattern::Token;
constexpr size_t kUnset = static_cast<size_t>(-1);
}  // namespace

SegGlobPattern CompileSegGlob(std::string_view pattern) {
  SegGlobPattern out;
  out.tokens.reserve(pattern.size());
  const size_t n = pattern.size();
  size_t i = 0;
  while (i < n) {
    const char c = pattern[i];
    if (c == '?') {
      out.tokens.push_back({Token::kAnyChar, 0});
      ++i;
    } else if (c == '*') {
      size_t end = i;
      while (end < n && pattern[end] == '*') ++end;
      if (end - i == 1) {
        out.tokens.push_back({Token::kStar, 0});
      } else {
        out.tokens.push_back({Token::kDoubleStar, 0});
        // "/**/" as a whole segment may also stand for no segment at all: the double star may
        // be empty, and the following slash is replaced by "at a segment start", so a/**/b
        // matches a/b as well as a/x/y/b.
        const bool whole_segment = i > 0 && pattern[i - 1] == '/' && end < n && pattern[end] == '/';
        if (whole_segment) {
          out.tokens.push_back({Token::kSegmentStart, 0});
          ++end;
        }
      }
      i = end;
    } else {
      out.tokens.push_back({Token::kLiteral, c});
      ++i;
    }
  }
  return out;
}

bool SegGlobMatch(const SegGlobPattern& pattern, std::string_view text) {
  const std::vector<Token>& tok = pattern.tokens;
  const size_t m = tok.size();
  const size_t n = text.size();
  size_t t = 0;
  size_t i = 0;
  // Backtrack points: the most recent "*" and the most recent "**", each as the token after it
  // and the text index where the star currently ends.
  size_t star_t = kUnset, star_i = 0;
  size_t dstar_t = kUnset, dstar_i = 0;
  // Where the first "*" after the current "**" started in this attempt. It lets a failed attempt
  // skip "**" positions that would only retry the same segment (see below).
  size_t first_star_i = kUnset;

  for (;;) {
    if (t == m) {
      if (i == n) return true;
    } else {
      const Token& k = tok[t];
      switch (k.kind) {
        case Token::kLiteral:
          if (i < n && text[i] == k.ch) {
            ++t;
            ++i;
            continue;
          }
          break;
        case Token::kAnyChar:
          if (i < n && text[i] != '/') {
            ++t;
            ++i;
            continue;
          }
          break;
        case Token::kStar:
          star_t = t + 1;
          star_i = i;
          if (first_star_i == kUnset) first_star_i = i;
          ++t;
          continue;
        case Token::kDoubleStar:
          dstar_t = t + 1;
          dstar_i = i;
          star_t = kUnset;
          first_star_i = kUnset;
          ++t;
          continue;
        case Token::kSegmentStart:
          if (i == 0 || text[i - 1] == '/') {
            ++t;
            continue;
          }
          break;
        default:
          break;
      }
    }

    // Backtrack: the single star takes one more byte if it can, else the double star does.
    if (star_t != kUnset && star_i < n && text[star_i] != '/') {
      i = ++star_i;
      t = star_t;
      continue;
    }
    if (dstar_t != kUnset && dstar_i < n) {
      size_t next = dstar_i + 1;
      if (first_star_i != kUnset) {
        // Every way of continuing from the first "*" of this attempt, started anywhere from
        // first_star_i to the end of its segment, has failed: a later star absorbs whatever an
        // earlier one in its segment could, and a "/" ties segments together. The tokens
        // between "**" and that "*" have a fixed width, so moving the "**" by one byte moves
        // the "*" by one byte; positions that keep the "*" in that segment cannot succeed.
        // Skipping them keeps the scan near pattern x text steps instead of text squared.
        size_t seg_end = first_star_i;
        while (seg_end < n && text[seg_end] != '/') ++seg_end;
        if (seg_end == n) return false;
        const size_t lead = first_star_i - dstar_i;
        if (seg_end + 1 - lead > next) next = seg_end + 1 - lead;
        if (next > n) return false;
      }
      dstar_i = next;
      i = next;
      t = dstar_t;
      star_t = kUnset;
      first_star_i = kUnset;
      continue;
    }
    return false;
  }
}

bool SegGlobMatch(std::string_view pattern, std::string_view text) {
  return SegGlobMatch(CompileSegGlob(pattern), text);
}

}  // namespace keelstone
