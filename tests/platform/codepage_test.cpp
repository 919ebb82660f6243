/*
 * Checks conversions between UTF-8, UTF-16 and the single-byte pages 1250, 1252 and 852, and the
 * case mapping of ANSI bytes. Known text is compared with bytes written by hand, then a round trip
 * covers the bytes a page defines. The ANSI page is shared state: SetACP changes it, and CP_ACP,
 * AnsiUpper and AnsiLower follow it. A refused conversion gives nullopt and a last-error code;
 * clearing that code before a call keeps an earlier failure from satisfying the check.
 */
#include "platform/codepage.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace {

class CodePageTest : public testing::Test {
 protected:
  // Runs after a failed test too, so a page set by one test cannot leak into another that expects
  // 1250.
  ~CodePageTest() override { SetACP(1250); }
};

// Hand-written from the published tables of the pages.
const char kSentenceUtf8[] = "P\u0159\u00edli\u0161 \u017elu\u0165ou\u010dk\u00fd k\u016f\u0148";
// A hex escape swallows all hex digits after it, so each one here must be followed by a space, a
// backslash, a closing quote or a letter past f.
const char kSentence1250[] = "P\xF8\xEDli\x9A \x9Elu\x9Dou\xE8k\xFD k\xF9\xF2";
const char kSentence852[] = "P\xFD\xA1li\xE7 \xA7lu\x9Cou\x9Fk\xEC k\x85\xE5";

TEST_F(CodePageTest, DefaultsAreCentralEuropean) {
  EXPECT_EQ(GetACP(), 1250u);
  EXPECT_EQ(GetOEMCP(), 852u);
}

TEST_F(CodePageTest, KnownTextHasThePagesBytes) {
  struct Case {
    const char* name;
    UINT page;
    std::string bytes;
  } cases[] = {
      {"ANSI", CP_ACP, kSentence1250},
      {"1250", 1250, kSentence1250},
      {"OEM", CP_OEMCP, kSentence852},
      {"852", 852, kSentence852},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToCodePage(kSentenceUtf8, c.page), c.bytes);
    EXPECT_EQ(CodePageToUtf8(c.bytes, c.page), kSentenceUtf8);
  }
  EXPECT_EQ(Utf8ToCodePage("\u20ac \u00e9", 1250), "\x80 \xE9");
  EXPECT_EQ(Utf8ToCodePage("\u20ac \u00e9", 1252), "\x80 \xE9");
  EXPECT_EQ(Utf8ToCodePage("\u0159", 1250), "\xF8");
  EXPECT_EQ(Utf8ToCodePage("\u2500", 852), "\xC4");  // a box-drawing line in the OEM page
  // The explicit length keeps the NUL in the string; the conversion must go by size and not stop
  // there.
  EXPECT_EQ(Utf8ToCodePage(std::string("a\0b", 3), 1250), std::string("a\0b", 3));
}

TEST_F(CodePageTest, EveryDefinedByteRoundTrips) {
  for (UINT page : {1250u, 1252u, 852u}) {
    int defined = 0;
    for (int b = 0; b < 256; ++b) {
      SCOPED_TRACE(testing::Message() << "page " << page << " byte " << b);
      const std::string byte(1, static_cast<char>(b));
      auto utf8 = CodePageToUtf8(byte, page);
      if (!utf8) continue;
      ++defined;
      EXPECT_EQ(Utf8ToCodePage(*utf8, page), byte);
      std::u16string utf16 = CodePageToUtf16(byte, page);
      ASSERT_EQ(utf16.size(), 1u);
      EXPECT_EQ(Utf16ToCodePage(utf16, page), byte);
    }
    // Undefined bytes were skipped above, so without this count a page that refused everything
    // would pass. 1250 has five undefined bytes, hence 256 - 5 = 251.
    EXPECT_EQ(defined, page == 852 ? 256 : 251) << "page " << page;
  }
}

TEST_F(CodePageTest, UnmappableCharactersAndBadUtf8Fail) {
  // The first four are valid text the page has no byte for; the rest are malformed. Decoded
  // loosely, C0 AF would give 0x2F, ED A0 80 would give U+D800 and F4 90 80 80 would give
  // U+110000.
  struct Case {
    const char* name;
    std::string utf8;
    UINT page;
  } cases[] = {
      {"Chinese character", "ab\u4e2d", 1250},
      {"euro sign in the OEM page", "\u20ac", 852},
      {"r with caron in 1252", "\u0159", 1252},
      {"emoji (beyond U+FFFF)", "\U0001F600", 1250},
      {"overlong slash", "\xC0\xAF", 1250},
      {"encoded surrogate", "\xED\xA0\x80", 1250},
      {"cut short", "a\xC5", 1250},
      {"stray continuation byte", "\x80", 1250},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 1250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(Utf8ToCodePage(c.utf8, c.page), std::nullopt);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  }
  // UTF-8 to UTF-8 needs no mapping, yet the input is still validated.
  EXPECT_EQ(Utf8ToCodePage("\xC5", CP_UTF8), std::nullopt);
  EXPECT_EQ(Utf8ToCodePage("\u4e2d", CP_UTF8), "\u4e2d");
}

TEST_F(CodePageTest, UndefinedBytesFail) {
  for (unsigned char b : {0x81, 0x83, 0x88, 0x90, 0x98}) {
    SCOPED_TRACE(static_cast<int>(b));
    SetLastError(0);
    EXPECT_EQ(CodePageToUtf8(std::string(1, static_cast<char>(b)), 1250), std::nullopt);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    SetLastError(0);
    // Unlike the UTF-8 form, this one returns text with U+FFFD in place of the bad byte, so the
    // last error is what tells a caller of the loss.
    EXPECT_EQ(CodePageToUtf16(std::string("x") + static_cast<char>(b), 1250), u"x\uFFFD");
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  }
}

TEST_F(CodePageTest, Utf16Conversions) {
  EXPECT_EQ(Utf16ToCodePage(u"\u0158\u20ac", 1250), "\xD8\x80");
  EXPECT_EQ(CodePageToUtf16("\xD8\x80", 1250), u"\u0158\u20ac");
  SetLastError(0);
  EXPECT_EQ(Utf16ToCodePage(u"a\xD800", 1250), std::nullopt);  // lone surrogate
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  EXPECT_EQ(Utf16ToCodePage(u"\U0001F600", 1250), std::nullopt);
}

TEST_F(CodePageTest, UnknownPagesAreRefused) {
  SetLastError(0);
  EXPECT_EQ(Utf8ToCodePage("a", 437), std::nullopt);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CodePageToUtf8("a", 437), std::nullopt);
  SetACP(437);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetACP(), 1250u);
}

TEST_F(CodePageTest, OemAndAnsiConvertThroughUnicode) {
  // The first accented letter is 0xFD in 852, U+0159 in Unicode and 0xF8 in 1250.
  EXPECT_EQ(OemToAnsi(kSentence852), kSentence1250);
  EXPECT_EQ(AnsiToOem(kSentence1250), kSentence852);
  SetLastError(0);
  EXPECT_EQ(OemToAnsi("\xC4"), std::nullopt);  // box drawing has no ANSI form
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  EXPECT_EQ(AnsiToOem("\x80"), std::nullopt);  // nor has the euro sign an OEM one
}

TEST_F(CodePageTest, ChangingTheAnsiPageChangesWhatAnsiMeans) {
  SetACP(1252);
  EXPECT_EQ(GetACP(), 1252u);
  EXPECT_EQ(Utf8ToCodePage("\u00e8", CP_ACP), "\xE8");
  EXPECT_EQ(Utf8ToCodePage("\u0159", CP_ACP), std::nullopt);
  EXPECT_EQ(CodePageToUtf8("\x8C", CP_ACP), "\u0152");
}

TEST_F(CodePageTest, CaseFoldingCoversTheLettersOfThePage) {
  struct Pair {
    const char* name;
    UINT page;
    // The distance between the cases varies: 0xF8 - 0xD8 is 0x20, 0x9A - 0x8A is 0x10 and 0xBE -
    // 0xBC is 2, so no fixed offset can pass.
    unsigned char lower;
    unsigned char upper;
  } pairs[] = {
      {"a", 1250, 'a', 'A'},
      {"r caron", 1250, 0xF8, 0xD8},
      {"s caron", 1250, 0x9A, 0x8A},
      {"z caron", 1250, 0x9E, 0x8E},
      {"l caron", 1250, 0xBE, 0xBC},
      {"a ogonek", 1250, 0xB9, 0xA5},
      {"o double acute", 1250, 0xF5, 0xD5},
      {"z acute", 1250, 0x9F, 0x8F},
      {"u ring", 1250, 0xF9, 0xD9},
      {"e grave", 1252, 0xE8, 0xC8},
      {"y diaeresis", 1252, 0xFF, 0x9F},
      {"oe", 1252, 0x9C, 0x8C},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.name);
    SetACP(p.page);
    EXPECT_EQ(AnsiUpper(p.lower), p.upper);
    EXPECT_EQ(AnsiUpper(p.upper), p.upper);
    EXPECT_EQ(AnsiLower(p.upper), p.lower);
    EXPECT_EQ(AnsiLower(p.lower), p.lower);
  }
  // The last pairs left 1252 set, and the bytes below are meant in 1250. There 0xF7 and 0xD7 are
  // the division and multiplication signs, 0x20 apart like many letter pairs, but they must not be
  // swapped.
  SetACP(1250);
  // No single-character partner in the page: sharp s, micro sign; and non-letters.
  for (int same : {0xDF, 0xB5, 0xD7, 0xF7, int{'1'}, int{'_'}, 0x80, 0x81}) {
    SCOPED_TRACE(static_cast<int>(same));
    EXPECT_EQ(AnsiUpper(same), same);
    EXPECT_EQ(AnsiLower(same), same);
  }
}

}  // namespace
