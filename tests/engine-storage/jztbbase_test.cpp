/*
 * Checks the ordering of raw field images and of raw key images. The small builders lay values out
 * in storage form; a table of such images is run through CompareFieldValues in both argument
 * orders, with the type codes that must be refused tested apart. The last test calls the
 * KeyCompare functions directly and varies only the KeyCompareInfo, to show how full length,
 * partial length and direction act on the same bytes.
 */
#include "engine-storage/jztbbase.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine-storage/jzkeycmp.h"
#include "engine/jzllexcp.h"
#include "platform/bytes.h"
#include "tests/support/bytes.h"

namespace {

using jztest::Bytes;
using jztest::F64;
using jztest::I64;
using jztest::U16;
using jztest::U32;

// Copies the bits as the host holds them, so a NaN or a negative zero reaches the comparer
// unchanged.
Bytes F32(float v) {
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}
// An 80-bit extended value from its parts: significand (explicit integer bit) and sign/exponent.
Bytes Ext(std::uint64_t significand, std::uint16_t sign_exponent) {
  Bytes b(10);
  // Significand in bytes 0 to 7, sign and exponent in 8 and 9. With 0x8000000000000000, the second
  // part 0x3FFF gives 1, 0x4000 gives 2 and 0xBFFF gives -1.
  jzbytes::PutU64(b.data(), significand);
  jzbytes::PutU16(b.data() + 8, sign_exponent);
  return b;
}
// A short-string field image of the given storage length.
Bytes Short(const std::string& s, int length) {
  // The storage length includes the length byte, so the text may have at most length - 1
  // characters; nothing here checks it. Short("abc", 11) is 3, 'a', 'b', 'c' and seven zeros.
  Bytes b(static_cast<std::size_t>(length), 0);
  b[0] = static_cast<unsigned char>(s.size());
  std::memcpy(b.data() + 1, s.data(), s.size());
  return b;
}
// A zero-terminated field image; the text may fill the field without a NUL.
Bytes PChar(const std::string& s, int length) {
  // The text must not be longer than the field, since the copy is not bounded by length.
  Bytes b(static_cast<std::size_t>(length), 0);
  std::memcpy(b.data(), s.data(), s.size());
  return b;
}
// The length counts bytes, two for each unit: Wide(u"ab", 6) holds two characters and one zero
// unit.
Bytes Wide(const std::u16string& s, int length) {
  Bytes b(static_cast<std::size_t>(length), 0);
  for (std::size_t i = 0; i < s.size(); ++i) jzbytes::PutU16(b.data() + 2 * i, s[i]);
  return b;
}

// Reduces a result to -1, 0 or 1, so the table depends on the direction of a comparison and not on
// its size.
int Sign(int v) {
  return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

// One comparison: expected is the sign of a against b. The length is what the comparer is told,
// and may be less than the images hold, which is how the partial-length rows work.
struct FieldCase {
  const char* name;
  int type;
  Bytes a;
  Bytes b;
  int length;
  bool no_case;
  int expected;
};

// Windows-1250 bytes of a few accented letters.
const std::string kAAcute = "\xE1";  // a with acute
const std::string kCCaron = "\xE8";  // c with caron

TEST(CompareFieldValuesTest, OrdersEveryFieldType) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Some rows fix less obvious rules. A NaN compares equal to any number tested with it, in both
  // orders. Without case, '_' (0x5F) sorts after 'a' because letters fold up to 'A' (0x41);
  // folding down to 0x61 would reverse that. A short string of length 3 compares two characters,
  // as the length byte counts, so "abc" equals "abd". A wide string of 3 bytes rounds down to one
  // unit, so "ab" equals "ac".
  const FieldCase cases[] = {
      {"boolean 0x01 = 0xFF", 0, {0x01}, {0xFF}, 1, false, 0},
      {"boolean false < true", 0, {0x00}, {0x01}, 1, false, -1},
      {"boolean true > false", 0, {0x7F}, {0x00}, 1, false, 1},
      {"char case-sensitive a > A", 1, {'a'}, {'A'}, 1, false, 1},
      {"char no case a = A", 1, {'a'}, {'A'}, 1, true, 0},
      {"char no case _ > a (as A)", 1, {'_'}, {'a'}, 1, true, 1},
      {"char unsigned 0xE1 > z", 1, {0xE1}, {'z'}, 1, false, 1},
      {"wide char a < b", 2, U16(u'a'), U16(u'b'), 2, false, -1},
      {"wide char no case a = A", 2, U16(u'a'), U16(u'A'), 2, true, 0},
      {"byte 200 > 100", 3, {200}, {100}, 1, false, 1},
      {"word 0x8000 > 0x7FFF", 4, U16(0x8000), U16(0x7FFF), 2, false, 1},
      {"dword 0xFFFFFFFF > 1", 5, U32(0xFFFFFFFF), U32(1), 4, false, 1},
      {"autoinc 0xFFFFFFFF > 1", 9, U32(0xFFFFFFFF), U32(1), 4, false, 1},
      {"shortint -1 < 1", 6, {0xFF}, {0x01}, 1, false, -1},
      {"smallint -2 < 1", 7, U16(0xFFFE), U16(1), 2, false, -1},
      {"integer 0xFFFFFFFF < 1", 8, U32(0xFFFFFFFF), U32(1), 4, false, -1},
      {"date -5 < 3", 15, U32(static_cast<std::uint32_t>(-5)), U32(3), 4, false, -1},
      {"time 86399999 > 0", 16, U32(86399999), U32(0), 4, false, 1},
      {"single 1.5 > -2", 10, F32(1.5f), F32(-2.0f), 4, false, 1},
      {"single NaN = 1", 10, F32(std::numeric_limits<float>::quiet_NaN()), F32(1.0f), 4, false, 0},
      {"double -0 = +0", 11, F64(-0.0), F64(0.0), 8, false, 0},
      {"double 1e300 > -1e300", 11, F64(1e300), F64(-1e300), 8, false, 1},
      {"double NaN = 5 both ways", 11, F64(5.0), F64(nan), 8, false, 0},
      {"datetime 2.25 < 2.5", 17, F64(2.25), F64(2.5), 8, false, -1},
      {"extended 1 < 2", 12, Ext(0x8000000000000000ull, 0x3FFF), Ext(0x8000000000000000ull, 0x4000), 10,
       false, -1},
      {"extended -1 < 1", 12, Ext(0x8000000000000000ull, 0xBFFF), Ext(0x8000000000000000ull, 0x3FFF), 10,
       false, -1},
      {"extended -2 < -1", 12, Ext(0x8000000000000000ull, 0xC000), Ext(0x8000000000000000ull, 0xBFFF), 10,
       false, -1},
      {"extended 1.5 > 1", 12, Ext(0xC000000000000000ull, 0x3FFF), Ext(0x8000000000000000ull, 0x3FFF), 10,
       false, 1},
      {"extended -0 = +0", 12, Ext(0, 0x8000), Ext(0, 0), 10, false, 0},
      {"extended NaN = 1", 12, Ext(0xC000000000000000ull, 0x7FFF), Ext(0x8000000000000000ull, 0x3FFF), 10,
       false, 0},
      {"extended denormal < smallest normal", 12, Ext(0x7FFFFFFFFFFFFFFFull, 0),
       Ext(0x8000000000000000ull, 1), 10, false, -1},
      {"extended infinity > max", 12, Ext(0x8000000000000000ull, 0x7FFF), Ext(~0ull, 0x7FFE), 10, false, 1},
      {"comp -1 < 0", 13, I64(-1), I64(0), 8, false, -1},
      {"currency big > small", 14, I64(INT64_MAX), I64(INT64_MIN), 8, false, 1},
      {"bytes first difference", 45, {1, 2, 3}, {1, 2, 4}, 3, false, -1},
      {"bytes beyond length ignored", 45, {1, 2, 3}, {1, 2, 4}, 2, false, 0},
      {"short string abc < abd", 46, Short("abc", 11), Short("abd", 11), 11, false, -1},
      {"short string prefix shorter", 46, Short("ab", 11), Short("abc", 11), 11, false, -1},
      {"short string case-sensitive", 46, Short("abc", 11), Short("ABC", 11), 11, false, 1},
      {"short string no case", 46, Short("abc", 11), Short("ABC", 11), 11, true, 0},
      {"short string partial length 3 (2 chars)", 46, Short("abc", 11), Short("abd", 11), 3, false, 0},
      {"locale short: accent after plain", 47, Short(kAAcute, 4), Short("a", 4), 4, false, 1},
      {"locale short: accent before next letter", 47, Short(kAAcute, 4), Short("b", 4), 4, false, -1},
      {"locale short: caron c between c and d", 47, Short(kCCaron, 4), Short("d", 4), 4, false, -1},
      {"locale short: lower before upper", 47, Short("a", 4), Short("A", 4), 4, false, -1},
      {"locale short: no case", 47, Short("a", 4), Short("A", 4), 4, true, 0},
      {"pchar a < b", 48, PChar("a", 4), PChar("b", 4), 4, false, -1},
      {"pchar full field without NUL", 48, PChar("abcd", 4), PChar("abcc", 4), 4, false, 1},
      {"pchar no case", 48, PChar("AbC", 4), PChar("aBc", 4), 4, true, 0},
      {"locale pchar digits before letters", 49, PChar("9", 4), PChar("a", 4), 4, false, -1},
      {"locale pchar symbols before digits", 49, PChar("#", 4), PChar("0", 4), 4, false, -1},
      {"wide string a < b", 50, Wide(u"a", 8), Wide(u"b", 8), 8, false, -1},
      {"wide string no case", 50, Wide(u"ABC", 8), Wide(u"abc", 8), 8, true, 0},
      {"wide string odd length rounds down", 50, Wide(u"ab", 6), Wide(u"ac", 6), 3, false, 0},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sign(CompareFieldValues(c.a.data(), c.b.data(), static_cast<EngineFieldType>(c.type), c.length,
                                      c.no_case)),
              c.expected);
    // Every rule is antisymmetric.
    EXPECT_EQ(Sign(CompareFieldValues(c.b.data(), c.a.data(), static_cast<EngineFieldType>(c.type), c.length,
                                      c.no_case)),
              -c.expected);
  }
}

TEST(CompareFieldValuesTest, RefusesBlobKindsAndUnknownTypes) {
  // Sixteen zero bytes cover the length of 8 passed below, so only the type code can cause the
  // refusal.
  const Bytes a(16, 0);
  for (int type = 18; type <= 25; ++type) {
    SCOPED_TRACE(type);
    try {
      CompareFieldValues(a.data(), a.data(), static_cast<EngineFieldType>(type), 8, false);
      // FAIL returns from the test at once, so a type that is compared without an error ends the
      // loop there.
      FAIL() << "nothing raised";
    } catch (const EjzServerException& e) {
      EXPECT_EQ(e.ErrorCode(), 178);
      EXPECT_EQ(e.Message(), "Cannot compare BLOB fields in a table");
    }
  }
  // Codes from the gaps between the types compared above and from beyond the last of them; the
  // message must carry the code in brackets, such as "[26]".
  for (int type : {26, 30, 44, 51, 255}) {
    SCOPED_TRACE(type);
    try {
      CompareFieldValues(a.data(), a.data(), static_cast<EngineFieldType>(type), 8, false);
      FAIL() << "nothing raised";
    } catch (const EjzServerException& e) {
      EXPECT_EQ(e.ErrorCode(), 325);
      EXPECT_NE(e.Message().find("[" + std::to_string(type) + "]"), std::string::npos) << e.Message();
    }
  }
}

TEST(KeyCompareTest, LimitsPartialLengthsAndDirection) {
  const Bytes abc = Short("abc", 4);
  const Bytes abd = Short("abd", 4);
  KeyCompareInfo info;
  // Only "ab" is compared on both sides, so the differing third character is not reached.
  info.FullLength = 2;
  EXPECT_EQ(KeyCompareShortStr(abc.data(), abd.data(), info), 0);
  // FullLength is still 2, yet the third character now counts: a partial length that is set takes
  // the place of the full one.
  info.PartialLength = 3;
  EXPECT_LT(KeyCompareShortStr(abc.data(), abd.data(), info), 0);

  // Locale order: texts that differ only after the limit are equal.
  KeyCompareInfo locale;
  locale.FullLength = 2;
  EXPECT_EQ(KeyCompareShortStrLocale(abc.data(), abd.data(), locale), 0);
  locale.FullLength = 3;
  EXPECT_EQ(KeyCompareShortStrLocale(abc.data(), abd.data(), locale), -1);

  // A descending key turns -1 into 1 and keeps 0.
  KeyCompareInfo down;
  down.FullLength = 3;
  down.Ascending = false;
  EXPECT_EQ(KeyCompareShortStr(abc.data(), abd.data(), down), 1);
  EXPECT_EQ(KeyCompareShortStr(abc.data(), abc.data(), down), 0);
  down.FullLength = 4;  // the bytes: length byte and three characters
  // Ascending, 'd' against 'c' in the fourth byte would give 1; the descending key turns it into
  // -1.
  EXPECT_EQ(KeyCompareBytes(abd.data(), abc.data(), down), -1);

  // Zero-terminated keys stop at their NUL or the limit, whichever is first.
  const Bytes p1 = PChar("ab", 4);
  const Bytes p2 = PChar("abz", 4);
  KeyCompareInfo pchar;
  pchar.FullLength = 2;
  EXPECT_EQ(KeyComparePChar(p1.data(), p2.data(), pchar), 0);
  EXPECT_EQ(KeyComparePCharLocale(p1.data(), p2.data(), pchar), 0);
  // With three characters allowed, the first text ends at its NUL while the second still has 'z',
  // so the shorter one sorts first.
  pchar.PartialLength = 3;
  EXPECT_LT(KeyComparePChar(p1.data(), p2.data(), pchar), 0);
  EXPECT_EQ(KeyComparePCharLocale(p1.data(), p2.data(), pchar), -1);

  // The wide character compares one unit whatever the limit.
  const Bytes w1 = Wide(u"ab", 4);
  const Bytes w2 = Wide(u"ac", 4);
  KeyCompareInfo wide;
  // For the wide string the limit counts units, not bytes: 2 reaches the second unit, where 'b'
  // differs from 'c'. As bytes it would stop after 'a' and give 0, which is what the single wide
  // character gives.
  wide.FullLength = 2;
  EXPECT_EQ(KeyCompareWideChar(w1.data(), w2.data(), wide), 0);
  EXPECT_EQ(KeyCompareWideStr(w1.data(), w2.data(), wide), -1);
}

}  // namespace
