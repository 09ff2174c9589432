// test-label: win32
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace {

// Two passes: a call with no buffer returns the needed count, then a string of exactly that size
// is filled and must report the same count. "<fail>" marks a failed size query so it shows up in a
// test's equality check.
std::wstring Convert(const std::string& utf8, DWORD flags = 0) {
  int n = MultiByteToWideChar(CP_UTF8, flags, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  // Empty input also ends here, because a zero length is refused, as the terminated-input test
  // checks.
  if (n <= 0) return L"<fail>";
  std::wstring out(static_cast<size_t>(n), L'\0');
  EXPECT_EQ(n, MultiByteToWideChar(CP_UTF8, flags, utf8.data(), static_cast<int>(utf8.size()),
                                   out.data(), n));
  return out;
}

// The same two passes in the UTF-8 direction.
std::string Back(const std::wstring& wide, DWORD flags = 0) {
  int n = WideCharToMultiByte(CP_UTF8, flags, wide.data(), static_cast<int>(wide.size()), nullptr,
                              0, nullptr, nullptr);
  if (n <= 0) return "<fail>";
  std::string out(static_cast<size_t>(n), '\0');
  EXPECT_EQ(n, WideCharToMultiByte(CP_UTF8, flags, wide.data(), static_cast<int>(wide.size()),
                                   out.data(), n, nullptr, nullptr));
  return out;
}

TEST(TextConversion, RoundTripsEveryPlane) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  std::wstring wide = Convert(text);
  ASSERT_EQ(wide.size(), 5u);  // one unit per code point: WCHAR is 32 bits here
  EXPECT_EQ(wide[3], static_cast<wchar_t>(0x1F600));
  EXPECT_EQ(Back(wide), text);
}

TEST(TextConversion, InvalidInputIsReplacedUnlessStrict) {
  struct Case {
    std::string input;
    std::wstring expected;
  } cases[] = {
      {"a\xFFz", L"a\xFFFDz"},            // byte that never starts a sequence
      {"a\xE2\x82z", L"a\xFFFDz"},        // truncated sequence: one replacement
      {"\xC0\xAF", L"\xFFFD\xFFFD"},      // overlong form
      {"\xED\xA0\x80", L"\xFFFD\xFFFD\xFFFD"},  // encoded surrogate
  };
  // Each case is checked twice. The default mode must produce the expected replacements, and with
  // MB_ERR_INVALID_CHARS the size query must return 0 with ERROR_NO_UNICODE_TRANSLATION.
  for (const auto& c : cases) {
    EXPECT_EQ(Convert(c.input), c.expected) << c.input;
    // Clears the last error so the check below sees only what this call set, not a value left by
    // an earlier case.
    SetLastError(0);
    EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.input.data(),
                                     static_cast<int>(c.input.size()), nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  }
}

TEST(TextConversion, SurrogatesOnTheWayBack) {
  // A high and a low surrogate in consecutive units combine into one four-byte sequence, even
  // though each unit could hold the whole code point.
  std::wstring paired = {L'x', static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
  EXPECT_EQ(Back(paired), "x\xF0\x9F\x98\x80");
  // A lone low surrogate is replaced by default and makes the strict conversion fail.
  std::wstring lone = {static_cast<wchar_t>(0xDC00), L'y'};
  EXPECT_EQ(Back(lone), "\xEF\xBF\xBDy");
  EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone.data(), 2, nullptr, 0,
                                   nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
}

TEST(TextConversion, TerminatedInputCountsTheNulAndSmallBuffersFail) {
  // With length -1 the terminating NUL is converted and counted, so "abc" needs 4 units.
  EXPECT_EQ(4, MultiByteToWideChar(CP_UTF8, 0, "abc", -1, nullptr, 0));
  wchar_t small[2];
  // A two-unit buffer is too small for those four units, so the call returns 0 with
  // ERROR_INSUFFICIENT_BUFFER.
  EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, "abc", -1, small, 2));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // A zero-length input is a parameter error, not an empty result.
  EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, "", 0, nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(TextConversion, Utf8TakesOnlyTheStrictFlag) {
  // UTF-8 conversions refuse every flag but the strict one; other code pages keep theirs.
  struct Case {
    DWORD to_wide_flags;
    DWORD to_utf8_flags;
    bool accepted;
  } cases[] = {
      {0, 0, true},
      {MB_ERR_INVALID_CHARS, WC_ERR_INVALID_CHARS, true},
      {MB_PRECOMPOSED, 0x00000200 /* WC_COMPOSITECHECK */, false},
      {MB_PRECOMPOSED | MB_ERR_INVALID_CHARS, 0x00000400 /* WC_NO_BEST_FIT_CHARS */, false},
      {0x00000004 /* MB_USEGLYPHCHARS */, WC_ERR_INVALID_CHARS | 0x00000040 /* WC_DEFAULTCHAR */,
       false},
  };
  // Each row is tried in both directions on "ab". Accepted rows must return 2, and refused rows 0
  // with ERROR_INVALID_FLAGS.
  for (const auto& c : cases) {
    SetLastError(0);
    int n = MultiByteToWideChar(CP_UTF8, c.to_wide_flags, "ab", 2, nullptr, 0);
    EXPECT_EQ(n, c.accepted ? 2 : 0) << c.to_wide_flags;
    if (!c.accepted) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
    }
    SetLastError(0);
    n = WideCharToMultiByte(CP_UTF8, c.to_utf8_flags, L"ab", 2, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(n, c.accepted ? 2 : 0) << c.to_utf8_flags;
    if (!c.accepted) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
    }
  }
  // MB_PRECOMPOSED, refused with CP_UTF8 above, is accepted with CP_ACP.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, "ab", 2, nullptr, 0), 2);
}

TEST(SystemTime, FileTimeConversionsAgree) {
  SYSTEMTIME st = {};
  st.wYear = 2024;
  st.wMonth = 2;
  st.wDay = 29;
  st.wHour = 13;
  st.wMinute = 14;
  st.wSecond = 15;
  st.wMilliseconds = 16;
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  // The two halves join into one 64-bit count of 100 ns units.
  ULONGLONG value = (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // 2024-02-29T13:14:15.016Z as Unix seconds is 1709212455.
  EXPECT_EQ(value, 116444736000000000ULL + 1709212455ULL * 10000000ULL + 160000ULL);
  SYSTEMTIME back;
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
  EXPECT_EQ(back.wYear, 2024);
  EXPECT_EQ(back.wMonth, 2);
  EXPECT_EQ(back.wDay, 29);
  EXPECT_EQ(back.wDayOfWeek, 4);  // a Thursday
  EXPECT_EQ(back.wHour, 13);
  EXPECT_EQ(back.wMilliseconds, 16);
  // A zero FILETIME must also convert, checked by its year and weekday.
  FILETIME epoch = {0, 0};
  ASSERT_TRUE(FileTimeToSystemTime(&epoch, &back));
  EXPECT_EQ(back.wYear, 1601);
  EXPECT_EQ(back.wDayOfWeek, 1);
}

}  // namespace

namespace {

TEST(LCMapStringEx, UpperCasesWithSizeQueryFirst) {
  const std::wstring source = L"c:\\users\\\u00e9t\u00e9\\file.txt";
  // A size query with a null output and zero output length returns the needed length. Upper-casing
  // this text keeps the length unchanged.
  int needed = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, source.data(),
                             static_cast<int>(source.size()), nullptr, 0, nullptr, nullptr, 0);
  ASSERT_EQ(needed, static_cast<int>(source.size()));
  std::wstring upper(static_cast<size_t>(needed), L'\0');
  // Passing needed as the source length works only because it equals source.size().
  ASSERT_EQ(LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, source.data(), needed,
                          upper.data(), needed, nullptr, nullptr, 0),
            needed);
  EXPECT_EQ(upper, L"C:\\USERS\\\u00c9T\u00c9\\FILE.TXT");

  // A terminated source counts and copies its terminator.
  wchar_t small[3] = {};
  // "ab" with length -1 needs 3 units including the terminator, which exactly fills small.
  EXPECT_EQ(LCMapStringEx(L"", LCMAP_UPPERCASE, L"ab", -1, small, 3, nullptr, nullptr, 0), 3);
  EXPECT_EQ(std::wstring(small), L"AB");
  SetLastError(0);
  // "abc" with its terminator needs 4 units, one more than small holds, so the call fails.
  EXPECT_EQ(LCMapStringEx(L"", LCMAP_UPPERCASE, L"abc", -1, small, 3, nullptr, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // An unrecognised flag value fails with ERROR_INVALID_FLAGS.
  EXPECT_EQ(LCMapStringEx(L"", 0x100, L"abc", 3, small, 3, nullptr, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
  // As in the UTF-8 test, a zero source length is ERROR_INVALID_PARAMETER.
  EXPECT_EQ(LCMapStringEx(L"", LCMAP_UPPERCASE, L"abc", 0, small, 3, nullptr, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
