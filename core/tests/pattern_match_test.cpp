// Both pattern languages: the table of documented cases, and a randomized comparison with a
// small memoized reference matcher written straight from the languages' meaning. Greedy scans
// with backtrack points are easy to get subtly wrong in ways a table never hits.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/seg_glob_match.h"
#include "core/wildcard_match.h"

namespace keelstone {
namespace {

TEST(WildcardMatchI, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"*.txt", "dir/a.txt", true},  // the star crosses "/"
      {"a?c", "a/c", true},
      {"ABC", "abc", false},  // no case folding
      {"", "", true},
      {"", "a", false},
      {"**", "", true},
      {"*", "", true},
      {"?", "", false},
      {"a*", "a", true},
      {"*a", "ba", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"/usr/bin/*", "/usr/bin/env", true},
      {"/usr/*/python3*", "/usr/local/bin/python3.11", true},
      {"*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"abc", "abcd", false},
      {"abcd", "abc", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WildcardMatchI(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
  }
  EXPECT_FALSE(WildcardMatchI(nullptr, "a"));
  EXPECT_FALSE(WildcardMatchI("a", nullptr));
  EXPECT_FALSE(WildcardMatchI(nullptr, nullptr));
}

TEST(SegGlobMatch, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"**/x", "a/x", true},
      {"**/x", "/x", true},
      {"**/x", "x", false},  // a leading double star makes no segment start
      {"x/**", "x/", true},
      {"x/**", "x/a/b", true},
      {"x/**", "x", false},
      {"*.txt", "a.txt", true},
      {"*.txt", "d/a.txt", false},
      {"a*", "a/b", false},
      {"a**", "a/b", true},
      {"***", "a/b", true},
      {"?", "/", false},
      {"/home/*/.ssh/**", "/home/u/.ssh/id", true},
      {"/home/*/.ssh/**", "/home/u/v/.ssh/id", false},
      {"", "", true},
      {"", "a", false},
      {"a/**/**/b", "a/b", true},
      {"a/**/**/b", "a/x/b", true},
      {"/**/", "/", true},
      {"/**/", "/a/", true},
      {"/**/", "/a", false},
      {"**", "", true},
      {"*", "/", false},
      {"/tmp/*.log", "/tmp/a.log", true},
      {"/tmp/*.log", "/tmp/a/b.log", false},
      {"/home/**/node_modules/**/*.js", "/home/u/p/node_modules/x/y/z.js", true},
      {"/home/**/node_modules/**/*.js", "/home/u/p/node_modules/x/y/z.ts", false},
      {"**/*a*a*a*a*a*b", "/x/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SegGlobMatch(std::string_view(c.pattern), std::string_view(c.text)), c.match)
        << c.pattern << " / " << c.text;
  }
  // Bytes are bytes: NUL and high bytes are literals like any other.
  const std::string nul_pattern("a\0*", 3);
  EXPECT_TRUE(SegGlobMatch(std::string_view(nul_pattern), std::string_view("a\0bc", 4)));
  EXPECT_FALSE(SegGlobMatch(std::string_view(nul_pattern), std::string_view("abc")));
}

TEST(CompileSegGlob, TokensOfWholeSegmentDoubleStars) {
  using T = SegGlobPattern::Token;
  auto kinds = [](std::string_view p) {
    std::string out;
    for (const T& t : CompileSegGlob(p).tokens) {
      out += t.kind == T::kLiteral ? t.ch : "?*DS"[t.kind - 1];
    }
    return out;
  };
  EXPECT_EQ(kinds("a/**/b"), "a/DSb");  // the slash after the run is consumed
  EXPECT_EQ(kinds("**/x"), "D/x");      // at the start: no segment start
  EXPECT_EQ(kinds("x/**"), "x/D");      // nothing after: no segment start
  EXPECT_EQ(kinds("a**/b"), "aD/b");    // not a whole segment
  EXPECT_EQ(kinds("a/****/b/?*"), "a/DSb/?*");
  EXPECT_EQ(kinds("a/**/**/b"), "a/DSDSb");
  EXPECT_EQ(CompileSegGlob("").tokens.size(), 0u);
  EXPECT_EQ(CompileSegGlob("a/**/b").tokens[0], (T{T::kLiteral, 'a'}));
  EXPECT_EQ(CompileSegGlob("?").tokens[0], (T{T::kAnyChar, 0}));
}

// ---- Reference matchers: memoized search over (pattern position, text position). -----------

class Memo {
 public:
  Memo(size_t p, size_t t) : cols_(t + 1), cells_((p + 1) * (t + 1), kUnknown) {}
  signed char& At(size_t pi, size_t ti) { return cells_[pi * cols_ + ti]; }
  static constexpr signed char kUnknown = -1;

 private:
  size_t cols_;
  std::vector<signed char> cells_;
};

bool RefWildcard(const std::string& p, const std::string& t, size_t pi, size_t ti, Memo& memo) {
  signed char& cell = memo.At(pi, ti);
  if (cell != Memo::kUnknown) return cell;
  bool r;
  if (pi == p.size()) {
    r = ti == t.size();
  } else if (p[pi] == '*') {
    r = RefWildcard(p, t, pi + 1, ti, memo) || (ti < t.size() && RefWildcard(p, t, pi, ti + 1, memo));
  } else {
    r = ti < t.size() && (p[pi] == '?' || p[pi] == t[ti]) && RefWildcard(p, t, pi + 1, ti + 1, memo);
  }
  cell = r;
  return r;
}

bool RefWildcard(const std::string& p, const std::string& t) {
  Memo memo(p.size(), t.size());
  return RefWildcard(p, t, 0, 0, memo);
}

// "?" one non-slash byte, "*" a run of non-slash bytes, a run of two or more stars any run of
// bytes; a run that is a whole middle segment ("/**/") may also be empty, so "/**/" means a
// slash, then any bytes that end at a segment start.
bool RefSegGlob(const std::string& p, const std::string& t, size_t pi, size_t ti, Memo& memo) {
  signed char& cell = memo.At(pi, ti);
  if (cell != Memo::kUnknown) return cell;
  bool r = false;
  if (pi == p.size()) {
    r = ti == t.size();
  } else if (p[pi] == '?') {
    r = ti < t.size() && t[ti] != '/' && RefSegGlob(p, t, pi + 1, ti + 1, memo);
  } else if (p[pi] == '*') {
    size_t end = pi;
    while (end < p.size() && p[end] == '*') ++end;
    if (end - pi == 1) {
      for (size_t k = ti; !r && k <= t.size(); ++k) {
        if (k > ti && t[k - 1] == '/') break;
        r = RefSegGlob(p, t, end, k, memo);
      }
    } else if (pi > 0 && p[pi - 1] == '/' && end < p.size() && p[end] == '/') {
      for (size_t k = ti; !r && k <= t.size(); ++k) {
        r = (k == 0 || t[k - 1] == '/') && RefSegGlob(p, t, end + 1, k, memo);
      }
    } else {
      for (size_t k = ti; !r && k <= t.size(); ++k) r = RefSegGlob(p, t, end, k, memo);
    }
  } else {
    r = ti < t.size() && t[ti] == p[pi] && RefSegGlob(p, t, pi + 1, ti + 1, memo);
  }
  cell = r;
  return r;
}

bool RefSegGlob(const std::string& p, const std::string& t) {
  Memo memo(p.size(), t.size());
  return RefSegGlob(p, t, 0, 0, memo);
}

std::string RandomText(std::mt19937& rng, const char* alphabet, size_t max_len) {
  const size_t alpha = std::strlen(alphabet);
  std::uniform_int_distribution<size_t> len(0, max_len);
  std::uniform_int_distribution<size_t> pick(0, alpha - 1);
  std::string s(len(rng), ' ');
  for (char& c : s) c = alphabet[pick(rng)];
  return s;
}

TEST(PatternMatchDifferential, BothMatchersAgreeWithTheReference) {
  std::mt19937 rng(20261217);
  int seg_matches = 0, wild_matches = 0;
  for (int round = 0; round < 300000; ++round) {
    // Few distinct bytes so that stars, slashes and literals collide often.
    const std::string pattern = RandomText(rng, "ab/*?**", 10);
    const std::string text = RandomText(rng, (round % 2) ? "ab/" : "a/", 12);

    const bool seg = SegGlobMatch(std::string_view(pattern), std::string_view(text));
    ASSERT_EQ(seg, RefSegGlob(pattern, text)) << "segment glob \"" << pattern << "\" on \"" << text << "\"";
    seg_matches += seg;

    const bool wild = WildcardMatchI(pattern.c_str(), text.c_str());
    ASSERT_EQ(wild, RefWildcard(pattern, text)) << "wildcard \"" << pattern << "\" on \"" << text << "\"";
    wild_matches += wild;
  }
  // The generator must produce a fair share of both outcomes to mean anything.
  EXPECT_GT(seg_matches, 10000);
  EXPECT_GT(wild_matches, 10000);
}

TEST(PatternMatchDifferential, LongPathsAndPathologicalPatterns) {
  std::mt19937 rng(7);
  const char* shapes[] = {"**a*a*a*b/x", "**/*a*a*a*b", "*a*a*a*a*a*b", "**a**a**a**b", "a/**/*a*/b*", "**/a/**/b/*"};
  for (int round = 0; round < 2000; ++round) {
    const std::string pattern = (round % 3 == 0) ? shapes[(round / 3) % 6] : RandomText(rng, "ab/*?", 16);
    const std::string text = RandomText(rng, "aab/", 80);
    ASSERT_EQ(SegGlobMatch(std::string_view(pattern), std::string_view(text)), RefSegGlob(pattern, text))
        << pattern << " / " << text;
    ASSERT_EQ(WildcardMatchI(pattern.c_str(), text.c_str()), RefWildcard(pattern, text))
        << pattern << " / " << text;
  }
}

}  // namespace
}  // namespace keelstone
