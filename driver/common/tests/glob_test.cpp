// test-label: driver
// The pattern language and the prefilter: the edge cases as one table, a randomised comparison
// with the recursive definition, long subjects, and folding beyond ASCII.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "driver/common/ks_glob.h"
#include "driver/common/upcase_table.h"

namespace {

// This helper always matches case-insensitively. Tests that need case-sensitive matching call
// KsGlobMatch directly.
bool Match(const std::u16string& pattern, const std::u16string& subject) {
  return KsGlobMatch(pattern.data(), static_cast<ULONG>(pattern.size()), subject.data(),
                     static_cast<ULONG>(subject.size()), TRUE);
}

// The language's definition, transcribed as the recursive matcher it is written as.
bool Oracle(const std::u16string& pat, const std::u16string& sub, size_t p, size_t s, bool ci) {
  while (p < pat.size()) {
    char16_t c = pat[p];
    // "**" matches any run of units, backslashes included. When it ends the pattern, whatever is
    // left of the subject matches.
    if (c == u'*' && p + 1 < pat.size() && pat[p + 1] == u'*') {
      if (p + 2 == pat.size()) return true;
      // Each split point t from s through the end of the subject is tried, with the rest of the
      // pattern matched from t.
      for (size_t t = s; t <= sub.size(); ++t) {
        if (Oracle(pat, sub, p + 2, t, ci)) return true;
      }
      return false;
    }
    if (c == u'*') {
      // A lone "*" at the end of the pattern matches the rest of the subject only if no backslash
      // remains in it.
      if (p + 1 == pat.size()) return sub.find(u'\\', s) == std::u16string::npos;
      // A single star tries split points only up to the next backslash. For example, with "*?*c"
      // against "ab\c", the splits that give the star "a" or "ab" fail at that backslash. With t =
      // 2 the star takes "ab", '?' takes the backslash, and the second star takes nothing before
      // 'c' matches.
      for (size_t t = s; t <= sub.size(); ++t) {
        if (Oracle(pat, sub, p + 1, t, ci)) return true;
        if (t < sub.size() && sub[t] == u'\\') return false;
      }
      return false;
    }
    if (s >= sub.size()) return false;
    // '?' matches any one unit, a backslash included. Other units match exactly or, when ci is
    // set, after both sides go through KsUpcaseChar.
    if (c != u'?' && c != sub[s] && !(ci && KsUpcaseChar(c) == KsUpcaseChar(sub[s]))) return false;
    ++p;
    ++s;
  }
  // Once the pattern is used up, the match holds only if the subject is used up too.
  return s == sub.size();
}

// Each row is checked against both the driver routine and the recursive definition, so the table
// also pins the reference down.
TEST(KsGlobMatch, EdgeCases) {
  struct Row {
    const char16_t* pattern;
    const char16_t* subject;
    bool match;
  } rows[] = {
      {u"", u"", true},
      {u"", u"a", false},
      {u"*", u"", true},
      {u"*", u"abc", true},
      {u"*", u"a\\b", false},
      {u"**", u"", true},
      {u"**", u"a\\b\\c", true},
      {u"a**", u"a", true},
      {u"a**", u"ab", true},
      {u"a**", u"a\\b\\c", true},
      {u"?", u"\\", true},
      {u"?", u"", false},
      {u"?", u"ab", false},
      {u"*\\x", u"\\x", true},
      {u"*\\x", u"a\\b\\x", false},
      {u"**\\x", u"a\\b\\x", true},
      {u"**\\x", u"x", false},
      {u"**\\name.exe", u"name.exe", false},
      {u"**\\name.exe", u"\\??\\C:\\a\\b\\NAME.EXE", true},
      {u"\\??\\C:\\dir\\**\\x", u"\\??\\C:\\dir\\a\\x", true},
      {u"\\??\\C:\\dir\\**\\x", u"\\??\\C:\\dir\\x", false},
      {u"\\??\\C:\\dir\\*", u"\\??\\C:\\dir\\file", true},
      {u"\\??\\C:\\dir\\*", u"\\??\\C:\\dir\\sub\\file", false},
      {u"\\??\\C:\\dir\\**", u"\\??\\C:\\dir\\", true},
      {u"\\??\\C:\\dir\\**", u"\\??\\C:\\dir\\sub\\file", true},
      {u"\\??\\C:\\Dir\\*.TXT", u"\\??\\c:\\dir\\note.txt", true},
      {u"\\??\\C:\\Dir\\*.TXT", u"\\??\\c:\\dir\\sub\\note.txt", false},
      {u"***", u"a\\b", true},   // "**" then "*": the rest may be anything
      {u"***\\x", u"a\\b\\x", true},
      {u"*?*c", u"ab\\c", true}, // '?' takes the backslash the stars cannot
      {u"*a*b", u"a\\ab", false},
      {u"a*b*c", u"aXbYc", true},
      {u"a*b*c", u"aXb\\c", false},
  };
  for (const Row& row : rows) {
    std::u16string pattern(row.pattern);
    std::u16string subject(row.subject);
    EXPECT_EQ(Match(pattern, subject), row.match)
        << std::string(pattern.begin(), pattern.end()) << " ~ " << std::string(subject.begin(), subject.end());
    // The reference matcher is run case-insensitively here, the same as Match.
    EXPECT_EQ(Oracle(pattern, subject, 0, 0, true), row.match) << "oracle disagrees with the table";
  }
}

TEST(KsGlobMatch, NullPointersAndCaseSensitivity) {
  const WCHAR pattern[] = u"a";
  const WCHAR subject[] = u"A";
  // A null pointer with a nonzero length never matches. When both sides are null with length 0,
  // this is empty against empty and matches.
  EXPECT_FALSE(KsGlobMatch(nullptr, 1, subject, 1, TRUE));
  EXPECT_FALSE(KsGlobMatch(pattern, 1, nullptr, 0, TRUE));
  EXPECT_TRUE(KsGlobMatch(nullptr, 0, nullptr, 0, TRUE));
  EXPECT_TRUE(KsGlobMatch(pattern, 1, subject, 1, TRUE));
  // FALSE makes the comparison case-sensitive, so 'a' no longer matches 'A'.
  EXPECT_FALSE(KsGlobMatch(pattern, 1, subject, 1, FALSE));
}

TEST(KsGlobMatch, AgreesWithTheRecursiveDefinitionOnRandomInput) {
  // The fixed seed makes every run repeat the same inputs, and a failure prints the pair that
  // disagreed.
  std::mt19937 random(20261217);
  // '*' fills three of the eight slots, so runs like "**" and "***" turn up often. 'A' against the
  // lower-case subject units exercises folding.
  const char16_t pattern_units[] = {u'a', u'b', u'A', u'\\', u'?', u'*', u'*', u'*'};
  const char16_t subject_units[] = {u'a', u'b', u'B', u'\\', u'c'};
  for (int round = 0; round < 200000; ++round) {
    std::u16string pattern;
    std::u16string subject;
    // Patterns of 0 to 8 units and subjects of 0 to 11 units keep the exponential reference
    // matcher cheap.
    size_t plen = random() % 9;
    size_t slen = random() % 12;
    for (size_t i = 0; i < plen; ++i) pattern += pattern_units[random() % 8];
    for (size_t i = 0; i < slen; ++i) subject += subject_units[random() % 5];
    bool ci = (random() & 1) != 0;
    bool got = KsGlobMatch(pattern.data(), static_cast<ULONG>(pattern.size()), subject.data(),
                           static_cast<ULONG>(subject.size()), ci ? TRUE : FALSE);
    // ASSERT stops at the first disagreement instead of reporting thousands.
    ASSERT_EQ(got, Oracle(pattern, subject, 0, 0, ci))
        << std::string(pattern.begin(), pattern.end()) << " ~ " << std::string(subject.begin(), subject.end())
        << (ci ? " (ci)" : "");
  }
}

TEST(KsGlobMatch, LongestSubjectsMatchWithoutRecursion) {
  // 32,767 units: the worst cases of the recursive form would take far too long or too deep.
  std::u16string subject(32767, u'a');
  // The subject holds no 'b', so the match must fail. The routine has to reach that answer without
  // backtracking through every split point of every star.
  EXPECT_FALSE(Match(u"*a*a*a*b", subject));
  EXPECT_FALSE(Match(u"**a**a**a**b", subject));
  subject.back() = u'b';
  EXPECT_TRUE(Match(u"*a*a*a*b", subject));
  std::u16string deep;
  // 16383 "a\" pairs plus the final "x" make 32767 units. "**\x" can cross every backslash, but a
  // single star cannot cross even the first one.
  for (int i = 0; i < 16383; ++i) deep += u"a\\";
  deep += u"x";
  EXPECT_TRUE(Match(u"**\\x", deep));
  EXPECT_FALSE(Match(u"*\\x", deep));
}

TEST(KsGlobMatch, FoldsBeyondAscii) {
  EXPECT_TRUE(Match(u"\\??\\C:\\Ünïcode\\ÆØÅ.txt", u"\\??\\c:\\üNÏCODE\\æøå.TXT"));
  EXPECT_TRUE(Match(u"ΣΊΣΥΦΟΣ", u"σίσυφοσ"));
  EXPECT_TRUE(Match(u"ЖУК", u"жук"));
  EXPECT_FALSE(Match(u"ß", u"SS"));  // a simple mapping only: no change of length
}

// The table's lengths keep each row's full text size while at most 64 units are copied. This lets
// a test set a length that exceeds what was stored.
KS_PREFILTER_TABLE Table(std::initializer_list<const char16_t*> rows) {
  KS_PREFILTER_TABLE table{};
  for (const char16_t* row : rows) {
    std::u16string text(row);
    table.lengths[table.count] = static_cast<USHORT>(text.size());
    for (size_t i = 0; i < text.size() && i < 64; ++i) table.rows[table.count][i] = text[i];
    table.count++;
  }
  return table;
}

TEST(KsPrefilterMatch, EdgeCases) {
  std::u16string image = u"\\??\\C:\\Apps\\toolx\\run.exe";
  auto match = [&](const KS_PREFILTER_TABLE* table, const std::u16string& subject) {
    return KsPrefilterMatch(table, subject.data(), static_cast<ULONG>(subject.size()));
  };
  KS_PREFILTER_TABLE toolx = Table({u"TOOLX"});
  // The result is 1 when any row occurs anywhere in the subject, compared case-insensitively. Here
  // "TOOLX" is found inside "toolx".
  EXPECT_EQ(match(&toolx, image), 1u);
  EXPECT_EQ(match(&toolx, u"\\??\\C:\\Apps\\tool\\run.exe"), 0u);
  EXPECT_EQ(match(nullptr, image), 0u);
  EXPECT_EQ(KsPrefilterMatch(&toolx, nullptr, 0), 0u);
  KS_PREFILTER_TABLE empty{};
  // A table with a count of zero matches nothing.
  EXPECT_EQ(match(&empty, image), 0u);

  // Only the first 16 rows count, even when the count says more.
  KS_PREFILTER_TABLE many = Table({u"R0", u"R1", u"R2", u"R3", u"R4", u"R5", u"R6", u"R7", u"R8", u"R9",
                                   u"RA", u"RB", u"RC", u"RD", u"RE", u"RF"});
  // The extra four rows are all zero. Row 15 ("RF") matches "xrfx" case-insensitively, which shows
  // the first 16 rows are searched.
  many.count = 20;
  EXPECT_EQ(match(&many, u"xrfx"), 1u);
  // A zero-length row is skipped instead of matching every subject, and nothing past row 15 is
  // consulted.
  many.lengths[15] = 0;
  EXPECT_EQ(match(&many, u"xrfx"), 0u);

  // A row longer than 64 units, or longer than the subject, never matches.
  KS_PREFILTER_TABLE long_row = Table({u"A"});
  // The length is set to 65 even though one unit was stored, and a 100-unit subject of 'a' still
  // does not match.
  long_row.lengths[0] = 65;
  EXPECT_EQ(match(&long_row, std::u16string(100, u'a')), 0u);
  // "TOOL" has 4 units, one fewer than the 5-unit row.
  EXPECT_EQ(match(&toolx, u"TOOL"), 0u);
}

}  // namespace
