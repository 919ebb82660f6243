/*
 * Checks the order that string comparison gives: base letters decide first, then accents, then
 * case, and hyphens count as symbols of their own only under SORT_STRINGSORT. Results are 1 for
 * less, 2 for equal and 3 for greater, which leaves 0 free to mean failure. The prefix comparison
 * looks at base letters alone, and the last test ties it to the full order by sorting with one and
 * scanning with the other.
 */
#include "platform/collate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace {

int Word(const std::u16string& a, const std::u16string& b, DWORD flags = 0) {
  return CompareStringW(LOCALE_USER_DEFAULT, flags, a.data(), static_cast<int>(a.size()), b.data(),
                        static_cast<int>(b.size()));
}

TEST(CollateTest, OrdersByBaseLetterThenAccentThenCase) {
  // In the pair U+010D a and cb the first letters tie as c, then a < b decides before the accent
  // is weighed. In word order co-op is read as coop, so it comes before cop, and against coop
  // itself the hyphen breaks the tie.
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
    // Swapping the arguments must mirror the result: 4 - 1 = 3, 4 - 3 = 1, and equal stays 2.
    EXPECT_EQ(Word(c.b, c.a, c.flags), 4 - c.expected);
  }
}

// Read as Windows-1252 the byte would be e with grave, whose base letter sorts after d, so the
// first check would fail.
TEST(CollateTest, SingleByteTextUsesTheAnsiPage) {
  // 0xE8 is c with caron in Windows-1250.
  EXPECT_EQ(CompareStringA(LOCALE_USER_DEFAULT, 0, "\xE8", 1, "d", 1), CSTR_LESS_THAN);
  EXPECT_EQ(CompareStringA(LOCALE_USER_DEFAULT, 0, "\xE8", 1, "c", 1), CSTR_GREATER_THAN);
  EXPECT_EQ(CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, "ABC", -1, "abc", -1), CSTR_EQUAL);
  // The lengths end both texts after abc, so d and x are never compared; the -1 above means up to
  // the NUL instead.
  EXPECT_EQ(CompareStringA(LOCALE_USER_DEFAULT, 0, "abcdef", 3, "abcxyz", 3), CSTR_EQUAL);
}

TEST(CollateTest, BadArgumentsFail) {
  SetLastError(0);
  EXPECT_EQ(CompareStringA(LOCALE_USER_DEFAULT, 0, "a", -2, "b", 1), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CompareStringA(LOCALE_USER_DEFAULT, 0, nullptr, 3, "b", 1), 0);
  EXPECT_EQ(CompareStringA(LOCALE_USER_DEFAULT, 0x8000, "a", 1, "b", 1), 0);
  // A null pointer is accepted with length 0, as an empty text, while the null with length 3 above
  // is refused.
  EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, 0, nullptr, 0, nullptr, 0), CSTR_EQUAL);
}

int Prefix(const std::u16string& text, const std::u16string& prefix, DWORD flags = 0) {
  return CompareStringPrefixW(flags, text.data(), static_cast<int>(text.size()), prefix.data(),
                              static_cast<int>(prefix.size()));
}

// Equal means that the text begins with the prefix. Otherwise the result tells on which side of
// the matching texts it lies: azalka is below c, dub above it.
TEST(CollateTest, APrefixComparesByBaseLettersAlone) {
  struct Case {
    const char16_t* text;
    const char16_t* prefix;
    DWORD flags;
    int result;
  };
  const Case cases[] = {
      {u"\u010C\u00E1p", u"c", 0, CSTR_EQUAL},        // Čáp begins with c at the first level
      {u"cibule", u"\u010C", 0, CSTR_EQUAL},          // and cibule with Č
      {u"Cena", u"ce", NORM_IGNORECASE, CSTR_EQUAL},  // case set aside whatever the flags
      {u"azalka", u"c", 0, CSTR_LESS_THAN},
      {u"dub", u"\u010D", 0, CSTR_GREATER_THAN},
      {u"c", u"ce", 0, CSTR_LESS_THAN},  // a text that ends first is smaller
      {u"c-e", u"ce", 0, CSTR_EQUAL},    // word order passes the hyphen over
      {u"c-e", u"ce", SORT_STRINGSORT, CSTR_LESS_THAN},
      {u"abc", u"", 0, CSTR_EQUAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::u16string(c.text).size());
    EXPECT_EQ(Prefix(c.text, c.prefix, c.flags), c.result);
  }
  EXPECT_EQ(CompareStringPrefixA(0, "\xC8\xE1p", -1, "c", 1), CSTR_EQUAL);  // the ANSI page's Čáp
  EXPECT_EQ(CompareStringPrefixW(0x8000, u"a", 1, u"a", 1), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Along the full order, the texts a prefix takes lie together, those below it before them.
TEST(CollateTest, ThePrefixComparisonFollowsTheFullOrder) {
  std::vector<std::u16string> words = {
      u"azalka", u"\u010Daj",  u"\u010C\u00E1p", u"Cena",           u"\u010Cert",
      u"cesta",  u"c\u00E9va", u"cibule",        u"ctnost",         u"Cyklus",
      u"c",      u"C-e",       u"dub",           u"\u017E\u00E1ba", u"zub"};
  for (DWORD flags : {DWORD{0}, DWORD{NORM_IGNORECASE}}) {
    // Equal texts must yield false here, since std::sort needs a strict ordering.
    std::sort(words.begin(), words.end(),
              [&](const auto& a, const auto& b) { return Word(a, b, flags) == CSTR_LESS_THAN; });
    for (const std::u16string prefix : {u"c", u"\u010D", u"ce", u"C\u00E9", u"z", u"a"}) {
      // Starts at the lowest result, as results may only rise along the sorted words. For the
      // prefix c, azalka gives 1, the eleven words with base letter c give 2, and dub and the two
      // z words give 3.
      int last = CSTR_LESS_THAN;
      for (const std::u16string& w : words) {
        const int r = Prefix(w, prefix, flags);
        // The message narrows each UTF-16 unit to a char, so accented letters may print wrongly;
        // the comparison itself is unaffected.
        EXPECT_GE(r, last) << std::string(w.begin(), w.end());
        last = r;
      }
    }
  }
}

}  // namespace
