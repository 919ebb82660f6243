#include "platform/collate.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/errors.h"

namespace {

int Word(const std::u16string& a, const std::u16string& b, DWORD flags = 0) {
  return CompareStringW(LOCALE_USER_DEFAULT, flags, a.data(), static_cast<int>(a.size()), b.data(),
                        static_cast<int>(b.size()));
}

TEST(CollateTest, OrdersByBaseLetterThenAccentThenCase) {
  const struct {
    const char* name;
    std::u16string a;
    std::u16string b;
    DWORD flags;
    int expected;
  } cases[] = {
      {"letters", u"abc", u"abd", 0, CSTR_LESS_THAN},
      {"prefix is smaller", u"ab", u"abc", 0, CSTR_LESS_THAN},
      {"equal", u"abc", u"abc", 0, CSTR_EQUAL},
      {"case after letters: a < B", u"a", u"B", 0, CSTR_LESS_THAN},
      {"lower before upper", u"a", u"A", 0, CSTR_LESS_THAN},
      {"ignore case", u"Abc", u"aBC", NORM_IGNORECASE, CSTR_EQUAL},
      {"accent after plain letter", u"\u00E1", u"a", 0, CSTR_GREATER_THAN},
      {"accent weaker than the next letter", u"\u00E1", u"b", 0, CSTR_LESS_THAN},
      {"accent weaker than a later letter", u"\u010Dz", u"cz", 0, CSTR_GREATER_THAN},
      {"accent weaker than a later base letter", u"\u010Da", u"cb", 0, CSTR_LESS_THAN},
      {"accent with case ignored", u"\u010C", u"\u010D", NORM_IGNORECASE, CSTR_EQUAL},
      {"accent not ignored by case", u"\u010C", u"c", NORM_IGNORECASE, CSTR_GREATER_THAN},
      {"digits before letters", u"9", u"a", 0, CSTR_LESS_THAN},
      {"symbols before digits", u"#", u"0", 0, CSTR_LESS_THAN},
      {"space before letters", u" ", u"a", 0, CSTR_LESS_THAN},
      {"word order passes over hyphens", u"co-op", u"coop", 0, CSTR_GREATER_THAN},
      {"word order: hyphen weaker than letters", u"co-op", u"cop", 0, CSTR_LESS_THAN},
      {"string order: hyphen is a symbol", u"co-op", u"coa", SORT_STRINGSORT, CSTR_LESS_THAN},
      {"other scripts after Latin", u"\u0430", u"z", 0, CSTR_GREATER_THAN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Word(c.a, c.b, c.flags), c.expected);
    EXPECT_EQ(Word(c.b, c.a, c.flags), 4 - c.expected);
  }
}

TEST(CollateTest, SingleByteTextUsesTheAnsiPage) {
  // 0xE8 is c with caron in Windows-1250.
  EXPECT_EQ(CompareStringA(LOCALE_USER_DEFAULT, 0, "\xE8", 1, "d", 1), CSTR_LESS_THAN);
  EXPECT_EQ(CompareStringA(LOCALE_USER_DEFAULT, 0, "\xE8", 1, "c", 1), CSTR_GREATER_THAN);
  EXPECT_EQ(CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, "ABC", -1, "abc", -1), CSTR_EQUAL);
  EXPECT_EQ(CompareStringA(LOCALE_USER_DEFAULT, 0, "abcdef", 3, "abcxyz", 3), CSTR_EQUAL);
}

TEST(CollateTest, BadArgumentsFail) {
  SetLastError(0);
  EXPECT_EQ(CompareStringA(LOCALE_USER_DEFAULT, 0, "a", -2, "b", 1), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CompareStringA(LOCALE_USER_DEFAULT, 0, nullptr, 3, "b", 1), 0);
  EXPECT_EQ(CompareStringA(LOCALE_USER_DEFAULT, 0x8000, "a", 1, "b", 1), 0);
  EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, 0, nullptr, 0, nullptr, 0), CSTR_EQUAL);
}

}  // namespace
